#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the tests need beyond what building needs (scripts/deps.sh),
# all before any test runs: GoogleTest, clang with libFuzzer, the clients the
# end-to-end tests and benchmarks drive (curl, nghttp2's h2load, the sqlite3
# command that reads the ticket database, PostgreSQL's server and client
# programs for the shared ticket store's tests, chromium with
# playwright-core from npm, Prometheus and its promtool for the metrics
# endpoint's test), and the package test's tools (mmdebstrap,
# systemd-analyze, file for CPack's debug-symbol split, lintian). Safe to run
# again.
#
#   scripts/test-deps.sh [BUILD_DIR]   (default build/; playwright-core goes
#                                       into BUILD_DIR/browser-deps)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/apt-lib.sh
source "$here/apt-lib.sh"
buildDir=${1:-$here/../build}

packages=(
  libgtest-dev googletest
  clang-14 libclang-rt-14-dev
  curl nghttp2-client python3 sqlite3 postgresql postgresql-client
  prometheus
  chromium
  mmdebstrap systemd systemd-container file iproute2 lintian
)
# The browser test's playwright-core comes from npm. A node/npm installed
# outside dpkg (a preinstalled node 20) serves; otherwise take Debian's.
command -v npm >/dev/null || packages+=(npm)
aptInstall "${packages[@]}"

# The pinned playwright-core, from the browser test's package.json.
manifest=$here/../tests/e2e/browser/package.json
prefix=$buildDir/browser-deps
want=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["dependencies"]["playwright-core"])' "$manifest")
have=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' \
       "$prefix/node_modules/playwright-core/package.json" 2>/dev/null || true)
if [ "$have" != "$want" ]; then
  echo "deps: installing playwright-core $want with npm into $prefix" >&2
  mkdir -p "$prefix"
  cp "$manifest" "$prefix/package.json"
  npm install --prefix "$prefix" --no-audit --no-fund --no-package-lock >&2
fi
