#!/usr/bin/env bash
# Development build: compiles the named module targets (all when none are named) into
# build/dev-$QDEV and stages an importable package there, so several people can build
# and test side by side without reinstalling into .venv.
#   QDEV=me tools/devbuild.sh transforms objectives
#   PYTHONPATH=build/dev-me/stage .venv/bin/python -m pytest tests/test_transforms.py
# QSANITIZE=1 makes a debug build with AddressSanitizer and UndefinedBehaviorSanitizer
# (import it with the ASan runtime preloaded; see .ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/dev-${QDEV:-main}
build_type=Release sanitize=OFF
if [ -n "${QSANITIZE:-}" ]; then build_type=Debug sanitize=ON; fi
.venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$build_type \
  -DQUENTHOR_SANITIZE=$sanitize \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" > /dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
.venv/bin/cmake --build "$dir" "${targets[@]}"
mkdir -p "$dir/stage/quenthor"
cp src/quenthor/*.py "$dir/stage/quenthor/"
cp "$dir"/*.so "$dir/stage/quenthor/" 2>/dev/null || true
echo "PYTHONPATH=$PWD/$dir/stage"
