#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# bench/compare.sh [REPS]: the shared yardstick (../shared/bench beside the
# repository, as CI lays it out) with the
# service next to nginx and h2o, REPS interleaved rounds (default 3, about
# 100 s per target per round), then the summary table relative to nginx.
#
# Starts the peers with the shared peers.sh (and stops them at the end
# if it started them) and the service with bench/restart-svc.sh (stopped at the
# end).  Results: RESULTS (default /tmp/bench-compare-DATE.txt), raw logs
# beside it in *.raw/, the full output of the shared compare.sh in *.log.
#
# On this Debian 12 machine nginx is 1.22, older than the "http2 on;" that
# peers.sh writes, so bench/compat/nginx is put first in PATH for it (see
# there); the project's OpenSSL 3.5 (OPENSSL_PREFIX, default the one the
# build uses) is put first in PATH for the shared run.sh's `openssl speed`.
#
# Settings: SHARED=<repo>/../shared/bench  SVC_PORT=18444  NGINX_PORT=9443
#           H2O_PORT=9444  RESULTS=  (plus the shared run.sh settings, e.g.
#           DURATION, WORKLOADS, and restart-svc.sh's)
#           BEFORE_BIN=  another build of the server (an earlier commit, say)
#           run as a fourth target, "before", on BEFORE_PORT=18445 (its
#           PID file and log under BEFORE_WORK=/tmp/bench-svc-before): what a
#           change cost, in the same interleaved rounds as the peers
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
reps=${1:-3}
SHARED=${SHARED:-$(cd "$here/../.." && pwd)/shared/bench}
export SVC_PORT=${SVC_PORT:-18444}
NGINX_PORT=${NGINX_PORT:-9443}
H2O_PORT=${H2O_PORT:-9444}
RESULTS=${RESULTS:-/tmp/bench-compare-$(date +%Y%m%d-%H%M%S).txt}
export RESULTS

# nginx before 1.25.1 has no "http2 on;" (which peers.sh writes): shim it
nginx_ver=$(nginx -v 2>&1 | sed -n 's|.*nginx/\([0-9.]*\).*|\1|p')
if [[ -n $nginx_ver && $(printf '%s\n' "$nginx_ver" 1.25.1 | sort -V | head -1) != 1.25.1 ]]; then
  log "nginx $nginx_ver: using bench/compat/nginx (listen ... http2 instead of http2 on)"
  export PATH=$here/compat:$PATH
fi
# OpenSSL 3.5 of the project build, when present: openssl speed (the ceiling
# lines, ML-KEM included) and the shared tlsconn client are built against it
ossl=${OPENSSL_PREFIX:-$("$here/../scripts/openssl.sh")}
if [[ -x $ossl/bin/openssl ]]; then
  export OPENSSL_PREFIX=$ossl PATH=$ossl/bin:$PATH
fi

started_peers=
BEFORE_PORT=${BEFORE_PORT:-18445}
BEFORE_WORK=${BEFORE_WORK:-/tmp/bench-svc-before}
before_svc() {  # before_svc start|stop|restart: the BEFORE_BIN instance
  SVC_PORT=$BEFORE_PORT SVC_WORK=$BEFORE_WORK SERVER_BIN=$BEFORE_BIN "$here/restart-svc.sh" "$1"
}
cleanup() {
  "$here/restart-svc.sh" stop || true
  if [[ -n ${BEFORE_BIN:-} ]]; then before_svc stop || true; fi
  if [[ -n $started_peers ]]; then "$SHARED/peers.sh" stop || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if port_free "$NGINX_PORT" && port_free "$H2O_PORT"; then
  log "starting nginx and h2o with $SHARED/peers.sh start"
  NGINX_PORT=$NGINX_PORT H2O_PORT=$H2O_PORT "$SHARED/peers.sh" start >&2
  started_peers=1
elif port_free "$NGINX_PORT" || port_free "$H2O_PORT"; then
  echo "only one of the ports $NGINX_PORT and $H2O_PORT is in use; run $SHARED/peers.sh status" >&2
  exit 1
else
  log "peers already listen on $NGINX_PORT and $H2O_PORT; using them"
fi
port_free "$SVC_PORT" || { echo "port $SVC_PORT is in use; set SVC_PORT" >&2; exit 1; }
"$here/restart-svc.sh" start >&2
targets=("nginx:$NGINX_PORT" "h2o:$H2O_PORT" "svc:$SVC_PORT")
if [[ -n ${BEFORE_BIN:-} ]]; then
  port_free "$BEFORE_PORT" || { echo "port $BEFORE_PORT is in use; set BEFORE_PORT" >&2; exit 1; }
  before_svc start >&2
  targets+=("before:$BEFORE_PORT")
  export RESTART_before="env SVC_PORT=$BEFORE_PORT SVC_WORK=$BEFORE_WORK SERVER_BIN=$BEFORE_BIN $here/restart-svc.sh restart"
fi

log "shared compare.sh: $reps rounds of ${targets[*]} (about $((reps * 5 * ${#targets[@]} / 3)) min); results $RESULTS"
RESTART_svc="$here/restart-svc.sh restart" \
  "$SHARED/compare.sh" "$reps" "${targets[@]}" > "${RESULTS%.txt}.log"
python3 "$SHARED/summarize.py" "$RESULTS" --base nginx | tee "${RESULTS%.txt}.md"
echo "results: $RESULTS (table: ${RESULTS%.txt}.md, output: ${RESULTS%.txt}.log)"
