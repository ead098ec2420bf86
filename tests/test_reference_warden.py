"""The plain-Python warden of bench/reference against the stand-in service:
the yardstick for the extension module's results."""

import importlib.util
import os

import pytest

from auth_service import ACL_PATH, DEMO_KEYS, AuthService

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KNOWN = "demo-key-records"
KNOWN_ID = DEMO_KEYS[KNOWN]["id"]
NOT_JSON = "Expecting value: line 1 column 1 (char 0)"


@pytest.fixture(scope="module")
def reference():
    path = os.path.join(ROOT, "bench", "reference", "warden.py")
    spec = importlib.util.spec_from_file_location("reference_warden", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def service():
    with AuthService() as svc:
        yield svc


@pytest.fixture
def warden(reference, service):
    return reference.Warden(service.api_root, "demo-app")


def test_request(warden, service):
    warden.get_api_acl(KNOWN, "ignored-id")
    (req,) = service.requests
    assert (req.method, req.path) == ("POST", ACL_PATH)
    assert list(req.json().items()) == [("api_key", KNOWN), ("app_name", "demo-app")]


@pytest.mark.parametrize(
    "reply, key, api_id, expected",
    [
        # answer pairs
        (None, KNOWN, "", (DEMO_KEYS[KNOWN], 200)),
        (None, KNOWN, KNOWN_ID, (DEMO_KEYS[KNOWN], 200)),
        (None, "unknown", "", ({"message": "API key not found"}, 404)),
        ((201, {"anything": 1}), KNOWN, "x", ({"anything": 1}, 201)),
        ((300, ["message"]), KNOWN, "", (["message"], 300)),
        # id mismatch, no conversion of the id
        (None, KNOWN, "other", ({"message": f"API ID other and {KNOWN_ID} don't match"}, 401)),
        ((200, {"id": 5}), KNOWN, "5", ({"message": "API ID 5 and 5 don't match"}, 401)),
        # error status without an explanation
        ((300, b'{"error": 1}'), KNOWN, "",
         ({"message": "API Endpoint returns code 300", "trace": '{"error": 1}'}, 300)),
        # undecodable answers
        ((200, b"not json"), KNOWN, "", ({"message": NOT_JSON, "trace": "not json"}, 200)),
        ((204, b""), KNOWN, "", ({"message": NOT_JSON, "trace": ""}, 204)),
    ],
)
def test_result_kinds(warden, service, reply, key, api_id, expected):
    if reply is not None:
        service.respond(*reply)
    assert warden.get_api_acl(key, api_id) == expected


def test_failures_propagate(warden, service):
    service.respond(200, {"no": "id"})
    with pytest.raises(KeyError):
        warden.get_api_acl(KNOWN, "some-id")
    service.respond(200, b"\xff not UTF-8")
    with pytest.raises(UnicodeDecodeError) as info:
        warden.get_api_acl(KNOWN)
    assert isinstance(info.value.__context__, ValueError)
