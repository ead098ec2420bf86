"""Benchmarks of the extension modules against their plain-Python versions.

    python bench/run.py [--quick]

Instruction counts come from valgrind's callgrind, which repeats exactly on
a noisy machine. It counts only the measured regions of bench/cases.py (set-
up, collections and interpreter teardown stay outside them); a case's per-
call figure is the difference between a long and a short region of one
process, divided by the difference in calls. Beside each figure of the
extension stands the share of it spent in the modules' own libraries
(callgrind's totals per object file); the rest is the interpreter's work
that the steps ask for, and the libraries it calls. The own cost of
get_api_acl is its count less the in-process transport's on the same path.
Wall times are medians of many timed regions.
"""

import argparse
import collections
import importlib.machinery
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "cases.py")
PATHS = ("answer", "decoding_failure", "id_mismatch", "error_status")
TARGET = 0.5
MODULES = ("message", "warden")

# Counting is on only inside sys.call_tracing, and each region leaves its
# own profile behind (out.1, out.2, ...).
CALLGRIND = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
             "--toggle-collect=_PyEval_CallTracing", "--dump-after=_PyEval_CallTracing"]
ENV = dict(os.environ, PYTHONHASHSEED="0")

# calls: the short and the long counted region; wall: calls in a timed
# region; rounds: timed regions of each per-call case, and imports, per version
FULL = {"calls": (200, 2200), "wall": 1000, "rounds": 301}
QUICK = {"calls": (20, 220), "wall": 1000, "rounds": 31}


def object_totals(profile):
    """Instructions by object file (its base name) in one callgrind profile:
    every cost line is the own cost of the function it follows, except the
    line after a `calls=` line, the inclusive cost of that call."""
    names, totals = {}, collections.Counter()
    current, after_call = None, False
    with open(profile) as lines:
        for line in lines:
            if line.startswith(("ob=", "cob=")):
                ident, name = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.rstrip("\n")).groups()
                if name is not None:
                    names[ident] = os.path.basename(name)
                if line.startswith("ob="):
                    current = names[ident]
            elif line.startswith("calls="):
                after_call = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if not after_call:
                    totals[current] += int(line.split()[1])
                after_call = False
    return totals


def counted(impl, counts, cases):
    """{case: [totals by object file of its region of n calls, for each n
    in counts]}, all from one process."""
    with tempfile.TemporaryDirectory(prefix="vesk-callgrind-") as folder:
        out = os.path.join(folder, "out")
        proc = subprocess.run(
            CALLGRIND + [f"--callgrind-out-file={out}", sys.executable, CASES, "count", impl,
                         ",".join(map(str, counts)), *cases],
            capture_output=True, text=True, env=ENV)
        if proc.returncode != 0:
            raise SystemExit(f"{impl} {' '.join(cases)} failed:\n{proc.stderr[-3000:]}")
        profiles = iter(range(1, len(cases) * len(counts) + 1))
        return {case: [object_totals(f"{out}.{next(profiles)}") for _ in counts]
                for case in cases}


def own(totals):
    return sum(n for name, n in totals.items() if name.startswith(tuple(m + "." for m in MODULES)))


def per_call(regions, counts):
    """(instructions, of them in the modules' own libraries) per call: the
    long region less the short one."""
    (short, long), (first, second) = counts, regions
    calls = long - short
    return ((sum(second.values()) - sum(first.values())) / calls,
            (own(second) - own(first)) / calls)


def python(*args):
    return subprocess.run([sys.executable, CASES, *args], capture_output=True, text=True,
                          check=True, env=ENV).stdout


def walls(cases, settings):
    """{(impl, case): median seconds per call, ("import", impl): median
    seconds of `import message`}. The machine's speed changes for seconds
    at a time, so the timings are spread over the whole wall phase: in each
    round the per-call cases of both versions take turns in one process,
    then each version imports message in a process of its own."""
    proc = subprocess.Popen([sys.executable, CASES, "wall", str(settings["wall"]), *cases],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=ENV)
    imports = {"ext": [], "py": []}
    for _ in range(settings["rounds"]):
        proc.stdin.write("\n")
        proc.stdin.flush()
        proc.stdout.readline()
        for impl, times in imports.items():
            times.append(float(python("import", impl)))
    out, _ = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit(f"wall times failed (exit status {proc.returncode})")
    result = {(impl, case): float(seconds)
              for impl, case, seconds in (line.split() for line in out.splitlines())}
    result.update((("import", impl), statistics.median(times)) for impl, times in imports.items())
    return result


def extension_folder():
    """A folder holding only the two installed extension modules."""
    folder = tempfile.mkdtemp(prefix="vesk-bench-")
    for name in MODULES:
        spec = importlib.machinery.PathFinder.find_spec(name)
        shutil.copy(spec.origin, folder)
    ENV["VESK_BENCH_EXT_DIR"] = folder
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true",
                        help="shorter regions and fewer wall-time runs")
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        raise SystemExit("bench/run.py: valgrind is not installed; the instruction counts need"
                         " its callgrind tool (apt-get install valgrind)")
    start = time.perf_counter()
    folder = extension_folder()
    try:
        report(QUICK if args.quick else FULL)
    finally:
        shutil.rmtree(folder)
    print(f"run took {time.perf_counter() - start:.0f} s")


def report(settings):
    # A first run leaves the reference modules' bytecode cached, as any
    # second import of a Python module finds it.
    for impl in ("ext", "py"):
        python("import", impl)

    calls = settings["calls"]
    acl = [f"acl:{path}" for path in PATHS]
    transports = [f"transport:{path}" for path in PATHS]
    counts = {impl: counted(impl, calls, ["warden_init", *acl]) for impl in ("ext", "py")}
    counts["transport"] = counted("py", calls, ["wrapper:-", "cheap:-", *transports])
    imports = {impl: counted(impl, (0, 1), ["import"])["import"] for impl in ("ext", "py")}

    def figure(impl, case):
        return per_call(counts[impl][case], calls)

    # The raising decoding is counted through a catching wrapper; what the
    # wrapper itself costs is taken off again.
    wrapper = figure("transport", "wrapper:-")[0] - figure("transport", "cheap:-")[0]

    rows = []

    def row(label, ext, py, cost, seconds):
        (ext, ext_own), py = ext, py[0]
        ext, py = ext - cost, py - cost
        rows.append((label, ext, ext_own / ext, py, ext / py, *seconds))

    wall = walls(["warden_init", *acl], settings)

    def both(case):
        return wall["ext", case], wall["py", case]

    row("Warden(...)", figure("ext", "warden_init"), figure("py", "warden_init"), 0.0,
        both("warden_init"))
    for path in PATHS:
        cost = figure("transport", f"transport:{path}")[0]
        if path == "decoding_failure":
            cost -= wrapper
        row(f"get_api_acl {path}", figure("ext", f"acl:{path}"), figure("py", f"acl:{path}"),
            cost, both(f"acl:{path}"))
    row("import message", per_call(imports["ext"], (0, 1)), per_call(imports["py"], (0, 1)), 0.0,
        (wall["import", "ext"], wall["import", "py"]))

    print(f"{'case':28} {'ext instr':>10} {'own':>5} {'py instr':>10} {'ratio':>6} {'target':>7}"
          f" {'ext wall':>10} {'py wall':>10}")
    for label, ext, share, py, ratio, ext_wall, py_wall in rows:
        verdict = "met" if ratio <= TARGET else "MISSED"
        print(f"{label:28} {ext:10.0f} {share:5.0%} {py:10.0f} {ratio:6.2f} {verdict:>7}"
              f" {ext_wall * 1e6:8.2f}us {py_wall * 1e6:8.2f}us")


if __name__ == "__main__":
    main()
