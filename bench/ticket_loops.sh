#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# POST /api/tickets on 1, 2 and 4 loops, memory store and SQLite store, h1
# and h2, for one or two server binaries: tickets/s in one run, p50/p99 in a
# separate one (h2load's --log-file costs it about 3x its rate over h2).
# A server's loop count is the number of CPUs it may run on (taskset).
#
#   BINS="before=/path/server after=build/bin/server" SERVER_CPUS=8-11 CLIENT_CPUS=12-14 \
#     bench/ticket_loops.sh
#
# Settings: LOOPS="1 2 4", STORES="memory sqlite", PROTOS="h1 h2", DURATION=5,
# PORT=18561, LOCK (a file flock(1)s each run on, for a shared CPU group),
# OUT. Results: OUT/results.txt, one line per run:
#   BIN STORE PROTO LOOPS rps=... p50_ms=... p99_ms=...
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BINS=${BINS:-"after=$repo_dir/build/bin/server"}
LOOPS=${LOOPS:-"1 2 4"}
STORES=${STORES:-"memory sqlite"}
PROTOS=${PROTOS:-"h1 h2"}
DURATION=${DURATION:-5}
PORT=${PORT:-18561}
SERVER_CPUS=${SERVER_CPUS:-8-11}
CLIENT_CPUS=${CLIENT_CPUS:-12-14}
LOCK=${LOCK:-}
OUT=${OUT:-/tmp/bench-ticket-loops-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT/raw"
make_cert "$OUT/cert"
first_cpu=${SERVER_CPUS%%-*}
client_threads=$(( ${CLIENT_CPUS##*-} - ${CLIENT_CPUS%%-*} + 1 ))
body="$OUT/body.json"
printf '{"title":"bench ticket","body":"a ticket of sixty bytes, more or less"}' > "$body"
auth="Authorization: Basic $(printf '%s:%s' "$ADMIN_USER" "$ADMIN_PASS" | base64 -w0)"

# Each run holds LOCK (when set) from its server's start to its stop.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
lock_on() { [[ -z $LOCK ]] || { exec 9>>"$LOCK"; flock 9; }; }
lock_off() { [[ -z $LOCK ]] || flock -u 9; }

# one_run NAME BIN STORE PROTO LOOPS: a fresh server, a throughput run, a latency run.
one_run() {
  local name=$1 bin=$2 store=$3 proto=$4 loops=$5
  local cpus="$first_cpu-$((first_cpu + loops - 1))" db=() dir="$OUT/raw/$name-$store-$proto-$loops"
  mkdir -p "$dir"
  [[ $store == sqlite ]] && db=(TICKET_DB="$dir/tickets.db")
  env -i PATH="$PATH" ADMIN_USER="$ADMIN_USER" ADMIN_PASS="$ADMIN_PASS" TLS_CERT="$OUT/cert/cert.pem" \
    TLS_KEY="$OUT/cert/key.pem" ADDR="127.0.0.1:$PORT" PCAP_PATH=/nonexistent "${db[@]}" \
    taskset -c "$cpus" "$bin" 2> "$dir/server.log" &
  local pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.05; done
  local conc=(-c 64) proto_args=(--h1)
  [[ $proto == h2 ]] && conc=(-c 32 -m 32) proto_args=()
  local common=(-t "$client_threads" "${conc[@]}" "${proto_args[@]}" "${tls_h2load[@]}" -d "$body"
                -H "$auth" -H "Content-Type: application/json")
  timeout $((DURATION + 30)) taskset -c "$CLIENT_CPUS" h2load "${common[@]}" -D "$DURATION" --warm-up-time 1 \
    "https://127.0.0.1:$PORT/api/tickets" > "$dir/rate.txt" 2>&1 &
  local client=$!
  # Busy shares over the middle of the measured window: server per loop,
  # client per client CPU.
  sleep 2
  local s0 c0 s1 c1
  s0=$(cpu_ticks "$pid"); c0=$(cpu_ticks "$(pgrep -P "$client" h2load || echo "$client")")
  sleep $((DURATION - 2))
  s1=$(cpu_ticks "$pid"); c1=$(cpu_ticks "$(pgrep -P "$client" h2load || echo "$client")")
  wait "$client" || true
  echo "server_busy=$(awk -v a="$s0" -v b="$s1" -v t=$((DURATION - 2)) -v n="$loops" -v hz="$hz" 'BEGIN{printf "%.2f", (b-a)/hz/t/n}')" \
    "client_busy=$(awk -v a="$c0" -v b="$c1" -v t=$((DURATION - 2)) -v n="$client_threads" -v hz="$hz" 'BEGIN{printf "%.2f", (b-a)/hz/t/n}')" > "$dir/busy.txt"
  timeout $((DURATION + 30)) taskset -c "$CLIENT_CPUS" h2load "${common[@]}" -D 3 --warm-up-time 1 \
    --log-file="$dir/latency.log" "https://127.0.0.1:$PORT/api/tickets" > "$dir/latency.txt" 2>&1 || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
  python3 - "$dir" "$name $store $proto $loops" >> "$OUT/results.txt" <<'EOF'
import re, sys
d, label = sys.argv[1], sys.argv[2]
text = open(d + "/rate.txt").read()
m = re.search(r"finished in [^,]+, ([\d.]+) req/s", text)
ok = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
lat = []
try:
    for line in open(d + "/latency.log"):
        parts = line.split()
        if len(parts) >= 3 and parts[1].startswith("2"):
            lat.append(int(parts[2]))
except OSError:
    pass
lat.sort()
pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] / 1000 if lat else float("nan")
busy = open(d + "/busy.txt").read().strip()
print("%s rps=%.0f 5xx=%s p50_ms=%.2f p99_ms=%.2f %s" % (label, float(m.group(1)) if m else 0,
      ok.group(4) if ok else "?", pct(0.5), pct(0.99), busy))
EOF
  tail -n 1 "$OUT/results.txt"
}

for spec in $BINS; do
  for store in $STORES; do
    for proto in $PROTOS; do
      for loops in $LOOPS; do
        lock_on
        one_run "${spec%%=*}" "${spec#*=}" "$store" "$proto" "$loops"
        lock_off
      done
    done
  done
done
