#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/conns.sh: server CPU per request against the number of open
# connections, for the service, nginx and h2o, at one fixed request rate.
#
# Every connection makes one request at a time (h2load -m 1) at RATE/N
# requests a second, so every step offers the same RATE: what changes is
# only how many connections share it, and the server CPU per request shows
# what each open connection costs (its state falling out of the cache, its
# buffers given back and taken again). A saturating load would measure the
# client instead: at 10,000 connections h2load's one core is the limit, and
# a server that is not kept busy wakes up for fewer requests at a time.
#
# The peers come from the shared yardstick's peers.sh (nginx 1 worker, h2o 1
# thread, both limited to 8,192 connections by its configs), the service
# from bench/restart-svc.sh; all pinned to SERVER_CPU, h2load to CLIENT_CPU.
# Server CPU is utime + stime of every process listening on the port.
#
# Settings: CONNS="100 1000 8000"  RATE=8000 (requests/s; a multiple of every
#           N)  DURATION=8  TARGETS="svc nginx h2o"  PROTOS="h1 h2"
#           RESULTS=/tmp/bench-conns-DATE.txt  (plus compare.sh's ports)
# Output: one line per step, "target proto conns req_per_s srv_us_per_req".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
SHARED=${SHARED:-$(cd "$here/../.." && pwd)/shared/bench}
export SVC_PORT=${SVC_PORT:-18444}
NGINX_PORT=${NGINX_PORT:-9443}
H2O_PORT=${H2O_PORT:-9444}
CONNS=${CONNS:-100 1000 8000}
RATE=${RATE:-8000}
DURATION=${DURATION:-8}
TARGETS=${TARGETS:-svc nginx h2o}
PROTOS=${PROTOS:-h1 h2}
CLIENT_CPU=${CLIENT_CPU:-1}
RESULTS=${RESULTS:-/tmp/bench-conns-$(date +%Y%m%d-%H%M%S).txt}
hz=$(getconf CLK_TCK)

for n in $CONNS; do
  ((RATE % n == 0)) || { echo "RATE $RATE is not a multiple of $n" >&2; exit 2; }
done
max=0
for n in $CONNS; do ((n > max)) && max=$n; done
raise_nofile $((max + 1024))

nginx_ver=$(nginx -v 2>&1 | sed -n 's|.*nginx/\([0-9.]*\).*|\1|p')
if [[ -n $nginx_ver && $(printf '%s\n' "$nginx_ver" 1.25.1 | sort -V | head -1) != 1.25.1 ]]; then
  export PATH=$here/compat:$PATH  # see compare.sh
fi

started_peers=
cleanup() {
  "$here/restart-svc.sh" stop >/dev/null 2>&1 || true
  if [[ -n $started_peers ]]; then "$SHARED/peers.sh" stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [[ " $TARGETS " == *" nginx "* || " $TARGETS " == *" h2o "* ]] && port_free "$NGINX_PORT"; then
  NGINX_PORT=$NGINX_PORT H2O_PORT=$H2O_PORT "$SHARED/peers.sh" start >&2
  started_peers=1
fi
[[ " $TARGETS " == *" svc "* ]] && "$here/restart-svc.sh" start >&2

port_of() { case $1 in svc) echo "$SVC_PORT" ;; nginx) echo "$NGINX_PORT" ;; h2o) echo "$H2O_PORT" ;; esac; }
ticks_of() {  # ticks_of PORT: utime+stime summed over the processes listening on PORT
  local t=0 p
  for p in $(ss -Htlnp "sport = :$1" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}

for target in $TARGETS; do
  port=$(port_of "$target")
  for n in $CONNS; do
    for proto in $PROTOS; do
      # the handshakes of the connections stay out of the measured window
      warm=$((2 + n / 400))
      args=(-t1 -c "$n" -m 1 --rps $((RATE / n)) -D $((DURATION + 2)) --warm-up-time "$warm"
            "${tls_h2load[@]}")
      [[ $proto == h1 ]] && args+=(--h1)
      out=$(mktemp)
      timeout $((warm + DURATION + 60)) taskset -c "$CLIENT_CPU" h2load "${args[@]}" \
        "https://127.0.0.1:$port/" >"$out" 2>&1 &
      hp=$!
      sleep $((warm + 1))
      t0=$(ticks_of "$port"); s0=$(date +%s.%N)
      sleep "$DURATION"
      t1=$(ticks_of "$port"); s1=$(date +%s.%N)
      wait "$hp" || log "$target $proto $n: h2load exit $?"
      # h2load's rate is over its measured phase ("finished in" counts the warm-up too)
      rps=$(awk '/^finished in/ {printf "%.0f", $4}' "$out")
      rps=${rps:-0}
      # server CPU in the window over the requests the window saw at the measured rate
      us=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v a="$s0" -v b="$s1" -v r="$rps" \
        'BEGIN {printf "%.1f", (r > 0 ? t / hz * 1e6 / (r * (b - a)) : 0)}')
      echo "$target $proto $n $rps $us" | tee -a "$RESULTS"
      rm -f "$out"
      sleep 3  # the previous step's connections close
    done
  done
done
log "results: $RESULTS"
