#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# handshake_callgrind.sh GROUP COUNT PORT OUT: user-space instructions of the
# server over COUNT full TLS handshakes (one GET / each) offering only GROUP.
#
# The server runs under callgrind pinned to CLIENT_CPU (both on one core: the
# counts do not depend on timing), gets 20 warm-up handshakes, then the
# counters are zeroed, COUNT handshakes run with 4 in flight (tlsconn), and
# the counters are dumped to OUT.1 before the server stops. Split OUT.1 with
#   bench/profile/callgrind_split.py OUT.1 COUNT
# or look at single functions with
#   callgrind_annotate --inclusive=yes OUT.1
set -euo pipefail
group=$1 count=$2 port=$3 out=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/../lib.sh"
tlsconn=${TLSCONN:-/tmp/bench-bin/tlsconn}
certs=${CERTS:-/tmp/bench-profile-certs}
make_cert "$certs"
[[ -s $certs/capture.pcap ]] || head -c 4096 /dev/urandom > "$certs/capture.pcap"
port_free "$port" || { echo "port $port is in use" >&2; exit 1; }

env ADMIN_USER="$ADMIN_USER" ADMIN_PASS="$ADMIN_PASS" PCAP_PATH="$certs/capture.pcap" \
  TLS_CERT="$certs/cert.pem" TLS_KEY="$certs/key.pem" ADDR="127.0.0.1:$port" \
  taskset -c "$CLIENT_CPU" valgrind --tool=callgrind --callgrind-out-file="$out" "$SERVER_BIN" \
  </dev/null >"$out.log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' EXIT
wait_answer "$port" 300 || { echo "server did not answer (log: $out.log)" >&2; exit 1; }

export TLS_GROUPS=$group TLS13_CIPHERS
"${client[@]}" timeout 120 "$tlsconn" 127.0.0.1 "$port" 4 60 20 >/dev/null
sleep 2
callgrind_control -z "$pid" >/dev/null 2>&1
"${client[@]}" timeout 600 "$tlsconn" 127.0.0.1 "$port" 4 600 "$count" | tr '\n' ' '
echo
sleep 3  # the last connections' teardown
callgrind_control -d "$pid" >/dev/null 2>&1
sleep 1
kill -TERM "$pid"
wait "$pid" || true
trap - EXIT
echo "instructions per handshake: $(( $(sed -n 's/^summary: //p' "$out.1") / count ))"
