#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/ticketdb/run.sh: POST /api/tickets with the in-memory store beside the
# durable one (TICKET_DB), over HTTP/1.1 and HTTP/2, at 1, 8, 64 and 256
# concurrent clients (h2load, one request in flight per client, each client
# its own connection). Per step: tickets/s, p50/p99 latency, and for the
# durable store commits/s and syncs/s (counted by the LD_PRELOAD shim
# sync_count.c: a commit is a sync of the WAL; a checkpoint syncs the WAL and
# the database file once each, so commits = WAL syncs - other syncs).
#
# The database sits in OUT (default /tmp/bench-ticketdb-DATE/, which must be
# on the disk under test, not a tmpfs). A fresh server and database per store.
# Server pinned to CPU 0, clients to CPU 1 (bench/lib.sh).
#
# Settings: CLIENTS="1 8 64 256"  DURATION=5  WARMUP=1  PORT=18445  OUT=
#   STORES="memory durable"  PROTOS="h1 h2"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

CLIENTS=${CLIENTS:-1 8 64 256}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
PORT=${PORT:-18445}
STORES=${STORES:-memory durable}
PROTOS=${PROTOS:-h1 h2}
OUT=${OUT:-/tmp/bench-ticketdb-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT/raw"
results=$OUT/results.txt
: > "$results"

cc -O2 -shared -fPIC -o "$OUT/sync_count.so" "$here/sync_count.c" -ldl -lpthread
make_cert "$OUT/certs"
head -c 65536 /dev/urandom > "$OUT/small.pcap"
printf '%s' '{"title":"Printer on floor 3 is jammed","body":"Tray 2 again, since 9am"}' > "$OUT/ticket.json"
auth_b64=$(printf '%s:%s' "$ADMIN_USER" "$ADMIN_PASS" | base64)
post_hdrs=(-d "$OUT/ticket.json" -H "authorization: Basic $auth_b64" -H "content-type: application/json")
raise_nofile 4096

syncs() {  # syncs: "wal other" from the shim's counter file
  od -An -t u8 -N 16 "$OUT/syncs" | awk '{print $1, $2}'
}

# The floor: what one small write + fdatasync costs on OUT's disk (ms, p50).
python3 - "$OUT/sync-probe" <<'PY' | tee -a "$results"
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
took = []
for i in range(300):
    os.pwrite(fd, b"x" * 4096, (i % 64) * 4096)
    t = time.perf_counter(); os.fdatasync(fd); took.append(time.perf_counter() - t)
took.sort()
print("disk fdatasync_p50 %.3f ms" % (took[len(took) // 2] * 1000))
PY
rm -f "$OUT/sync-probe"

for store in $STORES; do
  rm -f "$OUT"/tickets.db* "$OUT/syncs"
  SERVER_ENV="SYNC_COUNT_FILE=$OUT/syncs LD_PRELOAD=$OUT/sync_count.so"
  [[ $store == durable ]] && SERVER_ENV+=" TICKET_DB=$OUT/tickets.db"
  export SERVER_ENV
  start_svc "$PORT" "$OUT/small.pcap" "$OUT/certs" "$OUT/server-$store.log" "$OUT/server.pid"
  pid=$(cat "$OUT/server.pid")
  echo "$store rss_start $(rss_kib "$pid") KiB" | tee -a "$results"
  for proto in $PROTOS; do
    for c in $CLIENTS; do
      name=${store}_${proto}_c$c
      args=(-t1 -c "$c" -m1 -D "$DURATION" --warm-up-time="$WARMUP")
      [[ $proto == h1 ]] && args+=(--h1)
      log "$name"
      s0=$(syncs 2>/dev/null || echo "0 0")
      timeout $((DURATION + WARMUP + 60)) "${client[@]}" h2load "${args[@]}" "${tls_h2load[@]}" "${post_hdrs[@]}" \
        --log-file="$OUT/raw/$name.log" "$(base_url "$PORT")/api/tickets" > "$OUT/raw/$name.txt" 2>&1 ||
        log "$name: h2load exit $?"
      s1=$(syncs 2>/dev/null || echo "0 0")
      python3 "$here/../h2load_stats.py" --label "$store" --name "${proto}_c$c" \
        --out "$OUT/raw/$name.txt" --log "$OUT/raw/$name.log" | grep -E "_(rps|p50|p99|check) " | tee -a "$results"
      # Syncs over the whole run (warm-up included), per second of it.
      read -r w0 o0 <<<"$s0"; read -r w1 o1 <<<"$s1"
      span=$((DURATION + WARMUP))
      echo "$store ${proto}_c${c}_commits $(awk -v a=$((w1 - w0 - (o1 - o0))) -v s=$span 'BEGIN {printf "%.0f", a / s}') /s" | tee -a "$results"
      echo "$store ${proto}_c${c}_syncs $(awk -v a=$((w1 - w0 + o1 - o0)) -v s=$span 'BEGIN {printf "%.0f", a / s}') /s" | tee -a "$results"
      gzip -f "$OUT/raw/$name.log"
    done
  done
  echo "$store rss_end $(rss_kib "$pid") KiB" | tee -a "$results"
  stop_svc "$OUT/server.pid"
done
[[ -f $OUT/tickets.db ]] && echo "durable stored $(sqlite3 "$OUT/tickets.db" 'SELECT count(*) FROM tickets') tickets" | tee -a "$results"
echo "$OUT"
