#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# handshake_probes.sh: a good client's latency beside a handshake flood, for
# the service and for h2o on the same CPU.
#
#   bench/handshake_probes.sh          # probes none, replay (2,000), close (256), 15 s each
#
# replay: 2,000 connections replay one captured ClientHello (the client
# makes no key) and read the server's first flight. close: 256 connections
# each send a ClientHello and close at once. The good client: a kept-alive
# GET / every 20 ms (warm) and a new connection every 200 ms (cold).
#
# Settings: SERVER_CPU (8), CLIENT_CPUS (9,12: the warm and the cold good
# client, each in a process of its own), FLOOD_CPUS
# (10,11,13,14, one flood process each), PORT (19420, the service), H2O_PORT
# (9844), NGINX_PORT (9843) and BENCH_WORK (/tmp/bench-peers-loops) for the
# peers through the shared peers.sh (one worker, one thread), SECONDS_EACH
# (15), PEERS ("h2o nginx"; "" for the service alone), PROBES ("none replay
# close"),
# SERVER_BIN (build/bin/server). One JSON line per server and probe.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
SERVER_CPU=${SERVER_CPU:-8}
CLIENT_CPUS=${CLIENT_CPUS:-9,12}
FLOOD_CPUS=${FLOOD_CPUS:-10,11,13,14}
PORT=${PORT:-19420}
H2O_PORT=${H2O_PORT:-9844}
NGINX_PORT=${NGINX_PORT:-9843}
export BENCH_WORK=${BENCH_WORK:-/tmp/bench-peers-loops}
SECONDS_EACH=${SECONDS_EACH:-15}
PEERS=${PEERS-h2o nginx}
PROBES=${PROBES:-none replay close}
SERVER_BIN=${SERVER_BIN:-$root/build/bin/server}
peers=/work/shared/bench/peers.sh
work=$(mktemp -d /tmp/handshake-probes-XXXXXX)
ulimit -n 65536 2>/dev/null || true

# The service gets the peers' certificate (/work/shared/bench/certs.sh), so
# both sign with the same kind of key.
certs=$BENCH_WORK/certs
if [[ ! -s $certs/cert.pem ]]; then
  mkdir -p "$certs"
  /work/shared/bench/certs.sh "$certs" >/dev/null
fi

svc=""
cleanup() {
  [[ -n $svc ]] && kill "$svc" 2>/dev/null || true
  for peer in $PEERS; do
    SERVER_CPU=$SERVER_CPU H2O_PORT=$H2O_PORT NGINX_PORT=$NGINX_PORT "$peers" stop "$peer" >/dev/null 2>&1 || true
  done
}
trap cleanup EXIT

probe() {  # probe NAME PORT PID
  local name=$1 port=$2 pid=$3 kind conns
  for kind in $PROBES; do
    conns=0
    [[ $kind == replay ]] && conns=2000
    [[ $kind == close ]] && conns=256
    printf '%s\t' "$name"
    timeout $((SECONDS_EACH + 60)) taskset -c "$CLIENT_CPUS,$FLOOD_CPUS" python3 "$here/handshake_probes.py" \
      --port "$port" --pid "$pid" --probe "$kind" --conns "$conns" --seconds "$SECONDS_EACH" \
      --flood-cpus "$FLOOD_CPUS" --procs "$(tr ',' '\n' <<<"$FLOOD_CPUS" | wc -l)" --good-cpus "$CLIENT_CPUS" \
      --out "$work"
    sleep 1
  done
}

ADMIN_PASS=bench TLS_CERT=$certs/cert.pem TLS_KEY=$certs/key.pem ADDR=127.0.0.1:$PORT PCAP_PATH=$work/none.pcap \
  taskset -c "$SERVER_CPU" "$SERVER_BIN" 2>"$work/server.log" &
svc=$!
for _ in $(seq 100); do curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$PORT/" && break; sleep 0.1; done
probe service "$PORT" "$svc"
kill "$svc"; wait "$svc" 2>/dev/null || true; svc=""

for peer in $PEERS; do
  SERVER_CPU=$SERVER_CPU H2O_PORT=$H2O_PORT NGINX_PORT=$NGINX_PORT "$peers" start "$peer" >/dev/null
  if [[ $peer == h2o ]]; then peer_port=$H2O_PORT; else peer_port=$NGINX_PORT; fi
  probe "$peer" "$peer_port" "$(cat "$BENCH_WORK/$peer/$peer.pid")"
  SERVER_CPU=$SERVER_CPU H2O_PORT=$H2O_PORT NGINX_PORT=$NGINX_PORT "$peers" stop "$peer" >/dev/null
done
echo "$work"
