#!/usr/bin/env bash
# Runs tests under valgrind's memcheck, on the normal build in .venv, with
# every object of the interpreter from malloc so that memcheck sees each
# one. Arguments replace the default selection and go to pytest, e.g.
#   bash scripts/valgrind.sh tests/test_warden_acl.py -k decoding
# More valgrind options can come from VALGRIND_OPTS (--track-origins=yes).
#
# Fails on any memcheck error and on memory definitely lost, in the test
# process or in a Python it starts; the reports are printed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$VESK_ROOT"

if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi

# Under memcheck a test runs some 40 times slower. Left out by default:
# the tests that load neither module (the stand-in service, the reference
# code, the symbol checks, which run binutils), the leak counts (the same
# paths as the start-up tests, each a few hundred times) and the
# equivalence properties (hundreds of generated cases on the paths of
# test_warden_acl.py).
if [[ $# -eq 0 ]]; then
  set -- tests \
    --ignore=tests/test_auth_service.py \
    --ignore=tests/test_reference_warden.py \
    --ignore=tests/test_build.py \
    --ignore=tests/test_leaks.py \
    --ignore=tests/test_warden_properties.py
fi

logs="$(mktemp -d "${TMPDIR:-/tmp}/vesk-valgrind.XXXXXX")"
trap 'rm -rf "$logs"' EXIT

export PYTHONMALLOC=malloc
status=0
valgrind --tool=memcheck --error-exitcode=99 \
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --num-callers=40 --trace-children=yes --trace-children-skip='*/nm,*/readelf,*/objdump' \
  --suppressions="$VESK_ROOT/scripts/sanitizers/valgrind.supp" \
  --log-file="$logs/memcheck.%p" \
  python -m pytest -q -p no:cacheprovider "$@" || status=$?

# A log counts when its process reported an error (a child forked but not
# yet running a program of its own writes a log without a summary).
failed=0
for log in "$logs"/memcheck.*; do
  [[ -e "$log" ]] || continue
  if grep -Eq 'ERROR SUMMARY: [1-9]' "$log"; then
    echo "===== memcheck report: $(basename "$log")" >&2
    cat "$log" >&2
    failed=$((failed + 1))
  fi
done
if (( failed > 0 )); then
  echo "valgrind.sh: memcheck reported errors in $failed process(es)" >&2
  exit 1
fi
exit "$status"
