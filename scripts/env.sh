#!/usr/bin/env bash
# Sourced by the other scripts: finds CPython 3.9, prepares .venv with the
# pinned tools, builds and installs the two modules, and activates the venv.
set -euo pipefail

VESK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VESK_ROOT

# Pinned tools: the test dependencies and what the build needs without
# build isolation (isolated builds would download the backend on every run).
VESK_PINS=(
  pip==26.0.1
  pytest==8.4.2
  hypothesis==6.141.1
  requests==2.32.5
  scikit-build-core==1.1.2
  cmake==4.5.1
  ninja==1.13.2
)

vesk_is_py39() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 9))' >/dev/null 2>&1
}

vesk_find_python39() {
  # A pyenv shim may be on PATH without being usable, so try it, don't trust it.
  if command -v python3.9 >/dev/null 2>&1 && vesk_is_py39 python3.9; then
    python3.9 -c 'import sys; print(sys.executable)'
    return 0
  fi
  local root="${PYENV_ROOT:-$HOME/.pyenv}" candidate
  while IFS= read -r candidate; do
    if [[ -x "$candidate" ]] && vesk_is_py39 "$candidate"; then
      echo "$candidate"
      return 0
    fi
  done < <(compgen -G "$root/versions/3.9*/bin/python3.9" | sort -V -r)
  return 1
}

if ! VESK_PYTHON39="$(vesk_find_python39)"; then
  echo "CPython 3.9 not found: put python3.9 on PATH or install it with pyenv" >&2
  exit 1
fi

# vesk_venv DIR BUILD_DIR [pip install options...]: a CPython 3.9 venv in
# DIR with the pinned tools (installed again only when the pins change), and
# the modules built in BUILD_DIR (relative to the checkout) and installed
# into it. Always rebuilt: the kept build tree makes that incremental.
vesk_venv() {
  local venv="$1" build_dir="$2"
  shift 2
  if [[ ! -x "$venv/bin/python" ]] || ! vesk_is_py39 "$venv/bin/python"; then
    rm -rf "$venv"
    "$VESK_PYTHON39" -m venv "$venv"
  fi
  local stamp="$venv/.vesk-pins"
  if [[ "$(cat "$stamp" 2>/dev/null || true)" != "${VESK_PINS[*]}" ]]; then
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${VESK_PINS[@]}"
    printf '%s' "${VESK_PINS[*]}" > "$stamp"
  fi
  (cd "$VESK_ROOT" && "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    --no-build-isolation --force-reinstall --no-deps -Cbuild-dir="$build_dir" "$@" .)
}

VESK_VENV="$VESK_ROOT/.venv"
vesk_venv "$VESK_VENV" "build/{wheel_tag}"

export VIRTUAL_ENV="$VESK_VENV"
export PATH="$VESK_VENV/bin:$PATH"
hash -r
