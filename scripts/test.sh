#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test (unit, process and corpus
# tests), then the sanitizer jobs (scripts/test_sanitize.sh, scripts/test_tsan.sh). Each job's
# output is also kept in $BUILD_DIR/test-logs/; at the end a summary names every job that failed
# and the tests that failed in it, and the status is 1 when any job failed. Tests start their own
# redis-server on a free loopback port; no system service is used.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
step() { echo "==> $*"; }

step "installing the missing Debian packages of building, running and testing (scripts/install_deps.sh test)"
bash scripts/install_deps.sh test
step "building the programs, tools, tests and benchmarks into $BUILD_DIR/ (scripts/build.sh test;" \
  "8 to 20 minutes the first time, then only what changed)"
bash scripts/build.sh test

LOG_DIR="$(cd "$BUILD_DIR" && pwd)/test-logs"
mkdir -p "$LOG_DIR"
failed_jobs=()  # "name|log" of each job that failed

# run_job NAME LOG CMD...: runs CMD with its output shown and kept in $LOG_DIR/LOG.
run_job() {
  local name=$1 log="$LOG_DIR/$2" status=0
  shift 2
  "$@" 2>&1 | tee "$log" || status=$?  # a pipeline in a subshell: CMD's cd stays there
  if [ "$status" != 0 ]; then failed_jobs+=("$name (status $status)|$log"); fi
}

# The tests ctest listed as failed in a log, one per line.
failed_tests() { sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$1"; }

step "running every test of $BUILD_DIR/ (ctest; a few minutes)"
suite() { cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" --timeout 600; }
run_job "ctest" ctest.log suite
step "running the sanitizer job (scripts/test_sanitize.sh: a clang build into build-asan/, then its tests;" \
  "several minutes the first time)"
run_job "ASan/UBSan (scripts/test_sanitize.sh)" asan.log bash scripts/test_sanitize.sh
step "running the ThreadSanitizer job (scripts/test_tsan.sh: a clang build into build-tsan/, then its tests;" \
  "several minutes the first time)"
run_job "ThreadSanitizer (scripts/test_tsan.sh)" tsan.log bash scripts/test_tsan.sh

if [ ${#failed_jobs[@]} = 0 ]; then
  step "all tests passed"
  exit 0
fi
step "${#failed_jobs[@]} of 3 jobs failed:"
for job in "${failed_jobs[@]}"; do
  name=${job%%|*} log=${job#*|}
  echo "  $name, output in $log"
  tests=$(failed_tests "$log")
  if [ -n "$tests" ]; then
    echo "$tests" | sed 's/^[[:space:]]*/      /'
  else
    echo "      no failed test listed: the job stopped before or outside its tests (see its output)"
  fi
done
exit 1
