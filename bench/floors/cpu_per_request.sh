#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# cpu_per_request.sh NAME PIDS PORT w1|w2 [N] [https|http]: server on-CPU us per request (schedstat, all threads);
# PROTO sets the h2load shape (default --h1 -t1 -c 32; h2: PROTO="-t1 -c 8 -m 32")
work=${WORK:-/tmp/floors}; mkdir -p "$work"
PROTO=${PROTO:---h1 -t1 -c 32}
name=$1 pids=$2 port=$3 w=$4 n=${5:-20000} scheme=${6:-https}
body=$work/ticket.json
printf "%s" '{"summary":"Printer on floor 3 is jammed","priority":"high"}' > $body
auth=$(printf '%s' "bench:bench-secret" | base64 -w0)
args=(); path=/
[[ $w == w2 ]] && { args=(-d $body -H "authorization: Basic $auth" -H "content-type: application/json"); path=/api/tickets; }
ns() { local t=0 p f; for p in ${pids//,/ }; do for f in /proc/$p/task/*/schedstat; do t=$((t + $(cut -d' ' -f1 $f))); done; done; echo $t; }

# two runs, 2,000 and 2,000 + N requests: the difference has no handshakes
run() { taskset -c 1 timeout 120 h2load $PROTO -n $1 --tls13-ciphers=TLS_AES_128_GCM_SHA256 --groups=X25519 "${args[@]}" $scheme://127.0.0.1:$port$path > $work/h2load-cpu-$name.txt 2>&1; }
a0=$(ns); run 2000; a1=$(ns)
b0=$(ns); run $((n + 2000)); b1=$(ns)
a=$((a1 - a0)); b=$((b1 - b0))
ok=$(awk '/^status codes:/ {print $3}' $work/h2load-cpu-$name.txt)
awk -v a=$a -v b=$b -v n=$n -v name=$name -v w=$w -v ok=$ok 'BEGIN {printf "%s %s %.2f us/req (2xx %s)\n", name, w, (b-a)/1000/n, ok}'
