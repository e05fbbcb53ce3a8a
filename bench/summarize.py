#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""summarize.py RESULTS_FILE: Markdown tables from bench/run.sh's results.txt.

Reads "LABEL figure value unit" lines (lines starting with # are skipped;
unit "check" marks a text value).  A figure measured several times shows as
"median (min-max, n)".
"""
import collections
import re
import statistics
import sys


def fmt(x):
    if x is None:
        return "-"
    if x == 0:
        return "0"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


class Results:
    def __init__(self, path):
        self.nums = collections.defaultdict(list)
        self.text = collections.defaultdict(list)
        self.order = []
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 4 or parts[0].startswith("#"):
                    continue
                _, name, value, unit = parts
                if name not in self.nums and name not in self.text:
                    self.order.append(name)
                if unit == "check":
                    self.text[name].append(value)
                    continue
                try:
                    self.nums[name].append(float(value))
                except ValueError:
                    self.text[name].append(value)

    def med(self, name):
        v = self.nums.get(name)
        return statistics.median(v) if v else None

    def cell(self, name):
        v = self.nums.get(name)
        if not v:
            return "-"
        if len(v) == 1:
            return fmt(v[0])
        return f"{fmt(statistics.median(v))} ({fmt(min(v))}-{fmt(max(v))}, n={len(v)})"

    def txt(self, name):
        return " ".join(self.text.get(name, [])) or "-"


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: summarize.py RESULTS_FILE")
    r = Results(sys.argv[1])
    out = ["# Service benchmarks: how cost grows", ""]
    out.append(f"mode {r.txt('meta_mode')}, commit {r.txt('meta_git')}, started {r.txt('meta_date')}, "
               f"load average {fmt(r.med('meta_load1'))} at start and {fmt(r.med('meta_load1_end'))} at end, "
               f"total {fmt(r.med('total_s'))} s.")
    if r.nums.get("gauge_aes128gcm_16k_start"):
        out.append(f"Machine gauge (AES-128-GCM 16 KiB on the server core, `openssl speed`): "
                   f"{fmt(r.med('gauge_aes128gcm_16k_start'))} MB/s at start, "
                   f"{fmt(r.med('gauge_aes128gcm_16k_end'))} MB/s at end "
                   f"(a large difference means the machine was busy with something else).")
    parts = [f"{m.group(1)} {fmt(r.med(n))} s" for n in r.order if (m := re.match(r"part_(\w+)_s$", n))]
    if parts:
        out.append("Time per part: " + ", ".join(parts) + ".")
    out.append("")

    # ---- 1. connections ------------------------------------------------------
    conns = sorted({int(m.group(2)) for n in r.order if (m := re.match(r"conns_(h1|h2)_c(\d+)_rps$", n))})
    if conns:
        out += ["## 1. GET / : server CPU per request against concurrent connections", "",
                "h2load, one request in flight per connection (`-m 1`), server on one core. "
                "`server us/req` is the figure to compare; `x first` is it relative to the smallest "
                "connection count. If `client CPU` is ~100 % the request rate is client-bound.", ""]
        rows = []
        for proto in ("h1", "h2"):
            first = None
            for n in conns:
                p = f"conns_{proto}_c{n}"
                if p + "_rps" not in r.nums:
                    continue
                us = r.med(p + "_srv_us")
                if first is None:
                    first = us
                rel = f"{us / first:.2f}" if us and first else "-"
                rows.append([f"{n:,}", proto, r.cell(p + "_rps"), r.cell(p + "_srv_us"), rel,
                             r.cell(p + "_srv_cpu"), r.cell(p + "_cli_cpu"), r.cell(p + "_p50"),
                             r.cell(p + "_p99"), r.cell(p + "_rss"), r.txt(p + "_check")])
        out.append(table(["connections", "proto", "req/s", "server us/req", "x first", "server CPU %",
                          "client CPU %", "p50 ms", "p99 ms", "server RSS MiB", "check"], rows))
        skipped = [n for n in r.order if re.match(r"conns_c\d+_check$", n)]
        for n in skipped:
            out.append(f"\n{n}: {r.txt(n)}")
        out.append("")

    # ---- 2. store size -------------------------------------------------------
    points = [m.group(1) for n in r.order if (m := re.match(r"store_(\w+?)_tickets$", n))]
    if points:
        out += ["## 2. POST /api/tickets against the number of stored tickets", "",
                f"Ticket body {int(r.med('meta_ticket_json_bytes') or 0)} bytes of JSON. `tickets` and `RSS` are read "
                "before the probes at that point; `B/ticket` is (RSS - previous RSS) / (tickets - previous "
                "tickets). Probes: `c1` = one connection, one request at a time (pure latency); "
                "`load` = 8 connections x 32 streams over h2. Server us/req = server CPU of the whole probe / requests.", ""]
        rows = []
        for pt in points:
            p = f"store_{pt}"
            tickets = r.med(p + "_tickets")
            fill = r.med(p + "_fill_s")
            rows.append([pt, f"{int(tickets):,}" if tickets is not None else "-", r.cell(p + "_rss"), r.cell(p + "_bytes_per_ticket"),
                         fmt(fill),
                         f"{r.cell(p + '_post_h2_c1_p50')} / {r.cell(p + '_post_h2_c1_p99')}",
                         f"{r.cell(p + '_post_h1_c1_p50')} / {r.cell(p + '_post_h1_c1_p99')}",
                         r.cell(p + "_post_h2_load_rps"),
                         f"{r.cell(p + '_post_h2_load_p50')} / {r.cell(p + '_post_h2_load_p99')}",
                         r.cell(p + "_post_h2_load_srv_us")])
        out.append(table(["store", "tickets", "RSS MiB", "B/ticket", "fill s",
                          "h2 c1 p50/p99 ms", "h1 c1 p50/p99 ms", "h2 load req/s",
                          "h2 load p50/p99 ms", "h2 load server us/req"], rows))
        t0, t1 = r.med(f"store_{points[0]}_tickets"), r.med(f"store_{points[-1]}_tickets")
        m0, m1 = r.med(f"store_{points[0]}_rss"), r.med(f"store_{points[-1]}_rss")
        if None not in (t0, t1, m0, m1) and t1 > t0:
            out.append(f"\nOverall: {fmt((m1 - m0) * 1048576 / (t1 - t0))} bytes of RSS per stored ticket "
                       f"({int(t0):,} -> {int(t1):,} tickets, {fmt(m0)} -> {fmt(m1)} MiB).")
        rates = [f"{pt}: {fmt(r.med(f'store_{pt}_fill_rate'))}/s" for pt in points
                 if r.med(f"store_{pt}_fill_rate")]
        if rates:
            out.append("Fill rate (h2load POSTs, 4 connections x 100 streams, tickets per second): "
                       + ", ".join(rates) + ".")
        checks = sorted({re.sub(r",n=\d+", "", c) for n in r.order
                         if n.startswith("store_") and n.endswith("_check") for c in r.text.get(n, [])})
        if checks:
            out.append("Checks seen: " + "; ".join(f"`{c}`" for c in checks))
        out.append("")

    # ---- 3. downloads --------------------------------------------------------
    sizes = []
    for n in r.order:
        m = re.match(r"dl_(\w+?)_(h1|h2)(_check)?$", n)
        if m and m.group(1) not in sizes:
            sizes.append(m.group(1))
    if sizes:
        out += ["## 3. GET /monitoring/capture.pcap: whole-file download", "",
                "curl -o /dev/null, one download at a time; MB/s = 10^6 bytes/s (size / curl's time_total). "
                "Server CPU over all runs of that size and protocol; `server us/MB` = server CPU "
                "microseconds per 10^6 bytes sent. `cache fill s`: one `cat` of the file before the downloads, "
                "so that they read from the page cache.", ""]
        rows = []
        for s in sizes:
            for proto in ("h1", "h2"):
                p = f"dl_{s}_{proto}"
                if p not in r.nums and p + "_check" not in r.text:
                    if f"dl_{s}_check" in r.text and proto == "h1":
                        rows.append([s, "-", "-", "-", "-", "-", "-", r.txt(f"dl_{s}_check")])
                    continue
                rows.append([s, proto, r.cell(p), r.cell(p + "_srv_cpu"), r.cell(p + "_srv_us_per_mb"),
                             r.cell(p + "_cli_cpu"), r.cell(f"dl_{s}_cache_fill_s"), r.txt(p + "_check")])
        out.append(table(["file", "proto", "MB/s", "server CPU %", "server us/MB", "client CPU %",
                          "cache fill s", "check"], rows))
        out.append("")

    # ---- 4. ranges -----------------------------------------------------------
    if any(n.startswith("rng_") for n in r.order):
        out += ["## 4. Parallel range requests", "",
                "One `curl -Z` per round: 100 ranges of 1 MiB at different offsets of the large file "
                "(h1: up to 100 connections; h2: multiplexed). Aggregate MB/s = bytes / wall time of the "
                "round (includes curl start-up and the handshakes).", ""]
        rows = []
        for proto in ("h1", "h2"):
            p = f"rng_{proto}"
            if p + "_agg" in r.nums:
                rows.append([proto, r.cell(p + "_agg"), r.cell(p + "_srv_cpu"), r.cell(p + "_srv_us_per_mb"),
                             r.cell(p + "_cli_cpu"), r.txt(p + "_check")])
        if rows:
            out.append(table(["proto", "aggregate MB/s", "server CPU %", "server us/MB", "client CPU %", "check"],
                             rows))
        if "rng_check" in r.text:
            out.append(f"\nranges: {r.txt('rng_check')}")
        out.append("")

    print("\n".join(out))


if __name__ == "__main__":
    main()
