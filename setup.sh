#!/usr/bin/env bash
# Creates .venv with the pinned dependencies, builds and installs quenthor into it.
# `setup.sh --build-tools` stops once .venv has the tools that compile the package.
set -euo pipefail
cd "$(dirname "$0")"
[ -x .venv/bin/python ] || python3 -m venv .venv
pip=(.venv/bin/pip install --quiet --disable-pip-version-check)
"${pip[@]}" $(grep -E '^(scikit-build-core|pybind11|cmake|ninja)==' requirements.txt)
[ "${1:-}" = --build-tools ] && exit 0
mkdir -p build

# The tests open the page that a call writes (quenth_files/report.html) in headless
# Chromium, driven by Selenium: Debian's chromium and chromium-driver packages. apt-get
# needs root, and runs beside pip; a machine where they cannot be installed still gets
# the package, and the page's tests say what is missing.
chromium_missing() {
  ! [ -x "${QUENTHOR_CHROMIUM:-$(command -v chromium || true)}" ] ||
    ! [ -x "${QUENTHOR_CHROMEDRIVER:-$(command -v chromedriver || true)}" ]
}
install_chromium() {
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q chromium chromium-driver > /dev/null 2>&1 ||
    { apt-get update -q > /dev/null && apt-get install -y -q chromium chromium-driver > /dev/null; } ||
    true
}
chromium=
if chromium_missing && [ "$(id -u)" -eq 0 ] && command -v apt-get > /dev/null; then
  install_chromium > build/chromium.log 2>&1 &
  chromium=$!
fi
# The package's wheel compiles while pip installs the large dependencies, which mostly
# waits on unpacking their files; in a process group of its own, so that a failed
# install stops its compilers too.
rm -rf build/wheel
setsid .venv/bin/pip wheel --quiet --disable-pip-version-check --no-deps --no-build-isolation \
  --wheel-dir build/wheel . > build/wheel.log 2>&1 &
wheel=$!
trap 'kill -- -"$wheel" 2>/dev/null || true' EXIT
"${pip[@]}" -r requirements.txt
wait "$wheel" || { tail -50 build/wheel.log >&2; exit 1; }
"${pip[@]}" --no-deps --force-reinstall build/wheel/quenthor-*.whl
[ -z "$chromium" ] || wait "$chromium" || true
if chromium_missing; then
  echo "setup.sh: headless Chromium is missing, which the tests of the page about a call" \
       "need: as root, run apt-get update && apt-get install -y chromium chromium-driver" \
       "(or set QUENTHOR_CHROMIUM and QUENTHOR_CHROMEDRIVER to a Chromium and its driver)" >&2
fi
