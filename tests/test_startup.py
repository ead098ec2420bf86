"""Start-up of module message: its name, attributes, registration, import
steps, module scope and failure exit."""

import builtins
import gc
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import types
import uuid
import warnings

import pytest
import vesk_engine

from conftest import installed_library
from framework_kit import (CLASS_NAMES, FIELD_NAMES, ENGINE_NAMES, framework,  # noqa: F401
                           make_module, own_entries, real_engine, real_fields)


class Observer:
    """A field class stand-in whose lookup runs code while line 3 runs."""


def observing_fields(seen, fullname="message"):
    """vesk_fields whose StringField attribute is fetched through a module
    __getattr__, so the fetch at line 3 can look at the running module."""

    def __getattr__(name):
        if name != "StringField":
            raise AttributeError(name)
        module = sys.modules[fullname]
        frame = sys._getframe()
        stack = []
        while frame is not None:
            stack.append(frame)
            frame = frame.f_back
        scope = next(f for f in stack if f.f_code.co_name.startswith("<module "))
        seen.update(
            module=module,
            attrs={k: module.__dict__[k] for k in
                   ("__name__", "__package__", "__doc__", "__cached__", "__builtins__")},
            keys=list(module.__dict__),
            scope=scope,
            scope_line=scope.f_lineno,
            scope_globals=scope.f_globals,
            scope_locals=scope.f_locals,
            scope_builtins=scope.f_builtins,
            called_from_scope=stack[1] is scope,
        )
        return vesk_fields_real["StringField"]

    attrs = real_fields()
    del attrs["StringField"]
    attrs["__getattr__"] = __getattr__
    return attrs


vesk_fields_real = real_fields()

IMPORTED = ("uuid", "decimal") + FIELD_NAMES + ENGINE_NAMES


def test_top_level_import_attributes(framework, fresh_load):
    seen = {}
    framework.install(fields=observing_fields(seen))
    module = fresh_load("message")

    attrs = seen["attrs"]
    assert attrs["__name__"] == "message"
    assert attrs["__package__"] is None
    assert attrs["__doc__"] is None and attrs["__cached__"] is None
    assert attrs["__builtins__"] is builtins.__dict__
    # While the steps run: creation's entries, then the start-up's, then the
    # imported names one by one.
    assert seen["keys"] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__",
                            "__builtins__", "__cached__", "uuid", "decimal"]
    assert sys.modules["message"] is module
    assert module.uuid is uuid
    names = [k for k in vars(module) if not k.startswith("__")]
    assert names == list(IMPORTED + CLASS_NAMES)


def test_module_scope_while_line_3_runs(framework, fresh_load):
    seen = {}
    framework.install(fields=observing_fields(seen))
    module = fresh_load("message")
    scope = seen["scope"]
    assert scope.f_code.co_name == "<module message>"
    assert seen["scope_line"] == 3
    assert seen["scope_globals"] is module.__dict__
    assert seen["scope_locals"] is module.__dict__
    assert seen["scope_builtins"] is builtins.__dict__
    # The fetch's code runs on top of the module scope.
    assert seen["called_from_scope"]
    # Popped afterwards: the test's own frame is current again.
    assert sys._getframe().f_code.co_name == "test_module_scope_while_line_3_runs"


@pytest.mark.parametrize("fullname, package", [
    ("pkg.message", "pkg"),
    ("a.b.message", "a.b"),
])
def test_loaded_inside_a_package(framework, fresh_load, fullname, package):
    seen = {}
    framework.install(fields=observing_fields(seen, fullname))
    module = fresh_load("message", fullname)
    assert seen["attrs"]["__name__"] == fullname
    assert seen["attrs"]["__package__"] == package
    assert sys.modules[fullname] is module
    assert "message" not in sys.modules or sys.modules["message"] is not module
    assert module.VeskRecordBook.__module__ == fullname
    assert dict(module.VeskRecordBook._received)["__module__"] == fullname


def test_without_package_context_the_own_name(framework, fresh_load):
    framework.install()
    module = fresh_load("message", raw=True)
    assert module.__name__ == "message"
    assert "message" in sys.modules


class Grab:
    """A meta path finder that, asked for `name`, grabs the module being
    initialised and reports that `name` does not exist."""

    def __init__(self, name, grab="message"):
        self.name, self.grab, self.module = name, grab, None

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            self.module = sys.modules.get(self.grab)
        return None


def test_missing_field_library(framework, fresh_load, monkeypatch):
    framework.install()
    monkeypatch.delitem(sys.modules, "vesk_fields")
    finder = Grab("vesk_fields")
    monkeypatch.setattr(sys, "meta_path", [finder] + sys.meta_path)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if not p.endswith("framework")])
    with pytest.raises(ModuleNotFoundError) as info:
        fresh_load("message")
    assert info.value.name == "vesk_fields"
    assert own_entries(info.value) == [("<module message>", 3)]
    assert "message" not in sys.modules
    abandoned = finder.module
    assert abandoned.uuid is uuid and "decimal" in vars(abandoned)
    assert "StringField" not in vars(abandoned)


def record_imports(monkeypatch):
    calls = []
    real_import = builtins.__import__

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        if globals is not None and globals.get("__name__") == "message":
            calls.append((name, fromlist, level))
        return real_import(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", recording_import)
    return calls


def test_plain_module_without_a_name(framework, fresh_load, monkeypatch):
    fields = real_fields()
    del fields["DictField"]
    module = make_module("vesk_fields", fields, file="/opt/fields.py")
    framework.install(fields=module)
    finder = Grab("never")
    calls = record_imports(monkeypatch)
    monkeypatch.setattr(sys, "meta_path", [finder] + sys.meta_path)
    with pytest.raises(ImportError) as info:
        fresh_load("message")
    assert str(info.value) == "cannot import name 'DictField' from 'vesk_fields' (/opt/fields.py)"
    assert info.value.name is None and info.value.path is None
    assert own_entries(info.value) == [("<module message>", 3)]
    # The empty package name means no submodule import was tried.
    assert [c[0] for c in calls] == ["uuid", "decimal", "vesk_fields"]
    assert calls[2] == ("vesk_fields", tuple(FIELD_NAMES[:5]), 0)


def test_names_bound_before_the_failing_one(framework, fresh_load, monkeypatch):
    fields = real_fields()
    del fields["DictField"]
    framework.install(fields=make_module("vesk_fields", fields))
    finder = Grab("vesk_fields.DictField")
    monkeypatch.setattr(sys, "meta_path", [finder] + sys.meta_path)
    fields_module = sys.modules["vesk_fields"]
    fields_module.__package__ = "vesk_fields"
    fields_module.__path__ = []
    with pytest.raises(ImportError, match=r"\(unknown location\)$"):
        fresh_load("message")
    abandoned = finder.module
    assert [k for k in ("StringField", "IntField", "BooleanField", "DictField")
            if k in vars(abandoned)] == ["StringField", "IntField", "BooleanField"]


def test_submodule_of_the_package(framework, fresh_load, tmp_path, monkeypatch):
    package = tmp_path / "pkgs" / "vesk_fields"
    package.mkdir(parents=True)
    names = ", ".join(n for n in FIELD_NAMES if n != "DictField")
    source = f"from vesk_fields_real import {names}\n"
    (package / "__init__.py").write_text(source)
    (package / "DictField.py").write_text("MARK = 'submodule'\n")
    real = make_module("vesk_fields_real", real_fields())
    monkeypatch.setitem(sys.modules, "vesk_fields_real", real)
    framework.install()
    monkeypatch.delitem(sys.modules, "vesk_fields")
    monkeypatch.syspath_prepend(str(tmp_path / "pkgs"))
    for key in ("vesk_fields.DictField",):
        monkeypatch.delitem(sys.modules, key, raising=False)
    # Bound as DictField, the submodule then fails its call at line 57.
    with pytest.raises(TypeError, match="'module' object is not callable") as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", 53), ("VeskCollectionDeleteMsg", 57)]
    partial = module_scope_globals(info.value)
    assert partial["DictField"] is sys.modules["vesk_fields.DictField"]
    assert partial["DictField"].MARK == "submodule"
    monkeypatch.delitem(sys.modules, "vesk_fields.DictField")


def module_scope_globals(exc):
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_name != "<module message>":
        tb = tb.tb_next
    return tb.tb_frame.f_globals


@pytest.mark.parametrize("dunders, error, message", [
    ({"package": 5}, TypeError, "package must be a string"),
    ({"spec": types.SimpleNamespace(parent=7)}, TypeError, "__spec__.parent must be a string"),
    ({"name": None}, KeyError, "'__name__' not in globals"),
    ({"name": 3}, TypeError, "__name__ must be a string"),
])
def test_package_name_errors(framework, fresh_load, dunders, error, message):
    fields = real_fields()
    del fields["DictField"]
    framework.install(fields=make_module("vesk_fields", fields, **dunders))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error) as info:
            fresh_load("message")
    assert info.value.args[0] == message
    assert own_entries(info.value) == [("<module message>", 3)]


@pytest.mark.parametrize("dunders, warning", [
    ({"package": "x", "spec": types.SimpleNamespace(parent="y")}, "__package__ != __spec__.parent"),
    ({}, "can't resolve package from __spec__ or __package__, "
         "falling back on __name__ and __path__"),
])
def test_package_name_warnings(framework, fresh_load, dunders, warning):
    fields = real_fields()
    del fields["DictField"]
    framework.install(fields=make_module("vesk_fields", fields, **dunders))
    with pytest.warns(ImportWarning) as record:
        with pytest.raises(ImportError, match="cannot import name 'DictField'"):
            fresh_load("message")
    assert [str(w.message) for w in record] == [warning]


def test_fetch_error_other_than_attribute_error(framework, fresh_load):
    def __getattr__(name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError("lookup broke: " + name)

    fields = real_fields()
    del fields["IntField"]
    fields["__getattr__"] = __getattr__
    framework.install(fields=fields)
    with pytest.raises(RuntimeError, match="lookup broke: IntField"):
        fresh_load("message")


def test_not_a_module_from_import(framework, fresh_load):
    class Fields:
        StringField = vesk_fields_real["StringField"]

    framework.install()
    sys.modules["vesk_fields"] = Fields()
    with pytest.raises(ImportError) as info:
        fresh_load("message")
    assert str(info.value) == ("cannot import name 'IntField' from '<unknown module name>' "
                               "(unknown location)")


def test_entry_removed_by_a_callee(framework, fresh_load):
    def StringField(**kwargs):
        del sys.modules["message"]
        raise RuntimeError("field refused")

    framework.install(fields=real_fields(StringField=StringField))
    with pytest.raises(RuntimeError, match="field refused"):
        fresh_load("message")
    assert "message" not in sys.modules


def test_circular_import_sees_the_partial_module(framework, fresh_load):
    seen = {}

    def ListField(field):
        import message as partial
        seen.setdefault("keys", [k for k in vars(partial) if k.startswith("Vesk")])
        return field

    framework.install(engine=real_engine(ListField=ListField))
    module = fresh_load("message")
    assert seen["keys"] == ["VeskActionResult", "VeskRecordItem"]
    assert module.VeskErrorMessage


def test_second_import_after_a_failure_runs_again(run_py):
    code = """
        import sys, vesk_fields
        original_int, original_str = vesk_fields.IntField, vesk_fields.StringField
        samples = []
        def failing(**kwargs):
            if kwargs:
                raise RuntimeError("line 50")
            return original_int(**kwargs)
        def recording(**kwargs):
            if len(kwargs.get("sample", "")) == 36:
                samples.append(kwargs["sample"])
            return original_str(**kwargs)
        vesk_fields.IntField, vesk_fields.StringField = failing, recording
        try:
            import message
        except RuntimeError as e:
            tb = e.__traceback__
            entries = []
            while tb:
                entries.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
                tb = tb.tb_next
            print(entries[1:3])
            first_module = tb_module = e.__traceback__.tb_next.tb_frame.f_globals
        assert "message" not in sys.modules
        vesk_fields.IntField = original_int
        import message
        print(message.__dict__ is not first_module)
        print(len(samples), samples[0] != samples[1])
        print(message.VeskDocumentDeleteMsg.id.kwargs["sample"] == samples[1])
    """
    rc, out, err = run_py(code)
    assert rc == 0, err
    assert out.split("\n")[:4] == [
        "[('<module message>', 47), ('VeskDocumentDeleteMsg', 50)]", "True", "2 True", "True"]


def reloader(tmp_path, fullname="message"):
    """Runs the init function of one copy of the library again and again:
    an init that failed is not cached, so each load calls it anew."""
    source = installed_library("message")
    path = tmp_path / os.path.basename(source)
    shutil.copyfile(source, path)

    def load():
        loader = importlib.machinery.ExtensionFileLoader(fullname, str(path))
        spec = importlib.util.spec_from_file_location(fullname, str(path), loader=loader)
        return loader.create_module(spec)

    return load


def without_dict_field():
    fields = real_fields()
    del fields["DictField"]
    return make_module("vesk_fields", fields, file="/opt/fields.py")


def failing_engine_call(**kwargs):
    raise RuntimeError("refused")


@pytest.mark.parametrize("install", [
    lambda fw: fw.install(fields=without_dict_field()),
    lambda fw: fw.install(engine=real_engine(EmbeddedDocumentField=failing_engine_call)),
    lambda fw: fw.install(fields=real_fields(BooleanField=failing_engine_call)),
], ids=["missing name", "engine call", "field call"])
def test_failure_paths_leak_nothing(framework, tmp_path, monkeypatch, install):
    install(framework)
    fields_module = sys.modules["vesk_fields"]
    watched = [fields_module, sys.modules["vesk_engine"], uuid, ImportError, RuntimeError,
               vesk_fields_real["StringField"]]
    load = reloader(tmp_path)
    monkeypatch.delitem(sys.modules, "message", raising=False)
    # The stand-in engine keeps every class it made; those are not ours.
    made = []
    monkeypatch.setattr(vesk_engine, "received_classes", made)

    def attempts(n):
        for _ in range(n):
            made.clear()
            with pytest.raises((ImportError, RuntimeError)):
                load()
        gc.collect()
        return [sys.getrefcount(o) for o in watched]

    attempts(5)
    before = attempts(20)
    assert attempts(100) == before
    assert "message" not in sys.modules
