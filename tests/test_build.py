"""The installed libraries export only their init function and take the
interpreter's symbols from the host process; warden's build setting of the
request's time-out, through builds of its own."""

import ctypes
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest
import requests

from auth_service import AuthService
from conftest import ROOT, installed_library
from warden_kit import scope_entries

MODULES = ["message", "warden"]


def tool_output(tool, *args):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} not available")
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


@pytest.mark.parametrize("name", MODULES)
def test_exports_only_init_function(name):
    out = tool_output("nm", "-D", "--defined-only", installed_library(name))
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [f"PyInit_{name}"]


@pytest.mark.parametrize("name", MODULES)
def test_links_no_libpython(name):
    out = tool_output("readelf", "-d", installed_library(name))
    needed = [line for line in out.splitlines() if "(NEEDED)" in line]
    assert not [line for line in needed if "libpython" in line]


@pytest.mark.parametrize("name", MODULES)
def test_symbols_resolve_in_this_interpreter(name):
    # Loading binds every undefined symbol now, without running the init
    # function: a symbol the interpreter does not export fails here.
    try:
        ctypes.CDLL(installed_library(name), mode=os.RTLD_NOW)
    except OSError as exc:
        pytest.fail(str(exc))


# -- the time-out setting of warden ----------------------------------------------


def build_env():
    """This environment, with this interpreter's tools (cmake, ninja) first
    on PATH, and without the runtimes and options of a sanitizer run: the
    compiler's processes would run under them."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_PRELOAD", "PYTHONMALLOC")
           and not key.startswith(("ASAN_", "LSAN_", "UBSAN_"))}
    env["PATH"] = os.pathsep.join(p for p in (os.path.dirname(sys.executable),
                                              env.get("PATH")) if p)
    return env


def cmake(*args):
    env = build_env()
    tool = shutil.which("cmake", path=env["PATH"])
    if tool is None:
        pytest.skip("cmake not available")
    return subprocess.run([tool, *args], env=env, capture_output=True, text=True, timeout=300)


def configure(tree, seconds):
    generator = ["-G", "Ninja"] if shutil.which("ninja", path=build_env()["PATH"]) else []
    return cmake("-S", ROOT, "-B", str(tree), *generator, f"-DPython_EXECUTABLE={sys.executable}",
                 f"-DWARDEN_TIMEOUT_SECONDS={seconds}")


@pytest.fixture(scope="module")
def built_warden(tmp_path_factory):
    """built_warden(seconds) -> a copy of the warden library of a build with
    that time-out setting. One build tree for all values: a new value
    rebuilds one file."""
    tree = tmp_path_factory.mktemp("warden-build")
    libraries = {}

    def build(seconds):
        if seconds not in libraries:
            for step in (lambda: configure(tree, seconds),
                         lambda: cmake("--build", str(tree), "--target", "warden", "--parallel")):
                done = step()
                assert done.returncode == 0, done.stdout + done.stderr
            (library,) = tree.glob("warden*.so")
            kept = tmp_path_factory.mktemp("warden-library") / library.name
            shutil.copyfile(library, kept)
            libraries[seconds] = kept
        return libraries[seconds]

    return build


# The service holds an unanswered request at most this long: a build whose
# bound does not work fails the test instead of hanging it.
HOLD = 15.0


@pytest.fixture
def silent_service():
    """A service that takes the request and does not answer."""
    release = threading.Event()
    with AuthService() as service:
        service.respond(lambda request: (release.wait(HOLD), (200, {}))[1])
        yield service
        release.set()


def test_time_out_bounds_the_wait(fresh_load, built_warden, silent_service):
    bound = 1.25
    module = fresh_load("warden", source=built_warden(str(bound)))
    client = module.Warden(silent_service.api_root, "app")
    start = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout) as info:
        client.get_api_acl("key")
    elapsed = time.monotonic() - start
    assert bound <= elapsed < 3 * bound
    assert scope_entries(info.value) == [("get_api_acl", 24, ["self", "api_key", "api_id"])]
    assert len(silent_service.requests) == 1


class Recording:
    """A `requests` whose post records its keywords and stops the call."""

    class Stop(Exception):
        pass

    def __init__(self):
        self.keywords = []

    def post(self, url, **keywords):
        self.keywords.append(keywords)
        raise self.Stop()


def test_zero_passes_no_time_out(fresh_load, built_warden, monkeypatch):
    module = fresh_load("warden", source=built_warden("0"))
    recording = Recording()
    monkeypatch.setattr(module, "requests", recording)
    with pytest.raises(Recording.Stop):
        module.Warden("http://h/api/", "app").get_api_acl("key")
    assert recording.keywords == [{"json": {"api_key": "key", "app_name": "app"},
                                   "allow_redirects": False}]


@pytest.mark.parametrize("seconds", ["", "-1", "1e3", "1000000001"])
def test_bad_time_out_fails_the_build(tmp_path, seconds):
    done = configure(tmp_path, seconds)
    assert done.returncode != 0
    assert "WARDEN_TIMEOUT_SECONDS must be a number of seconds from 0 to 1000000000" in done.stderr
