"""Benchmarks of the extension modules against their plain-Python versions.

    python bench/run.py [--quick]

Instruction counts come from valgrind's callgrind, which repeats exactly on
a noisy machine: a case's per-call figure is the difference between a long
and a short run of it, divided by the difference in calls. Wall times (best
of a few in-process runs) stand beside them. The own cost of get_api_acl is
its count less the in-process transport's on the same path.
"""

import argparse
import importlib.machinery
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "cases.py")
PATHS = ("answer", "decoding_failure", "id_mismatch", "error_status")
TARGET = 0.5


def instructions(impl, case, n):
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
         sys.executable, CASES, impl, case, str(n)],
        capture_output=True, text=True, env=dict(os.environ, PYTHONHASHSEED="0"))
    if proc.returncode != 0:
        raise SystemExit(f"{impl} {case} failed:\n{proc.stderr[-3000:]}")
    return int(re.search(r"Collected : (\d+)", proc.stderr).group(1))


def per_call(impl, case, short, long):
    return (instructions(impl, case, long) - instructions(impl, case, short)) / (long - short)


def wall(impl, case, n, repeats=5):
    """Best per-call seconds of `repeats` runs in a fresh process."""
    code = (f"import sys, time; sys.argv = ['', {impl!r}, {case!r}, '0']; "
            f"sys.path.insert(0, {HERE!r}); import cases; "
            f"cases.run({impl!r}, {case!r}, 10); best = 1e9\n"
            f"for _ in range({repeats}):\n"
            f"    t = time.perf_counter(); cases.run({impl!r}, {case!r}, {n}); "
            f"best = min(best, time.perf_counter() - t)\n"
            f"print(best / {n})")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    return float(out)


def import_wall(impl, repeats=15):
    best = {}
    for n in (0, 1):
        times = []
        for _ in range(repeats):
            t = time.perf_counter()
            subprocess.run([sys.executable, CASES, impl, "import", str(n)], check=True)
            times.append(time.perf_counter() - t)
        best[n] = sorted(times)[len(times) // 2]
    return best[1] - best[0]


def extension_folder():
    """A folder holding only the two installed extension modules."""
    folder = tempfile.mkdtemp(prefix="vesk-bench-")
    for name in ("message", "warden"):
        spec = importlib.machinery.PathFinder.find_spec(name)
        shutil.copy(spec.origin, folder)
    os.environ["VESK_BENCH_EXT_DIR"] = folder
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter loops")
    args = parser.parse_args()
    short, long = (50, 550) if args.quick else (200, 2200)
    n_wall = 2000 if args.quick else 20000

    folder = extension_folder()
    try:
        report(short, long, n_wall)
    finally:
        shutil.rmtree(folder)


def report(short, long, n_wall):
    # A first run leaves the reference modules' bytecode cached, as any
    # second import of a Python module finds it.
    for impl in ("ext", "py"):
        subprocess.run([sys.executable, CASES, impl, "import", "1"], check=True)

    rows = []
    # The raising decoding is counted through a catching wrapper; what the
    # wrapper itself costs is taken off again.
    wrapper = per_call("py", "wrapper:-", short, long) - per_call("py", "cheap:-", short, long)

    def row(label, case, transport=None):
        ext = per_call("ext", case, short, long)
        py = per_call("py", case, short, long)
        cost = 0.0
        if transport is not None:
            cost = per_call("py", transport, short, long)
            if transport.endswith("decoding_failure"):
                cost -= wrapper
        ext_own, py_own = ext - cost, py - cost
        ext_wall, py_wall = wall("ext", case, n_wall), wall("py", case, n_wall)
        rows.append((label, ext_own, py_own, ext_own / py_own, ext_wall, py_wall))

    row("Warden(...)", "warden_init")
    for path in PATHS:
        row(f"get_api_acl {path}", f"acl:{path}", f"transport:{path}")

    ext_import = (instructions("ext", "import", 1) - instructions("ext", "import", 0))
    py_import = (instructions("py", "import", 1) - instructions("py", "import", 0))
    rows.append(("import message", ext_import, py_import, ext_import / py_import,
                 import_wall("ext"), import_wall("py")))

    print(f"{'case':28} {'ext instr':>12} {'py instr':>12} {'ratio':>6} {'target':>7}"
          f" {'ext wall':>10} {'py wall':>10}")
    for label, ext, py, ratio, ext_wall, py_wall in rows:
        verdict = "met" if ratio <= TARGET else "MISSED"
        print(f"{label:28} {ext:12.0f} {py:12.0f} {ratio:6.2f} {verdict:>7}"
              f" {ext_wall * 1e6:8.2f}us {py_wall * 1e6:8.2f}us")


if __name__ == "__main__":
    main()
