#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# syscalls_per_request.sh NAME PIDS PORT w1|w2 [N]: system calls per request over h2load (PROTO, default --h1 -t1 -c 32),
# from the syscall tracepoints (much lighter than strace), empty reads counted as ret < 0.
work=${WORK:-/tmp/floors}; mkdir -p "$work"
PROTO=${PROTO:---h1 -t1 -c 32}
name=$1 pids=$2 port=$3 w=$4 n=${5:-20000}
out=$work/perf-$name-$w.txt
body=$work/ticket.json
printf '%s' '{"summary":"Printer on floor 3 is jammed","priority":"high"}' > $body
auth=$(printf '%s' "bench:bench-secret" | base64 -w0)
args=(); path=/
[[ $w == w2 ]] && { args=(-d $body -H "authorization: Basic $auth" -H "content-type: application/json"); path=/api/tickets; }
ev=()
for s in read recvfrom recvmsg readv write writev sendto sendmsg epoll_wait epoll_pwait epoll_ctl newfstatat statx newfstat openat getpid futex brk madvise mmap munmap accept4 close shutdown ioctl setsockopt getsockopt getrandom pread64 getsockname getpeername fcntl; do
  ev+=(-e syscalls:sys_enter_$s)
done
ev+=(-e syscalls:sys_exit_read --filter 'ret < 0' -e syscalls:sys_exit_recvfrom --filter 'ret < 0' -e syscalls:sys_exit_recvmsg --filter 'ret < 0')
taskset -c 1 perf stat -x, -o $out "${ev[@]}" -p $pids & sp=$!
sleep 1
taskset -c 1 timeout 300 h2load $PROTO -n $n --tls13-ciphers=TLS_AES_128_GCM_SHA256 --groups=X25519 "${args[@]}" https://127.0.0.1:$port$path > $work/h2load-perf-$name-$w.txt 2>&1
sleep 0.3
kill -INT $sp; wait $sp 2>/dev/null
grep -E "^requests:|^finished" $work/h2load-perf-$name-$w.txt | cut -c1-80
awk -F, -v n=$n -v name=$name -v w=$w '$1 ~ /^[0-9]+$/ && $1 > 0 {e=$3; sub("syscalls:","",e); printf "%s %s %-28s %8d %7.3f /req\n", name, w, e, $1, $1/n; if (e ~ /enter/) t+=$1} END {printf "%s %s %-28s %8d %7.3f /req\n", name, w, "total enter", t, t/n}' $out
