"""The class statement of module message, driven through odd frameworks:
recording namespaces, __mro_entries__, metaclasses that fail or conflict."""

import builtins
import functools
import sys
import types

import pytest
import vesk_engine

from framework_kit import (CLASS_NAMES, RecordingNamespace, framework,  # noqa: F401
                           own_entries, real_engine, real_fields, recording_bases)


def test_access_sequence_of_action_result(framework, fresh_load):
    log = framework.recording()
    fresh_load("message")
    prepare = next(i for i, e in enumerate(log) if e[:2] == ("prepare", "VeskActionResult"))
    end = next(i for i, e in enumerate(log) if e[0] == "class" and i > prepare)
    assert log[prepare + 1:end] == [
        ("set", "__module__"), ("set", "__qualname__"), ("set", "__annotations__"),
        ("get", "BooleanField"), ("set", "successful"), ("get", "bool"),
        ("get", "__annotations__"),
        ("get", "StringField"), ("set", "message"), ("get", "str"), ("get", "__annotations__"),
    ]


def test_prepare_and_metaclass_calls(framework, fresh_load):
    log = framework.recording()
    module = fresh_load("message")
    prepares = [e for e in log if e[0] == "prepare"]
    classes = [e for e in log if e[0] == "class" and e[1] in CLASS_NAMES]
    assert [e[1] for e in prepares] == [e[1] for e in classes] == list(CLASS_NAMES)
    for prepare, made in zip(prepares, classes):
        assert prepare[3] == {} and made[4] == {}
        assert prepare[2] == made[2] and len(made[2]) == 1
    record_book = classes[2]
    assert [k for k, _ in record_book[3]][:3] == ["__module__", "__doc__", "__qualname__"]
    assert module.VeskRecordBook.__name__ == "VeskRecordBook"


def test_namespace_values_come_first(framework, fresh_load):
    """A namespace that already holds names supplies them to the body."""
    def seeded_str(value):
        return "STR"

    class Seeded(RecordingNamespace):
        def __init__(self, log):
            super().__init__(log)
            dict.__setitem__(self, "str", seeded_str)
            dict.__setitem__(self, "StringField", lambda **kw: ("seeded", kw))
            dict.__setitem__(self, "VeskRecordItem", "ITEM")

    framework.recording(namespace=Seeded)
    module = fresh_load("message")
    assert module.VeskFileMsg.__annotations__["file_name"] is seeded_str
    assert module.VeskFileMsg.mime_type == ("seeded", {"default": "application/octet-stream"})
    assert module.VeskRecordBook.consumption.args[0].kwargs["document_type"] == "ITEM"
    assert module.VeskDocumentDeleteMsg.id == ("seeded", {"sample": "STR"})


def test_str_call_uses_the_namespace_callable(framework, fresh_load):
    seen = []

    class WithStr(RecordingNamespace):
        def __init__(self, log):
            super().__init__(log)
            dict.__setitem__(self, "str", lambda value: seen.append(value) or "made")

    framework.recording(namespace=WithStr)
    module = fresh_load("message")
    assert len(seen) == 1 and type(seen[0]).__name__ == "UUID"
    assert module.VeskDocumentDeleteMsg.id.kwargs["sample"] == "made"


def test_builtin_names_ignore_rebinding(framework, fresh_load):
    """Neither module-level nor builtins-module rebinding of str and bool
    changes an annotation or the text of line 49."""
    fields = real_fields()
    saved = builtins.str, builtins.bool

    class Fake:
        pass

    def first_field(**kwargs):
        builtins.str = builtins.bool = Fake
        sys.modules["message"].__dict__.update(str=int, bool=int)
        return fields["BooleanField"](**kwargs)

    def last_field(**kwargs):
        if kwargs.get("sample") == "Error trace":
            builtins.str, builtins.bool = saved
        return fields["StringField"](**kwargs)

    framework.install(fields=real_fields(StringField=last_field))
    sys.modules["vesk_fields"].BooleanField = (
        lambda **kw: first_field(**kw) if kw.get("required") else fields["BooleanField"](**kw))
    try:
        module = fresh_load("message")
    finally:
        builtins.str, builtins.bool = saved
    assert module.VeskActionResult.__annotations__ == {"successful": bool, "message": str}
    assert module.VeskCollectionDeleteMsg.__annotations__["drop"] is bool
    assert module.VeskDocumentDeleteMsg.__annotations__["id"] is str
    assert type(module.VeskDocumentDeleteMsg.id.kwargs["sample"]) is str
    assert module.str is int


class Base:
    """A non-type base standing for other classes."""

    def __init__(self, entries):
        self.entries = entries
        self.calls = []

    def __mro_entries__(self, bases):
        self.calls.append(bases)
        return self.entries() if callable(self.entries) else self.entries


class Meta(type):
    pass


class Other(type):
    pass


def classes_of(meta, *names):
    return [meta(n, (), {}) for n in names]


def test_mro_entries_generator_accepted(framework, fresh_load):
    log = []
    recorded = recording_bases(log)
    a = type(recorded["EmbeddedDocument"])("A", (), {})
    base = Base(lambda: (x for x in [a]))
    framework.install(engine=real_engine(EmbeddedDocument=base, Document=recorded["Document"]))
    module = fresh_load("message")
    assert base.calls[0] == (base,)
    assert module.VeskActionResult.__bases__ == (a,)
    assert module.VeskActionResult.__orig_bases__ == (base,)


def test_mro_entries_namespace_gets_orig_bases_last(framework, fresh_load):
    log = []
    recorded = recording_bases(log)
    a, b = (recorded["EmbeddedDocument"].__class__(n, (), {}) for n in "AB")
    base = Base([a, b])
    framework.install(engine=real_engine(EmbeddedDocument=base, Document=recorded["Document"]))
    fresh_load("message")
    made = [e for e in log if e[0] == "class" and e[1] == "VeskActionResult"][0]
    prepare = [e for e in log if e[0] == "prepare" and e[1] == "VeskActionResult"][0]
    assert prepare[2] == made[2] == (a, b)
    assert made[3][-1] == ("__orig_bases__", (base,))


def test_mro_entries_equal_base_writes_no_orig_bases(framework, fresh_load):
    log = []
    recorded = recording_bases(log)
    embedded = recorded["EmbeddedDocument"]

    class Alias:
        def __mro_entries__(self, bases):
            return (embedded,)

        def __eq__(self, other):
            return other is embedded or other is self

        __hash__ = object.__hash__

    framework.install(engine=real_engine(EmbeddedDocument=Alias(), Document=recorded["Document"]))
    fresh_load("message")
    made = [e for e in log if e[0] == "class" and e[1] == "VeskActionResult"][0]
    assert "__orig_bases__" not in dict(made[3])


@pytest.mark.parametrize("entries, error, message", [
    (lambda: 5, TypeError, "'int' object is not iterable"),
    (lambda: classes_of(Meta, "A") + classes_of(Other, "B"), TypeError,
     "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
     "of the metaclasses of all its bases"),
])
def test_bad_mro_entries(framework, fresh_load, entries, error, message):
    framework.install(engine=real_engine(EmbeddedDocument=Base(entries)))
    with pytest.raises(error) as info:
        fresh_load("message")
    assert str(info.value) == message
    assert own_entries(info.value) == [("<module message>", 9)]


def meta_with_prepare(prepare):
    return type("OddMeta", (type,), {"__prepare__": classmethod(prepare)})


def odd_engine(meta):
    return real_engine(EmbeddedDocument=meta("EmbeddedDocument", (), {}))


@pytest.mark.parametrize("result, message", [
    (lambda: 5, "OddMeta.__prepare__() must return a mapping, not int"),
    (lambda: None, "OddMeta.__prepare__() must return a mapping, not NoneType"),
])
def test_prepare_result_not_a_mapping(framework, fresh_load, result, message):
    meta = meta_with_prepare(lambda mcls, name, bases: result())
    framework.install(engine=odd_engine(meta))
    with pytest.raises(TypeError) as info:
        fresh_load("message")
    assert str(info.value) == message
    assert own_entries(info.value) == [("<module message>", 9)]


def test_metaclass_without_a_name(framework, fresh_load):
    class NoName(type):
        def __getattribute__(cls, name):
            if name == "__name__":
                raise AttributeError(name)
            return type.__getattribute__(cls, name)

    class Hidden(type, metaclass=NoName):
        @classmethod
        def __prepare__(mcls, name, bases):
            return 5

    framework.install(engine=odd_engine(Hidden))
    with pytest.raises(TypeError) as info:
        fresh_load("message")
    assert str(info.value) == "<metaclass>.__prepare__() must return a mapping, not int"


def test_prepare_returning_a_list(framework, fresh_load):
    meta = meta_with_prepare(lambda mcls, name, bases: [])
    framework.install(engine=odd_engine(meta))
    with pytest.raises(TypeError, match="list indices must be integers") as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", 9)]


def test_prepare_that_raises_runs_no_body(framework, fresh_load):
    called = []

    def prepare(mcls, name, bases):
        raise LookupError("no namespace")

    meta = meta_with_prepare(prepare)
    framework.install(engine=odd_engine(meta),
                      fields=real_fields(BooleanField=lambda **kw: called.append(kw)))
    with pytest.raises(LookupError) as info:
        fresh_load("message")
    assert not called
    assert own_entries(info.value) == [("<module message>", 9)]


def test_unreadable_prepare_counts_as_absent(framework, fresh_load):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__prepare__":
                raise RuntimeError("unreadable")
            return super().__getattribute__(name)

    class HiddenPrepare(type, metaclass=Meta):
        seen = []

        def __new__(mcls, name, bases, ns):
            HiddenPrepare.seen.append(type(ns))
            return super().__new__(mcls, name, bases, ns)

    framework.install(engine=real_engine(EmbeddedDocument=HiddenPrepare("E", (), {})))
    module = fresh_load("message")
    assert HiddenPrepare.seen[0] is dict
    assert module.VeskActionResult.__annotations__ == {"successful": bool, "message": str}


def test_namespace_without_keys(framework, fresh_load):
    """A namespace whose every lookup raises KeyError: names come from the
    module and the builtins; __annotations__ is then missing."""
    class Forgetful(RecordingNamespace):
        def __getitem__(self, key):
            self.log.append(("get", key))
            raise KeyError(key)

    log = framework.recording(namespace=Forgetful)
    with pytest.raises(NameError) as info:
        fresh_load("message")
    assert str(info.value) == "name '__annotations__' is not defined"
    assert own_entries(info.value) == [("<module message>", 9), ("VeskActionResult", 10)]
    assert ("set", "successful") in log


def test_namespace_lookup_error(framework, fresh_load):
    class Broken(RecordingNamespace):
        def __getitem__(self, key):
            if key == "StringField":
                raise RuntimeError("lookup failed")
            return super().__getitem__(key)

    framework.recording(namespace=Broken)
    with pytest.raises(RuntimeError) as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", 9), ("VeskActionResult", 11)]
    tb = info.value.__traceback__
    names = []
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert names[-1] == "__getitem__"


def test_metaclass_failure_and_odd_result(framework, fresh_load):
    class Refusing(type):
        def __new__(mcls, name, bases, ns):
            if name == "VeskFileMsg":
                raise ValueError("refused")
            if name == "VeskRecordItem":
                return 42
            return super().__new__(mcls, name, bases, ns)

    document = Refusing("Document", (), {})
    embedded = Refusing("EmbeddedDocument", (), {})
    framework.install(engine=real_engine(Document=document, EmbeddedDocument=embedded))
    with pytest.raises(ValueError) as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", 41)]
    tb = info.value.__traceback__
    while tb.tb_frame.f_code.co_name != "<module message>":
        tb = tb.tb_next
    module_dict = tb.tb_frame.f_globals
    # Whatever the metaclass returns is bound.
    assert module_dict["VeskRecordItem"] == 42
    assert "VeskFileMsg" not in module_dict


def test_missing_base_name(framework, fresh_load):
    engine = real_engine()
    del engine["Document"]
    engine["__getattr__"] = lambda name: (_ for _ in ()).throw(AttributeError(name))
    framework.install(engine=engine)
    with pytest.raises(ImportError, match="cannot import name 'Document'"):
        fresh_load("message")


def test_class_body_failures_leak_nothing(framework, fresh_load):
    import gc

    def refuse(**kwargs):
        raise RuntimeError("refused")

    framework.install(fields=real_fields(BooleanField=refuse))
    watched = [refuse, RuntimeError, vesk_engine.EmbeddedDocument]

    def attempts(n):
        for _ in range(n):
            with pytest.raises(RuntimeError):
                fresh_load("message")
        gc.collect()
        return [sys.getrefcount(o) for o in watched]

    attempts(3)
    before = attempts(10)
    assert attempts(30) == before


def test_no_second_entry_for_a_scope_already_outermost(framework, fresh_load):
    """An exception whose traceback already starts with the class scope's
    frame gains no second entry for it."""
    string_field = real_fields()["StringField"]
    done = (x for x in ())
    list(done)  # an exhausted generator's throw() raises with the given traceback

    def first_string_field(scope, **kwargs):
        error = RuntimeError("prepared")
        entry = types.TracebackType(None, scope, 0, 99)
        # The next field call, at line 29, raises it from C, adding no frame.
        sys.modules["message"].__dict__["StringField"] = functools.partial(
            done.throw, RuntimeError, error, entry)
        return string_field(**kwargs)

    def fields_string_field(**kwargs):
        scope = sys._getframe(1)
        if scope.f_code.co_name == "VeskRecordBook":
            return first_string_field(scope, **kwargs)
        return string_field(**kwargs)

    framework.install(fields=real_fields(StringField=fields_string_field))
    with pytest.raises(RuntimeError, match="prepared") as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", 21), ("VeskRecordBook", 99)]
