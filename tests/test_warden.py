"""Module warden: start-up, the class Warden, its function objects, their
argument binding and the constructor."""

import builtins
import copy
import inspect
import pickle
import re
import sys
import types

import pytest
import requests

import warden
from warden import Warden
from warden_kit import SCOPE_FILE, outcome, scope_entries

DEFAULT_ROOT = Warden.__init__.__defaults__[0]
DOC = ("Get Access Control List of API\n\n        Args:\n            api_key: API Key\n"
       "            api_id: API ID\n\n        Returns:\n            API Detail or Error Message\n"
       "        ")


class Plain:
    """Plain-Python functions of the same names and signatures, for
    comparing how the interpreter binds arguments."""

    def __init__(self, api_root: str = DEFAULT_ROOT, app_name: str = "vesk-auth"):
        self.app_name = app_name
        self.api_root = api_root
        self.user_root = api_root + "user"
        self.role_root = api_root + "role"
        self.matrix_root = api_root + "matrix"

    def get_api_acl(self, api_key: str, api_id: str = ""):
        raise Bound(dict(self=self, api_key=api_key, api_id=api_id))


class Bound(Exception):
    """Raised where a call's arguments have been bound."""


class StoppingRequests:
    """A `requests` whose post stops the call."""

    class Stop(Exception):
        pass

    def post(self, url, json, allow_redirects, timeout):
        raise self.Stop()


# -- start-up ----------------------------------------------------------------


def test_module_attributes(fresh_load):
    module = fresh_load("warden", raw=True)
    assert module.requests is requests
    names = [k for k in vars(module) if not k.startswith("__")]
    assert names == ["requests", "Warden"]
    assert module.__name__ == "warden" and module.__package__ is None
    assert module.__doc__ is None and module.__cached__ is None
    assert module.__builtins__ is builtins.__dict__


def test_class_namespace():
    assert Warden.__name__ == Warden.__qualname__ == "Warden"
    assert Warden.__module__ == "warden"
    assert Warden.__bases__ == (object,) and type(Warden) is type
    assert Warden.__doc__ is None
    assert list(vars(Warden))[:3] == ["__module__", "__init__", "get_api_acl"]
    assert "__annotations__" not in vars(Warden) and "__orig_bases__" not in vars(Warden)


def watch_requests_import(monkeypatch, missing=False):
    """Replaces the builtins' __import__: the import of requests by warden
    records what it sees of the module and its scope, and with `missing`
    fails as for an absent package."""
    seen = {}
    real_import = builtins.__import__

    def importing(name, globals=None, locals=None, fromlist=(), level=0):
        if name == "requests" and isinstance(globals, dict) and \
                globals.get("__name__") == "warden":
            scope = sys._getframe(1)
            seen.update(module=sys.modules.get("warden"), globals=globals,
                        args=(locals, fromlist, level), scope_name=scope.f_code.co_name,
                        line=scope.f_lineno, scope_globals=scope.f_globals,
                        file=scope.f_code.co_filename)
            if missing:
                raise ModuleNotFoundError("No module named 'requests'", name="requests")
        return real_import(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", importing)
    return seen


def test_import_runs_in_the_module_scope(fresh_load, monkeypatch):
    seen = watch_requests_import(monkeypatch)
    module = fresh_load("warden")
    assert seen["module"] is module and seen["globals"] is module.__dict__
    assert seen["args"] == (None, None, 0)
    assert (seen["scope_name"], seen["line"]) == ("<module warden>", 1)
    assert seen["scope_globals"] is module.__dict__
    # One file name for the module scope and the functions' code.
    assert seen["file"] == module.Warden.get_api_acl.__code__.co_filename == SCOPE_FILE


def test_import_fails_without_requests(fresh_load, monkeypatch):
    seen = watch_requests_import(monkeypatch, missing=True)
    with pytest.raises(ModuleNotFoundError) as info:
        fresh_load("warden")
    assert [e[:2] for e in scope_entries(info.value)] == [("<module warden>", 1)]
    assert "warden" not in sys.modules
    assert "Warden" not in vars(seen["module"])


def test_each_run_makes_new_objects(fresh_load, monkeypatch):
    # Annotations hold the builtin str even when the builtins' entry was
    # replaced before the class statement (here: right after line 1).
    real_str, real_import = builtins.str, builtins.__import__

    def importing(name, *args):
        module = real_import(name, *args)
        if name == "requests":
            builtins.str = type("NotStr", (real_str,), {})
        return module

    monkeypatch.setattr(builtins, "__import__", importing)
    try:
        first = fresh_load("warden", raw=True)
    finally:
        builtins.str = real_str
        monkeypatch.undo()
    second = fresh_load("warden", raw=True)
    assert first.Warden is not second.Warden
    for name in ("__init__", "get_api_acl"):
        a, b = vars(first.Warden)[name], vars(second.Warden)[name]
        assert a is not b
        assert a.__annotations__ is not b.__annotations__
        assert set(a.__annotations__.values()) == {str}


def test_loaded_inside_a_package(fresh_load):
    module = fresh_load("warden", "pkg.warden")
    assert module.Warden.__module__ == "pkg.warden"
    assert module.Warden.get_api_acl.__module__ == "pkg.warden"
    assert module.__package__ == "pkg"


# -- the function objects ----------------------------------------------------


FUNCTIONS = {
    "__init__": dict(
        qualname="Warden.__init__", line=7, doc=None,
        varnames=("self", "api_root", "app_name"), defaults=(DEFAULT_ROOT, "vesk-auth"),
        annotations=[("api_root", str), ("app_name", str)]),
    "get_api_acl": dict(
        qualname="Warden.get_api_acl", line=14, doc=DOC,
        varnames=("self", "api_key", "api_id", "r", "result", "e"), defaults=("",),
        annotations=[("api_key", str), ("api_id", str)]),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_properties(name):
    want = FUNCTIONS[name]
    f = vars(Warden)[name]
    assert f.__name__ == name and f.__qualname__ == want["qualname"]
    assert f.__module__ == "warden" and f.__globals__ is vars(warden)
    assert f.__defaults__ == want["defaults"] and f.__kwdefaults__ is None
    assert list(f.__annotations__.items()) == want["annotations"]
    assert f.__doc__ == want["doc"] and f.__closure__ is None and f.__dict__ == {}
    code = f.__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_name, code.co_firstlineno, code.co_varnames) == (
        name, want["line"], want["varnames"])
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (3, 0, 0)
    assert code.co_flags & (inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS) == 3
    assert code.co_flags == Plain.__init__.__code__.co_flags  # a plain function's
    assert re.fullmatch(rf"<function {re.escape(want['qualname'])} at 0x[0-9a-f]+>", repr(f))


def test_default_api_root_and_docstring():
    assert re.fullmatch(r"https://[^/]+/api/", DEFAULT_ROOT)
    assert len(Warden.get_api_acl.__doc__) == 168 and Warden.get_api_acl.__doc__ == DOC


def test_binding_to_instances():
    w = Warden()
    f = vars(Warden)["get_api_acl"]
    assert Warden.get_api_acl is f
    method = w.get_api_acl
    assert isinstance(method, types.MethodType)
    assert method.__self__ is w and method.__func__ is f
    # Calls through the class and on instances need no bound method.
    flags = type(f).__flags__
    assert flags & (1 << 17), "Py_TPFLAGS_METHOD_DESCRIPTOR"
    assert flags & (1 << 11), "Py_TPFLAGS_HAVE_VECTORCALL"


def test_pickled_and_copied_by_reference():
    for f in (Warden.__init__, Warden.get_api_acl):
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.copy(f) is f and copy.deepcopy(f) is f


@pytest.mark.parametrize("ours, plain", [
    (lambda: Warden, lambda: Plain),
    (lambda: Warden.__init__, lambda: Plain.__init__),
    (lambda: Warden.get_api_acl, lambda: Plain.get_api_acl),
    (lambda: Warden().get_api_acl, lambda: Plain().get_api_acl),
], ids=["class", "init", "function", "method"])
def test_signatures(ours, plain):
    sig, want = inspect.signature(ours()), inspect.signature(plain())
    assert sig == want and str(sig) == str(want)
    assert sig.return_annotation is inspect.Signature.empty
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_attribute_assignment_like_functions(fresh_load):
    ours = fresh_load("warden").Warden.__init__

    def plain(self, api_root: str = "r", app_name: str = "a"):
        pass

    plain.__defaults__ = ours.__defaults__
    for attr, value in [("__name__", 5), ("__qualname__", None), ("__defaults__", [1]),
                        ("__kwdefaults__", ()), ("__annotations__", 1), ("__dict__", 1),
                        ("__globals__", {}), ("__closure__", ())]:
        assert outcome(lambda: setattr(ours, attr, value))[:2] == \
            outcome(lambda: setattr(plain, attr, value))[:2], attr
    ours.custom = 1
    ours.__doc__ = "doc"
    ours.__annotations__ = None
    assert ours.__dict__ == {"custom": 1} and ours.__doc__ == "doc"
    assert ours.__annotations__ == {}
    ours.__defaults__ = None
    assert ours.__defaults__ is None
    assert outcome(lambda: ours(object())) == (
        "raised", TypeError, "__init__() missing 2 required positional arguments: "
        "'api_root' and 'app_name'")


# -- argument binding ----------------------------------------------------------


class Key(str):
    """A keyword that is not the interned parameter name, only equal to it."""


class BadKey(str):
    def __eq__(self, other):
        raise LookupError("no comparison")

    __hash__ = str.__hash__


INIT_CALLS = [
    ((), {}),
    (("r",), {}),
    (("r", "a"), {}),
    (("r", "a", "x"), {}),
    ((), {"app_name": "a"}),
    ((), {"app_name": "a", "api_root": "r"}),
    (("r",), {"api_root": "r"}),
    (("r", "a", "x"), {"api_root": "r"}),
    (("r", "a", "x"), {"nope": 1}),
    ((), {"nope": 1}),
    ((), {Key("app_name"): "a"}),
    ((), {BadKey("app_name"): "a"}),
    ((), {1: 2}),
]


@pytest.mark.parametrize("args, kwargs", INIT_CALLS)
def test_constructor_arguments(args, kwargs):
    assert outcome(lambda: vars(Warden(*args, **kwargs))) == \
        outcome(lambda: vars(Plain(*args, **kwargs)))
    # Called directly, self is one of the arguments.
    assert outcome(lambda: Warden.__init__(*args, **kwargs)) == \
        outcome(lambda: Plain.__init__(*args, **kwargs))


METHOD_CALLS = [
    ((), {}),
    (("k",), {}),
    (("k", "i"), {}),
    (("k", "i", "x"), {}),
    ((), {"api_key": "k"}),
    ((), {"api_id": "i"}),
    (("k",), {"api_key": "k"}),
    (("k",), {"self": 1}),
    (("k",), {"nope": 1}),
    (("k", "i", "x", "y"), {"nope": 1}),
    ((), {Key("api_key"): "k", "api_id": "i"}),
]


def bound_arguments(call):
    """("bound", arguments) once a call got as far as its body, else
    ("raised", type, message) of the binding's error."""
    try:
        call()
    except Bound as stop:
        arguments = stop.args[0]
    except Exception as exc:
        tb, frames = exc.__traceback__, []
        while tb is not None:
            frames.append(tb.tb_frame)
            tb = tb.tb_next
        scopes = [f for f in frames if f.f_code.co_name == "get_api_acl"]
        if not scopes:
            return ("raised", type(exc), str(exc))
        arguments = scopes[-1].f_locals
    self = arguments["self"]
    return ("bound", "instance" if isinstance(self, (Warden, Plain)) else self,
            arguments["api_key"], arguments["api_id"])


@pytest.mark.parametrize("args, kwargs", METHOD_CALLS)
def test_method_arguments(args, kwargs, monkeypatch):
    monkeypatch.setattr(warden, "requests", StoppingRequests())
    w, p = Warden(), Plain()
    assert bound_arguments(lambda: w.get_api_acl(*args, **kwargs)) == \
        bound_arguments(lambda: p.get_api_acl(*args, **kwargs))
    assert bound_arguments(lambda: Warden.get_api_acl(w, *args, **kwargs)) == \
        bound_arguments(lambda: Plain.get_api_acl(p, *args, **kwargs))
    # Without an instance the first argument is self.
    assert bound_arguments(lambda: Warden.get_api_acl(*args, **kwargs)) == \
        bound_arguments(lambda: Plain.get_api_acl(*args, **kwargs))


def test_argument_errors_add_no_entry():
    with pytest.raises(TypeError) as info:
        Warden(1, 2, 3)
    assert scope_entries(info.value) == []


# -- the constructor -----------------------------------------------------------


def test_constructor_defaults_and_roots():
    w = Warden()
    assert list(vars(w).items()) == [
        ("app_name", "vesk-auth"), ("api_root", DEFAULT_ROOT), ("user_root", DEFAULT_ROOT + "user"),
        ("role_root", DEFAULT_ROOT + "role"), ("matrix_root", DEFAULT_ROOT + "matrix")]
    w = Warden("http://h/api", app_name="app")
    assert (w.api_root, w.app_name, w.user_root, w.role_root, w.matrix_root) == (
        "http://h/api", "app", "http://h/apiuser", "http://h/apirole", "http://h/apimatrix")
    assert Warden(app_name="app").api_root == DEFAULT_ROOT


def test_constructor_order_and_addition():
    class Root(str):
        def __add__(self, other):
            return ("added", other)

    seen = []

    class Watched(Warden):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    root = Root("r/")
    w = Watched(root, "app")
    assert seen == ["app_name", "api_root", "user_root", "role_root", "matrix_root"]
    assert w.api_root is root
    assert (w.user_root, w.role_root, w.matrix_root) == (
        ("added", "user"), ("added", "role"), ("added", "matrix"))


@pytest.mark.parametrize("self_, root, line", [
    (None, None, 10),
    (None, 5, 10),
    (None, ["a"], 10),
    (None, b"r", 10),
    (object(), "r", 8),
], ids=["none", "int", "list", "bytes", "no-attributes"])
def test_constructor_failures(self_, root, line):
    w, p = (Warden.__new__(Warden), Plain.__new__(Plain)) if self_ is None else (self_, self_)
    with pytest.raises(Exception) as info:
        Warden.__init__(w, root, "app")
    assert outcome(lambda: Warden.__init__(w, root, "app")) == \
        outcome(lambda: Plain.__init__(p, root, "app"))
    assert scope_entries(info.value) == [("__init__", line, ["self", "api_root", "app_name"])]
    if self_ is None:
        # The steps before the failing one stay done.
        assert vars(w) == {"app_name": "app", "api_root": root}


def test_constructor_failure_leaves_other_roots():
    w = Warden("http://h/api/", "app")
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'NoneType' and 'str'"):
        w.__init__(None, "other")
    assert (w.app_name, w.api_root, w.user_root) == ("other", None, "http://h/api/user")
