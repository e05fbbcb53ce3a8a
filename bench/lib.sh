# shellcheck shell=bash disable=SC2034
# SPDX-License-Identifier: Apache-2.0
# lib.sh: shared helpers for bench/run.sh and bench/restart-svc.sh (sourced).
#
# Conventions (the same as the shared harness in ../shared/bench):
# the server is pinned to SERVER_CPU (default 0), every client to CLIENT_CPU
# (default 1), loopback only, server CPU read from /proc/PID/stat
# (utime + stime, all threads), every client step wrapped in `timeout`.

shopt -s extglob
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)

SERVER_BIN=${SERVER_BIN:-$repo_dir/build/bin/server}
SERVER_CPU=${SERVER_CPU:-0}
CLIENT_CPU=${CLIENT_CPU:-1}
HOST=${HOST:-127.0.0.1}
ADMIN_USER=${ADMIN_USER:-bench}
ADMIN_PASS=${ADMIN_PASS:-bench-secret}
# Every client offers one suite and one group, as the shared harness does,
# so figures are comparable with its nginx/h2o numbers.
TLS13_CIPHERS=${TLS13_CIPHERS:-TLS_AES_128_GCM_SHA256}
TLS_GROUPS=${TLS_GROUPS:-X25519}

hz=$(getconf CLK_TCK)
client=(taskset -c "$CLIENT_CPU")
tls_h2load=(--tls13-ciphers="$TLS13_CIPHERS" --groups="$TLS_GROUPS")
tls_curl=(--tls13-ciphers "$TLS13_CIPHERS" --curves "$TLS_GROUPS")

log() { echo "# $(date +%T) $*" >&2; }

base_url() {  # base_url PORT
  if [[ $HOST == *:* ]]; then echo "https://[$HOST]:$1"; else echo "https://$HOST:$1"; fi
}

# make_cert DIR: throwaway ECDSA P-256 self-signed cert for localhost.
make_cert() {
  mkdir -p "$1"
  [[ -s $1/cert.pem && -s $1/key.pem ]] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -keyout "$1/key.pem" -out "$1/cert.pem" -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" 2>/dev/null
  chmod 600 "$1/key.pem"
}

# raise_nofile N: soft (and if needed hard) open-file limit to at least N.
# Inherited by the server and the clients started afterwards.
raise_nofile() {
  local want=$1 hard
  hard=$(ulimit -Hn)
  if [[ $hard != unlimited && $hard -lt $want ]]; then
    ulimit -Hn "$want" 2>/dev/null || true
    hard=$(ulimit -Hn)
  fi
  if [[ $hard == unlimited || $hard -ge $want ]]; then ulimit -Sn "$want"; else ulimit -Sn "$hard"; fi
}

port_free() {  # port_free PORT: true when nothing listens on it
  [[ -z $(ss -Htln "sport = :$1") ]]
}

listener_pid() {  # listener_pid PORT
  ss -Htlnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2
}

wait_answer() {  # wait_answer PORT [tries of 0.1 s]
  local i
  for ((i = 0; i < ${2:-100}; i++)); do
    curl -sk -o /dev/null --max-time 1 "$(base_url "$1")/" && return 0
    sleep 0.1
  done
  return 1
}

# start_svc PORT PCAP CERTDIR LOGFILE PIDFILE [detach]
# Starts the service pinned to SERVER_CPU, waits until it answers, writes its
# PID to PIDFILE.  With "detach" it runs in its own session (outlives us).
start_svc() {
  local port=$1 pcap=$2 certs=$3 logf=$4 pidf=$5 detach=${6:-} pid
  [[ -x $SERVER_BIN ]] || { echo "no server binary at $SERVER_BIN" >&2; return 1; }
  port_free "$port" || { echo "port $port is already in use" >&2; return 1; }
  local envs=(ADMIN_USER="$ADMIN_USER" ADMIN_PASS="$ADMIN_PASS" PCAP_PATH="$pcap"
              TLS_CERT="$certs/cert.pem" TLS_KEY="$certs/key.pem" ADDR="$HOST:$port")
  if [[ $HOST == *:* ]]; then envs[-1]="ADDR=[$HOST]:$port"; fi
  # SERVER_ENV: extra VAR=value words for the server alone (an LD_PRELOAD, say)
  # shellcheck disable=SC2206
  [[ -n ${SERVER_ENV:-} ]] && envs+=($SERVER_ENV)
  if [[ $detach == detach ]]; then
    env "${envs[@]}" setsid taskset -c "$SERVER_CPU" "$SERVER_BIN" </dev/null >>"$logf" 2>&1 &
  else
    env "${envs[@]}" taskset -c "$SERVER_CPU" "$SERVER_BIN" </dev/null >>"$logf" 2>&1 &
  fi
  pid=$!
  if ! wait_answer "$port" 100; then
    echo "server did not answer on port $port (log: $logf)" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  # env/setsid/taskset all exec, so $! is the server; confirm with the socket.
  local lp; lp=$(listener_pid "$port")
  [[ -n $lp ]] && pid=$lp
  echo "$pid" > "$pidf"
}

# stop_svc PIDFILE: TERM the recorded PID (only if it is our server binary),
# wait up to 15 s, then KILL.
stop_svc() {
  local pidf=$1 pid i
  [[ -s $pidf ]] || return 0
  pid=$(cat "$pidf")
  # /proc/PID/exe reads "... (deleted)" when the binary was rebuilt meanwhile
  if [[ -r /proc/$pid/exe && $(readlink "/proc/$pid/exe") == "$(readlink -f "$SERVER_BIN")"?( \(deleted\)) ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$pidf"
}

srv_ticks() {  # srv_ticks PID: utime+stime of the process (all threads), ticks
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}
rss_kib() {  # rss_kib PID
  awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status"
}
core_ticks() {  # core_ticks CPU: "busy total" ticks of one CPU from /proc/stat
  awk -v c="cpu$1" '$1 == c {t = 0; for (i = 2; i <= 9; i++) t += $i; print t - $5 - $6, t}' /proc/stat
}

# cpu_window PID DELAY SPAN FILE: in the background, after DELAY s measure for
# SPAN s; writes "server_ticks seconds client_busy_ticks client_total_ticks
# rss_kib" to FILE (rss sampled at the end of the window).
cpu_window() {
  (
    sleep "$2"
    local s0 c0 s1 c1 t0 t1
    s0=$(srv_ticks "$1"); c0=$(core_ticks "$CLIENT_CPU"); t0=$(date +%s.%N)
    sleep "$3"
    s1=$(srv_ticks "$1"); c1=$(core_ticks "$CLIENT_CPU"); t1=$(date +%s.%N)
    echo "$((s1 - s0)) $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}') \
$(( ${c1% *} - ${c0% *} )) $(( ${c1#* } - ${c0#* } )) $(rss_kib "$1")"
  ) > "$4" &
}
