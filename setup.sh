#!/usr/bin/env bash
# Creates .venv with the pinned dependencies, builds and installs quenthor into it.
set -euo pipefail
cd "$(dirname "$0")"
[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/pip install --quiet --disable-pip-version-check -r requirements.txt
.venv/bin/pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .

# The tests open the page that a call writes (quenth_files/report.html) in headless
# Chromium, driven by Selenium: Debian's chromium and chromium-driver packages. apt-get
# needs root; a machine where they cannot be installed still gets the package, and the
# page's tests say what is missing.
chromium_missing() {
  ! [ -x "${QUENTHOR_CHROMIUM:-$(command -v chromium || true)}" ] ||
    ! [ -x "${QUENTHOR_CHROMEDRIVER:-$(command -v chromedriver || true)}" ]
}
if chromium_missing && [ "$(id -u)" -eq 0 ] && command -v apt-get > /dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q chromium chromium-driver > /dev/null 2>&1 ||
    { apt-get update -q > /dev/null && apt-get install -y -q chromium chromium-driver > /dev/null; } ||
    true
fi
if chromium_missing; then
  echo "setup.sh: headless Chromium is missing, which the tests of the page about a call" \
       "need: as root, run apt-get update && apt-get install -y chromium chromium-driver" \
       "(or set QUENTHOR_CHROMIUM and QUENTHOR_CHROMEDRIVER to a Chromium and its driver)" >&2
fi
