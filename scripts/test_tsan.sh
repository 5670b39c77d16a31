#!/usr/bin/env bash
# Builds the network, channel, link and packet test programs with clang and ThreadSanitizer into
# ./build-tsan and runs them; any report fails a test (suppressions: tests/sanitizer/tsan.supp).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}

TSAN_TESTS=(network_tests server_channel_tests server_links_tests server_packet_tests)

export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizer/tsan.supp"

bash scripts/install_deps.sh test
cmake -S . -B "$BUILD_DIR" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
      -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DVORN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${TSAN_TESTS[@]}"
labels="^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 900 -L "$labels"
