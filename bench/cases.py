"""One benchmark case, run N times in this process.

    python bench/cases.py IMPL CASE N

IMPL is "ext" (the extension modules) or "py" (the plain-Python versions in
bench/reference). Loops run in C (itertools.starmap drained by a deque), so
the loop adds next to nothing to what is measured.
"""

import functools
import os
import sys
import types
from collections import deque
from itertools import repeat, starmap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "framework"))

API_ROOT = "https://auth.bench.example/api/"
APP = "bench-app"
KEY = "bench-key"


class Response:
    """An answer of the in-process transport: plain attributes, and a json()
    that is a C-level callable, so the transport runs almost no code."""

    __slots__ = ("status_code", "content", "json")

    def __init__(self, status_code, content, json):
        self.status_code = status_code
        self.content = content
        self.json = json


# path -> (response, api_id)
PATHS = {
    "answer": (Response(200, b'{"id": "api-1", "acl": ["read"]}',
                        {"id": "api-1", "acl": ["read"]}.copy), "api-1"),
    "decoding_failure": (Response(200, b"not json", functools.partial(float, "not json")), ""),
    "id_mismatch": (Response(200, b'{"id": "api-2"}', {"id": "api-2"}.copy), "api-1"),
    "error_status": (Response(503, b'{"detail": "busy"}', {"detail": "busy"}.copy), ""),
}

# What the transport is asked on each path: json() calls, content decodes.
TRANSPORT_CALLS = {
    "answer": (2, 0),
    "decoding_failure": (1, 1),
    "id_mismatch": (1, 0),
    "error_status": (1, 1),
}


def transport(path):
    response = PATHS[path][0]

    def post(url, json=None, allow_redirects=True, timeout=None):
        return response

    return types.SimpleNamespace(post=post), response


def load(impl, name):
    # Either module is found in the first entry of sys.path, a folder that
    # holds little else, so the search costs the same for both.
    if impl == "py":
        sys.path.insert(0, os.path.join(HERE, "reference"))
    else:
        sys.path.insert(0, os.environ["VESK_BENCH_EXT_DIR"])
    return __import__(name) if name else None


def drain(function, args, n):
    deque(starmap(function, repeat(args, n)), maxlen=0)


def run(impl, case, n):
    if case == "import":
        import decimal, uuid  # noqa: E401,F401  the dependencies, imported in both runs
        import vesk_engine, vesk_fields  # noqa: E401,F401
        load(impl, "message" if n else None)
        return
    warden = load(impl, "warden")
    if case == "warden_init":
        drain(warden.Warden, (API_ROOT, APP), n)
        return
    kind, path = case.split(":")
    if kind == "wrapper":
        # What `failing` itself adds around a call, to be taken off again.
        drain(failing({}.copy), (), n)
        return
    if kind == "cheap":
        drain({}.copy, (), n)
        return
    requests, response = transport(path)
    if kind == "acl":
        warden.requests = requests
        client = warden.Warden(API_ROOT, APP)
        drain(client.get_api_acl, (KEY, PATHS[path][1]), n)
    elif kind == "transport":
        # Only what the transport itself does on this path.
        jsons, decodes = TRANSPORT_CALLS[path]
        drain(functools.partial(requests.post, API_ROOT + "role/_/get_api_acl",
                                json={"api_key": KEY, "app_name": APP},
                                allow_redirects=False, timeout=30.0), (), n)
        json = failing(response.json) if path == "decoding_failure" else response.json
        for _ in range(jsons):
            drain(json, (), n)
        for _ in range(decodes):
            drain(response.content.decode, (), n)


def failing(function):
    """A decoding that raises, caught: starmap would stop at the exception.
    The runner takes the wrapper's own cost off again."""
    def call():
        try:
            function()
        except Exception:
            pass
    return call


if __name__ == "__main__":
    impl, case, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    run(impl, case, n)
