"""Benchmark cases in this process: each case's set-up, then its measured
regions.

    python bench/cases.py count IMPL N,N,... CASE [CASE ...]
        per case, in order, one region of N calls for each N
    python bench/cases.py wall N CASE [CASE ...]
        for each line read, one region of N calls of each case and IMPL;
        at the end of input prints "IMPL CASE seconds" (per call, median)
    python bench/cases.py import IMPL
        prints the seconds of one `import message`

IMPL is "ext" (the extension modules) or "py" (the plain-Python versions in
bench/reference). Each region runs inside sys.call_tracing, the one function
that bench/run.py has callgrind count, after a collection and with automatic
collections off; set-up and interpreter teardown stay outside it. Loops run
in C (itertools.starmap drained by a deque), so the loop adds next to
nothing to what is measured.
"""

import functools
import gc
import importlib.machinery
import importlib.util
import os
import statistics
import sys
import time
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

    def post(url, **kwargs):
        return response

    return types.SimpleNamespace(post=post), response


def folder(impl):
    return os.path.join(HERE, "reference") if impl == "py" else os.environ["VESK_BENCH_EXT_DIR"]


@functools.lru_cache(maxsize=None)
def load_warden(impl):
    """warden of `impl`, loaded once from its folder: both can live in one
    process (the plain-Python one stays out of sys.modules)."""
    # Each case hands warden the in-process transport instead of requests,
    # so the real package is not imported (under valgrind that takes
    # seconds); an empty module stands in for it.
    sys.modules.setdefault("requests", types.ModuleType("requests"))
    spec = importlib.machinery.PathFinder.find_spec("warden", [folder(impl)])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def drain(function, args, n):
    deque(starmap(function, repeat(args, n)), maxlen=0)


def failing(function):
    """A decoding that raises, caught: starmap would stop at the exception.
    The runner takes the wrapper's own cost off again."""
    def call():
        try:
            function()
        except Exception:
            pass
    return call


def import_work(impl):
    """`import message` once (n is 0 or 1), its dependencies imported before."""
    import decimal, uuid  # noqa: E401,F401
    import vesk_engine, vesk_fields  # noqa: E401,F401
    # message is found in the first entry of sys.path, a folder that holds
    # little else, so the search costs the same for both.
    sys.path.insert(0, folder(impl))
    return lambda n: __import__("message") if n else None


def transport_work(requests, response, path):
    """Only what the transport itself does on this path."""
    jsons, decodes = TRANSPORT_CALLS[path]
    post = functools.partial(requests.post, API_ROOT + "role/_/get_api_acl",
                             json={"api_key": KEY, "app_name": APP},
                             allow_redirects=False, timeout=30.0)
    json = failing(response.json) if path == "decoding_failure" else response.json

    def work(n):
        drain(post, (), n)
        for _ in range(jsons):
            drain(json, (), n)
        for _ in range(decodes):
            drain(response.content.decode, (), n)
    return work


def prepare(impl, case):
    """Does the case's set-up; returns work(n), which runs n calls."""
    if case == "import":
        return import_work(impl)
    warden = load_warden(impl)
    if case == "warden_init":
        return functools.partial(drain, warden.Warden, (API_ROOT, APP))
    kind, path = case.split(":")
    if kind == "wrapper":
        # What `failing` itself adds around a call, to be taken off again.
        return functools.partial(drain, failing({}.copy), ())
    if kind == "cheap":
        return functools.partial(drain, {}.copy, ())
    requests, response = transport(path)
    if kind == "transport":
        return transport_work(requests, response, path)
    client = warden.Warden(API_ROOT, APP)
    api_id = PATHS[path][1]

    def work(n):
        # Set anew each time: the cases of one process share the module.
        warden.requests = requests
        drain(client.get_api_acl, (KEY, api_id), n)
    return work


def region(work, n):
    """Runs work(n) as one measured region, after a collection and with
    automatic collections off; returns its wall time."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        sys.call_tracing(work, (n,))
        return time.perf_counter() - start
    finally:
        gc.enable()


# Calls before the measured regions: the first ones fill the caches that
# every later call finds, and the interpreter starts caching the global
# lookups of a code object once it has run 1024 times.
WARMUP = 2000


def warmed(work, case):
    """work after its warm-up (not an import: the first is the one measured)."""
    if case != "import":
        work(WARMUP)
    return work


def main(argv):
    mode = argv[0]
    if mode == "count":
        impl, counts = argv[1], [int(n) for n in argv[2].split(",")]
        for case in argv[3:]:
            work = warmed(prepare(impl, case), case)
            for n in counts:
                region(work, n)
    elif mode == "wall":
        # One round for each line read, answered with a line when done, so
        # that the runner can put its other timings between the rounds; all
        # cases of both versions take turns within a round.
        n, cases = int(argv[1]), argv[2:]
        works = {(impl, case): warmed(prepare(impl, case), case)
                 for case in cases for impl in ("ext", "py")}
        times = {key: [] for key in works}
        for _ in sys.stdin:
            for key, work in works.items():
                times[key].append(region(work, n) / n)
            print("done", flush=True)
        for (impl, case), values in times.items():
            print(impl, case, statistics.median(values))
    elif mode == "import":
        print(region(prepare(argv[1], "import"), 1))


if __name__ == "__main__":
    main(sys.argv[1:])
