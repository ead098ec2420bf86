"""Framework variants for the tests of module message.

`message` imports its field classes and base classes by name, so a test can
hand it any objects by putting small modules under the framework's names in
sys.modules (the `framework` fixture restores the real ones afterwards).
"""

import sys
import types

import pytest

import vesk_engine
import vesk_fields

FIELD_NAMES = (
    "StringField", "IntField", "BooleanField", "DictField", "ByteField",
    "TimestampField", "FloatField", "DecimalField",
)
ENGINE_NAMES = ("EmbeddedDocumentField", "ListField", "Document", "EmbeddedDocument")

CLASS_NAMES = (
    "VeskActionResult", "VeskRecordItem", "VeskRecordBook", "VeskFileMsg",
    "VeskDocumentDeleteMsg", "VeskCollectionDeleteMsg", "VeskErrorMessage",
)


def make_module(module_name, attrs, /, **dunders):
    """A plain module object holding `attrs`; `dunders` sets __file__,
    __path__, __package__... (None removes the entry)."""
    module = types.ModuleType(module_name)
    for key, value in dunders.items():
        key = f"__{key}__"
        if value is None:
            module.__dict__.pop(key, None)
        else:
            module.__dict__[key] = value
    module.__dict__.update(attrs)
    return module


def real_fields(**overrides):
    attrs = {name: getattr(vesk_fields, name) for name in FIELD_NAMES}
    attrs.update(overrides)
    return attrs


def real_engine(**overrides):
    attrs = {name: getattr(vesk_engine, name) for name in ENGINE_NAMES}
    attrs.update(overrides)
    return attrs


class RecordingNamespace(dict):
    """A class namespace that logs every item access of the class statement."""

    def __init__(self, log):
        super().__init__()
        self.log = log

    def __setitem__(self, key, value):
        self.log.append(("set", key))
        super().__setitem__(key, value)

    def __getitem__(self, key):
        self.log.append(("get", key))
        return super().__getitem__(key)


def recording_bases(log, namespace=RecordingNamespace):
    """Document and EmbeddedDocument whose metaclass logs __prepare__ and
    the metaclass call, and hands out `namespace(log)` namespaces."""

    class RecordingMeta(vesk_engine.DocumentMeta):
        @classmethod
        def __prepare__(mcls, name, bases, **kwargs):
            log.append(("prepare", name, bases, kwargs))
            return namespace(log)

        def __new__(mcls, name, bases, ns, **kwargs):
            log.append(("class", name, bases, list(ns.items()), kwargs))
            return super().__new__(mcls, name, bases, ns)

    return {
        "Document": RecordingMeta("Document", (), {}),
        "EmbeddedDocument": RecordingMeta("EmbeddedDocument", (), {}),
    }


class Framework:
    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch

    def install(self, fields=None, engine=None):
        """Puts modules with these attributes (dicts, or module objects) in
        sys.modules as vesk_fields and vesk_engine; the real stand-in fills
        what is not given. Returns the two modules."""
        modules = []
        for name, attrs, default in (
            ("vesk_fields", fields, real_fields),
            ("vesk_engine", engine, real_engine),
        ):
            if attrs is None:
                attrs = default()
            module = attrs if isinstance(attrs, types.ModuleType) else make_module(name, attrs)
            self.monkeypatch.setitem(sys.modules, name, module)
            modules.append(module)
        return modules

    def recording(self, namespace=RecordingNamespace, **field_overrides):
        """The real field classes with recording bases; returns the log."""
        log = []
        self.install(fields=real_fields(**field_overrides),
                     engine=real_engine(**recording_bases(log, namespace)))
        return log


@pytest.fixture
def framework(monkeypatch):
    return Framework(monkeypatch)


def traceback_entries(exc):
    """(scope name, line) of each entry of an exception's traceback, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def own_entries(exc):
    """The entries of the modules' own scopes, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename in ("<message>", "<warden>"):
            entries.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries
