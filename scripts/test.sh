#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, process and corpus tests), then
# the sanitizer jobs (scripts/test_sanitize.sh, scripts/test_tsan.sh); fails when any fails.
# Tests start their own redis-server on a free loopback port; no system service is used.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
step() { echo "==> $*"; }

step "installing missing Debian packages (scripts/install_deps.sh)"
bash scripts/install_deps.sh
step "building into $BUILD_DIR/ (scripts/build.sh)"
bash scripts/build.sh
status=0
step "running every test of $BUILD_DIR/ (ctest)"
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
step "running the sanitizer job (scripts/test_sanitize.sh)"
bash scripts/test_sanitize.sh || status=$?
step "running the ThreadSanitizer job (scripts/test_tsan.sh)"
bash scripts/test_tsan.sh || status=$?
if [ "$status" = 0 ]; then step "all tests passed"; else step "some tests failed (status $status)"; fi
exit "$status"
