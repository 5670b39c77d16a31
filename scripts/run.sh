#!/usr/bin/env bash
# Installs what is missing and builds the three programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
bash scripts/build.sh
echo "built: build/server/router/router build/server/cell/cell build/server/master/master"
