#!/usr/bin/env bash
# Builds both modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into a venv of their own (build/venv-asan, build tree build/asan; .venv
# stays uninstrumented) and runs the tests there, with the sanitizer
# runtimes preloaded into the interpreter. Extra arguments go to pytest.
#
# Fails when pytest fails or when any process of the run (the test process
# or a Python it starts) wrote a sanitizer report; the reports are printed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$VESK_ROOT"

SAN_VENV="$VESK_ROOT/build/venv-asan"
SAN_BUILD_DIR="build/asan"
SUPPRESSIONS="$VESK_ROOT/scripts/sanitizers"

vesk_venv "$SAN_VENV" "$SAN_BUILD_DIR" -Ccmake.define.VESK_SANITIZE=ON

# Both libraries must really be instrumented: a plain build would pass
# every run without checking anything.
site="$("$SAN_VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
for name in message warden; do
  libs=("$site/$name".cpython-39*.so)
  if [[ ! -f "${libs[0]}" || "$(nm -D --undefined-only "${libs[0]}")" != *__asan_init* ]]; then
    echo "sanitize.sh: $name in $site is not built with AddressSanitizer" >&2
    exit 1
  fi
done

# The interpreter itself is not instrumented, so the runtimes must be
# loaded before anything else in every Python process of the run.
cxx="${CXX:-g++}"
runtimes=()
for lib in libasan.so libubsan.so; do
  path="$("$cxx" -print-file-name="$lib")"
  if [[ "$path" != /* || ! -e "$path" ]]; then
    echo "sanitize.sh: $cxx has no $lib" >&2
    exit 1
  fi
  runtimes+=("$(realpath "$path")")
done

# ASan's and LSan's reports go to files, one per process, so that a report
# of a child process whose exit status a test ignores is still seen.
# UBSan's reports always go to stderr (its log_path is ignored beside ASan),
# so pytest captures only sys.stdout and sys.stderr, not the descriptors:
# a UBSan error ends its process at once, and a report held in a captured
# descriptor would be lost with it.
logs="$(mktemp -d "${TMPDIR:-/tmp}/vesk-sanitize.XXXXXX")"
trap 'rm -rf "$logs"' EXIT

# allocator_may_return_null: an allocation too large for the heap is the
# interpreter's MemoryError, not a crash. ASAN_OPTIONS given by the caller
# come last and win; for instance fast_unwind_on_malloc=0 gives the full
# stack of each allocation in a report (the interpreter has no frame
# pointers, so the fast unwinder stops at its first frame), at many times
# the run time.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:allocator_may_return_null=1:\
check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:\
log_path=$logs/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Suppressions only for the interpreter's own leaks (see the file); ASan
# and UBSan need none.
export LSAN_OPTIONS="suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Every object of the interpreter from malloc, so the sanitizers see each one.
export PYTHONMALLOC=malloc
export LD_PRELOAD="${runtimes[*]}${LD_PRELOAD:+ $LD_PRELOAD}"
export VIRTUAL_ENV="$SAN_VENV"
export PATH="$SAN_VENV/bin:$PATH"
hash -r

status=0
python -m pytest -q -p no:cacheprovider --capture=sys tests "$@" || status=$?
unset LD_PRELOAD

reports=("$logs"/*)
if [[ -e "${reports[0]}" ]]; then
  for report in "${reports[@]}"; do
    echo "===== sanitizer report: $(basename "$report")" >&2
    cat "$report" >&2
  done
  echo "sanitize.sh: ${#reports[@]} sanitizer report(s); for the full allocation stacks," \
    "run again with ASAN_OPTIONS=fast_unwind_on_malloc=0" >&2
  exit 1
fi
exit "$status"
