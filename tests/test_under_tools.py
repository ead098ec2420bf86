"""The modules' scopes under the tools people run on real programs: the
recursion limit, debuggers, faulthandler, profilers and tracers, the
collector, audit hooks."""

import gc
import shutil
import sys
import textwrap
import types
import weakref

import pytest
import vesk_engine

from conftest import FRAMEWORK, installed_library
from framework_kit import framework, own_entries, real_engine, real_fields  # noqa: F401

import warden
from warden import Warden

CLASSES = ["VeskActionResult", "VeskRecordItem", "VeskRecordBook", "VeskFileMsg",
           "VeskDocumentDeleteMsg", "VeskCollectionDeleteMsg", "VeskErrorMessage"]


# -- recursion -------------------------------------------------------------------

RECURSIONS = {
    "__setattr__ is __init__": """
        S = type("S", (), {"__setattr__": warden.Warden.__init__})
        S().x = 1
    """,
    "__getattribute__ is get_api_acl": """
        S = type("S", (), {"__getattribute__": warden.Warden.get_api_acl})
        S().x
    """,
    "role_root a property of get_api_acl": """
        import functools
        class S(warden.Warden):
            role_root = property(functools.partial(warden.Warden.get_api_acl, api_key="k"))
        # Not constructed: the constructor would assign role_root.
        S.__new__(S).get_api_acl("k")
    """,
    "post calls get_api_acl, small thread stack": """
        import threading
        client = warden.Warden("http://127.0.0.1:9/api/")
        class Requests:
            def post(self, url, **kwargs):
                return client.get_api_acl("k")
        warden.requests = Requests()
        threading.stack_size(1 << 20)
        outcome = []
        def run():
            try:
                client.get_api_acl("k")
            except BaseException as e:
                outcome.append(e)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        raise outcome[0]
    """,
}


@pytest.mark.parametrize("shape", list(RECURSIONS))
def test_unbounded_recursion_ends_in_recursion_error(run_py, shape):
    body = textwrap.indent(textwrap.dedent(RECURSIONS[shape]).strip("\n"), "    ")
    status, out, err = run_py(
        "import warden\n"
        "try:\n"
        f"{body}\n"
        "except RecursionError as e:\n"
        "    print('RecursionError', e)\n"
        "print('still working', sum(range(10)))\n")
    assert status == 0, err[-2000:]
    assert "RecursionError maximum recursion depth exceeded" in out
    assert "still working 45" in out


def test_a_call_counts_as_one_python_frame(run_py):
    # The lowest recursion limit at which a call still runs is the same for
    # get_api_acl and for a Python function of the same shape.
    status, out, err = run_py("""
        import sys, warden

        class Stop(Exception):
            pass

        class Requests:
            def post(self, url, **kwargs):
                raise Stop()

        warden.requests = Requests()
        client = warden.Warden("http://h/api/")

        def plain(api_key):
            return warden.requests.post("http://h/api/role/_/get_api_acl", json={})

        def lowest_limit(call):
            for limit in range(5, 60):
                sys.setrecursionlimit(limit)
                try:
                    call()
                except Stop:
                    return limit
                except RecursionError:
                    pass
                finally:
                    sys.setrecursionlimit(1000)

        print(lowest_limit(lambda: client.get_api_acl("k")), lowest_limit(lambda: plain("k")))
    """)
    assert status == 0, err[-2000:]
    ours, plain = out.split()
    assert ours == plain


# -- lines without a trace function ------------------------------------------------

PDB_PROGRAM = """
import pdb, sys, warden

class Response:
    status_code = 200
    content = b"{}"
    def json(self):
        print("json() called at line", sys._getframe(1).f_lineno)
        return {}

class Requests:
    def post(self, url, **kwargs):
        pdb.set_trace()
        return Response()

warden.requests = Requests()
try:
    warden.Warden("http://h/api/").get_api_acl("key", "an-id")
except KeyError as e:
    tb, entries = e.__traceback__, []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "<warden>":
            entries.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    print("entries", entries)
"""


def test_lines_after_a_debugger_left_with_continue(run_py, tmp_path):
    # pdb's `continue` deletes f_trace on every frame of the stack.
    script = tmp_path / "program.py"
    script.write_text(PDB_PROGRAM)
    status, out, err = run_py(f"import runpy; runpy.run_path({str(script)!r})",
                              input="where\ncontinue\n")
    assert status == 0, err[-2000:]
    assert "<warden>(24)get_api_acl()" in out
    assert "json() called at line 26" in out
    assert "entries [('get_api_acl', 29)]" in out


FAULTHANDLER_PROGRAM = """
import faulthandler, sys, types
import vesk_fields, warden

def dump():
    with open(sys.argv[1], "a") as out:
        faulthandler.dump_traceback(out, all_threads=False)

def boolean_field(**kwargs):
    if kwargs:
        dump()
    return vesk_fields.BooleanField(**kwargs)

class Requests:
    def post(self, url, **kwargs):
        dump()
        raise ConnectionError("unreachable")

fields = types.ModuleType("vesk_fields")
fields.__dict__.update(vars(vesk_fields))
fields.BooleanField = boolean_field
sys.modules["vesk_fields"] = fields
import message

warden.requests = Requests()
try:
    warden.Warden().get_api_acl("key")
except ConnectionError:
    pass
"""


def test_faulthandler_shows_the_current_lines(run_py, tmp_path):
    script, dumped = tmp_path / "program.py", tmp_path / "dumped.txt"
    script.write_text(FAULTHANDLER_PROGRAM)
    status, out, err = run_py(
        f"import runpy, sys; sys.argv[1:] = [{str(dumped)!r}]; runpy.run_path({str(script)!r})")
    assert status == 0, err[-2000:]
    lines = [line.strip() for line in dumped.read_text().splitlines()]
    own = [line for line in lines if line.startswith(('File "<message>"', 'File "<warden>"'))]
    # VeskActionResult calls BooleanField with keywords at line 10, once;
    # get_api_acl posts at line 24.
    assert own == ['File "<message>", line 10 in VeskActionResult',
                   'File "<message>", line 9 in <module message>',
                   'File "<warden>", line 24 in get_api_acl']


def delete_traces():
    """Sets and deletes f_trace on every frame of the stack, as a debugger
    left with `continue` does."""
    frame = sys._getframe(1)
    while frame is not None:
        frame.f_trace = print
        del frame.f_trace
        frame = frame.f_back


def test_import_entries_after_trace_deleted(framework, fresh_load):
    def string_field(**kwargs):
        delete_traces()
        if kwargs == {"sample": "Error Message"}:
            raise RuntimeError("refused")
        return object()

    framework.install(fields=real_fields(StringField=string_field))
    with pytest.raises(RuntimeError) as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", 60), ("VeskErrorMessage", 62)]


class RefusingRoot(str):
    def __add__(self, text):
        delete_traces()
        if text == "role":
            raise ValueError("refused")
        return str(self) + text


def test_constructor_entries_after_trace_deleted():
    with pytest.raises(ValueError) as info:
        Warden(RefusingRoot("http://h/api/"))
    assert own_entries(info.value) == [("__init__", 11)]


# -- profilers and tracers ------------------------------------------------------------

PROFILED = """
import sys, warden
sys.path.insert(0, {framework!r})
from auth_service import AuthService
import message
with AuthService() as service:
    client = warden.Warden(service.api_root, "profiled")
    answer = client.get_api_acl("demo-key-records")
print("answer", answer[1])
"""


@pytest.mark.parametrize("profiler", ["profile", "cProfile"])
def test_profilers_list_the_scopes(run_py, tmp_path, profiler):
    script, stats = tmp_path / "program.py", tmp_path / "stats"
    script.write_text(PROFILED.format(framework=FRAMEWORK))
    status, out, err = run_py(
        f"import {profiler}, pstats, runpy\n"
        f"{profiler}.run({f'runpy.run_path({str(script)!r})'!r}, {str(stats)!r})\n"
        f"for (file, line, name), (cc, nc, *_) in pstats.Stats({str(stats)!r}).stats.items():\n"
        "    if file in ('<message>', '<warden>'):\n"
        "        print('scope', repr((file, line, name, nc)))\n")
    assert status == 0, err[-2000:]
    assert "answer 200" in out
    scopes = sorted(eval(line[6:]) for line in out.splitlines() if line.startswith("scope "))
    lines = dict(zip(CLASSES, (9, 14, 21, 41, 47, 53, 60)))
    assert scopes == sorted([("<message>", 1, "<module message>", 1)] +
                            [("<message>", lines[c], c, 1) for c in CLASSES] +
                            [("<warden>", 1, "<module warden>", 1), ("<warden>", 4, "Warden", 1),
                             ("<warden>", 7, "__init__", 1), ("<warden>", 14, "get_api_acl", 1)])


class Recorder:
    """A trace or profile function that records the events of our scopes'
    frames (with the line each shows) and raises `error` at the event
    `fail_at` of the scope `fail_in`."""

    def __init__(self, fail_at=None, fail_in=None, error=None):
        self.events, self.fail_at, self.fail_in, self.error = [], fail_at, fail_in, error

    def __call__(self, frame, event, arg):
        code = frame.f_code
        if code.co_filename in ("<message>", "<warden>"):
            shown = arg[0] if event == "exception" else arg
            self.events.append((event, code.co_name, frame.f_lineno, shown))
            if (event, code.co_name) == (self.fail_at, self.fail_in):
                raise self.error
        return self


def traced(install, recorder, call):
    install(recorder)
    try:
        return call()
    finally:
        install(None)


class Answer:
    status_code = 200
    content = b"{}"

    def __init__(self, answer):
        self.answer = answer

    def json(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.fixture
def answering(monkeypatch):
    """answering(answer) -> a client whose post answers `answer` (an
    exception is raised by json())."""

    def make(answer):
        class Requests:
            def post(self, url, **kwargs):
                return Answer(answer)

        monkeypatch.setattr(warden, "requests", Requests())
        return Warden("http://h/api/")

    return make


def test_trace_events_of_calls(answering):
    recorder = Recorder()
    result = traced(sys.settrace, recorder, lambda: answering({"id": "x"}).get_api_acl("k", "y"))
    assert recorder.events == [("call", "__init__", 7, None), ("return", "__init__", 7, None),
                               ("call", "get_api_acl", 14, None),
                               ("return", "get_api_acl", 26, result)]

    # A step that fails: the exception is seen where it was raised, then the
    # scope is left with it. A caught one is seen too.
    client = answering(ValueError("not JSON"))
    recorder = Recorder()
    traced(sys.settrace, recorder, lambda: client.get_api_acl("k"))
    assert recorder.events[1] == ("exception", "get_api_acl", 26, ValueError)
    assert recorder.events[2][:3] == ("return", "get_api_acl", 28)

    client = answering({})
    recorder = Recorder()
    with pytest.raises(KeyError):
        traced(sys.settrace, recorder, lambda: client.get_api_acl("k", "an-id"))
    assert recorder.events == [("call", "get_api_acl", 14, None),
                               ("exception", "get_api_acl", 26, KeyError),
                               ("return", "get_api_acl", 26, None)]


def test_profile_events_of_an_import(framework, fresh_load):
    framework.install()
    recorder = Recorder()
    traced(sys.setprofile, recorder, lambda: fresh_load("message"))
    expected = [("call", "<module message>")]
    for name in CLASSES:
        expected += [("call", name), ("return", name)]
    expected += [("return", "<module message>")]
    assert [(event, name) for event, name, line, arg in recorder.events] == expected


@pytest.mark.parametrize("install", [sys.settrace, sys.setprofile], ids=["trace", "profile"])
@pytest.mark.parametrize("event", ["call", "return"])
def test_a_raising_trace_or_profile_function_fails_the_call(answering, install, event):
    client = answering({"id": "x"})
    recorder = Recorder(event, "get_api_acl", LookupError("from the tracer"))
    here = sys._getframe()
    with pytest.raises(LookupError, match="from the tracer") as info:
        traced(install, recorder, lambda: client.get_api_acl("k"))
    assert sys._getframe() is here
    # As for a Python frame, the interpreter's trampoline gives the scope an
    # entry at the line it shows: the first at "call", the answer's at
    # "return".
    assert own_entries(info.value) == [("get_api_acl", 14 if event == "call" else 36)]


def test_a_raising_profile_function_fails_the_import(framework, fresh_load):
    framework.install()
    recorder = Recorder("return", "VeskRecordItem", LookupError("from the profiler"))
    here = sys._getframe()
    with pytest.raises(LookupError) as info:
        traced(sys.setprofile, recorder, lambda: fresh_load("message"))
    assert sys._getframe() is here
    assert own_entries(info.value) == [("<module message>", 14), ("VeskRecordItem", 18)]
    assert "message" not in sys.modules


def test_a_trace_function_cannot_jump_in_a_scope(run_py):
    # The code has no instructions to jump to: every jump is refused before
    # the interpreter looks for one, while the scope runs and after.
    status, out, err = run_py("""
        import gc, sys, warden

        class Response:
            status_code = 200
            content = b"{}"
            def json(self):
                return {}

        class Requests:
            def post(self, url, **kwargs):
                return Response()

        warden.requests = Requests()
        client = warden.Warden("http://h/api/")

        def jump(frame, line):
            try:
                frame.f_lineno = line
            except ValueError as e:
                print(e)

        def tracer(frame, event, arg):
            if frame.f_code.co_filename == "<warden>":
                jump(frame, 24)
            return tracer

        sys.settrace(tracer)
        client.get_api_acl("k")
        try:
            client.get_api_acl("k", "an-id")
        except KeyError as e:
            finished = e.__traceback__.tb_next.tb_frame
        sys.settrace(None)
        finished.f_trace = tracer
        jump(finished, 24)
        gc.collect()
    """)
    assert status == 0, err[-2000:]
    call, jumps = "f_lineno can only be set by a trace function", "can only jump from a 'line' trace event"
    # call and return; call, exception and return; the finished frame.
    assert out.splitlines() == [call, jumps, call, jumps, jumps, jumps]


# -- the kept frame ----------------------------------------------------------------------


def test_a_held_kept_frame_is_never_revived(monkeypatch):
    posted_from, responses = [], []

    class Response:
        status_code = 200
        content = b"{}"

        def json(self):
            return {"acl": []}

    class Requests:
        def post(self, url, **kwargs):
            posted_from.append(id(sys._getframe(1)))
            response = Response()
            responses.append(weakref.ref(response))
            return response

    monkeypatch.setattr(warden, "requests", Requests())
    client = Warden("http://h/api/")
    client.get_api_acl("k")
    # The collector hands out the frame kept for the next call.
    (held,) = [o for o in gc.get_referents(Warden.get_api_acl) if isinstance(o, types.FrameType)]
    assert held.f_code is Warden.get_api_acl.__code__
    assert held.f_back is None and held.f_locals == {}

    posted_from.clear()
    for _ in range(3):
        client.get_api_acl("k")
    assert id(held) not in posted_from
    # The holder's frame stays finished, and nothing of the calls stays alive.
    assert held.f_back is None and held.f_locals == {}
    assert all(response() is None for response in responses)


# -- the registration key ------------------------------------------------------------------

REGISTRATION = """
import ctypes, gc, sys
sys.path.insert(0, {framework!r})
init = ctypes.PyDLL({path!r}).PyInit_message
init.restype = ctypes.py_object
context = ctypes.c_char_p.in_dll(ctypes.pythonapi, "_Py_PackageContext")

def start(name):
    context.value = name.encode()
    try:
        return init()
    finally:
        context.value = None

def start_outer(offset):
    # The next collection falls on the offset-th allocation from here on:
    # inside the start, while its module is made, or later.
    gc.set_threshold(gc.get_count()[0] + offset)
    return init()

def inside_outer(frame):
    while frame is not None and frame.f_code is not start_outer.__code__:
        frame = frame.f_back
    return frame is not None

class Finaliser:
    # Collected at every collection while armed: the first collection inside
    # start_outer starts the same library under another name.
    def __del__(self):
        if state["nested"] or not inside_outer(sys._getframe(1)):
            arm()
            return
        state["nested"] = True
        state["before_registration"] = "a.message" not in sys.modules
        start("b.message")

def arm():
    finaliser = Finaliser()
    finaliser.cycle = finaliser

start("first.message")
results = []
for offset in range(1, 5):
    for name in ("a.message", "b.message"):
        sys.modules.pop(name, None)
    state = {{"nested": False}}
    gc.collect()
    arm()
    context.value = b"a.message"
    outer = start_outer(offset)
    context.value = None
    gc.set_threshold(700)
    results.append((outer.__name__, sys.modules.get("a.message") is outer,
                    getattr(sys.modules.get("b.message"), "__name__", None),
                    state["nested"], state["before_registration"]))
print(results)
"""


def test_registration_key_is_the_name_of_this_start(run_py, tmp_path):
    path = tmp_path / "message_copy.so"
    shutil.copyfile(installed_library("message"), path)
    status, out, err = run_py(REGISTRATION.format(framework=FRAMEWORK, path=str(path)))
    assert status == 0, err[-2000:]
    results = eval(out.strip().splitlines()[-1])
    # Some start of b.message ran while the module of a.message was made.
    assert any(before for *_, before in results)
    assert [r[:4] for r in results] == [("a.message", True, "b.message", True)] * 4


# -- memory and interrupts are never absence ---------------------------------------------


def raising_lookup(name, error, base=object):
    """A __getattribute__ that raises `error` for `name`."""

    def __getattribute__(self, attribute):
        if attribute == name:
            raise error()
        return base.__getattribute__(self, attribute)

    return __getattribute__


def base_raising(error):
    # A base that is not a type: the lookup of its __mro_entries__ raises.
    Base = type("Base", (), {"__getattribute__": raising_lookup("__mro_entries__", error)})
    return {"Document": Base()}


def metaclass_raising(error):
    MetaMeta = type("MetaMeta", (type,),
                    {"__getattribute__": raising_lookup("__prepare__", error, type)})
    Meta = MetaMeta("Meta", (vesk_engine.DocumentMeta,), {})
    return {"EmbeddedDocument": Meta("EmbeddedDocument", (), {})}


def namespace_raising(error):
    Namespace = type("Namespace", (dict,),
                     {"__getattribute__": raising_lookup("__getitem__", error, dict)})
    Meta = type("Meta", (vesk_engine.DocumentMeta,),
                {"__prepare__": classmethod(lambda mcls, name, bases: Namespace())})
    return {"EmbeddedDocument": Meta("EmbeddedDocument", (), {})}


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt])
@pytest.mark.parametrize("bases, line", [
    (base_raising, 21), (metaclass_raising, 9), (namespace_raising, 9),
], ids=["__mro_entries__", "__prepare__", "__getitem__"])
def test_memory_errors_and_interrupts_are_not_absence(framework, fresh_load, bases, line, error):
    framework.install(engine=real_engine(**bases(error)))
    with pytest.raises(error) as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", line)]
    assert "message" not in sys.modules


# -- audit hooks -----------------------------------------------------------------------------


def test_audit_events_of_defaults(run_py):
    # Audit hooks cannot be removed again: a process of its own.
    status, out, err = run_py("""
        import sys, warden
        events = []

        def hook(event, args):
            if event.startswith("object.__") and args[1] in ("__defaults__", "__kwdefaults__"):
                events.append((event, args[1:]))

        sys.addaudithook(hook)

        def plain():
            pass

        for f in (warden.Warden.get_api_acl, plain):
            f.__defaults__ = ("x",)
            f.__defaults__ = None
            del f.__defaults__
            f.__kwdefaults__ = {"a": 1}
            f.__kwdefaults__ = None
            del f.__kwdefaults__
            print(events)
            events.clear()
    """)
    assert status == 0, err[-2000:]
    ours, plain = out.strip().splitlines()
    assert ours == plain == str([
        ("object.__setattr__", ("__defaults__", ("x",))),
        ("object.__delattr__", ("__defaults__",)),
        ("object.__delattr__", ("__defaults__",)),
        ("object.__setattr__", ("__kwdefaults__", {"a": 1})),
        ("object.__delattr__", ("__kwdefaults__",)),
        ("object.__delattr__", ("__kwdefaults__",)),
    ])
