#!/usr/bin/env bash
# Builds the network, message, channel, link, registry and Lua test programs with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into ./build-asan and runs them; any sanitizer report fails a test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}

# The test programs the job builds and runs.
SANITIZE_TESTS=(network_tests message_tests server_channel_tests server_links_tests server_registry_tests server_lua_tests
                lualib_tests)

# Left out: the descriptor-exhaustion tests lower RLIMIT_NOFILE and take every descriptor, which
# starves the sanitizer runtime itself (UBSan's vptr check probes memory through a pipe and then
# reports a false "invalid vptr"; the symbolizer needs a socket pair).
SANITIZE_SKIP='DescriptorExhaustion'

# UBSan is built recoverable so that its suppressions apply; halt_on_error makes every other
# report end the test. ASan reports always end it, and LeakSanitizer checks each test at exit.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/sanitizer/ubsan.supp"

bash scripts/install_deps.sh test
# -O1 with line tables only: about a quarter less compile time than -O2 -g, and reports still
# name file and line.
cmake -S . -B "$BUILD_DIR" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
      -DVORN_SANITIZE=ON -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${SANITIZE_TESTS[@]}"
labels="^($(IFS='|'; echo "${SANITIZE_TESTS[*]}"))\$"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 600 -L "$labels" -E "$SANITIZE_SKIP"
