#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""h2load_stats.py: turn one h2load run into result lines.

  h2load_stats.py --label L --name N --out H2LOAD_STDOUT [--log LOG_FILE]
                  [--cpu CPU_WINDOW_FILE] [--hz 100]

Prints "L N_<figure> value unit" lines:
  N_rps        requests/s over h2load's main phase ("finished in ..." line)
  N_p50, N_p99 request latency in ms, from h2load's --log-file (3rd column,
               microseconds; only main-phase requests are logged)
  N_srv_cpu    server CPU use in % of one core during the CPU window
  N_srv_us     server CPU microseconds per request = srv_cpu / rps (or, with
               --per-request, CPU ticks of the whole run / requests done)
  N_cli_cpu    busy % of the client core during the window
  N_rss        server VmRSS at the end of the window, MiB
  N_check      protocol,cipher,group,alpn,2xx share,errors
The CPU window file holds "server_ticks seconds client_busy client_total
rss_kib" (written by cpu_window in lib.sh).
"""
import argparse
import re


def pct(sorted_vals, q):
    if not sorted_vals:
        return None
    return sorted_vals[min(len(sorted_vals) - 1, int(len(sorted_vals) * q))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--label", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--log")
    ap.add_argument("--cpu")
    ap.add_argument("--hz", type=float, default=100.0)
    ap.add_argument("--per-request", action="store_true",
                    help="the CPU file spans the whole run: srv_us = CPU / requests done")
    a = ap.parse_args()

    def emit(fig, val, unit):
        print(f"{a.label} {a.name}_{fig} {val} {unit}")

    text = open(a.out, errors="replace").read()
    rps = 0.0
    m = re.search(r"^finished in [0-9.]+\w*, ([0-9.]+) req/s", text, re.M)
    if m:
        rps = float(m.group(1))
    emit("rps", f"{rps:.1f}", "req/s")

    def field(pattern, default="-"):
        m = re.search(pattern, text, re.M)
        return m.group(1) if m else default

    total = int(field(r"^requests: (\d+) total", "0"))
    ok2xx = int(field(r"^status codes: (\d+) 2xx", "0"))
    failed = int(field(r"(\d+) failed", "0"))
    errored = int(field(r"(\d+) errored", "0"))
    done = int(field(r"(\d+) done", "0"))
    share = 100.0 * ok2xx / total if total else 0.0
    check = ",".join([
        field(r"^TLS Protocol: (\S+)"), field(r"^Cipher: (\S+)"),
        field(r"^Server Temp Key: (\S+)"), field(r"^Application protocol: (\S+)"),
        f"2xx={share:.1f}%", f"n={total}", f"failed={failed}", f"errored={errored}",
    ])

    if a.log:
        durs = []
        try:
            with open(a.log) as f:
                for line in f:
                    cols = line.split()
                    if len(cols) >= 3:
                        try:
                            durs.append(int(cols[2]))
                        except ValueError:
                            pass
        except FileNotFoundError:
            pass
        durs.sort()
        if durs:
            emit("p50", f"{pct(durs, 0.50) / 1000:.3f}", "ms")
            emit("p99", f"{pct(durs, 0.99) / 1000:.3f}", "ms")

    if a.cpu:
        try:
            vals = open(a.cpu).read().split()
            ticks, secs, cbusy, ctotal = int(vals[0]), float(vals[1]), int(vals[2]), int(vals[3])
            util = ticks / a.hz / secs if secs > 0 else 0.0
            emit("srv_cpu", f"{100 * util:.1f}", "%")
            if a.per_request:
                if done > 0:
                    emit("srv_us", f"{ticks / a.hz * 1e6 / done:.2f}", "us/req")
            elif rps > 0:
                emit("srv_us", f"{util * 1e6 / rps:.2f}", "us/req")
            emit("cli_cpu", f"{100 * cbusy / ctotal if ctotal else 0:.1f}", "%")
            if len(vals) >= 5:
                emit("rss", f"{int(vals[4]) / 1024:.1f}", "MiB")
        except (OSError, ValueError, IndexError):
            pass

    emit("check", check, "check")


if __name__ == "__main__":
    main()
