#!/usr/bin/env bash
# Cross-builds the Windows x64 deliverables into build-win/ (or $1) with
# Debian's MinGW-w64 toolchain: the VST3 bundle, the standalone app, the
# command-line renderer. Needs scripts/setup.sh to have run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-win}
deps=${BREVONIX_DEPS:-$here/.deps}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/MinGW64.cmake" \
  -DBREVONIX_DEPS="$deps" \
  -DBREVONIX_MINGW_HEADERS="$deps/mingw12/usr/x86_64-w64-mingw32/include" \
  -DBREVONIX_WIN_PREFIX="$deps/win-prefix" >/dev/null
cmake --build "$build" -j"$(nproc)"
