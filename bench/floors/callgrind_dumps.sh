#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# callgrind_dumps.sh PID PORT w1|w2 TAG: under a server started with valgrind --tool=callgrind, dumps after a run
# of 2,000 and one of 22,000 requests (32 new connections each), so that the
# difference is 20,000 requests without handshakes or start-up.
work=${WORK:-/tmp/floors}; mkdir -p "$work"
pid=$1 port=$2 w=$3 tag=$4
body=$work/ticket.json
printf "%s" '{"summary":"Printer on floor 3 is jammed","priority":"high"}' > $body
auth=$(printf '%s' "bench:bench-secret" | base64 -w0)
args=(); path=/
[[ $w == w2 ]] && { args=(-d $body -H "authorization: Basic $auth" -H "content-type: application/json"); path=/api/tickets; }
load() { taskset -c 1 timeout 600 h2load ${PROTO:---h1 -t1 -c 32} -n $1 --tls13-ciphers=TLS_AES_128_GCM_SHA256 --groups=X25519 "${args[@]}" https://127.0.0.1:$port$path | grep -E "^requests:" | cut -c1-60; }
load 640 >/dev/null; callgrind_control -d warm-$w-$tag $pid >/dev/null
load 2000; callgrind_control -d a-$w-$tag $pid >/dev/null
load 22000; callgrind_control -d b-$w-$tag $pid >/dev/null
ls -t $work/cg/ | head -3
