"""The stand-in authentication service itself, driven through requests."""

import json

import pytest
import requests

from auth_service import ACL_PATH, DEMO_KEYS, AuthService


@pytest.fixture
def service():
    with AuthService() as svc:
        yield svc


def test_addresses(service):
    assert service.api_root == f"http://127.0.0.1:{service.port}/api/"
    assert service.acl_url == service.api_root + "role/_/get_api_acl"


KNOWN = next(iter(DEMO_KEYS))


@pytest.mark.parametrize(
    "method, path, body, status, answer",
    [
        ("POST", ACL_PATH, {"api_key": KNOWN, "app_name": "demo"}, 200, DEMO_KEYS[KNOWN]),
        ("POST", ACL_PATH, {"api_key": "no-such-key", "app_name": "demo"}, 404,
         {"message": "API key not found"}),
        # Everything else is a plain 404 without an explanation.
        ("POST", "/api/role/_/other", {"api_key": KNOWN, "app_name": "demo"}, 404, None),
        ("GET", ACL_PATH, None, 404, None),
        ("POST", ACL_PATH, b"not json", 404, None),
        ("POST", ACL_PATH, [KNOWN], 404, None),
    ],
)
def test_default_behaviour(service, method, path, body, status, answer):
    kwargs = {"data": body} if isinstance(body, bytes) else {"json": body}
    r = requests.request(method, service.base_url + path, **kwargs)
    assert r.status_code == status
    if answer is None:
        assert "message" not in r.json()
    else:
        assert r.json() == answer


def test_records_requests(service):
    big = "x" * (3 * 1024 * 1024)
    requests.post(service.acl_url, json={"api_key": big, "app_name": "demo"})
    (req,) = service.requests
    assert (req.method, req.path) == ("POST", ACL_PATH)
    assert req.headers["Content-Type"] == "application/json"
    assert json.loads(req.body) == {"api_key": big, "app_name": "demo"}
    assert list(req.json()) == ["api_key", "app_name"]


@pytest.mark.parametrize(
    "status, body, content_type",
    [
        (200, b"\x00\xff\xfe not UTF-8 \xc3", "application/json"),
        (204, b"", None),
        (500, b"[" + b"1," * (4 * 1024 * 1024) + b"1]", "application/json"),
    ],
    ids=["invalid-utf8", "empty-204", "large"],
)
def test_fixed_reply(service, status, body, content_type):
    service.respond(status, body, content_type)
    for _ in range(2):  # a fixed reply stays until changed
        r = requests.post(service.acl_url, json={})
        assert r.status_code == status
        assert r.content == body
        assert r.headers.get("Content-Type") == content_type


def test_json_reply_and_reset(service):
    service.respond(503, ["message"])
    assert requests.post(service.acl_url, json={}).json() == ["message"]
    service.reset()
    assert service.requests == []
    r = requests.post(service.acl_url, json={"api_key": KNOWN, "app_name": "demo"})
    assert r.status_code == 200


def test_reply_function(service):
    service.respond(lambda req: (201, {"echo": req.json(), "path": req.path}))
    r = requests.post(service.acl_url, json={"a": 1})
    assert (r.status_code, r.json()) == (201, {"echo": {"a": 1}, "path": ACL_PATH})

    def broken(req):
        raise LookupError("boom")

    service.respond(broken)
    r = requests.post(service.acl_url, json={})
    assert r.status_code == 500
    assert [type(e) for e in service.errors] == [LookupError]


def test_stops_on_exit():
    with AuthService() as svc:
        url = svc.acl_url
        assert requests.post(url, json={}).status_code == 404
    with pytest.raises(requests.ConnectionError):
        requests.post(url, json={}, timeout=5)
