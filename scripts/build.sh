#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build/). SANITIZE=1 builds with ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
san=OFF; [ "${SANITIZE:-0}" = 1 ] && san=ON
cmake -S . -B "$BUILD_DIR" -DQUORVEX_SANITIZE=$san ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
