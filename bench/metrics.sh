#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/metrics.sh [REPS]: what the metrics cost. W1 and W2 of the shared
# yardstick (../shared/bench beside the repository) in REPS interleaved
# rounds (default 3) against three instances of the service, one at a time:
#   off     build/bin/server without METRICS_ADDR (the counts are kept anyway)
#   on      the same binary with METRICS_ADDR, scraped once a second
#   before  BEFORE_BIN, a build without the counts (optional)
# then the summary table relative to "off". Only 127.0.0.1; stops what it
# started.
#
# Settings: SERVER_CPU=0 CLIENT_CPU=1 (the shared run.sh's), OFF_PORT=18450
#           ON_PORT=18451 METRICS_PORT=18452 BEFORE_PORT=18453 BEFORE_BIN=
#           RESULTS=/tmp/bench-metrics-DATE.txt  ORDER=on-first (else off first)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
reps=${1:-3}
SHARED=${SHARED:-$(cd "$here/../.." && pwd)/shared/bench}
OFF_PORT=${OFF_PORT:-18450} ON_PORT=${ON_PORT:-18451} METRICS_PORT=${METRICS_PORT:-18452}
BEFORE_PORT=${BEFORE_PORT:-18453}
RESULTS=${RESULTS:-/tmp/bench-metrics-$(date +%Y%m%d-%H%M%S).txt}
export RESULTS SERVER_CPU CLIENT_CPU
work=${RESULTS%.txt}.work
mkdir -p "$work"
make_cert "$work/certs"
: > "$work/capture.pcap"
own=$(cd "$here/.." && pwd)/build/bin/server

svc() {  # svc start|stop LABEL PORT BIN [VAR=value...]
  local cmd=$1 label=$2 port=$3 bin=$4
  shift 4
  SVC_PORT=$port SVC_WORK=$work/$label SVC_PCAP=$work/capture.pcap SVC_CERTS=$work/certs SERVER_BIN=$bin \
    SERVER_ENV="$*" "$here/restart-svc.sh" "$cmd"
}
scraper=
cleanup() {
  [[ -n $scraper ]] && kill "$scraper" 2>/dev/null || true
  svc stop off "$OFF_PORT" "$own" || true
  svc stop on "$ON_PORT" "$own" || true
  if [[ -n ${BEFORE_BIN:-} ]]; then svc stop before "$BEFORE_PORT" "$BEFORE_BIN" || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

svc start off "$OFF_PORT" "$own" >&2
svc start on "$ON_PORT" "$own" "METRICS_ADDR=127.0.0.1:$METRICS_PORT" >&2
targets=("off:$OFF_PORT" "on:$ON_PORT")
# ORDER=on-first: "on" before "off" in every round
[[ ${ORDER:-} == on-first ]] && targets=("on:$ON_PORT" "off:$OFF_PORT")
if [[ -n ${BEFORE_BIN:-} ]]; then
  svc start before "$BEFORE_PORT" "$BEFORE_BIN" >&2
  targets+=("before:$BEFORE_PORT")
fi
# A scrape a second, as a Prometheus with a short interval would make.
(while sleep 1; do taskset -c "${CLIENT_CPU:-1}" curl -s -o /dev/null "http://127.0.0.1:$METRICS_PORT/metrics" || true; done) &
scraper=$!

log "W1 and W2, $reps rounds of ${targets[*]}; results $RESULTS"
WORKLOADS="w1 w2" "$SHARED/compare.sh" "$reps" "${targets[@]}" > "${RESULTS%.txt}.log"
curl -s "http://127.0.0.1:$METRICS_PORT/metrics" > "${RESULTS%.txt}.metrics.txt"
python3 "$SHARED/summarize.py" "$RESULTS" --base off | tee "${RESULTS%.txt}.md"
echo "results: $RESULTS (table: ${RESULTS%.txt}.md, last scrape: ${RESULTS%.txt}.metrics.txt)"
