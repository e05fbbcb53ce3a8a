#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# all.sh [BIN]: every figure of docs/PERFORMANCE.md "The floor" in one go,
# everything pinned to FLOOR_CPU (default 1), servers and clients together:
# the building blocks (syscall_cost, openssl speed of the project's OpenSSL,
# plain_h1, a plain TCP connection per request), then the service (BIN,
# default build/bin/server) per request in the same arrangement: W1/W2 over
# both protocols, full handshakes of both groups (tlsconn), and W4 as server
# CPU per MB of a 64 MiB download with curl. About 5 minutes; WORK holds the
# files (default /tmp/floors). The tlsconn client is the shared bench's
# (built by its run.sh into /tmp/bench-bin).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin=${1:-$repo/build/bin/server}
cpu=${FLOOR_CPU:-1}
export WORK=${WORK:-/tmp/floors}
W=$WORK
mkdir -p "$W"
ossl=$(ls -d "$HOME"/.cache/tidewatch/openssl-3.5.*/bin/openssl | tail -1)
tlsconn=${TLSCONN:-/tmp/bench-bin/tlsconn}
pin() { taskset -c "$cpu" "$@"; }  # not for what runs in the background: $! would be a subshell
cpuns() { local t=0 f; for f in /proc/$1/task/*/schedstat; do t=$((t + $(cut -d' ' -f1 "$f"))); done; echo "$t"; }

gcc -O2 -o "$W/syscall_cost" "$here/syscall_cost.c" && gcc -O2 -o "$W/plain_h1" "$here/plain_h1.c" || exit 1
head -c $((1 << 20)) /dev/urandom >"$W/cap.pcap"
head -c $((64 << 20)) /dev/urandom >"$W/cap64.pcap"
head -c $((128 << 10)) /dev/urandom >"$W/sysc.c"
[ -f "$W/cert.pem" ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$W/key.pem" -out "$W/cert.pem" -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null

echo "== system calls (the second pread line reads a 64 MiB file, the first a 1 MiB one)"
for i in 1 2 3; do pin "$W/syscall_cost" "$W/sysc.c" "$W/cap.pcap"; done
pin "$W/syscall_cost" "$W/sysc.c" "$W/cap64.pcap" | tail -1

echo "== crypto ($ossl)"
for b in 64 128 1536 16384; do pin "$ossl" speed -seconds 1 -evp aes-128-gcm -bytes $b 2>/dev/null | tail -1; done
for k in X25519 ML-KEM-768 X25519MLKEM768; do pin "$ossl" speed -seconds 1 -kem-algorithms $k 2>/dev/null | tail -1; done
pin "$ossl" speed -seconds 1 ecdsap256 2>/dev/null | tail -1

echo "== plain_h1 (plain TCP, the least a server can do)"
taskset -c "$cpu" "$W/plain_h1" 9700 776 &
plain=$!
sleep 0.5
for r in 1 2 3; do
  bash "$here/cpu_per_request.sh" plain $plain 9700 w1 60000 http
  bash "$here/cpu_per_request.sh" plain $plain 9700 w2 60000 http
  PROTO="--h1 -t1 -c 8 -m 32" bash "$here/cpu_per_request.sh" plain-pipelined $plain 9700 w1 100000 http
done
kill $plain
CLOSE=1 taskset -c "$cpu" "$W/plain_h1" 9701 776 &
plain=$!
sleep 0.5
for r in 1 2 3; do
  t0=$(cpuns $plain)
  pin python3 - 9701 5000 <<'EOF'
import socket, sys
for _ in range(int(sys.argv[2])):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    while s.recv(65536): pass
    s.close()
EOF
  echo "plain, a TCP connection per request: $((($(cpuns $plain) - t0) / 5000 / 1000)) us"
done
kill $plain

start() {  # start PORT PCAP: the service on the floor's CPU; prints its PID
  ADMIN_USER=bench ADMIN_PASS=bench-secret PCAP_PATH=$2 TLS_CERT=$W/cert.pem TLS_KEY=$W/key.pem \
    ADDR=127.0.0.1:$1 taskset -c "$cpu" "$bin" >>"$W/svc.log" 2>&1 &
  local pid=$! i
  for i in $(seq 50); do curl -sk -o /dev/null "https://127.0.0.1:$1/" && break; sleep 0.2; done
  echo $pid
}

echo "== the service ($bin)"
svc=$(start 9600 "$W/cap.pcap")
for r in 1 2 3; do
  bash "$here/cpu_per_request.sh" svc $svc 9600 w1 60000
  bash "$here/cpu_per_request.sh" svc $svc 9600 w2 60000
  PROTO="-t1 -c 8 -m 32" bash "$here/cpu_per_request.sh" svc-h2 $svc 9600 w1 200000
  PROTO="-t1 -c 8 -m 32" bash "$here/cpu_per_request.sh" svc-h2 $svc 9600 w2 100000
  for g in X25519 X25519MLKEM768; do
    t0=$(cpuns $svc)
    n=$(TLS_GROUPS=$g TLS13_CIPHERS=TLS_AES_128_GCM_SHA256 pin "$tlsconn" 127.0.0.1 9600 8 60 3000 / |
        awk '$1 == "conns" {print $2}')
    echo "svc w3 $g $((($(cpuns $svc) - t0) / n / 1000)) us/conn ($n connections)"
  done
done
kill $svc
svc=$(start 9602 "$W/cap64.pcap")
for r in 1 2 3; do
  for p in --http1.1 --http2; do
    t0=$(cpuns $svc)
    pin curl -sk $p -o /dev/null "https://127.0.0.1:9602/monitoring/capture.pcap"
    echo "svc w4 $p $((($(cpuns $svc) - t0) / 67109)) us per MB"
  done
done
kill $svc
