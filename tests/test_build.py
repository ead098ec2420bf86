"""The installed libraries export only their init function and take the
interpreter's symbols from the host process."""

import ctypes
import os
import shutil
import subprocess

import pytest

from conftest import installed_library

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
