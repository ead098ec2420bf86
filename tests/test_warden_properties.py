"""Property tests of module warden against the plain-Python warden of
bench/reference: for drawn answers of the service (any status, any body)
and drawn arguments, the extension gives what the plain module gives.

Both modules get the same answer from a `requests` stand-in whose post
returns a real `requests.models.Response`, so that `r.json()` is the real
decoding. A real server cannot deliver every pairing drawn here (a body
with 1xx, 204 or 304, for instance), hence the stand-in.
"""

import json
import math
from http import HTTPStatus

import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import warden
from warden_kit import load_reference

# Fixed examples: the same cases on every run, nothing kept between runs.
PROPERTY = settings(derandomize=True, database=None, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


@pytest.fixture(scope="module")
def reference():
    return load_reference("reference_warden_properties")


# -- comparing results -----------------------------------------------------------


def typed(value):
    """A comparable form of `value` that keeps types and the order of
    dictionary keys (floats by repr, so that NaN and -0.0 compare)."""
    if type(value) is dict:
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    if type(value) in (list, tuple):
        return (type(value).__name__, [typed(v) for v in value])
    if type(value) is float:
        return ("float", repr(value))
    return (type(value), value)


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # compared, not hidden
        return ("raised", type(exc), str(exc), type(exc.__context__))


class StandIn:
    """A `requests` whose post records its arguments and answers with a
    real response of the given status and body."""

    def __init__(self, status, body):
        self.status, self.body, self.calls = status, body, []
        self.response = None

    def post(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        r = requests.models.Response()
        r.status_code = self.status
        r._content = self.body
        r.encoding = None
        r.headers["Content-Type"] = "application/json"
        r.url = args[0] if args else None
        self.response = r
        return r


def ask(module, status, body, api_key, api_id, **attributes):
    """What one call of get_api_acl gives with `module`, in comparable form,
    with the post's arguments; `attributes` replace those of the client."""
    stand_in = StandIn(status, body)
    saved = module.requests
    module.requests = stand_in
    try:
        client = module.Warden("http://h/api/", "app")
        for name, value in attributes.items():
            setattr(client, name, value)
        got = outcome(lambda: client.get_api_acl(api_key, api_id))
    finally:
        module.requests = saved
    if got[0] == "ok":
        result = got[1]
        assert type(result) is tuple and len(result) == 2, result
        answer, result_status = result
        # The status of a pair is the response's own object, or the constant 401.
        own = stand_in.response is not None and result_status is stand_in.response.status_code
        got = ("ok", typed(answer), typed(result_status), own)
    calls = [(typed(args), typed(kwargs)) for args, kwargs in stand_in.calls]
    placed = [kwargs.get("json", {}).get("api_key") is api_key for _, kwargs in stand_in.calls]
    return got, calls, placed


def assert_same(reference, *exchange, **attributes):
    ours = ask(warden, *exchange, **attributes)
    assert ours == ask(reference, *exchange, **attributes)
    # The key goes into the body unchanged.
    assert all(ours[2])


# -- drawn answers -----------------------------------------------------------------

statuses = st.one_of(
    st.just(200),
    st.sampled_from([200, 204, 401, 404, 500, 503]),
    st.integers(300, 399),
    st.integers(100, 599),
    # A status object that is not a plain int: kept as it is, formatted.
    st.sampled_from(list(HTTPStatus)),
)

texts = st.one_of(
    st.text(st.characters(blacklist_categories=("Cs",)), max_size=6),
    st.sampled_from(["", "5", "id", "message", "no message here", "api-records"]),
)
scalars = st.one_of(st.none(), st.booleans(), st.integers(-3, 600),
                    st.integers(), st.floats(), texts)
keys = st.one_of(st.sampled_from(["id", "message", "acl", "Message"]), texts)
json_values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3),
                            st.dictionaries(keys, inner, max_size=3)),
    max_leaves=5)


class Text(str):
    """An API id of a text subclass with its own formatting."""

    def __format__(self, spec):
        return f"Text({str(self)!r})"


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


class Uneven:
    """Differs from everything, by a result that has no truth value."""

    def __ne__(self, other):
        return NoTruth()

    def __format__(self, spec):
        return "uneven"


class Unformatted:
    def __format__(self, spec):
        raise LookupError(f"cannot format with {spec!r}")


api_ids = st.one_of(
    # False ones: no id check.
    st.sampled_from(["", None, 0, False, 0.0, [], {}, Text("")]),
    st.sampled_from([True, 1, 5, "5", 5.0, float("nan"), ["id"], Text("5"),
                     NoTruth(), Uneven(), Unformatted()]),
    texts,
    st.integers(-3, 10),
    st.floats(),
)


def twins(api_id):
    """Answer ids like `api_id`: itself, and values equal or close to it
    of other types (the number 5 for the text "5" and the other way)."""
    candidates = [api_id]
    if isinstance(api_id, str):
        candidates.append(str(api_id))
        try:
            candidates.append(int(api_id))
        except ValueError:
            pass
    if type(api_id) in (bool, int, float):
        candidates += [str(api_id), float(api_id)]
        if math.isfinite(api_id) and api_id == int(api_id):
            candidates.append(int(api_id))
    return [c for c in candidates if is_json(c)]


def is_json(value):
    try:
        json.dumps(value)
    except (TypeError, ValueError):
        return False
    return type(value) in (type(None), bool, int, float, str, list, dict)


@st.composite
def objects(draw, api_id, with_id=None):
    """A JSON object with or without "id" (often the API id or a twin of it)
    and with or without "message", in drawn order."""
    members = draw(st.lists(st.tuples(keys, json_values), max_size=2))
    ids = st.one_of(st.sampled_from(twins(api_id) or [None]), json_values)
    if with_id or (with_id is None and draw(st.booleans())):
        members.insert(draw(st.integers(0, len(members))), ("id", draw(ids)))
    if draw(st.booleans()):
        members.insert(draw(st.integers(0, len(members))), ("message", draw(json_values)))
    return dict(members)


def around(text):
    return st.tuples(texts, texts).map(lambda ends: ends[0] + text + ends[1])


def answers(api_id):
    """A JSON value: mostly objects, also lists and strings that hold
    "message", and any other JSON value."""
    return st.one_of(
        objects(api_id),
        objects(api_id),
        st.lists(st.one_of(st.just("message"), json_values), max_size=3),
        around("message"),
        json_values,
    )


@st.composite
def encoded(draw, value):
    """The JSON text of `value` as bytes: mostly UTF-8, sometimes with a
    byte-order mark, in UTF-16/32 or in an 8-bit code."""
    text = json.dumps(value, ensure_ascii=draw(st.booleans()))
    if draw(st.booleans()):
        text = " " + text + "\n"
    codec = draw(st.sampled_from(["utf-8"] * 6 + ["utf-8-sig", "utf-16", "utf-16-le",
                                                  "utf-32-be", "latin-1"]))
    return text.encode(codec, "replace")


# Bodies as sent: mostly not JSON, not UTF-8 or empty.
raw_bodies = st.one_of(
    st.just(b""),
    st.sampled_from([b"not json", b"{", b'{"id": 1', b"[1,]", b" ", b"nul", b"<html>oops</html>",
                     b"NaN", b"\xff", b"\xc3", b'{"message": "\xe9"}', b'{"id": "\xff\xfe"}',
                     b"\x00\xff\xfe not UTF-8 \xc3", b"\xef\xbb\xbf", b"\xff\xfe{\x00}\x00"]),
    st.binary(max_size=10),
    st.binary(max_size=10).map(lambda b: b"\x80" + b),
    texts.map(lambda t: t.encode()),
)


@st.composite
def exchanges(draw):
    """(status, body, api_id) of one call."""
    api_id = draw(api_ids)
    status = draw(statuses)
    body = draw(st.one_of(answers(api_id).flatmap(encoded), answers(api_id).flatmap(encoded),
                          raw_bodies))
    return status, body, api_id


api_keys = st.one_of(texts, st.none(), st.integers(), st.sampled_from([{"k": [1]}, ["k"]]))


# -- properties ---------------------------------------------------------------------


@settings(PROPERTY, max_examples=600)
@given(exchange=exchanges(), api_key=api_keys)
def test_get_api_acl_like_the_plain_module(reference, exchange, api_key):
    status, body, api_id = exchange
    assert_same(reference, status, body, api_key, api_id)


ID_CASES = [
    pytest.param(value, id=name) for name, value in [
        ("empty", ""), ("None", None), ("zero", 0), ("False", False), ("empty-list", []),
        ("True", True), ("one", 1), ("five", 5), ("text-five", "5"), ("five-float", 5.0),
        ("nan", float("nan")), ("list", ["id"]), ("text", "api-records"),
        ("subclass", Text("5")), ("no-truth", NoTruth()), ("uneven", Uneven()),
        ("unformatted", Unformatted()),
    ]
]


@pytest.mark.parametrize("api_id", ID_CASES)
@settings(PROPERTY, max_examples=25)
@given(data=st.data())
def test_id_check_like_the_plain_module(reference, api_id, data):
    # Status 200 and an object answer with an "id": the id check for each
    # kind of API id against answer ids of its own and other types.
    answer = data.draw(objects(api_id, with_id=True))
    body = data.draw(encoded(answer))
    assert_same(reference, 200, body, "key", api_id)


# -- the constructor ------------------------------------------------------------------


class Sub(str):
    """A text subclass without operators of its own."""


class Adding(str):
    def __add__(self, other):
        return ("added", str(self), other)


class Declining(str):
    def __add__(self, other):
        return NotImplemented


class Picky:
    """Adds every text but one."""

    def __init__(self, refused):
        self.refused = refused

    def __add__(self, other):
        if other == self.refused:
            raise ArithmeticError(f"no {other}")
        return f"picky+{other}"

    def __repr__(self):
        return f"Picky({self.refused!r})"


roots = st.one_of(
    texts,
    texts.map(Sub), texts.map(Adding), texts.map(Declining),
    st.sampled_from(["user", "role", "matrix"]).map(Picky),
    st.none(), st.integers(), st.floats(), st.binary(max_size=4),
    st.binary(max_size=4).map(bytearray), st.lists(texts, max_size=2),
    st.sampled_from([(), ("t",), object()]),
)


def construct(module, root, app_name, by_keyword):
    """(outcome, attributes in order, api_root and app_name kept as given)."""
    cls = module.Warden
    w = cls.__new__(cls)
    if by_keyword:
        got = outcome(lambda: cls.__init__(w, app_name=app_name, api_root=root))
    else:
        got = outcome(lambda: cls.__init__(w, root, app_name))
    attributes = vars(w)
    kept = (attributes.get("api_root", root) is root,
            attributes.get("app_name", app_name) is app_name)
    return got, [(name, typed(value)) for name, value in attributes.items()], kept


@settings(PROPERTY, max_examples=200)
@given(root=roots, app_name=st.one_of(texts, st.none(), st.integers(), texts.map(Sub)),
       by_keyword=st.booleans())
def test_constructor_like_the_plain_module(reference, root, app_name, by_keyword):
    ours = construct(warden, root, app_name, by_keyword)
    assert ours == construct(reference, root, app_name, by_keyword)
    assert ours[2] == (True, True)


# -- the request --------------------------------------------------------------


@settings(PROPERTY, max_examples=200)
@given(role_root=roots, app_name=st.one_of(texts, st.none(), st.integers(), texts.map(Sub)),
       api_key=api_keys, status=statuses, body=raw_bodies)
def test_request_like_the_plain_module(reference, role_root, app_name, api_key, status, body):
    # The URL and the body of the post, or the failure to build them, for
    # drawn roles and names.
    assert_same(reference, status, body, api_key, "", role_root=role_root, app_name=app_name)
