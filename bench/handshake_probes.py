#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Driver of bench/handshake_probes.sh: a good client beside a handshake
flood, against any server on 127.0.0.1:PORT.

    handshake_probes.py --port P --probe replay|close|none --conns N
                        [--procs K] [--seconds S] [--flood-cpus 10,11]

The good client keeps one HTTP/1.1 connection and GETs / on it every 20 ms
("warm"), and every 200 ms opens a new TLS connection and GETs / on it
("cold": the handshake and the request, timed apart). The flood is
hostile.py's tls_hello_replay or tls_hello_close kind, N connections at a
time over K processes, each pinned to one of --flood-cpus. Prints one JSON
line of percentiles in milliseconds. A measurement: nothing asserts, and
every loop ends at the --seconds deadline.
"""

import argparse
import json
import multiprocessing as mp
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def read_reply(s):
    """Reads one reply with a Content-Length; returns its status."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed")
        body += chunk
    return int(head.split(b" ", 2)[1])


def connect(port, ctx, timeout):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def good_client(port, seconds, timeout):
    ctx = hostile.client_context("http/1.1")
    out = {"warm": [], "cold_handshake": [], "cold_request": [], "fail": 0}
    end = time.monotonic() + seconds

    def warm():
        s = None
        while time.monotonic() < end:
            try:
                if s is None:
                    s = connect(port, ctx, timeout)
                t = time.monotonic()
                s.sendall(REQUEST)
                read_reply(s)
                out["warm"].append((time.monotonic() - t) * 1000)
            except OSError:
                out["fail"] += 1
                s = None
            time.sleep(0.02)

    def cold():
        while time.monotonic() < end:
            try:
                t = time.monotonic()
                s = connect(port, ctx, timeout)
                t2 = time.monotonic()
                s.sendall(REQUEST)
                read_reply(s)
                out["cold_handshake"].append((t2 - t) * 1000)
                out["cold_request"].append((time.monotonic() - t2) * 1000)
                s.close()
            except OSError:
                out["fail"] += 1
            time.sleep(0.2)

    return out, warm, cold


def good_part(which, port, seconds, timeout, cpu, queue):
    """One of the good client's two halves in a process of its own, so that
    neither waits for the other's turn at the interpreter."""
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    out, warm, cold = good_client(port, seconds, timeout)
    (warm if which == "warm" else cold)()
    queue.put(out)


def server_ticks(pid):
    """utime + stime of every process of the server (h2o's key process too)."""
    total = 0
    for p in [pid] + children(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(x) for x in f.read().split()]
    except OSError:
        return []
    return kids + [g for k in kids for g in children(k)]


def flood_main(kind, target, port, seconds, cpu, out_dir, counters, slot):
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    args = argparse.Namespace(port=port, out=out_dir)
    hostile.HelloFlood(kind, target, args, counters, slot, time.monotonic() + seconds).run()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--probe", choices=("replay", "close", "none"), required=True)
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--procs", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--warmup", type=float, default=2, help="flood alone before the good client starts")
    ap.add_argument("--flood-cpus", default="")
    ap.add_argument("--good-cpus", default="", help="warm,cold")
    ap.add_argument("--pid", type=int, default=0, help="the server's, for its CPU share")
    ap.add_argument("--good-timeout", type=float, default=10)
    ap.add_argument("--out", default="/tmp")
    a = ap.parse_args()
    cpus = [int(c) for c in a.flood_cpus.split(",") if c]
    counters = mp.Array("q", a.procs * hostile.NCOUNT, lock=False)
    procs = []
    if a.probe != "none":
        kind = "tls_hello_replay" if a.probe == "replay" else "tls_hello_close"
        for i in range(a.procs):
            p = mp.Process(target=flood_main, args=(kind, a.conns // a.procs, a.port, a.seconds + a.warmup,
                                                    cpus[i % len(cpus)] if cpus else None, a.out, counters, i))
            p.start()
            procs.append(p)
        time.sleep(a.warmup)
    t0 = time.monotonic()
    ticks0 = server_ticks(a.pid) if a.pid else 0
    q = mp.Queue()
    good_cpus = [int(c) for c in a.good_cpus.split(",") if c] or [None, None]
    parts = [mp.Process(target=good_part, args=(w, a.port, a.seconds, a.good_timeout, good_cpus[i % len(good_cpus)], q))
             for i, w in enumerate(("warm", "cold"))]
    for p in parts:
        p.start()
    got = [q.get(timeout=a.seconds + 60) for _ in parts]
    for p in parts:
        p.join()
    g = {k: (got[0][k] + got[1][k]) for k in ("warm", "cold_handshake", "cold_request", "fail")}
    span = time.monotonic() - t0
    busy = (server_ticks(a.pid) - ticks0) / os.sysconf("SC_CLK_TCK") / span if a.pid else None
    for p in procs:
        p.join(timeout=30)
    total = lambda i: sum(counters[s * hostile.NCOUNT + i] for s in range(a.procs))
    r = {"probe": a.probe, "conns": a.conns,
         "flood_conns_per_s": round(total(hostile.C_OPENED) / (span + a.warmup)) if procs else 0,
         "flood_flights_per_s": round(total(hostile.C_READY) / (span + a.warmup)) if procs else 0,
         "good_failures": g["fail"], "server_cpu_share": None if busy is None else round(busy, 2)}
    for k in ("warm", "cold_handshake", "cold_request"):
        r[k + "_n"] = len(g[k])
        for p in (50, 99):
            v = percentile(g[k], p)
            r["%s_p%d" % (k, p)] = None if v is None else round(v, 2)
    print(json.dumps(r))


if __name__ == "__main__":
    main()
