#!/usr/bin/env bash
# Creates .venv with the pinned dependencies, builds and installs quenthor into it.
set -euo pipefail
cd "$(dirname "$0")"
[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/pip install --quiet --disable-pip-version-check -r requirements.txt
.venv/bin/pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .
