#!/usr/bin/env bash
# Development build: compiles the named module targets (all when none are named; those
# of the older package quenthur are named quenthur_NAME) into build/dev-$QDEV and stages
# importable packages there, so several people can build and test side by side without
# reinstalling into .venv.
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
# quenthur, the older package name, builds its modules into a folder of their own.
for package in quenthor quenthur; do
  mkdir -p "$dir/stage/$package"
  cp src/$package/*.py "$dir/stage/$package/"
done
# A module is staged by renaming a fresh copy over the old file, never by writing into
# it: a process that has the old one loaded keeps its mapping intact.
stage_modules() {
  local module
  for module in "$1"/*.so; do
    [ -e "$module" ] || continue
    cp "$module" "$2/.staging.so"
    mv -f "$2/.staging.so" "$2/$(basename "$module")"
  done
}
stage_modules "$dir" "$dir/stage/quenthor"
stage_modules "$dir/quenthur" "$dir/stage/quenthur"
echo "PYTHONPATH=$PWD/$dir/stage"
