#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The load and fault tests of the suite, run bigger and longer:
#
#   scripts/soak.sh [SCALE]
#
# SCALE (default 10, at most 100) multiplies their sizes: tickets and h2load
# requests of the soak (tests/e2e/soak_test.py), rounds of cut-off clients
# (disconnect_test.py), idle connections of the flood (limits_test.py, up to
# what the descriptor limit allows). At SCALE 10 that is 30,000 tickets,
# 80,000 h2load requests, 4,800 disconnects and 20,000 idle connections.
# It also runs the tests too slow for the suite: the 60 s and 120 s
# connection deadlines end to end (deadline_test.py). Every step stops by
# itself: the counts are fixed and each step has a time limit.
#
# Runs against build/bin/server, built first; SERVER_BIN picks another
# binary, e.g. SERVER_BIN=build-asan/bin/server SANITIZER=address for the
# sanitizer build (memory checks are then skipped, descriptor checks kept).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scale=${1:-10}
[[ $scale =~ ^[0-9]+$ ]] && ((scale >= 1 && scale <= 100)) || { echo "usage: scripts/soak.sh [SCALE 1..100]" >&2; exit 2; }

scripts/test-deps.sh >&2
if [ -z "${SERVER_BIN:-}" ]; then
  scripts/build.sh >&2
  export SERVER_BIN=$PWD/build/bin/server
fi
export SOAK_TICKETS=$((1500 * scale)) SOAK_H2LOAD=$((8000 * scale))
export DISCONNECT_ROUNDS=$((80 * scale)) HALF_OPEN_IDLE=$((2000 * scale)) E2E_SLOW=1
echo "soak: scale $scale against $SERVER_BIN" >&2

cd tests/e2e
start=$SECONDS
timeout --kill-after=30 $((600 + 120 * scale)) \
  python3 -m unittest -v soak_test disconnect_test limits_test h2_abuse_test deadline_test
echo "soak: passed in $((SECONDS - start)) s" >&2
