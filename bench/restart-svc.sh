#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/restart-svc.sh [restart|start|stop|status]: the service as a target of
# the shared harness (../shared/bench beside the repository), in the role peers.sh plays for nginx
# and h2o.  "restart" (the default) stops the instance this script started
# before, if any, and starts a fresh one; the shared run.sh calls it through
# RESTART_svc before each idle-connection round.
#
# The server (build/bin/server) runs detached, pinned to SERVER_CPU (default 0),
# on 127.0.0.1:SVC_PORT, with the peers' certificate and capture file when
# they exist (so every target serves the same 256 MiB file with the same key
# type), else with its own.  PID file and log under SVC_WORK.
#
# Settings: SVC_PORT=18444  SVC_WORK=/tmp/bench-svc  BENCH_WORK=/tmp/bench-peers
#           SVC_PCAP=  SVC_CERTS=  SERVER_BIN=build/bin/server  SERVER_CPU=0
#           ADMIN_USER=bench  ADMIN_PASS=bench-secret
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

cmd=${1:-restart}
SVC_PORT=${SVC_PORT:-18444}
SVC_WORK=${SVC_WORK:-/tmp/bench-svc}
BENCH_WORK=${BENCH_WORK:-/tmp/bench-peers}
pidfile=$SVC_WORK/server.pid
mkdir -p "$SVC_WORK"

pcap=${SVC_PCAP:-}
if [[ -z $pcap ]]; then
  if [[ -s $BENCH_WORK/www/monitoring/capture.pcap ]]; then
    pcap=$BENCH_WORK/www/monitoring/capture.pcap
  else
    pcap=$SVC_WORK/capture.pcap
    [[ $(stat -c %s "$pcap" 2>/dev/null || echo 0) == 268435456 ]] ||
      head -c 268435456 /dev/urandom > "$pcap"
  fi
fi
certs=${SVC_CERTS:-}
if [[ -z $certs ]]; then
  if [[ -s $BENCH_WORK/certs/cert.pem && -s $BENCH_WORK/certs/key.pem ]]; then
    certs=$BENCH_WORK/certs
  else
    certs=$SVC_WORK/certs
    make_cert "$certs"
  fi
fi

start() {
  raise_nofile 20000
  start_svc "$SVC_PORT" "$pcap" "$certs" "$SVC_WORK/server.log" "$pidfile" detach
  echo "svc pid $(cat "$pidfile") on $(base_url "$SVC_PORT") (capture $pcap, cert $certs/cert.pem)"
}

case $cmd in
  start) start ;;
  stop) stop_svc "$pidfile" ;;
  restart) stop_svc "$pidfile"; start ;;
  status)
    if [[ -s $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      echo "svc pid $(cat "$pidfile") port $SVC_PORT cpus $(taskset -pc "$(cat "$pidfile")" | sed 's/.*: //')"
    else
      echo "svc not running"
    fi ;;
  *) echo "usage: restart-svc.sh [restart|start|stop|status]" >&2; exit 2 ;;
esac
