"""The seven document classes: what the engine and the field library
receive from each class statement."""

import decimal
import re
import sys
import uuid

import pytest
import vesk_engine

from framework_kit import CLASS_NAMES, framework, own_entries, real_fields  # noqa: F401

S, I, F, B, L, D = str, int, float, bool, list, dict
UUID = object()  # marks the sample drawn from uuid4

# class -> (base, docstring, storage options, fields); a field is
# (name, annotation, field class, positional args, keyword args).
EXPECTED = {
    "VeskActionResult": ("EmbeddedDocument", None, None, [
        ("successful", B, "BooleanField", (), {"description": "Action is successful?",
                                               "required": True}),
        ("message", S, "StringField", (), {"description": "Action Message"}),
    ]),
    "VeskRecordItem": ("EmbeddedDocument", None, None, [
        ("name", S, "StringField", (), {}),
        ("int_value", I, "IntField", (), {}),
        ("float_value", F, "FloatField", (), {}),
        ("decimal_value", decimal.Decimal, "DecimalField", (), {}),
    ]),
    "VeskRecordBook": ("Document", "Record the cost of an API call\n\n    ", {
        "_meta": {"collection_name": "vesk_recorder"},
        "_cluster_fields": ["app_name", "class_name", "method_name"],
        "_partition_info": {"type": "hour", "field": "start_time"},
    }, [
        ("app_name", S, "StringField", (), {}),
        ("class_name", S, "StringField", (), {}),
        ("method_type", S, "StringField", (), {}),
        ("method_name", S, "StringField", (), {}),
        ("start_time", F, "TimestampField", (), {}),
        ("transaction_id", S, "StringField", (), {}),
        ("user_name", S, "StringField", (), {}),
        ("api_key_id", S, "StringField", (), {}),
        ("remote_ip", S, "StringField", (), {}),
        ("status_code", I, "IntField", (), {}),
        ("consumption", L, "ListField", ("EmbeddedDocumentField:VeskRecordItem",), {}),
    ]),
    "VeskFileMsg": ("Document", None, None, [
        ("file_name", S, "StringField", (), {}),
        ("mime_type", S, "StringField", (), {"default": "application/octet-stream"}),
        ("file_content", bytes, "ByteField", (), {}),
    ]),
    "VeskDocumentDeleteMsg": ("EmbeddedDocument", None, None, [
        ("collection", S, "StringField", (), {"sample": "Collection A"}),
        ("id", S, "StringField", (), {"sample": UUID}),
        ("result", I, "IntField", (), {"sample": 200}),
    ]),
    "VeskCollectionDeleteMsg": ("Document", None, None, [
        ("collection", S, "StringField", (), {"sample": "Collection A"}),
        ("drop", B, "BooleanField", (), {}),
        ("deleted", L, "ListField", ("EmbeddedDocumentField:VeskDocumentDeleteMsg",), {}),
        ("ignored", D, "DictField", (), {"sample": {"Collection B": {400: 1, 403: 2}}}),
    ]),
    "VeskErrorMessage": ("EmbeddedDocument", None, None, [
        ("type", S, "StringField", (), {"sample": "Error Type"}),
        ("message", S, "StringField", (), {"sample": "Error Message"}),
        ("trace", S, "StringField", (), {"sample": "Error trace"}),
    ]),
}


def describe(value, module):
    """A field object as (field class name, args, kwargs), nested fields
    shown as "Class:document_type"."""
    args = tuple(
        f"{type(a).__name__}:{a.kwargs['document_type'].__name__}"
        if type(a).__name__ == "EmbeddedDocumentField" else a
        for a in value.args)
    return type(value).__name__, args, value.kwargs


@pytest.fixture
def message(framework, fresh_load):
    framework.install()
    return fresh_load("message")


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_namespace_and_fields(message, class_name):
    base, doc, options, fields = EXPECTED[class_name]
    cls = getattr(message, class_name)
    received = cls._received
    keys = ["__module__"] + (["__doc__"] if doc else []) + ["__qualname__", "__annotations__"]
    keys += list(options or {}) + [f[0] for f in fields]
    assert [k for k, _ in received] == keys
    ns = dict(received)
    assert ns["__module__"] == "message" and ns["__qualname__"] == class_name
    assert cls.__bases__ == (getattr(message, base),)
    if doc:
        assert ns["__doc__"] == doc and len(doc) == 36
    assert list(ns["__annotations__"].items()) == [(f[0], f[1]) for f in fields]
    for key, value in (options or {}).items():
        assert ns[key] == value and type(ns[key]) is type(value)
        assert list(ns[key]) == list(value)
    for name, _, field_class, args, kwargs in fields:
        got_class, got_args, got_kwargs = describe(ns[name], message)
        assert (got_class, got_args) == (field_class, args)
        assert list(got_kwargs) == list(kwargs)
        for key, expected in kwargs.items():
            if expected is UUID:
                text = got_kwargs[key]
                assert type(text) is str
                assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                    r"[0-9a-f]{12}", text)
            else:
                assert got_kwargs[key] == expected
                assert type(got_kwargs[key]) is type(expected)


def test_classes_made_in_source_order(message):
    made = [c.__name__ for c in vesk_engine.received_classes if c.__module__ == "message"]
    assert made[-7:] == list(CLASS_NAMES)
    assert message.VeskActionResult._received[3][1].kwargs["required"] is True


def test_document_types_are_the_classes(message):
    consumption = message.VeskRecordBook.consumption
    assert consumption.args[0].kwargs["document_type"] is message.VeskRecordItem
    deleted = message.VeskCollectionDeleteMsg.deleted
    assert deleted.args[0].kwargs["document_type"] is message.VeskDocumentDeleteMsg


def test_a_new_run_makes_new_objects(framework, fresh_load):
    framework.install()
    first = fresh_load("message")
    second = fresh_load("message")

    def options(module):
        ns = dict(module.VeskRecordBook._received)
        sample = module.VeskCollectionDeleteMsg.ignored.kwargs["sample"]
        return [ns["_meta"], ns["_cluster_fields"], ns["_partition_info"], sample,
                sample["Collection B"]]

    for a, b in zip(options(first), options(second)):
        assert a == b and a is not b
    options(first)[4][999] = 0
    assert 999 not in options(second)[4]
    assert (first.VeskDocumentDeleteMsg.id.kwargs["sample"]
            != second.VeskDocumentDeleteMsg.id.kwargs["sample"])


def test_one_uuid4_call_per_run(framework, fresh_load, monkeypatch):
    calls = []
    real = uuid.uuid4

    def uuid4(*args, **kwargs):
        calls.append((args, kwargs))
        return real()

    monkeypatch.setattr(uuid, "uuid4", uuid4)
    framework.install()
    fresh_load("message")
    assert calls == [((), {})]


def test_decimal_annotation_read_at_line_18(framework, fresh_load, monkeypatch):
    monkeypatch.delattr(decimal, "Decimal")
    framework.install()
    with pytest.raises(AttributeError) as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", 14), ("VeskRecordItem", 18)]


@pytest.mark.parametrize("field, line, entries_line", [
    ("BooleanField", 10, 9),
    ("TimestampField", 32, 21),
    ("ByteField", 44, 41),
    ("DictField", 57, 53),
])
def test_field_failure_lines(framework, fresh_load, field, line, entries_line):
    def refuse(*args, **kwargs):
        raise RuntimeError(field)

    framework.install(fields=real_fields(**{field: refuse}))
    with pytest.raises(RuntimeError, match=field) as info:
        fresh_load("message")
    class_name = {9: "VeskActionResult", 21: "VeskRecordBook", 41: "VeskFileMsg",
                  53: "VeskCollectionDeleteMsg"}[entries_line]
    assert own_entries(info.value) == [("<module message>", entries_line), (class_name, line)]
    tb = info.value.__traceback__
    names = []
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    # Outermost first: the module scope, the class scope, then the raiser.
    i = names.index("<module message>")
    assert names[i:i + 3] == ["<module message>", class_name, "refuse"]
    assert "message" not in sys.modules


def test_failure_at_line_62_keeps_earlier_classes(framework, fresh_load):
    original = real_fields()["StringField"]

    def string_field(**kwargs):
        if kwargs.get("sample") == "Error Message":
            raise ValueError("no")
        return original(**kwargs)

    framework.install(fields=real_fields(StringField=string_field))
    with pytest.raises(ValueError) as info:
        fresh_load("message")
    assert own_entries(info.value) == [("<module message>", 60), ("VeskErrorMessage", 62)]
    tb = info.value.__traceback__
    while tb.tb_frame.f_code.co_name != "<module message>":
        tb = tb.tb_next
    module_dict = tb.tb_frame.f_globals
    assert [k for k in module_dict if k.startswith("Vesk")] == list(CLASS_NAMES[:6])
    # A left class scope shows no locals; the module scope shows the module's.
    assert tb.tb_next.tb_frame.f_locals == {}
    assert tb.tb_frame.f_locals is module_dict
