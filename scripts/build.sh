#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR):
#   build.sh run    the three programs and the two tools (the `cluster` target); a build folder
#                   configured here first leaves out the tests and benchmarks, whose packages
#                   running does not need (one configured before keeps its options)
#   build.sh test   everything: programs, tools, tests and benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
options=()
targets=()
case "${1:-}" in
  run)
    [ -f "$BUILD_DIR/CMakeCache.txt" ] || options=(-DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF)
    targets=(--target cluster)
    ;;
  test) options=(-DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCH=ON) ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${options[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
