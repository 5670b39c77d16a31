#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, process and corpus tests), then
# the sanitizer job (scripts/test_sanitize.sh); fails when either fails.
# Tests start their own redis-server on a free loopback port; no system service is used.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
bash scripts/build.sh
status=0
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=$?
bash scripts/test_sanitize.sh || status=$?
exit "$status"
