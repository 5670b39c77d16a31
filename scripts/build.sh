#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR):
#   build.sh run    the three programs and the two tools (the `cluster` target), without the
#                   tests and benchmarks, which need packages running does not
#   build.sh test   everything: programs, tools, tests and benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
case "${1:-}" in
  run) with_tests=OFF; targets=(--target cluster) ;;
  test) with_tests=ON; targets=() ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
      -DVORN_BUILD_TESTS=$with_tests -DVORN_BUILD_BENCH=$with_tests >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
