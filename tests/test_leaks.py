"""Repeated runs of message's import failures and of warden's calls keep
nothing: no reference to the objects involved, no object for the collector,
no traced memory.

Each case runs its path a few times to settle, then in windows of ROUNDS
runs. A window is clean when no watched reference count and no count of the
objects the collector tracks changed, and tracemalloc's traced total moved
by TRACE_SLACK bytes at most (a leak of even the smallest object, 16 bytes,
once per run moves it by 1600). A leak spoils every window, so a case fails
only when all WINDOWS windows in a row are spoilt, and passes with its first
clean one.

What else moves between windows is the interpreter's own bookkeeping. What
would show in every window is kept out of the counts:
- the type attribute cache holds a reference to each attribute name it
  looked up last, so it is emptied before each count;
- the objects the whole interpreter shares (None, the booleans, the small
  integers) are used everywhere and not watched;
- the collector runs after each run, not where an allocation count happens
  to cross its threshold, so each run's garbage (message's classes are
  cycles) is gone before the next run: otherwise the subclass table of a
  document base, resized whenever its deleted entries use up its room, gets
  a size that depends on how much garbage waited for the collector.
What remains comes once: a table made before tracing started and replaced
after it (sys.modules, which each start of message enters and leaves) adds
the traced size of the new table, while the old one's release is not seen.
It spoils one window, not all of them.
"""

import builtins
import gc
import importlib.machinery
import importlib.util
import json
import os
import shutil
import sys
import tracemalloc
import types
import uuid
import warnings

import pytest
import vesk_engine

from conftest import installed_library, load_copy
from framework_kit import (framework, make_module, own_entries, real_engine,  # noqa: F401
                           real_fields)

WARMUP = 5
ROUNDS = 100
WINDOWS = 5
TRACE_SLACK = 1024


def shared(obj):
    """Objects the whole interpreter uses, whose counts move with anything."""
    return obj is None or type(obj) is bool or (type(obj) is int and -5 <= obj <= 256)


def settle():
    """Collects all garbage and empties the type attribute cache, whose
    references to names would otherwise count as the test's."""
    gc.collect()
    sys._clear_type_cache()


def run_rounds(action):
    """ROUNDS runs of `action`, each followed by a collection of the youngest
    generation (what the run left) with automatic collections off."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(ROUNDS):
            action()
            gc.collect(0)
    finally:
        if enabled:
            gc.enable()


def growth(action, watched):
    """Runs `action` WARMUP times, then in up to WINDOWS windows of ROUNDS
    runs; returns the first clean window (see the module's docstring), or
    else the last one: (changed counts by repr, change of the tracked
    objects, change of the traced total)."""
    watched = [o for o in watched if not shared(o)]
    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start()
    try:
        for _ in range(WARMUP):
            action()
        for _ in range(WINDOWS):
            settle()
            refs = [sys.getrefcount(o) for o in watched]
            objects = len(gc.get_objects())
            memory = tracemalloc.get_traced_memory()[0]
            run_rounds(action)
            settle()
            memory = tracemalloc.get_traced_memory()[0] - memory
            objects = len(gc.get_objects()) - objects
            after = [sys.getrefcount(o) for o in watched]
            changed = {repr(o)[:80]: a - b for o, a, b in zip(watched, after, refs) if a != b}
            if not changed and not objects and abs(memory) <= TRACE_SLACK:
                break
        return changed, objects, memory
    finally:
        if not tracing:
            tracemalloc.stop()


def assert_no_growth(action, watched):
    changed, objects, memory = growth(action, watched)
    assert changed == {}
    assert objects == 0
    assert abs(memory) <= TRACE_SLACK


class Kept:
    """A leak of one object per run: each run keeps what `make` returns in
    a slot made beforehand, so that only the kept object adds memory."""

    def __init__(self, make):
        self.make = make
        self.slots = [None] * (WARMUP + WINDOWS * ROUNDS)
        self.runs = 0

    def __call__(self):
        self.slots[self.runs] = self.make()
        self.runs += 1


WATCHED = "watched"


# (id, what each run keeps: the smallest object there is, an integer of its
#  own (a reference too many on a new int), an object the collector tracks,
#  a reference to a watched object)
LEAKS = [
    ("object", object),
    ("new int", lambda: int("1000")),
    ("tracked object", list),
    ("reference to a watched object", lambda: WATCHED),
]


@pytest.mark.parametrize("make", [case[1] for case in LEAKS], ids=[case[0] for case in LEAKS])
def test_one_small_object_kept_per_run_is_a_leak(make):
    with pytest.raises(AssertionError):
        assert_no_growth(Kept(make), [WATCHED])


def raising(error):
    """An action that must raise `error` (a class or tuple) each time."""
    def action_of(call):
        def action():
            try:
                call()
            except error:
                return
            raise AssertionError(f"{call} raised nothing")
        return action
    return action_of


# ---------------------------------------------------------------- message

def reloader(directory):
    """Calls the init function of one copy of message again and again: a
    failed init is not kept, so each load runs it anew."""
    source = installed_library("message")
    path = os.path.join(str(directory), os.path.basename(source))
    shutil.copyfile(source, path)

    def load():
        loader = importlib.machinery.ExtensionFileLoader("message", path)
        spec = importlib.util.spec_from_file_location("message", path, loader=loader)
        return loader.create_module(spec)

    return load


@pytest.fixture(scope="module")
def message_names(tmp_path_factory):
    """The names message binds: module attributes, class attributes and
    annotation keys (interned, so the very objects the module holds)."""
    saved = sys.modules.pop("message", None)
    try:
        module = load_copy("message", "message", tmp_path_factory.mktemp("names"))
    finally:
        sys.modules.pop("message", None)
        if saved is not None:
            sys.modules["message"] = saved
    names = set(vars(module))
    for value in vars(module).values():
        if isinstance(value, type) and value.__module__ == "message":
            names.update(vars(value), getattr(value, "__annotations__", {}))
    names.update(("vesk_fields", "vesk_engine", "__import__", "__file__", "__path__", "parent",
                  "Decimal", "uuid4", "__prepare__", "__mro_entries__", "__getitem__",
                  "__orig_bases__", "__annotations__", "__qualname__"))
    return [sys.intern(n) for n in sorted(names)]


def failing(*args, **kwargs):
    raise RuntimeError("refused")


def failing_lookup(name):
    if name.startswith("__"):
        raise AttributeError(name)
    raise RuntimeError("lookup refused")


def without(attrs, name):
    attrs = dict(attrs)
    del attrs[name]
    return attrs


def meta_with(**methods):
    return type("OddMeta", (vesk_engine.DocumentMeta,), methods)


def bases_of(meta):
    return {"Document": meta("Document", (), {}),
            "EmbeddedDocument": meta("EmbeddedDocument", (), {})}


def odd_namespace_bases():
    class Refusing(dict):
        def __setitem__(self, key, value):
            if key == "successful":
                raise RuntimeError("refused entry")
            super().__setitem__(key, value)

    return bases_of(meta_with(__prepare__=classmethod(lambda mcls, name, bases: Refusing())))


def failing_last_class():
    def new(mcls, name, bases, ns):
        if name == "VeskErrorMessage":
            raise RuntimeError("refused class")
        return vesk_engine.DocumentMeta.__new__(mcls, name, bases, ns)

    return bases_of(meta_with(__new__=new))


class MroBase:
    """A non-type base: __mro_entries__ gives `entries` or raises."""

    def __init__(self, entries):
        self.entries = entries

    def __mro_entries__(self, bases):
        if self.entries is None:
            raise RuntimeError("no entries")
        return self.entries


class OtherMeta(type):
    pass


def conflicting_entries():
    return (vesk_engine.Document, OtherMeta("Other", (), {}))


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def uuid_stand_in(uuid4):
    return make_module("uuid", {"uuid4": uuid4})


def remove_entry_then_fail(**kwargs):
    sys.modules.pop("message", None)
    raise RuntimeError("refused")


def with_submodule(fw, monkeypatch):
    fw.install(fields=no_dict_field(package="vesk_fields", path=[]))
    submodule = make_module("vesk_fields.DictField", {})
    monkeypatch.setitem(sys.modules, "vesk_fields.DictField", submodule)
    return [submodule]


def import_refusing(name):
    real_import = builtins.__import__

    def refusing(module, *args):
        if module == name:
            raise ImportError(f"refused {module}")
        return real_import(module, *args)

    return refusing


def no_dict_field(**dunders):
    """vesk_fields without DictField, with these dunders (see make_module)."""
    return make_module("vesk_fields", without(real_fields(), "DictField"), **dunders)


def fields(**dunders):
    return lambda fw, mp: fw.install(fields=no_dict_field(**dunders))


def field(**overrides):
    return lambda fw, mp: fw.install(fields=real_fields(**overrides))


def engine(**overrides):
    return lambda fw, mp: fw.install(engine=real_engine(**{**fw.bases, **overrides}))


def module_entry(name, value):
    return lambda fw, mp: mp.setitem(sys.modules, name, value)


def odd_prepare(prepare):
    return engine(**bases_of(meta_with(__prepare__=classmethod(prepare))))


# (id, set-up(framework, monkeypatch) -> extra objects to watch or None,
#  exception, line of the module scope's entry, warnings action)
MESSAGE_FAILURES = [
    ("import step", module_entry("uuid", None), ImportError, 1, "ignore"),
    ("__import__ raises",
     lambda fw, mp: mp.setattr(builtins, "__import__", import_refusing("vesk_engine")),
     ImportError, 5, "ignore"),
    ("package missing", module_entry("vesk_fields", None), ImportError, 3, "ignore"),
    ("name missing", fields(file="/f.py"), ImportError, 3, "ignore"),
    ("name missing, not a module",
     module_entry("vesk_fields", types.SimpleNamespace(StringField=object)),
     ImportError, 3, "ignore"),
    ("lookup raises",
     lambda fw, mp: fw.install(fields=make_module("vesk_fields", {"__getattr__": failing_lookup})),
     RuntimeError, 3, "ignore"),
    ("package not a string", fields(package=5), TypeError, 3, "ignore"),
    ("spec parent not a string", fields(spec=types.SimpleNamespace(parent=7)),
     TypeError, 3, "ignore"),
    ("no __name__", fields(name=None), KeyError, 3, "ignore"),
    ("__name__ not a string", fields(name=3), TypeError, 3, "ignore"),
    ("package differs from spec", fields(package="x", spec=types.SimpleNamespace(parent="y")),
     ImportWarning, 3, "error"),
    ("no package", fields(), ImportWarning, 3, "error"),
    ("submodule import fails", fields(package="vesk_fields", path=[]),
     ImportError, 3, "ignore"),
    ("submodule bound, then called", with_submodule, TypeError, 53, "ignore"),
    ("field call with keywords", field(BooleanField=failing), RuntimeError, 9, "ignore"),
    ("field call without arguments", field(IntField=failing), RuntimeError, 14, "ignore"),
    ("annotation attribute missing", module_entry("decimal", make_module("decimal", {})),
     AttributeError, 14, "ignore"),
    ("document field raises", engine(EmbeddedDocumentField=failing), RuntimeError, 21, "ignore"),
    ("list field raises", engine(ListField=failing), RuntimeError, 21, "ignore"),
    ("uuid4 raises", module_entry("uuid", uuid_stand_in(failing)), RuntimeError, 47, "ignore"),
    ("str of the sample raises", module_entry("uuid", uuid_stand_in(Unprintable)),
     RuntimeError, 47, "ignore"),
    ("__prepare__ raises", odd_prepare(failing), RuntimeError, 9, "ignore"),
    ("__prepare__ gives no mapping", odd_prepare(lambda mcls, name, bases: 5),
     TypeError, 9, "ignore"),
    ("namespace refuses an entry", engine(**odd_namespace_bases()), RuntimeError, 9, "ignore"),
    ("metaclass call raises", engine(**failing_last_class()), RuntimeError, 60, "ignore"),
    ("__mro_entries__ raises", engine(Document=MroBase(None)), RuntimeError, 21, "ignore"),
    ("metaclass conflict", engine(Document=MroBase(conflicting_entries())),
     TypeError, 21, "ignore"),
    ("entry removed, then failure", field(StringField=remove_entry_then_fail),
     RuntimeError, 9, "ignore"),
]


class OwnBases:
    """Installs framework variants (as the `framework` fixture does) whose
    document bases belong to this test alone: the classes made and dropped
    in each round then come and go only in the subclass lists of these
    bases, not in the long ones of the shared stand-in's bases."""

    def __init__(self, framework):
        self.framework = framework
        self.bases = bases_of(vesk_engine.DocumentMeta)

    def install(self, fields=None, engine=None):
        return self.framework.install(fields=fields, engine=engine or real_engine(**self.bases))


def watched_objects(names):
    objects = [builtins.__dict__, builtins.__import__, vesk_engine.DocumentMeta]
    for key in ("vesk_fields", "vesk_engine", "uuid", "decimal"):
        module = sys.modules.get(key)
        objects.append(module)
        if isinstance(module, types.ModuleType):
            objects += [v for k, v in vars(module).items() if not k.startswith("__")]
    return objects + names


@pytest.fixture
def repeated_import(framework, monkeypatch, tmp_path):
    """repeated_import(setup) -> (extra objects to watch, attempt): installs
    the framework variant of `setup` (see MESSAGE_FAILURES); each attempt
    starts one copy of message again and leaves nothing of its run behind."""

    def prepare(setup):
        fw = OwnBases(framework)
        fw.install()
        monkeypatch.delitem(sys.modules, "message", raising=False)
        # The stand-in engine keeps every class it made; those are not ours.
        made = []
        monkeypatch.setattr(vesk_engine, "received_classes", made)
        extra = setup(fw, monkeypatch) or []
        load = reloader(tmp_path)

        def attempt():
            # Nothing of a run outlives it (see run_rounds).
            try:
                load()
            finally:
                made.clear()

        return extra, attempt

    return prepare


@pytest.mark.parametrize("setup, error, line, action",
                         [case[1:] for case in MESSAGE_FAILURES],
                         ids=[case[0] for case in MESSAGE_FAILURES])
def test_message_failure_keeps_nothing(repeated_import, message_names, setup, error, line,
                                       action):
    extra, attempt = repeated_import(setup)
    with warnings.catch_warnings():
        warnings.simplefilter(action)
        with pytest.raises(error) as info:
            attempt()
        assert own_entries(info.value)[0] == ("<module message>", line)
        del info
        watched = watched_objects(message_names) + list(extra) + [error, uuid]
        assert_no_growth(raising(error)(attempt), watched)
    assert "message" not in sys.modules


class Tool:
    """A trace or profile function for the scopes of our modules: it looks at
    each event's frame as tools do (its line, its locals), and raises
    LookupError at the event `fail_at` of the scope `fail_in`."""

    def __init__(self, fail_at=None, fail_in=None):
        self.fail_at, self.fail_in = fail_at, fail_in

    def __call__(self, frame, event, arg):
        if frame.f_code.co_filename in ("<message>", "<warden>"):
            _ = (frame.f_lineno, frame.f_locals)
            if (event, frame.f_code.co_name) == (self.fail_at, self.fail_in):
                raise LookupError("refused by the tool")
        return self


def under(install, tool, call):
    """`call` with `tool` installed by `install` (sys.settrace or
    sys.setprofile) for its length only."""
    def action():
        install(tool)
        try:
            return call()
        finally:
            install(None)
    return action


# (id, sys.settrace or sys.setprofile, the tool, set-up as in MESSAGE_FAILURES,
#  exception)
MESSAGE_UNDER_TOOLS = [
    ("traced, field call raises", sys.settrace, Tool(), field(IntField=failing), RuntimeError),
    ("profiled, field call raises", sys.setprofile, Tool(), field(IntField=failing),
     RuntimeError),
    ("profiler raises at a class body's return", sys.setprofile,
     Tool("return", "VeskRecordItem"), lambda fw, mp: None, LookupError),
    ("tracer raises at the module's call", sys.settrace, Tool("call", "<module message>"),
     lambda fw, mp: None, LookupError),
]


@pytest.mark.parametrize("install, tool, setup, error", [case[1:] for case in MESSAGE_UNDER_TOOLS],
                         ids=[case[0] for case in MESSAGE_UNDER_TOOLS])
def test_message_under_tools_keeps_nothing(repeated_import, message_names, install, tool, setup,
                                           error):
    _, attempt = repeated_import(setup)
    assert_no_growth(raising(error)(under(install, tool, attempt)),
                     watched_objects(message_names) + [error, tool])
    assert "message" not in sys.modules


# ----------------------------------------------------------------- warden

@pytest.fixture(scope="module")
def warden():
    module = pytest.importorskip("warden")
    if not hasattr(module, "Warden"):
        pytest.skip("module warden has no Warden")
    return module


class Response:
    """What the stand-in post answers: a status and a body, which json()
    decodes anew at each call (or `decode` replaces)."""

    def __init__(self, status_code, content, decode=None):
        self.status_code = status_code
        self.content = content
        self.decode = decode

    def json(self):
        if self.decode is not None:
            return self.decode()
        return json.loads(self.content)


class FakeRequests:
    """An in-process stand-in for requests: a real server would add sockets,
    threads and connection pools to every count this file compares."""

    def __init__(self, answer):
        self.answer = answer

    def post(self, url, json=None, allow_redirects=True, timeout=None):
        if isinstance(self.answer, type):
            # A new exception each time: a raised one keeps its traceback.
            raise self.answer("refused")
        return self.answer


def no_arguments():
    raise ValueError()


def interrupted():
    raise KeyboardInterrupt


ROOT = "https://auth.example/api/"
APP = "leak-app"
KNOWN = b'{"id": "api-1", "acl": ["read", "write"]}'

# (id, the answer of post (a Response or an exception), api_id, the
#  exception expected or None for a result pair)
ACL_CALLS = [
    ("answer", Response(200, KNOWN), "", None),
    ("answer, same id", Response(200, KNOWN), "api-1", None),
    ("id mismatch", Response(200, KNOWN), "api-2", None),
    ("error explained", Response(404, b'{"message": "API key not found"}'), "", None),
    ("error status", Response(503, b'{"detail": "down"}'), "", None),
    ("undecodable", Response(502, b"<html>"), "", None),
    ("post raises", ConnectionError, "", ConnectionError),
    ("decoding error without arguments", Response(200, b"", no_arguments), "", IndexError),
    ("interrupt while decoding", Response(200, b"", interrupted), "", KeyboardInterrupt),
    ("body not UTF-8", Response(200, b"\xff\xfe\xfa"), "", UnicodeDecodeError),
    ("answer without id", Response(200, b"{}"), "api-1", KeyError),
    ("error status, null answer", Response(500, b"null"), "", TypeError),
]


@pytest.mark.parametrize("answer, api_id, error", [case[1:] for case in ACL_CALLS],
                         ids=[case[0] for case in ACL_CALLS])
def test_get_api_acl_keeps_nothing(warden, monkeypatch, answer, api_id, error):
    fake = FakeRequests(answer)
    monkeypatch.setattr(warden, "requests", fake)
    client = warden.Warden(ROOT, APP)
    api_key = "key-1"
    call = lambda: client.get_api_acl(api_key, api_id)  # noqa: E731
    if error is None:
        result = call()
        assert isinstance(result, tuple) and len(result) == 2
        del result
        action = call
    else:
        action = raising(error)(call)
    watched = [warden.Warden, warden.__dict__, fake, fake.post, answer, client,
               client.role_root, client.app_name, api_key, KeyboardInterrupt]
    if api_id:
        watched.append(api_id)
    if isinstance(answer, Response):
        # Small integers are shared by the whole interpreter: not watched.
        watched += [answer.content] + [answer.status_code] * (answer.status_code > 256)
    assert_no_growth(action, watched)


@pytest.mark.parametrize("setup, error", [
    (lambda w: None, NameError),
    (lambda w: setattr(w, "requests", object()), AttributeError),
], ids=["requests unbound", "requests without post"])
def test_get_api_acl_request_failures_keep_nothing(warden, monkeypatch, setup, error):
    monkeypatch.delattr(warden, "requests")
    setup(warden)
    client = warden.Warden()
    assert_no_growth(raising(error)(lambda: client.get_api_acl("key")),
                     [warden.Warden, warden.__dict__, client, error])


# (id, call of the class or its constructor, exception or None)
CONSTRUCTIONS = [
    ("defaults", lambda W: W(), None),
    ("both arguments", lambda W: W(ROOT, APP), None),
    ("by keyword", lambda W: W(app_name=APP, api_root=ROOT), None),
    ("None api root", lambda W: W(None, APP), TypeError),
    ("__init__ on an instance, None root", lambda W: W.__init__(W(), None), TypeError),
    ("too many arguments", lambda W: W(ROOT, APP, APP), TypeError),
    ("unknown keyword", lambda W: W(api_rot=ROOT), TypeError),
    ("argument given twice", lambda W: W(ROOT, api_root=ROOT), TypeError),
    ("get_api_acl without api_key", lambda W: W().get_api_acl(), TypeError),
]


@pytest.mark.parametrize("construct, error", [case[1:] for case in CONSTRUCTIONS],
                         ids=[case[0] for case in CONSTRUCTIONS])
def test_warden_construction_keeps_nothing(warden, construct, error):
    W = warden.Warden
    call = lambda: construct(W)  # noqa: E731
    action = call if error is None else raising(error)(call)
    watched = [W, W.__init__, W.get_api_acl, warden.__dict__, ROOT, APP]
    assert_no_growth(action, watched + [error] * (error is not None))


def tracer_that_jumps(frame, event, arg):
    if frame.f_code.co_filename == "<warden>":
        try:
            frame.f_lineno = 24
        except ValueError:
            pass
    return tracer_that_jumps


def recursing(client):
    """A requests whose post calls get_api_acl again, without end."""
    class Requests:
        def post(self, url, **kwargs):
            return client.get_api_acl("key")
    return Requests()


# (id, sys.settrace or sys.setprofile or None, the tool, the exception)
ACL_UNDER_TOOLS = [
    ("traced", sys.settrace, Tool(), None),
    ("profiled", sys.setprofile, Tool(), None),
    ("tracer that jumps", sys.settrace, tracer_that_jumps, None),
    ("tracer raises at the call", sys.settrace, Tool("call", "get_api_acl"), LookupError),
    ("profiler raises at the return", sys.setprofile, Tool("return", "get_api_acl"),
     LookupError),
    ("unbounded recursion", None, None, RecursionError),
]


@pytest.mark.parametrize("install, tool, error", [case[1:] for case in ACL_UNDER_TOOLS],
                         ids=[case[0] for case in ACL_UNDER_TOOLS])
def test_get_api_acl_under_tools_keeps_nothing(warden, monkeypatch, install, tool, error):
    client = warden.Warden(ROOT, APP)
    fake = FakeRequests(Response(200, KNOWN))
    monkeypatch.setattr(warden, "requests",
                        recursing(client) if error is RecursionError else fake)
    call = lambda: client.get_api_acl("key-1", "api-2")  # noqa: E731
    if install is not None:
        call = under(install, tool, call)
    action = call if error is None else raising(error)(call)
    watched = [warden.Warden, warden.__dict__, client, fake, fake.answer, tool]
    assert_no_growth(action, watched + [error] * (error is not None))


def test_calls_beside_a_held_kept_frame_keep_nothing(warden, monkeypatch):
    answer = Response(200, KNOWN)
    monkeypatch.setattr(warden, "requests", FakeRequests(answer))
    client = warden.Warden(ROOT, APP)
    client.get_api_acl("key-1")
    held = [o for o in gc.get_referents(warden.Warden.get_api_acl)
            if isinstance(o, types.FrameType)]
    assert held
    assert_no_growth(lambda: client.get_api_acl("key-1"), [client, answer] + held)
