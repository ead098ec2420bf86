"""Shared helpers: the stand-in framework on sys.path, fresh loads of the
installed extension modules, and subprocess runs of Python snippets."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FRAMEWORK = os.path.join(ROOT, "framework")

if FRAMEWORK not in sys.path:
    sys.path.insert(0, FRAMEWORK)


def installed_library(name):
    """Path of the installed extension module `name` (never a fresh copy:
    PathFinder ignores sys.modules)."""
    spec = importlib.machinery.PathFinder.find_spec(name)
    if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        raise LookupError(f"extension module {name!r} is not installed")
    return spec.origin


_copies = 0


def load_copy(name, fullname, directory, raw=False, source=None):
    """Load a new copy of the installed library `name` (or of the library
    file `source`) as module `fullname`.

    CPython keeps a single-phase extension module after its first import, so
    running the init function again needs a library file it has not seen.
    The init function called is PyInit_ + the last component of `fullname`.
    With raw=True the module is returned exactly as the init function left
    it; otherwise the import system's attributes are added and the module is
    stored in sys.modules, as a regular import does. The init's exception
    propagates. Entries of sys.modules are not cleaned up here (see the
    `fresh_load` fixture).
    """
    global _copies
    _copies += 1
    target_dir = os.path.join(str(directory), f"copy{_copies}")
    os.makedirs(target_dir)
    source = str(source or installed_library(name))
    path = os.path.join(target_dir, os.path.basename(source))
    shutil.copyfile(source, path)
    loader = importlib.machinery.ExtensionFileLoader(fullname, path)
    spec = importlib.util.spec_from_file_location(fullname, path, loader=loader)
    if raw:
        return loader.create_module(spec)
    module = importlib.util.module_from_spec(spec)
    sys.modules[fullname] = module
    loader.exec_module(module)
    return module


@pytest.fixture
def fresh_load(tmp_path):
    """fresh_load(name="message", fullname=None, raw=False, source=None) -> module.

    Loads a fresh copy (see load_copy); afterwards the sys.modules entries of
    every full name it loaded are put back as they were before the test.
    """
    saved = {}
    missing = object()

    def load(name="message", fullname=None, raw=False, source=None):
        fullname = fullname or name
        saved.setdefault(fullname, sys.modules.get(fullname, missing))
        return load_copy(name, fullname, tmp_path, raw=raw, source=source)

    yield load

    for fullname, previous in saved.items():
        if previous is missing:
            sys.modules.pop(fullname, None)
        else:
            sys.modules[fullname] = previous


def run_python(code, *, env=None, cwd=None, timeout=120, input=None):
    """Run a Python snippet in a new process of this interpreter with the
    stand-in framework on PYTHONPATH; returns (returncode, stdout, stderr).
    `env` entries are added to (None values removed from) this environment;
    `input` is the text of its standard input."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        p for p in (FRAMEWORK, os.environ.get("PYTHONPATH")) if p
    )
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        input=input,
    )
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture
def run_py():
    return run_python
