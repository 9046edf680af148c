#!/usr/bin/env bash
# Builds the fuzz targets with clang into BUILD_DIR and writes their seed
# corpus to BUILD_DIR/seeds. Usage: build_fuzz_targets.sh CLANGXX BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cxx="$1"
build="$2"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j 3
/usr/bin/python3 "$here/make_seeds.py" "$build/seeds"
