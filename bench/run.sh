#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/run.sh [quick]: how the service's costs grow, on this machine.
#
#   conns     server CPU microseconds per GET / at 1 .. 10,000 concurrent
#             connections, HTTP/1.1 and HTTP/2 (h2load, one request in
#             flight per connection)
#   store     POST /api/tickets latency (p50/p99) and server RSS at store
#             sizes 0, 1M, 5M, 10M tickets; memory per stored ticket
#   download  GET /monitoring/capture.pcap throughput (curl, h1 and h2) for
#             1 MiB, 64 MiB, 1 GiB, 4 GiB files, and 100 parallel 1 MiB
#             range requests on the 1 GiB file (aggregate MB/s, server CPU)
#
# Each part starts its own fresh server (build/bin/server, pinned to CPU 0,
# clients on CPU 1) on PORT and stops it afterwards.  Results go to OUT
# (default /tmp/bench-own-DATE/): results.txt (one "svc figure value unit"
# line per figure, the format of the shared yardstick's summarize.py), raw/ (every
# client's output), summary.md (tables, from bench/summarize.py), run.log.
#
# "quick" shrinks every part (short steps, 100k tickets instead of 10M, files
# up to 256 MiB) to check that everything works; the defaults are the full run
# (about 8-12 minutes, see bench/README.md).
#
# Settings (environment; quick values in brackets):
#   PARTS="gauge conns store download"  PORT=18443  OUT=  LABEL=svc
#   CONNS="1 10 100 1000 10000" [1 10 100 1000]  DURATION=8 [3]  WARMUP=2 [1]
#   H2_STREAMS=1  CLIENT_THREADS=1
#   STORE_POINTS="0 1000000 5000000 10000000" [0 40000 70000 100000]
#   PROBE_N_C1=20000 [2000]  PROBE_N_LOAD=200000 [20000]  FILL_CHUNK=1000000
#   TICKET_JSON='{"title":"Printer on floor 3 is jammed","body":"Tray 2 again, since 9am"}'
#   DL_SIZES="1M 64M 1G 4G" [1M 64M 256M]  DL_DIR=$OUT/files
#   RANGE_FILE=1G [256M]  RANGE_N=100  RANGE_ROUNDS=5 [2]
#   SERVER_BIN=build/bin/server  SERVER_CPU=0  CLIENT_CPU=1  SERVER_ENV= (VAR=value words for the server)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

mode=${1:-full}
case $mode in quick|full) ;; *) echo "usage: bench/run.sh [quick]" >&2; exit 2 ;; esac
q() { if [[ $mode == quick ]]; then echo "$1"; else echo "$2"; fi; }  # q QUICK FULL

PARTS=${PARTS:-gauge conns store download}
PORT=${PORT:-18443}
LABEL=${LABEL:-svc}
OUT=${OUT:-/tmp/bench-own-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT/raw" "$OUT/certs"
OUT=$(cd "$OUT" && pwd)
CONNS=${CONNS:-$(q "1 10 100 1000" "1 10 100 1000 10000")}
DURATION=${DURATION:-$(q 3 8)}
WARMUP=${WARMUP:-$(q 1 2)}
H2_STREAMS=${H2_STREAMS:-1}
CLIENT_THREADS=${CLIENT_THREADS:-1}
STORE_POINTS=${STORE_POINTS:-$(q "0 40000 70000 100000" "0 1000000 5000000 10000000")}
PROBE_N_C1=${PROBE_N_C1:-$(q 2000 20000)}
PROBE_N_LOAD=${PROBE_N_LOAD:-$(q 20000 200000)}
FILL_CHUNK=${FILL_CHUNK:-1000000}
TICKET_JSON=${TICKET_JSON:-'{"title":"Printer on floor 3 is jammed","body":"Tray 2 again, since 9am"}'}
DL_SIZES=${DL_SIZES:-$(q "1M 64M 256M" "1M 64M 1G 4G")}
DL_DIR=$(realpath -m "${DL_DIR:-$OUT/files}")
RANGE_FILE=${RANGE_FILE:-$(q 256M 1G)}
RANGE_N=${RANGE_N:-100}
RANGE_BYTES=${RANGE_BYTES:-1048576}
RANGE_ROUNDS=${RANGE_ROUNDS:-$(q 2 5)}
((DURATION >= 3)) || { echo "DURATION must be at least 3 s" >&2; exit 2; }

cd "$OUT"  # nothing a step writes by accident lands in the repository
results=$OUT/results.txt
: > "$results"
exec 2> >(tee -a "$OUT/run.log" >&2)
base=$(base_url "$PORT")
pidfile=$OUT/server.pid
auth_b64=$(printf '%s:%s' "$ADMIN_USER" "$ADMIN_PASS" | base64 -w0)
printf '%s' "$TICKET_JSON" > "$OUT/ticket.json"
post_hdrs=(-d "$OUT/ticket.json" -H "authorization: Basic $auth_b64" -H "content-type: application/json")

emit() { printf '%s %s %s %s\n' "$LABEL" "$1" "$2" "$3" | tee -a "$results"; }
human() {  # 1048576 -> 1M (binary for sizes), 1000000 -> 1M (decimal for counts)
  local n=$1 unit=${2:-1000}
  if ((n == 0)); then echo 0
  elif ((n % (unit * unit * unit) == 0)); then echo "$((n / (unit * unit * unit)))G"
  elif ((n % (unit * unit) == 0)); then echo "$((n / (unit * unit)))M"
  elif ((n % unit == 0)); then echo "$((n / unit))k"
  else echo "$n"; fi
}
bytes_of() {  # 64M -> 67108864 (binary suffixes K M G)
  local s=$1
  case $s in
    *K) echo $(( ${s%K} * 1024 )) ;; *M) echo $(( ${s%M} * 1048576 )) ;;
    *G) echo $(( ${s%G} * 1073741824 )) ;; *) echo "$s" ;;
  esac
}

SVC_PID=
svc_up() {  # svc_up PCAP_PATH: fresh server on PORT
  svc_down
  start_svc "$PORT" "$1" "$OUT/certs" "$OUT/server.log" "$pidfile"
  SVC_PID=$(cat "$pidfile")
  log "server pid $SVC_PID on $base (capture $1)"
}
svc_down() { stop_svc "$pidfile"; SVC_PID=; }
cleanup() {
  svc_down
  rm -f "$DL_DIR/capture.pcap" "$OUT/small.pcap"
  rmdir "$DL_DIR" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

WIN_PID=
window() {  # window DELAY SPAN FILE: server CPU window in the background
  cpu_window "$SVC_PID" "$1" "$2" "$3"
  WIN_PID=$!
}

# ---- gauge: how fast the machine is right now --------------------------------
gauge() {
  local v
  v=$(taskset -c "$SERVER_CPU" openssl speed -seconds 1 -evp aes-128-gcm -bytes 16384 2>/dev/null |
      awk '$1 == "AES-128-GCM" {printf "%.0f", $2 / 1000}')
  emit "gauge_aes128gcm_16k_$1" "${v:-0}" MB/s
}

# ---- conns: CPU per request against concurrent connections -------------------
conns_step() {  # conns_step N h1|h2
  local n=$1 proto=$2 name="conns_${2}_c$1" warm threads
  # ~1 s of warm-up per 1,000 new connections: the TLS handshakes (and the
  # SYN retries of a connection storm) stay out of the measured phase.
  warm=$((WARMUP + (n + 999) / 1000))
  threads=$((CLIENT_THREADS < n ? CLIENT_THREADS : n))
  local args=(-t "$threads" -c "$n" -m 1 -D "$DURATION" --warm-up-time "$warm")
  if [[ $proto == h1 ]]; then args+=(--h1); else args[5]=$H2_STREAMS; fi
  log "$name: h2load ${args[*]} $base/"
  rm -f "$OUT/raw/$name.log"
  window $((warm + 1)) $((DURATION - 2)) "$OUT/raw/$name.cpu"
  timeout $((warm + DURATION + 60)) "${client[@]}" h2load "${args[@]}" "${tls_h2load[@]}" \
    --log-file="$OUT/raw/$name.log" "$base/" > "$OUT/raw/$name.txt" 2>&1 || log "$name: h2load exit $?"
  wait "$WIN_PID" || true
  python3 "$here/h2load_stats.py" --label "$LABEL" --name "$name" --hz "$hz" \
    --out "$OUT/raw/$name.txt" --log "$OUT/raw/$name.log" --cpu "$OUT/raw/$name.cpu" | tee -a "$results"
  gzip -f "$OUT/raw/$name.log"
  sleep 2  # let the server close the previous step's connections
}
conns() {
  local max=0 n proto
  for n in $CONNS; do ((n > max)) && max=$n; done
  raise_nofile $((max + 1024))
  log "conns: open-file limit $(ulimit -Sn) (need $((max + 100)) for $max connections)"
  head -c 65536 /dev/urandom > "$OUT/small.pcap"
  svc_up "$OUT/small.pcap"
  for n in $CONNS; do
    if (( n + 100 > $(ulimit -Sn) )); then
      emit "conns_c${n}_check" "skipped:nofile=$(ulimit -Sn)" check; continue
    fi
    for proto in h1 h2; do conns_step "$n" "$proto"; done
  done
  svc_down
}

# ---- store: POST latency and memory against store size ------------------------
store_count() {  # store_count: POST one ticket, print its id (= tickets stored)
  curl -sk "${tls_curl[@]}" --max-time 10 -u "$ADMIN_USER:$ADMIN_PASS" \
    -H 'content-type: application/json' --data-binary "@$OUT/ticket.json" \
    "$base/api/tickets" | grep -o '"id":[0-9]*' | cut -d: -f2
}
fill_to() {  # fill_to TARGET: POST over h2 (4 connections x 100 streams) until TARGET
  local target=$1 have chunk i=0 f
  have=$(store_count)
  while ((have < target)); do
    chunk=$((target - have)); ((chunk > FILL_CHUNK)) && chunk=$FILL_CHUNK
    f=$OUT/raw/fill_$(human "$target").$((i++)).txt
    timeout $((chunk / 5000 + 60)) "${client[@]}" h2load -t1 -c 4 -m 100 -n "$chunk" \
      "${tls_h2load[@]}" "${post_hdrs[@]}" "$base/api/tickets" > "$f" 2>&1 || log "fill: h2load exit $?"
    local ok; ok=$(awk '/^status codes:/ {print $3}' "$f")
    if [[ -z $ok || $ok == 0 ]]; then log "fill: no 2xx answers, see $f"; return 1; fi
    have=$(store_count)
    log "fill: $have tickets stored"
  done
}
post_probe() {  # post_probe NAME COUNT h2load-args...: COUNT POSTs, latency + server CPU
  local name=$1 count=$2 s0 s1 c0 c1 t0 t1; shift 2
  log "$name: h2load $* -n $count POST /api/tickets"
  rm -f "$OUT/raw/$name.log"
  s0=$(srv_ticks "$SVC_PID"); c0=$(core_ticks "$CLIENT_CPU"); t0=$(date +%s.%N)
  timeout $((count / 500 + 60)) "${client[@]}" h2load "$@" -n "$count" \
    "${tls_h2load[@]}" "${post_hdrs[@]}" --log-file="$OUT/raw/$name.log" \
    "$base/api/tickets" > "$OUT/raw/$name.txt" 2>&1 || log "$name: h2load exit $?"
  s1=$(srv_ticks "$SVC_PID"); c1=$(core_ticks "$CLIENT_CPU"); t1=$(date +%s.%N)
  echo "$((s1 - s0)) $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')" \
    "$(( ${c1% *} - ${c0% *} )) $(( ${c1#* } - ${c0#* } )) $(rss_kib "$SVC_PID")" > "$OUT/raw/$name.cpu"
  python3 "$here/h2load_stats.py" --label "$LABEL" --name "$name" --hz "$hz" --per-request \
    --out "$OUT/raw/$name.txt" --log "$OUT/raw/$name.log" --cpu "$OUT/raw/$name.cpu" | tee -a "$results"
  gzip -f "$OUT/raw/$name.log"
}
store() {
  local target p have have0 rss t0 t1 prev_have='' prev_rss=''
  raise_nofile 4096
  head -c 65536 /dev/urandom > "$OUT/small.pcap"
  svc_up "$OUT/small.pcap"
  for target in $STORE_POINTS; do
    p=store_$(human "$target")
    t0=$(date +%s.%N); have0=$(store_count)
    fill_to "$target" || break
    t1=$(date +%s.%N)
    sleep 1
    have=$(store_count); rss=$(rss_kib "$SVC_PID")
    emit "${p}_tickets" "$have" tickets
    emit "${p}_rss" "$(awk -v r="$rss" 'BEGIN {printf "%.1f", r / 1024}')" MiB
    awk -v a="$t0" -v b="$t1" -v n="$((have - have0))" -v p="$p" -v l="$LABEL" 'BEGIN {
      printf "%s %s_fill_s %.1f s\n", l, p, b - a
      if (n > 1000) printf "%s %s_fill_rate %.0f tickets/s\n", l, p, n / (b - a) }' | tee -a "$results"
    if [[ -n $prev_have ]] && ((have > prev_have)); then
      emit "${p}_bytes_per_ticket" "$(awk -v r0="$prev_rss" -v r1="$rss" -v n0="$prev_have" -v n1="$have" \
        'BEGIN {printf "%.1f", (r1 - r0) * 1024 / (n1 - n0)}')" B/ticket
    fi
    post_probe "${p}_post_h2_c1" "$PROBE_N_C1" -t1 -c 1 -m 1
    post_probe "${p}_post_h1_c1" "$PROBE_N_C1" -t1 -c 1 --h1
    post_probe "${p}_post_h2_load" "$PROBE_N_LOAD" -t1 -c 8 -m 32
    # the next point measures from here (the probes above added tickets)
    prev_have=$(store_count); prev_rss=$(rss_kib "$SVC_PID")
  done
  svc_down
}

# ---- download: capture files --------------------------------------------------
make_capture() {  # make_capture BYTES FILE: 1 MiB random head, the rest allocated
  local bytes=$1 f=$2
  rm -f "$f"
  if ((bytes <= 67108864)); then
    head -c "$bytes" /dev/urandom > "$f"
  else
    fallocate -l "$bytes" "$f" 2>/dev/null || truncate -s "$bytes" "$f"
    head -c 1048576 /dev/urandom | dd of="$f" conv=notrunc status=none
  fi
}
warm_cache() {  # warm_cache SIZE FILE: read it once, so every protocol finds it in the page cache
  local t0 t1                   # (a capture that another process keeps writing is hot too)
  t0=$(date +%s.%N)
  "${client[@]}" cat "$2" > /dev/null
  t1=$(date +%s.%N)
  emit "dl_${1}_cache_fill_s" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')" s
}
dl_runs_for() {  # how many whole-file downloads per size and protocol
  local b=$1
  if ((b <= 1048576)); then q 10 100
  elif ((b <= 67108864)); then q 2 5
  elif ((b <= 1073741824)); then q 1 3
  else q 1 2; fi
}
srv_window_emit() {  # srv_window_emit NAME TICKS0 TICKS1 T0 T1 BYTES C0 C1
  awk -v l="$LABEL" -v n="$1" -v s="$(($3 - $2))" -v hz="$hz" -v t0="$4" -v t1="$5" -v b="$6" \
      -v cb="$(( ${8% *} - ${7% *} ))" -v ct="$(( ${8#* } - ${7#* } ))" 'BEGIN {
    printf "%s %s_srv_cpu %.1f %%\n", l, n, 100 * s / hz / (t1 - t0)
    if (b > 0) printf "%s %s_srv_us_per_mb %.1f us/MB\n", l, n, s / hz * 1e6 / (b / 1e6)
    printf "%s %s_cli_cpu %.1f %%\n", l, n, ct ? 100 * cb / ct : 0 }' | tee -a "$results"
}
download_size() {  # download_size SIZE (file already in place)
  local size=$1 bytes v name i r runs s0 s1 t0 t1 c0 c1 total codes
  bytes=$(bytes_of "$size"); runs=$(dl_runs_for "$bytes")
  for v in 1.1 2; do
    name=dl_${size}_h${v%.*}
    log "$name: curl --http$v x$runs $base/monitoring/capture.pcap"
    total=0; codes=
    s0=$(srv_ticks "$SVC_PID"); c0=$(core_ticks "$CLIENT_CPU"); t0=$(date +%s.%N)
    for ((i = 0; i < runs; i++)); do
      r=$(timeout $((bytes / 20000000 + 90)) "${client[@]}" curl -sk --http$v "${tls_curl[@]}" \
            --max-time $((bytes / 20000000 + 60)) -o /dev/null \
            -w '%{http_code} %{size_download} %{time_total} %{http_version}' \
            "$base/monitoring/capture.pcap" || true)
      echo "$r" >> "$OUT/raw/$name.txt"
      read -r code got secs ver <<< "$r"
      codes="$codes ${code:-000}/${ver:-?}"
      total=$((total + ${got:-0}))
      emit "$name" "$(awk -v b="${got:-0}" -v t="${secs:-0}" 'BEGIN {printf "%.1f", (t > 0) ? b / t / 1e6 : 0}')" MB/s
    done
    s1=$(srv_ticks "$SVC_PID"); c1=$(core_ticks "$CLIENT_CPU"); t1=$(date +%s.%N)
    srv_window_emit "$name" "$s0" "$s1" "$t0" "$t1" "$total" "$c0" "$c1"
    emit "${name}_check" "runs=$runs,bytes=$total/$((bytes * runs)),answers=$(echo "$codes" | tr ' ' '\n' | sort | uniq -c | awk 'NF == 2 {printf "%s%sx%s", s, $1, $2; s = "+"}')" check
  done
}
ranges() {  # ranges SIZE: RANGE_N parallel RANGE_BYTES ranges, RANGE_ROUNDS rounds, h1 and h2
  local size=$1 bytes v name round i stride sh off s0 s1 t0 t1 c0 c1 total ok conns args
  bytes=$(bytes_of "$size")
  stride=$(( bytes / RANGE_N / 1048576 * 1048576 ))
  if ((stride < RANGE_BYTES)); then emit "rng_check" "skipped:file_too_small" check; return; fi
  for v in 1.1 2; do
    name=rng_h${v%.*}
    log "$name: $RANGE_N parallel ranges of $RANGE_BYTES B from the $size file, $RANGE_ROUNDS rounds (curl -Z --http$v)"
    total=0; ok=0; conns=0
    s0=$(srv_ticks "$SVC_PID"); c0=$(core_ticks "$CLIENT_CPU"); local w0; w0=$(date +%s.%N)
    for ((round = 0; round < RANGE_ROUNDS; round++)); do
      # every round reads other bytes: shift each range by round * RANGE_BYTES
      sh=$(( (round * RANGE_BYTES) % (stride - RANGE_BYTES + 1) ))
      args=()
      for ((i = 0; i < RANGE_N; i++)); do
        off=$((i * stride + sh))
        ((i > 0)) && args+=(--next)
        args+=(-sk "--http$v" "${tls_curl[@]}" --max-time 120 -r "$off-$((off + RANGE_BYTES - 1))"
               -o /dev/null -w '%{http_code} %{size_download} %{num_connects} %{http_version}\n'
               "$base/monitoring/capture.pcap")
      done
      t0=$(date +%s.%N)
      timeout 180 "${client[@]}" curl -Z --parallel-max "$RANGE_N" "${args[@]}" \
        > "$OUT/raw/$name.$round.txt" 2>/dev/null || log "$name: curl exit $?"
      t1=$(date +%s.%N)
      local got
      got=$(awk '{s += $2} END {print s + 0}' "$OUT/raw/$name.$round.txt")
      total=$((total + got))
      ok=$((ok + $(awk -v b="$RANGE_BYTES" '$1 == 206 && $2 == b' "$OUT/raw/$name.$round.txt" | wc -l)))
      conns=$((conns + $(awk '{s += $3} END {print s + 0}' "$OUT/raw/$name.$round.txt")))
      emit "${name}_agg" "$(awk -v b="$got" -v a="$t0" -v z="$t1" 'BEGIN {printf "%.1f", b / (z - a) / 1e6}')" MB/s
    done
    s1=$(srv_ticks "$SVC_PID"); c1=$(core_ticks "$CLIENT_CPU"); t1=$(date +%s.%N)
    srv_window_emit "$name" "$s0" "$s1" "$w0" "$t1" "$total" "$c0" "$c1"
    emit "${name}_check" "file=$size,206ok=$ok/$((RANGE_N * RANGE_ROUNDS)),connections=$conns,proto=$(awk '{print $4}' "$OUT/raw/$name.0.txt" | sort -u | tr '\n' '+' | sed 's/+$//')" check
  done
}
download() {
  local size bytes avail cap did_ranges=
  mkdir -p "$DL_DIR"
  cap=$DL_DIR/capture.pcap
  raise_nofile $((RANGE_N + 1024))
  make_capture 1048576 "$cap"
  svc_up "$cap"
  for size in $DL_SIZES; do
    bytes=$(bytes_of "$size")
    rm -f "$cap"
    avail=$(( $(df --output=avail -B1 "$DL_DIR" | tail -1) ))
    if ((avail < bytes + 1073741824)); then
      log "dl_$size: skipped, $((avail >> 20)) MiB free in $DL_DIR, need $(((bytes >> 20) + 1024))"
      emit "dl_${size}_check" "skipped:disk_free=$((avail >> 20))MiB" check
      continue
    fi
    log "dl_$size: making a $bytes-byte capture file in $DL_DIR"
    make_capture "$bytes" "$cap"
    warm_cache "$size" "$cap"
    download_size "$size"
    if [[ $size == "$RANGE_FILE" ]]; then ranges "$size"; did_ranges=1; fi
    rm -f "$cap"
  done
  if [[ -z $did_ranges ]]; then
    # RANGE_FILE not among DL_SIZES (or skipped): make it just for the ranges
    bytes=$(bytes_of "$RANGE_FILE")
    avail=$(( $(df --output=avail -B1 "$DL_DIR" | tail -1) ))
    if ((avail >= bytes + 1073741824)); then
      make_capture "$bytes" "$cap"; warm_cache "$RANGE_FILE" "$cap"; ranges "$RANGE_FILE"; rm -f "$cap"
    else
      emit "rng_check" "skipped:disk_free=$((avail >> 20))MiB" check
    fi
  fi
  svc_down
}

# ---- main ----------------------------------------------------------------------
[[ -x $SERVER_BIN ]] || { echo "no server binary at $SERVER_BIN (build it first)" >&2; exit 1; }
port_free "$PORT" || { echo "port $PORT is in use; set PORT" >&2; exit 1; }
make_cert "$OUT/certs"
log "bench/run.sh $mode: parts '$PARTS', results in $OUT"
start_all=$(date +%s)
emit meta_mode "$mode" check
emit meta_git "$(git -C "$repo_dir" rev-parse --short HEAD 2>/dev/null || echo none)$(git -C "$repo_dir" diff --quiet HEAD -- server http 2>/dev/null || echo +dirty)" check
emit meta_date "$(date -Is)" check
emit meta_load1 "$(cut -d' ' -f1 /proc/loadavg)" load
emit meta_ticket_json_bytes "${#TICKET_JSON}" B
for part in $PARTS; do
  t=$(date +%s)
  case $part in
    gauge) gauge start ;;
    conns|store|download) "$part" ;;
    *) echo "unknown part $part" >&2; exit 2 ;;
  esac
  emit "part_${part}_s" $(( $(date +%s) - t )) s
done
[[ " $PARTS " == *" gauge "* ]] && gauge end
emit meta_load1_end "$(cut -d' ' -f1 /proc/loadavg)" load
emit total_s $(( $(date +%s) - start_all )) s
python3 "$here/summarize.py" "$results" > "$OUT/summary.md"
log "done in $(( $(date +%s) - start_all )) s"
echo "results: $OUT  (summary.md, results.txt, raw/)"
