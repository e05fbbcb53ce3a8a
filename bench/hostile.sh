#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# hostile.sh [quick]: the service under thousands of hostile connections of
# every kind at once, while a good client keeps being served.
#
#   bench/hostile.sh          # 10,000 hostile connections for 90 s (~2.5 minutes)
#   bench/hostile.sh quick    # 1,000 for 30 s (~1 minute)
#   bench/hostile.sh kinds    # each kind alone, 1,000 connections for 20 s each
#                             # (~5 minutes): where the memory and descriptors go
#                             # (HOSTILE_KINDS picks some of them)
#
# One fresh server on PORT (pinned to SERVER_CPU) with a throwaway
# certificate and a PCAP_MIB capture; bench/hostile.py drives the clients on
# CLIENT_CPU and samples the server.  Results under OUT (default
# /tmp/bench-hostile-DATE/): summary.md, results.json, samples.tsv (the
# server every 0.5 s), good.tsv (every good request), server.log.
# A measurement: nothing asserts; the last line printed is OUT.
#
# Settings (environment): HOSTILE_CONNS, HOSTILE_SECONDS, HOSTILE_KINDS
# (comma-separated, see hostile.py), NOFILE (open-file limit for the server
# and the clients, default 65536), PORT (19300), PCAP_MIB (4), OUT, and
# HOSTILE_ARGS for further hostile.py options (e.g. "--stall-streams 250").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode=${1:-full}
if [[ $mode == kinds ]]; then
  base=${OUT:-/tmp/bench-hostile-kinds-$(date +%Y%m%d-%H%M%S)}
  mkdir -p "$base"
  all=h2_stalled_download,h1_ranges_unread,h1_slow_body,h2_unfinished_upload,h1_huge_header,h2_continuation,tls_half_hello
  all+=,h1_stalled_reader,h2_stalled_reader,h1_chunk_ext,h1_chunk_zeros,h1_trailers,h1_tiny_fields,h1_pipeline_head
  all+=,h1_tiny_records,tls_key_update,h2_flood_window_update,h2_flood_priority,h2_flood_empty_data,h2_hpack_bomb
  all+=,h2_tiny_records
  chosen=${HOSTILE_KINDS:-$all}
  for kind in ${chosen//,/ }; do
    OUT=$base/$kind HOSTILE_KINDS=$kind HOSTILE_CONNS=${HOSTILE_CONNS:-1000} \
      HOSTILE_SECONDS=${HOSTILE_SECONDS:-20} "$0" quick >/dev/null
  done
  python3 - "$base" > "$base/summary.md" <<'PY'
import json, os, sys
base = sys.argv[1]
print("# Each hostile kind alone\n")
print("| kind | conns | peak open | VmHWM MiB | RSS before | RSS after | peak fds | on capture | cut by server | worst good p99 ms | EMFILE lines | peak TCP mem MiB | server sockets MiB |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for k in sorted(os.listdir(base)):
    try:
        r = json.load(open(os.path.join(base, k, "results.json")))
    except (OSError, ValueError):
        continue
    d = r["kinds"][k]
    print("| %s | %d | %d | %.1f | %.1f | %.1f | %d | %d | %d | %.1f | %d | %.0f | %.1f |" % (
        k, d["target"], d["peak_open"], r["vmhwm_mib"], r["rss_before_mib"] or 0, r["rss_after_mib"] or 0,
        r["peak_fds"], r["peak_capture_fds"], d["cut_by_server"], r["mix_worst_request_p99_ms"] or -1,
        r["emfile_lines"], r.get("peak_tcp_mem_pages", 0) * 4096 / 1048576.0, r.get("peak_server_sockets_mib", 0)))
PY
  cat "$base/summary.md"
  echo "$base"
  exit 0
fi
if [[ $mode == quick ]]; then
  HOSTILE_CONNS=${HOSTILE_CONNS:-1000}
  HOSTILE_SECONDS=${HOSTILE_SECONDS:-30}
else
  HOSTILE_CONNS=${HOSTILE_CONNS:-10000}
  HOSTILE_SECONDS=${HOSTILE_SECONDS:-90}
fi
HOSTILE_KINDS=${HOSTILE_KINDS:-}
HOSTILE_ARGS=${HOSTILE_ARGS:-}
NOFILE=${NOFILE:-65536}
PORT=${PORT:-19300}
PCAP_MIB=${PCAP_MIB:-4}
OUT=${OUT:-/tmp/bench-hostile-$(date +%Y%m%d-%H%M%S)}
export NOFILE SERVER_CPU

mkdir -p "$OUT"
# The server raises its soft limit to the hard one at start; the clients
# need theirs for ~1,500 sockets per process.
raise_nofile "$NOFILE"
log "open-file limit: soft $(ulimit -Sn), hard $(ulimit -Hn)"
NOFILE=$(ulimit -Hn)

gauge() {  # AES-GCM MB/s on the server core: how much CPU the machine had to give
  taskset -c "$SERVER_CPU" openssl speed -seconds 1 -evp aes-128-gcm -bytes 16384 2>/dev/null |
    awk '/^AES-128-GCM/ {sub("k", "", $NF); printf "%.0f", $NF / 1000}'
}
machine_start="load average $(cut -d' ' -f1-3 /proc/loadavg), AES-128-GCM $(gauge) MB/s"

make_cert "$OUT/certs"
pcap=$OUT/capture.pcap
head -c $((PCAP_MIB << 20)) /dev/urandom > "$pcap"

pidf=$OUT/server.pid
trap 'stop_svc "$pidf"' EXIT
start_svc "$PORT" "$pcap" "$OUT/certs" "$OUT/server.log" "$pidf"
pid=$(cat "$pidf")
log "server pid $pid on port $PORT; $HOSTILE_CONNS hostile connections for $HOSTILE_SECONDS s"

kinds=()
[[ -n $HOSTILE_KINDS ]] && kinds=(--kinds "$HOSTILE_KINDS")
# shellcheck disable=SC2086  # HOSTILE_ARGS is a list of options
"${client[@]}" timeout $((HOSTILE_SECONDS + 120)) python3 "$bench_dir/hostile.py" \
  --port "$PORT" --pid "$pid" --out "$OUT" --pcap "$pcap" --server-log "$OUT/server.log" \
  --conns "$HOSTILE_CONNS" --seconds "$HOSTILE_SECONDS" --user "$ADMIN_USER" --password "$ADMIN_PASS" \
  "${kinds[@]}" $HOSTILE_ARGS 2> "$OUT/driver.log" || log "driver ended with status $? (see $OUT/driver.log)"

if kill -0 "$pid" 2>/dev/null; then log "server still up"; else log "SERVER GONE (see $OUT/server.log)"; fi
stop_svc "$pidf"
trap - EXIT
rm -f "$pcap"
machine_end="load average $(cut -d' ' -f1-3 /proc/loadavg), AES-128-GCM $(gauge) MB/s"
if [[ -s $OUT/summary.md ]]; then
  printf '\n## Machine\n\n- start: %s\n- end: %s\n- open-file limit (soft = hard) for server and clients: %s\n' \
    "$machine_start" "$machine_end" "$NOFILE" >> "$OUT/summary.md"
fi
[[ -s $OUT/summary.md ]] && awk '/^## Targets/ {on = 1; next} /^## / {on = 0} on && NF' "$OUT/summary.md"
echo "$OUT"
