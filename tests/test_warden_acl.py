"""Warden.get_api_acl: the request, the checks of the answer and the result
pairs, against the stand-in service; a fake `requests` only where no
server can provoke the case."""

import builtins
import gc
import json
import sys
import threading

import pytest
import requests

import warden
from auth_service import ACL_PATH, DEMO_KEYS, AuthService
from warden import Warden
from warden_kit import load_reference, scope_entries

KNOWN = "demo-key-records"
KNOWN_ID = DEMO_KEYS[KNOWN]["id"]
NOT_JSON = "Expecting value: line 1 column 1 (char 0)"
BEFORE_POST = ["self", "api_key", "api_id"]
AFTER_POST = BEFORE_POST + ["r"]
AFTER_DECODING = AFTER_POST + ["result"]


@pytest.fixture(scope="module")
def service():
    with AuthService() as svc:
        yield svc


@pytest.fixture
def client(service):
    service.reset()
    return Warden(service.api_root, "demo-app")


# -- the request on the wire ---------------------------------------------------


def test_request_on_the_wire(client, service):
    client.get_api_acl(KNOWN, "some-api-id")
    requests.post(service.acl_url, json={"api_key": KNOWN, "app_name": "demo-app"})
    ours, plain = service.requests
    assert (ours.method, ours.path) == ("POST", ACL_PATH)
    assert list(json.loads(ours.body).items()) == [("api_key", KNOWN), ("app_name", "demo-app")]
    # Nothing of its own: the same request as a plain json= post.
    assert ours.headers == plain.headers and ours.body == plain.body


def test_instance_read_at_each_call(client, service):
    client.app_name = "other-app"
    client.role_root = service.base_url + "/elsewhere"
    client.get_api_acl({"any": ["json", 1]})
    (req,) = service.requests
    assert req.path == "/elsewhere/_/get_api_acl"
    assert req.json() == {"api_key": {"any": ["json", 1]}, "app_name": "other-app"}


# -- result pairs ----------------------------------------------------------------


def mismatch(given, answered):
    return ({"message": f"API ID {given} and {answered} don't match"}, 401)


def error_status(status, trace):
    return ({"message": f"API Endpoint returns code {status}", "trace": trace}, status)


PAIRS = [
    # answer pairs
    (None, KNOWN, "", (DEMO_KEYS[KNOWN], 200)),
    (None, KNOWN, KNOWN_ID, (DEMO_KEYS[KNOWN], 200)),
    ((200, {"no": "id"}), KNOWN, None, ({"no": "id"}, 200)),
    ((200, {"no": "id"}), KNOWN, 0, ({"no": "id"}, 200)),
    ((200, {"no": "id"}), KNOWN, False, ({"no": "id"}, 200)),
    ((201, {"id": "other"}), KNOWN, KNOWN_ID, ({"id": "other"}, 201)),
    ((299, {}), KNOWN, "", ({}, 299)),
    (None, "unknown", "", ({"message": "API key not found"}, 404)),
    ((503, ["message"]), KNOWN, "", (["message"], 503)),
    ((503, "the message text"), KNOWN, "", ("the message text", 503)),
    # id mismatch: no conversion of either id
    (None, KNOWN, "other", mismatch("other", KNOWN_ID)),
    ((200, {"id": 5}), KNOWN, "5", mismatch(5, 5)),
    ((200, {"id": None}), KNOWN, "x", mismatch("x", None)),
    # error status without an explanation
    ((404, {"detail": "Not Found"}), KNOWN, "", error_status(404, '{"detail": "Not Found"}')),
    ((300, {}), KNOWN, "", error_status(300, "{}")),
    ((302, b"[]"), KNOWN, "", error_status(302, "[]")),
    ((500, b'{"x": "\xc3\xa9"}'), KNOWN, "x", error_status(500, '{"x": "\u00e9"}')),
    # undecodable answers
    ((200, b"not json"), KNOWN, "", ({"message": NOT_JSON, "trace": "not json"}, 200)),
    ((204, b""), KNOWN, "", ({"message": NOT_JSON, "trace": ""}, 204)),
    ((500, b"<html>oops</html>"), KNOWN, "x", ({"message": NOT_JSON,
                                                "trace": "<html>oops</html>"}, 500)),
]


@pytest.mark.parametrize("reply, key, api_id, expected", PAIRS)
def test_result_pairs(client, service, reply, key, api_id, expected):
    if reply is not None:
        service.respond(*reply)
    result = client.get_api_acl(key, api_id)
    assert type(result) is tuple and result == expected
    body = result[0]
    if isinstance(body, dict) and "message" in body:
        assert list(body)[0] == "message"


@pytest.mark.parametrize("reply, key, api_id, expected", PAIRS)
def test_same_as_plain_python(service, reply, key, api_id, expected):
    reference = load_reference()
    if reply is not None:
        service.respond(*reply)
    try:
        ours = Warden(service.api_root, "app").get_api_acl(key, api_id)
        plain = reference.Warden(service.api_root, "app").get_api_acl(key, api_id)
    finally:
        service.reset()
    assert ours == plain


FAILURES = [
    ((200, {"no": "id"}), "x", KeyError, "'id'", 29, AFTER_DECODING),
    ((200, None), "x", TypeError, "'NoneType' object is not subscriptable", 29, AFTER_DECODING),
    ((200, 5), "x", TypeError, "'int' object is not subscriptable", 29, AFTER_DECODING),
    ((200, True), "x", TypeError, "'bool' object is not subscriptable", 29, AFTER_DECODING),
    ((200, [1]), "x", TypeError, "list indices must be integers or slices, not str", 29,
     AFTER_DECODING),
    ((200, "text"), "x", TypeError, "string indices must be integers", 29, AFTER_DECODING),
    ((500, None), "", TypeError, "argument of type 'NoneType' is not iterable", 32,
     AFTER_DECODING),
    ((404, 3.5), "", TypeError, "argument of type 'float' is not iterable", 32, AFTER_DECODING),
    ((500, b'{"x": "\xff"}'), "", UnicodeDecodeError, None, 34, AFTER_DECODING),
    ((200, b"\x00\xff\xfe not UTF-8 \xc3"), "", UnicodeDecodeError, None, 28, AFTER_POST),
]


@pytest.mark.parametrize("reply, api_id, error, message, line, names", FAILURES)
def test_failures(client, service, reply, api_id, error, message, line, names):
    service.respond(*reply)
    with pytest.raises(error) as info:
        client.get_api_acl(KNOWN, api_id)
    if message is not None:
        assert str(info.value) == message
    assert scope_entries(info.value) == [("get_api_acl", line, names)]
    if line == 28:
        # The decoding exception, caught, is the context of what the
        # handler raised, and carries the scope's entry for line 26.
        caught = info.value.__context__
        assert isinstance(caught, ValueError)
        assert scope_entries(caught) == [("get_api_acl", 26, AFTER_POST)]
    else:
        assert info.value.__context__ is None


def test_large_bodies(client, service):
    big_key = "k" * (3 * 1024 * 1024)
    answer = {"id": "big", "acl": ["x" * 100] * 50_000}
    service.respond(lambda req: (200, dict(answer, echo=req.json()["api_key"])))
    body, status = client.get_api_acl(big_key, "big")
    assert status == 200 and body["echo"] == big_key and body["acl"] == answer["acl"]

    text = "[" + "1," * (2 * 1024 * 1024) + "1]"
    service.respond(502, text.encode())
    assert client.get_api_acl(KNOWN) == error_status(502, text)


@pytest.fixture(scope="module")
def elsewhere():
    """A second service, where redirects of the first one point."""
    with AuthService() as svc:
        yield svc


@pytest.mark.parametrize("status, answer, expected", [
    (302, {"detail": "moved"}, error_status(302, '{"detail": "moved"}')),
    (307, {"detail": "moved"}, error_status(307, '{"detail": "moved"}')),
    (308, [], error_status(308, "[]")),
    # The service's own explanation: the answer pair, still not followed.
    (307, {"message": "moved"}, ({"message": "moved"}, 307)),
])
def test_redirect_not_followed(client, service, elsewhere, status, answer, expected):
    elsewhere.reset()
    service.respond(status, answer, headers={"Location": elsewhere.acl_url})
    assert client.get_api_acl(KNOWN, KNOWN_ID) == expected
    assert len(service.requests) == 1 and elsewhere.requests == []
    # The reply does send the client on: a post that follows redirects
    # reaches the other service (with the key again, for 307 and 308).
    requests.post(service.acl_url, json={"api_key": KNOWN, "app_name": "app"})
    (followed,) = elsewhere.requests
    assert (followed.method, followed.path) == ("GET" if status == 302 else "POST", ACL_PATH)


def test_unreachable_service():
    with AuthService() as gone:
        client = Warden(gone.api_root, "app")
    with pytest.raises(requests.ConnectionError) as info:
        client.get_api_acl(KNOWN)
    assert scope_entries(info.value) == [("get_api_acl", 24, BEFORE_POST)]


def test_formatting_uses_format(client, service):
    class ApiId:
        def __format__(self, spec):
            return f"<formatted {spec!r}>"

        def __ne__(self, other):
            return True

    service.respond(200, {"id": 7})
    assert client.get_api_acl(KNOWN, ApiId()) == mismatch("<formatted ''>", 7)


def test_concurrent_calls_on_one_instance(client, service):
    cases = [(KNOWN, "", (DEMO_KEYS[KNOWN], 200)),
             ("demo-key-reports", "wrong", mismatch("wrong", "api-reports")),
             ("unknown", "", ({"message": "API key not found"}, 404))]
    barrier = threading.Barrier(8)
    failures = []

    def work(n):
        barrier.wait()
        for i in range(20):
            key, api_id, expected = cases[(n + i) % len(cases)]
            try:
                got = client.get_api_acl(key, api_id)
            except Exception as exc:  # reported below
                got = exc
            if got != expected:
                failures.append((key, got))
        if sys.exc_info() != (None, None, None):
            failures.append(("exc_info", sys.exc_info()))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not [t for t in threads if t.is_alive()]
    assert failures == []
    assert len(service.requests) == 160


# -- what no server provokes: a fake requests --------------------------------------


class Content(bytes):
    """A body whose decoding is recorded."""

    def decode(self):
        self.log.append(("decode", sys._getframe(1).f_lineno))
        return bytes.decode(self)


class Response:
    """A response that records each use with the line that the calling
    scope shows; `answers` are what json() gives (or raises) in turn."""

    def __init__(self, log, status, answers, body=b"the body"):
        self.log, self.status, self.answers, self.body = log, status, list(answers), body
        self.handled = []

    def json(self):
        self.log.append(("json", sys._getframe(1).f_lineno))
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @property
    def status_code(self):
        self.log.append(("status_code", sys._getframe(1).f_lineno))
        return self.status

    @property
    def content(self):
        self.log.append(("content", sys._getframe(1).f_lineno))
        self.handled.append(sys.exc_info()[1])
        content = Content(self.body)
        content.log = self.log
        return content


class FakeRequests:
    def __init__(self, response):
        self.response, self.calls = response, []

    @property
    def post(self):
        self.response.log.append(("post", sys._getframe(1).f_lineno))
        return self._post

    def _post(self, url, **keywords):
        scope = sys._getframe(1)
        self.response.log.append(("post()", scope.f_lineno))
        self.calls.append((url, keywords, scope.f_code.co_name, scope.f_back))
        return self.response


class Watched(Warden):
    def __getattribute__(self, name):
        if name in ("role_root", "app_name"):
            self.log.append((name, sys._getframe(1).f_lineno))
        return super().__getattribute__(name)


@pytest.fixture
def fake(monkeypatch):
    """fake(status, *answers) -> (client, response, requests): a Watched
    client whose calls reach a fake requests."""

    def make(status, *answers, body=b"the body"):
        log = []
        response = Response(log, status, answers, body)
        fake_requests = FakeRequests(response)
        monkeypatch.setattr(warden, "requests", fake_requests)
        client = Watched("http://h/api/", "app")
        client.log = log
        return client, response, fake_requests

    return make


REQUEST_STEPS = [("post", 14), ("role_root", 14), ("app_name", 14), ("post()", 24), ("json", 26)]


@pytest.mark.parametrize("status, answers, api_id, expected, steps", [
    (200, [ValueError("bad")], "",
     ({"message": "bad", "trace": "the body"}, 200),
     [("content", 26), ("decode", 28), ("status_code", 28)]),
    (200, [{"id": "y"}], "x", mismatch("x", "y"),
     [("status_code", 26)]),
    (500, [{}], "", error_status(500, "the body"),
     [("status_code", 26)] * 3 + [("content", 26), ("decode", 34), ("status_code", 34)]),
    (200, [{"id": "y"}, {"second": "decoding"}], "", ({"second": "decoding"}, 200),
     [("status_code", 26)] * 2 + [("json", 36), ("status_code", 36)]),
], ids=["decoding-failure", "id-mismatch", "error-status", "answer"])
def test_steps_lines_and_status_reads(fake, status, answers, api_id, expected, steps):
    client, response, fake_requests = fake(status, *answers)
    assert client.get_api_acl("key", api_id) == expected
    assert client.log == REQUEST_STEPS + steps
    ((url, keywords, scope_name, back),) = fake_requests.calls
    assert url == "http://h/api/role/_/get_api_acl"
    assert list(keywords.items()) == [("json", {"api_key": "key", "app_name": "app"}),
                                      ("allow_redirects", False), ("timeout", 30.0)]
    assert keywords["allow_redirects"] is False and type(keywords["timeout"]) is float
    # The post runs on top of the method's scope, which runs on top of ours.
    assert scope_name == "get_api_acl" and back is sys._getframe()


class NoArgs(Exception):
    @property
    def args(self):
        return ["from a list"]


@pytest.mark.parametrize("raised, error, message", [
    (ValueError(), IndexError, "tuple index out of range"),
    (ValueError({"a": [1]}), None, {"a": [1]}),
    (NoArgs(), None, "from a list"),
    (LookupError("any Exception"), None, "any Exception"),
])
def test_decoding_exceptions(fake, raised, error, message):
    client, response, _ = fake(203, raised)
    if error is None:
        body, status = client.get_api_acl("key")
        assert status == 203 and body["message"] == message
        if isinstance(message, dict):
            assert body["message"] is raised.args[0]
        return
    with pytest.raises(error) as info:
        client.get_api_acl("key")
    assert str(info.value) == message
    assert scope_entries(info.value) == [("get_api_acl", 28, AFTER_POST)]
    assert info.value.__context__ is raised
    assert scope_entries(raised) == [("get_api_acl", 26, AFTER_POST)]
    assert ("status_code", 26) not in client.log


def test_interrupt_during_decoding_passes_through(fake):
    client, response, _ = fake(200, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt) as info:
        client.get_api_acl("key")
    assert scope_entries(info.value) == [("get_api_acl", 26, AFTER_POST)]
    assert client.log == REQUEST_STEPS
    assert sys.exc_info() == (None, None, None)


def test_handled_exception_while_the_handler_runs(fake):
    client, response, _ = fake(200, ValueError("bad"), ValueError())
    try:
        raise RuntimeError("the caller's")
    except RuntimeError as callers:
        client.get_api_acl("key")
        (seen,) = response.handled
        assert isinstance(seen, ValueError) and seen.args == ("bad",)
        assert sys.exc_info()[1] is callers
        with pytest.raises(IndexError):
            client.get_api_acl("key")
        assert sys.exc_info()[1] is callers
    assert sys.exc_info() == (None, None, None)


def test_status_that_cannot_be_ordered(fake):
    client, _, _ = fake(None, {})
    with pytest.raises(TypeError, match="'>=' not supported between instances of 'NoneType' "
                                        "and 'int'") as info:
        client.get_api_acl("key")
    assert scope_entries(info.value) == [("get_api_acl", 32, AFTER_DECODING)]


def test_requests_looked_up_at_each_call(fake, monkeypatch):
    client, _, fake_requests = fake(200, {"id": 1}, {"id": 1})
    client.get_api_acl("key")
    assert len(fake_requests.calls) == 1

    monkeypatch.delattr(warden, "requests")
    with pytest.raises(NameError, match="^name 'requests' is not defined$") as info:
        client.get_api_acl("key")
    assert scope_entries(info.value) == [("get_api_acl", 24, BEFORE_POST)]

    monkeypatch.setattr(builtins, "requests", fake_requests, raising=False)
    client.get_api_acl("key")
    assert len(fake_requests.calls) == 2


def test_failure_paths_do_not_leak(monkeypatch):
    monkeypatch.setattr(warden, "requests", None)  # put back afterwards
    key, api_id = "key-" + "x" * 10, "id-" + "y" * 10

    def paths():
        log = []
        response = Response(log, 200, [ValueError(), KeyboardInterrupt(), {"no": "id"},
                                       ValueError("bad"), {"id": "other"}, {}])
        warden.requests = FakeRequests(response)
        client = Watched("http://h/api/", "app")
        client.log = log
        for _ in range(3):
            try:
                client.get_api_acl(key, api_id)
            except (IndexError, KeyboardInterrupt, KeyError):
                pass
        client.get_api_acl(key, api_id)  # decoding-failure pair
        client.get_api_acl(key, api_id)  # id mismatch
        response.status = 500
        client.get_api_acl(key)  # error-status pair
        for bad in [lambda: Warden(None), lambda: Warden(1, 2, 3), lambda: client.get_api_acl()]:
            try:
                bad()
            except TypeError:
                pass
        del warden.requests
        try:
            client.get_api_acl(key)
        except NameError:
            pass

    for _ in range(50):
        paths()
    gc.collect()
    blocks, refs = sys.getallocatedblocks(), (sys.getrefcount(key), sys.getrefcount(api_id))
    for _ in range(500):
        paths()
    gc.collect()
    assert (sys.getrefcount(key), sys.getrefcount(api_id)) == refs
    assert sys.getallocatedblocks() - blocks < 200
