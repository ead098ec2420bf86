"""Helpers for the tests of module warden."""

import importlib.util
import os

import pytest

import warden

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REFERENCE = os.path.join(ROOT, "bench", "reference", "warden.py")

# The file name of the module's scopes, whatever it is.
SCOPE_FILE = warden.Warden.__init__.__code__.co_filename


def scope_entries(exc):
    """(scope name, line, local names) of each traceback entry of the
    module's own scopes, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SCOPE_FILE:
            entries.append((code.co_name, tb.tb_lineno, list(tb.tb_frame.f_locals)))
        tb = tb.tb_next
    return entries


def load_reference(name="reference_warden"):
    """The plain-Python warden of bench/reference, as a new module."""
    if not os.path.exists(REFERENCE):
        pytest.skip("no plain-Python reference")
    spec = importlib.util.spec_from_file_location(name, REFERENCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def outcome(call):
    """What a call gives: ("ok", result) or ("raised", type, message)."""
    try:
        return ("ok", call())
    except Exception as exc:  # compared, not hidden
        return ("raised", type(exc), str(exc))
