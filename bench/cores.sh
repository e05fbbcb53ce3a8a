#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cores.sh: the service, nginx (N workers) and h2o (N threads) on N = 1, 2, 4
# (and 8) cores, the clients on the cores left over.
#
#   bench/cores.sh                 # N in 1 2 4, all three servers, 8 s per figure
#
# Per server and N: W1 GET / (h1: h2load --h1 -c 32 per client thread; h2:
# -c 8 -m 32 per thread), W2 POST /api/tickets (60-byte JSON, Basic auth; the
# service's memory store), W3 full handshakes with X25519 (tlsconn, one
# process per client core, 32 in flight each). h2load without --log-file (it
# costs h2load about 3x its throughput over HTTP/2), one thread per client
# core. Each figure: the rate, the server's CPU per op in microseconds
# (every process of the server: nginx's workers, h2o's key-operation
# process), and the clients' busy share of their cores (near 100 %: the
# client was the limit, and the rate says little).
#
# Settings: CPUS (8-14: the first N for the server, the rest for the
# clients), CLIENT_CPUS (empty: the CPUs of CPUS after the first N; set: the
# same client cores at every N, so the load offered, one client per core,
# does not change with N; e.g. CPUS=0-7 CLIENT_CPUS=8-14 for N up to 8),
# COUNTS ("1 2 4"), SERVERS ("service nginx h2o"), ROWS (all: "w1_h1 w1_h2
# w2_h1 w2_h2 w3"), DURATION (8),
# WARMUP (2), PORT (19430, the service), NGINX_PORT (9843), H2O_PORT (9844),
# BENCH_WORK (/tmp/bench-peers-loops: the peers' certificate and content, as
# /work/shared/bench/peers.sh makes them), SERVER_BIN (build/bin/server),
# OPENSSL_PREFIX (for tlsconn, as the shared run.sh). Prints a markdown
# table; raw output in OUT (default a fresh /tmp dir), last line.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
CPUS=${CPUS:-8-14}
COUNTS=${COUNTS:-1 2 4}
CLIENT_CPUS=${CLIENT_CPUS:-}
SERVERS=${SERVERS:-service nginx h2o}
DURATION=${DURATION:-8}
WARMUP=${WARMUP:-2}
PORT=${PORT:-19430}
NGINX_PORT=${NGINX_PORT:-9843}
H2O_PORT=${H2O_PORT:-9844}
BENCH_WORK=${BENCH_WORK:-/tmp/bench-peers-loops}
SERVER_BIN=${SERVER_BIN:-$root/build/bin/server}
OUT=${OUT:-$(mktemp -d /tmp/bench-cores-XXXXXX)}
mkdir -p "$OUT"
hz=$(getconf CLK_TCK)
ulimit -n 65536 2>/dev/null || true

# A CPU list as one CPU a line: "8-14" or "5-14" or "8,9,10".
cpu_list() {
  python3 -c "
import sys
out = []
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    out += range(int(a), int(b or a) + 1)
print('\n'.join(map(str, out)))" "$1"
}
mapfile -t cpus < <(cpu_list "$CPUS")

if [[ ! -s $BENCH_WORK/certs/cert.pem || ! -s $BENCH_WORK/www/index.html ]]; then
  echo "cores.sh: run BENCH_WORK=$BENCH_WORK /work/shared/bench/peers.sh start once for the certificate and content" >&2
  exit 2
fi
certs=$BENCH_WORK/certs
tlsconn=/tmp/bench-bin/tlsconn
if [[ ! -x $tlsconn ]]; then
  mkdir -p /tmp/bench-bin
  prefix=${OPENSSL_PREFIX:-$(ls -d "$HOME"/.cache/tidewatch/openssl-* | head -1)}
  cc -O2 -Wall -I"$prefix/include" -o "$tlsconn" /work/shared/bench/tlsconn.c \
    "$prefix"/lib*/libssl.a "$prefix"/lib*/libcrypto.a -lpthread -ldl
fi
TICKET_JSON='{"id":"T-000123","status":"open","created":"2024-05-04T16:00:00Z","summary":"benchmark ticket","location":"/api/tickets/T-000123","queue":"default-1"}'

descendants() {  # the pid and every process under it
  local p=$1 kids k
  echo "$p"
  kids=$(cat "/proc/$p/task/"*/children 2>/dev/null || true)
  for k in $kids; do descendants "$k"; done
}
ticks_of() {  # utime + stime of the given pids
  local t=0 p f
  for p in "$@"; do
    f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    f=${f##*) }
    t=$((t + $(echo "$f" | awk '{print $12 + $13}')))
  done
  echo "$t"
}

thread_ticks() {  # "tid ticks" for every thread of one pid
  local t f
  for t in /proc/"$1"/task/*; do
    f=$(cat "$t/stat" 2>/dev/null) || continue
    f=${f##*) }
    echo "${t##*/} $(echo "$f" | awk '{print $12 + $13}')"
  done
}

srv=""
stop_server() {
  if [[ -n $srv ]]; then
    kill -TERM "$srv" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$srv" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$srv" 2>/dev/null || true
    wait "$srv" 2>/dev/null || true
  fi
  srv=""
}
trap stop_server EXIT

wait_port() {
  for _ in $(seq 100); do
    curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "cores.sh: nothing answers on port $1" >&2
  return 1
}

start_server() {  # start_server NAME N SERVER_CPUS; sets srv and port
  local name=$1 n=$2 set=$3 dir=$OUT/$1-$2
  mkdir -p "$dir"
  case $name in
    service)
      port=$PORT
      ADMIN_USER=bench ADMIN_PASS=bench-secret TLS_CERT=$certs/cert.pem TLS_KEY=$certs/key.pem \
        ADDR=127.0.0.1:$port PCAP_PATH=$dir/none.pcap taskset -c "$set" "$SERVER_BIN" 2>"$dir/server.log" &
      srv=$! ;;
    nginx)
      port=$NGINX_PORT
      mkdir -p "$dir/tmp"
      # One worker per server CPU, as bit masks: "auto" would bind worker i to
      # the machine's CPU i whatever taskset allows.
      local masks
      masks=$(python3 -c "
import sys
print(' '.join(format(1 << int(c), 'b') for c in sys.argv[1].split(',')))" "$set")
      cat > "$dir/nginx.conf" <<CONF
worker_processes $n;
worker_cpu_affinity $masks;
worker_rlimit_nofile 16384;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
    types { text/html html; application/json json; }
    access_log off;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    keepalive_requests 10000000;
    server {
        listen 127.0.0.1:$port ssl http2 reuseport;
        ssl_protocols TLSv1.3;
        ssl_certificate     $certs/cert.pem;
        ssl_certificate_key $certs/key.pem;
        root $BENCH_WORK/www;
        location = /api/tickets {
            default_type application/json;
            return 201 '$TICKET_JSON';
        }
    }
}
CONF
      taskset -c "$set" nginx -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log" &
      srv=$! ;;
    h2o)
      port=$H2O_PORT
      chown nobody "$dir"
      cat > "$dir/h2o.conf" <<CONF
user: nobody
num-threads: $n
max-connections: 8192
error-log: $dir/error.log
listen:
  host: 127.0.0.1
  port: $port
  ssl:
    certificate-file: $certs/cert.pem
    key-file: $certs/key.pem
    minimum-version: TLSv1.3
    ocsp-update-interval: 0
hosts:
  "localhost:$port":
    paths:
      /api/tickets:
        mruby.handler: |
          Proc.new do |env|
            [201, {"content-type" => "application/json"}, ['$TICKET_JSON']]
          end
      /:
        file.dir: $BENCH_WORK/www
CONF
      taskset -c "$set" h2o -c "$dir/h2o.conf" </dev/null >>"$dir/stdout.log" 2>&1 &
      srv=$! ;;
  esac
  wait_port "$port"
}


# run_clients NAME KIND: one client per client core, summed; prints
# "rate srv_us client_busy"
run_clients() {
  local name=$1 kind=$2 dir=$3 i pids=() c
  local body=$OUT/ticket.json
  printf '%s' '{"summary":"Printer on floor 3 is jammed","priority":"high"}' > "$body"
  local auth
  auth=$(printf 'bench:bench-secret' | base64 -w0)
  local s0 t0 c0 s1 t1
  local spids
  mapfile -t spids < <(descendants "$srv")
  local url="https://127.0.0.1:$port"
  for i in "${!client_cpus[@]}"; do
    c=${client_cpus[$i]}
    case $kind in
      w1_h1) taskset -c "$c" h2load --h1 -t1 -c 32 -D "$DURATION" --warm-up-time "$WARMUP" \
               --tls13-ciphers=TLS_AES_128_GCM_SHA256 --groups=X25519 "$url/" > "$dir/$name.$i" 2>&1 & ;;
      w1_h2) taskset -c "$c" h2load -t1 -c 8 -m 32 -D "$DURATION" --warm-up-time "$WARMUP" \
               --tls13-ciphers=TLS_AES_128_GCM_SHA256 --groups=X25519 "$url/" > "$dir/$name.$i" 2>&1 & ;;
      w2_h1) taskset -c "$c" h2load --h1 -t1 -c 32 -D "$DURATION" --warm-up-time "$WARMUP" \
               --tls13-ciphers=TLS_AES_128_GCM_SHA256 --groups=X25519 -d "$body" \
               -H "authorization: Basic $auth" -H "content-type: application/json" \
               "$url/api/tickets" > "$dir/$name.$i" 2>&1 & ;;
      w2_h2) taskset -c "$c" h2load -t1 -c 8 -m 32 -D "$DURATION" --warm-up-time "$WARMUP" \
               --tls13-ciphers=TLS_AES_128_GCM_SHA256 --groups=X25519 -d "$body" \
               -H "authorization: Basic $auth" -H "content-type: application/json" \
               "$url/api/tickets" > "$dir/$name.$i" 2>&1 & ;;
      w3) TLS_GROUPS=X25519 TLS13_CIPHERS=TLS_AES_128_GCM_SHA256 taskset -c "$c" \
            "$tlsconn" 127.0.0.1 "$port" 32 "$((DURATION + WARMUP))" > "$dir/$name.$i" 2>&1 & ;;
    esac
    pids+=($!)
  done
  # CPU is sampled over the middle of the run: after the warm-up, before the end.
  sleep "$((WARMUP + 1))"
  s0=$(ticks_of "${spids[@]}"); c0=$(ticks_of "${pids[@]}"); t0=$(date +%s.%N)
  thread_ticks "$srv" > "$dir/$name.threads0"
  sleep "$((DURATION - 2))"
  s1=$(ticks_of "${spids[@]}"); c1=$(ticks_of "${pids[@]}"); t1=$(date +%s.%N)
  thread_ticks "$srv" > "$dir/$name.threads1"
  wait "${pids[@]}" || true
  local rate=0 f r
  for i in "${!client_cpus[@]}"; do
    f=$dir/$name.$i
    if [[ $kind == w3 ]]; then
      r=$(awk '$1 == "conn_per_s" {print $2}' "$f")
    else
      r=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' "$f")
      # only 2xx counts
      local ok total
      ok=$(awk '/^status codes:/ {print $3}' "$f"); total=$(awk '/^requests:/ {print $2}' "$f")
      [[ -n $total && $total -gt 0 && $ok -lt $total ]] && r=$(awk -v r="$r" -v o="$ok" -v t="$total" 'BEGIN {print r * o / t}')
    fi
    rate=$(awk -v a="$rate" -v b="${r:-0}" 'BEGIN {print a + b}')
  done
  # The busy share of each thread of the server's first process that worked
  # (the service's event loops), busiest first: an uneven spread of
  # connections over the loops shows here.
  local threads
  threads=$(awk -v hz="$hz" -v secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
    'NR == FNR {t0[$1] = $2; next} {p = 100 * ($2 - t0[$1]) / hz / secs; if (p >= 5) print int(p + 0.5)}' \
    "$dir/$name.threads0" "$dir/$name.threads1" | sort -rn | paste -sd/)
  awk -v rate="$rate" -v s=$((s1 - s0)) -v c=$((c1 - c0)) -v hz="$hz" -v t0="$t0" -v t1="$t1" -v nc="${#client_cpus[@]}" \
    -v threads="${threads:--}" \
    'BEGIN {secs = t1 - t0; srv = s / hz; printf "%.0f %.1f %.0f %.0f %s\n", rate, (rate > 0 ? srv * 1e6 / (rate * secs) : 0),
            100 * c / hz / secs / nc, 100 * srv / secs, threads}'
}

echo "| server | N | row | rate /s | server µs per op | server CPU % | client busy % | threads busy % |" | tee "$OUT/table.md"
echo "|---|---|---|---|---|---|---|---|" | tee -a "$OUT/table.md"
for n in $COUNTS; do
  if [[ -n $CLIENT_CPUS ]]; then
    (( n <= ${#cpus[@]} )) || { echo "cores.sh: N=$n is more than $CPUS" >&2; continue; }
    mapfile -t client_cpus < <(cpu_list "$CLIENT_CPUS")
  else
    if (( n >= ${#cpus[@]} )); then
      echo "cores.sh: N=$n leaves no client core in $CPUS" >&2
      continue
    fi
    client_cpus=("${cpus[@]:n}")
  fi
  server_set=$(IFS=,; echo "${cpus[*]:0:n}")
  for name in $SERVERS; do
    start_server "$name" "$n" "$server_set"
    dir=$OUT/$name-$n
    for kind in ${ROWS:-w1_h1 w1_h2 w2_h1 w2_h2 w3}; do
      read -r rate us cbusy sbusy threads < <(run_clients "$kind" "$kind" "$dir")
      echo "| $name | $n | $kind | $rate | $us | $sbusy | $cbusy | $threads |" | tee -a "$OUT/table.md"
    done
    stop_server
    sleep 1
  done
done
echo "$OUT"
