#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/.
# The server ends up at build/bin/server.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

opensslRoot=$(scripts/deps.sh | tail -n 1)
buildType=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -DOPENSSL_ROOT_DIR="$opensslRoot" -DCMAKE_BUILD_TYPE="$buildType" >/dev/null
cmake --build build -j"$(nproc)"
