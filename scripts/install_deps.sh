#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the servers.
# Idempotent: does nothing (and prints nothing) when everything is already there.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config
  libboost-system-dev libboost-thread-dev libboost-log-dev libboost-program-options-dev
  libboost-filesystem-dev libboost-date-time-dev libboost-chrono-dev libboost-container-dev
  liblua5.4-dev libcurl4-openssl-dev libhiredis-dev libssl-dev zlib1g-dev
  rapidjson-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  redis-server redis-tools python3 python3-websockets
  clang libclang-rt-dev llvm  # sanitizer and fuzz builds: compiler, runtimes, llvm-symbolizer
  chromium  # headless browser of the WebSocket login test
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
