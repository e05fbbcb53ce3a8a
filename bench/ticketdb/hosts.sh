#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/ticketdb/hosts.sh: POST /api/tickets at CLIENTS clients per server
# over HTTP/1.1 (h2load, one request in flight per client) against the
# in-memory store, SQLite (TICKET_DB a path) and PostgreSQL (TICKET_DB a
# postgresql:// URI) with 1 and 2 servers sharing one database, as two hosts
# of one ticket queue would. Per run: tickets/s (all servers together) and
# p50/p99 per server. Then the floor: one PostgreSQL commit on this machine,
# measured with pgbench (a one-row insert per transaction, 1 and CLIENTS
# clients).
#
# PostgreSQL 15 (Debian's) is started here in OUT as the postgres user (when
# root) with its defaults (fsync on, synchronous_commit on), on the disk
# under test, and stopped at the end. Pinning: servers on SERVER_CPUS (one
# each), the database on DB_CPUS, clients on CLIENT_CPUS (one each).
#
# Settings: CLIENTS=64  DURATION=5  WARMUP=1  PORT=18461  PG_PORT=18471
#   SERVER_CPUS="8 9"  DB_CPUS=10-11  CLIENT_CPUS="12 13"  OUT=
#   RUNS="memory:1 memory:2 sqlite:1 postgres:1 postgres:2" (memory:2 is two
#   servers with a queue each: the ceiling of two servers on this machine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/../lib.sh"

CLIENTS=${CLIENTS:-64}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
PORT=${PORT:-18461}
PG_PORT=${PG_PORT:-18471}
read -r -a serverCpus <<<"${SERVER_CPUS:-8 9}"
read -r -a clientCpus <<<"${CLIENT_CPUS:-12 13}"
DB_CPUS=${DB_CPUS:-10-11}
RUNS=${RUNS:-memory:1 memory:2 sqlite:1 postgres:1 postgres:2}
OUT=${OUT:-/tmp/bench-ticketdb-hosts-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT/raw"
results=$OUT/results.txt
: > "$results"

pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
asDb=()
if [[ $(id -u) == 0 ]]; then asDb=(runuser -u postgres --); chown postgres "$OUT"; chmod 755 "$OUT"; fi
pgdata=$OUT/pgdata
"${asDb[@]}" "$pgbin/initdb" -D "$pgdata" -U postgres --auth=trust >/dev/null
"${asDb[@]}" taskset -c "$DB_CPUS" "$pgbin/pg_ctl" -D "$pgdata" -l "$OUT/pg.log" -w \
  -o "-p $PG_PORT -k $OUT -c listen_addresses=127.0.0.1 -c max_connections=100" start >/dev/null
stopDb() { "${asDb[@]}" "$pgbin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null || true; }
trap stopDb EXIT
psqlDb() { psql -X -q -h "$OUT" -p "$PG_PORT" -U postgres "$@"; }

make_cert "$OUT/certs"
head -c 65536 /dev/urandom > "$OUT/small.pcap"
printf '%s' '{"title":"Printer on floor 3 is jammed","body":"Tray 2 again, since 9am"}' > "$OUT/ticket.json"
auth_b64=$(printf '%s:%s' "$ADMIN_USER" "$ADMIN_PASS" | base64)
post_hdrs=(-d "$OUT/ticket.json" -H "authorization: Basic $auth_b64" -H "content-type: application/json")
raise_nofile 4096

for run in $RUNS; do
  store=${run%:*} hosts=${run#*:}
  name=${store}_${hosts}host
  case $store in
    memory) db="" ;;
    sqlite) rm -f "$OUT"/tickets.db*; db=$OUT/tickets.db ;;
    postgres)
      psqlDb -c "DROP DATABASE IF EXISTS tickets" -c "CREATE DATABASE tickets"
      db="postgresql://postgres@127.0.0.1:$PG_PORT/tickets" ;;
  esac
  export SERVER_ENV=${db:+TICKET_DB=$db}
  for ((h = 0; h < hosts; h++)); do
    SERVER_CPU=${serverCpus[h]} start_svc $((PORT + h)) "$OUT/small.pcap" "$OUT/certs" "$OUT/server-$name-$h.log" \
      "$OUT/server-$h.pid"
  done
  log "$name"
  pids=()
  for ((h = 0; h < hosts; h++)); do
    timeout $((DURATION + WARMUP + 60)) taskset -c "${clientCpus[h]}" h2load --h1 -t1 -c "$CLIENTS" -m1 \
      -D "$DURATION" --warm-up-time="$WARMUP" "${tls_h2load[@]}" "${post_hdrs[@]}" \
      --log-file="$OUT/raw/$name-$h.log" "$(base_url $((PORT + h)))/api/tickets" > "$OUT/raw/$name-$h.txt" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || log "$name: h2load exit $?"; done
  total=0
  for ((h = 0; h < hosts; h++)); do
    lines=$(python3 "$here/../h2load_stats.py" --label "$name" --name "server$h" \
      --out "$OUT/raw/$name-$h.txt" --log "$OUT/raw/$name-$h.log" | grep -E "_(rps|p50|p99|check) ")
    echo "$lines" | tee -a "$results"
    rps=$(echo "$lines" | awk '$2 ~ /_rps$/ {print $3}')
    total=$(awk -v a="$total" -v b="${rps:-0}" 'BEGIN {print a + b}')
    gzip -f "$OUT/raw/$name-$h.log"
  done
  echo "$name all_rps $total" | tee -a "$results"
  for ((h = 0; h < hosts; h++)); do stop_svc "$OUT/server-$h.pid"; done
  if [[ $store == postgres ]]; then
    echo "$name stored $(psqlDb -At -d tickets -c 'SELECT count(*) || '"' ids '"' || min(id) || '"'..'"' || max(id) FROM tickets')" |
      tee -a "$results"
    # Transactions committed in the database over the whole run (warm-up and
    # start-up included): the batches, so tickets per commit.
    sleep 1  # the statistics reach the view within a second
    commits=$(psqlDb -At -d tickets -c "SELECT xact_commit FROM pg_stat_database WHERE datname = 'tickets'")
    echo "$name commits $commits ($(psqlDb -At -d tickets -c "SELECT round(count(*)::numeric / $commits, 1) FROM tickets") tickets each)" |
      tee -a "$results"
  fi
done

# The floor: one commit of a one-row insert (the WAL flushed each time).
psqlDb -c "DROP DATABASE IF EXISTS floor" -c "CREATE DATABASE floor"
psqlDb -d floor -c "CREATE TABLE t (id bigserial PRIMARY KEY, title text)"
echo "INSERT INTO t (title) VALUES ('Printer on floor 3 is jammed');" > "$OUT/insert.sql"
for c in 1 "$CLIENTS"; do
  taskset -c "${clientCpus[0]}" pgbench -n -h 127.0.0.1 -p "$PG_PORT" -U postgres -c "$c" -j 1 -T "$DURATION" \
    -f "$OUT/insert.sql" floor > "$OUT/raw/pgbench-c$c.txt" 2>&1
  echo "pgbench_c$c $(grep -E '^latency average|^tps' "$OUT/raw/pgbench-c$c.txt" | tr '\n' ' ')" | tee -a "$results"
done
echo "$OUT"
