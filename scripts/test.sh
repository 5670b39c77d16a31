#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test (unit, process and corpus
# tests), then the sanitizer jobs (scripts/test_sanitize.sh, scripts/test_tsan.sh); fails when any
# fails. Tests start their own redis-server on a free loopback port; no system service is used.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
step() { echo "==> $*"; }

step "installing the missing Debian packages of building, running and testing (scripts/install_deps.sh test)"
bash scripts/install_deps.sh test
step "building the programs, tools, tests and benchmarks into $BUILD_DIR/ (scripts/build.sh test;" \
  "8 to 20 minutes the first time, then only what changed)"
bash scripts/build.sh test
status=0
step "running every test of $BUILD_DIR/ (ctest; a few minutes)"
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
step "running the sanitizer job (scripts/test_sanitize.sh: a clang build into build-asan/, then its tests;" \
  "several minutes the first time)"
bash scripts/test_sanitize.sh || status=$?
step "running the ThreadSanitizer job (scripts/test_tsan.sh: a clang build into build-tsan/, then its tests;" \
  "several minutes the first time)"
bash scripts/test_tsan.sh || status=$?
if [ "$status" = 0 ]; then step "all tests passed"; else step "some tests failed (status $status)"; fi
exit "$status"
