#!/usr/bin/env bash
# Installs the Debian packages that are missing:
#   install_deps.sh run    what building and running the servers and tools needs
#   install_deps.sh test   that and what the tests, the sanitizer jobs and the benchmarks need
# Idempotent: does nothing (and prints nothing) when everything is already there.
set -euo pipefail

RUN_PKGS=(
  build-essential cmake pkg-config
  libboost-system-dev libboost-thread-dev libboost-log-dev libboost-program-options-dev
  libboost-filesystem-dev libboost-date-time-dev libboost-chrono-dev libboost-container-dev
  liblua5.4-dev libcurl4-openssl-dev libhiredis-dev libssl-dev zlib1g-dev
  rapidjson-dev libfmt-dev
  redis-server redis-tools
)
TEST_PKGS=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets  # the WebSocket interoperability test's peer
  clang libclang-rt-dev llvm  # sanitizer and fuzz builds: compiler, runtimes, llvm-symbolizer
  chromium  # headless browser of the WebSocket login test
)

case "${1:-}" in
  run) PKGS=("${RUN_PKGS[@]}") ;;
  test) PKGS=("${RUN_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${#missing[@]} missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  echo "    reading Debian's package lists (apt-get update)"
  apt-get update -qq
  echo "    downloading and installing them with what they need (apt-get install; a few minutes the first time, quietly)"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  echo "    installed"
fi
