#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# ranges.sh LABEL:PORT:PID[:LOG] ...: the range kinds of bench/hostile.py,
# each alone against each server in turn, with the warm/cold good client
# (GET / every 20 ms kept alive, every 200 ms on a new connection).
#
#   h2_many_ranges  RANGE_CONNS (10) h2load connections x 128 streams, each a
#                   Range of 200 one-byte ranges, read at full speed
#   h2_cold_ranges  one HTTP/2 connection, 128 streams of 200 random
#                   one-byte ranges, the capture's pages evicted every second
#   h1_cold_ranges  one HTTP/1.1 connection, 8 pipelined, as above
#
# MANY_RANGES (200) sets the ranges per request; MANY_RANGES=0 makes
# h2_many_ranges plain downloads of the whole capture, read at full speed.
# The servers must already run (pinned to their CPU) and serve PCAP (a
# capture of 1 GiB stands in for one larger than memory: make it with
# `head -c 1G /dev/urandom`); the clients run on CLIENT_CPU (a list is
# fine). SECONDS_EACH (15), KINDS, OUT. A measurement: nothing asserts.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${OUT:-/tmp/bench-ranges-$(date +%Y%m%d-%H%M%S)}
kinds=${KINDS:-h2_many_ranges,h2_cold_ranges,h1_cold_ranges}
mkdir -p "$out"
for kind in ${kinds//,/ }; do
  conns=1
  [[ $kind == h2_many_ranges ]] && conns=${RANGE_CONNS:-10}
  for target in "$@"; do
    IFS=: read -r label port pid log <<<"$target"
    [[ -n ${log:-} ]] || { log=$out/$label.emptylog; : >"$log"; }
    mkdir -p "$out/$kind-$label"
    cpus=${CLIENT_CPU:-1}
    # hostile.py samples one client core (the first) and SERVER_CPU
    CLIENT_CPU=${cpus%%[,-]*} timeout $((${SECONDS_EACH:-15} + 120)) taskset -c "$cpus" python3 "$here/hostile.py" \
      --port "$port" --pid "$pid" --out "$out/$kind-$label" --pcap "$PCAP" --server-log "$log" \
      --kinds "$kind" --conns "$conns" --many-ranges "${MANY_RANGES:-200}" --seconds "${SECONDS_EACH:-15}" --baseline 2 --good-mode warmcold \
      >"$out/$kind-$label.out" 2>&1 || echo "ranges: $kind against $label failed" >&2
  done
done
python3 - "$out" "$kinds" "$@" > "$out/summary.md" <<'PY'
import json, sys
out, kinds, targets = sys.argv[1], sys.argv[2].split(","), [t.split(":")[0] for t in sys.argv[3:]]
print("| kind | server | warm p50 / p99 / max ms | cold p50 / p99 / max ms | failed |")
print("|---|---|---|---|---|")
for k in kinds:
    for t in targets:
        try:
            r = json.load(open("%s/%s-%s/results.json" % (out, k, t)))
        except (OSError, ValueError):
            print("| %s | %s | - | - | no result |" % (k, t))
            continue
        lat = r["latency_ms"]
        cell = lambda n: "%.1f / %.1f / %.1f" % (lat[n]["p50"], lat[n]["p99"], lat[n]["max"]) if n in lat else "-"
        print("| %s | %s | %s | %s | %d |" % (k, t, cell("mix h1 warm"), cell("mix h1 cold"),
                                              len(r["failures"].get("mix", []))))
PY
cat "$out/summary.md"
echo "$out"
