#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: unit tests
# and end-to-end tests against the real binary on a loopback port.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
