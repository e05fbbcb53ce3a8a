#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building needs when it is missing, then configures and builds
# into build/. The server ends up at build/bin/server.
#
#   scripts/build.sh [CMAKE_OPTION...]
#
# Only the program by default; scripts/test.sh adds -DBUILD_TESTING=ON
# -DBUILD_FUZZERS=ON for the tests and fuzz targets.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

opensslRoot=$(scripts/deps.sh | tail -n 1)
buildType=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -DOPENSSL_ROOT_DIR="$opensslRoot" -DCMAKE_BUILD_TYPE="$buildType" \
  -DBUILD_TESTING=OFF -DBUILD_FUZZERS=OFF "$@" >/dev/null
cmake --build build -j"$(nproc)"
