#!/usr/bin/env bash
# Creates .venv with the pinned dependencies, builds and installs quenthor into it.
# `setup.sh --build-tools` stops once .venv has the tools that compile the package.
set -euo pipefail
cd "$(dirname "$0")"
[ -x .venv/bin/python ] || python3 -m venv .venv
pip=(.venv/bin/pip install --quiet --disable-pip-version-check)
"${pip[@]}" $(grep -E '^(scikit-build-core|pybind11|cmake|ninja)==' requirements.txt)
[ "${1:-}" = --build-tools ] && exit 0
# The package's wheel compiles while pip installs the large dependencies, which mostly
# waits on unpacking their files; in a process group of its own, so that a failed
# install stops its compilers too.
rm -rf build/wheel
mkdir -p build
setsid .venv/bin/pip wheel --quiet --disable-pip-version-check --no-deps --no-build-isolation \
  --wheel-dir build/wheel . > build/wheel.log 2>&1 &
wheel=$!
trap 'kill -- -"$wheel" 2>/dev/null || true' EXIT
"${pip[@]}" -r requirements.txt
wait "$wheel" || { tail -50 build/wheel.log >&2; exit 1; }
"${pip[@]}" --no-deps --force-reinstall build/wheel/quenthor-*.whl
