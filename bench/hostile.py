#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Driver of bench/hostile.sh: thousands of hostile connections of every kind
at once against a running server, while one good client keeps fetching the
page, posting tickets and downloading the capture over both protocols.

    hostile.py --port P --pid PID --out DIR [--conns N] [--seconds S] ...

One process per hostile kind (non-blocking sockets on one selector each,
niced so the good client comes first on the shared client core), one process
for the good client, and this one sampling the server from /proc.  Writes
results.json, samples.tsv, good.tsv and summary.md into DIR.

A measurement, not a test: nothing here asserts.  Every loop is bounded by
the --seconds deadline; the caller wraps the whole run in `timeout`.
"""

import argparse
import base64
import ctypes
import ctypes.util
import errno
import json
import multiprocessing as mp
import os
import random
import re
import selectors
import socket
import ssl
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import hpack_block, hpack_int  # noqa: E402  (raw frames: python3 here has no h2 module)

CAPTURE = "/monitoring/capture.pcap"

# HTTP/2 frame types and flags.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE = 2, 4
# What a hostile socket may queue unsent on our side (--client-unsent). The
# kinds that send as fast as they can (pipelined requests, floods, tiny
# records) would otherwise fill their send buffers to tcp_wmem's maximum
# while the server reads at its own pace: h1_pipeline_head alone queued
# 2.8 MB per socket, 1.3 GiB in all, and on loopback that counts in the
# host's TCP memory beside the server's sockets, pushing the host past
# tcp_mem pressure by the driver's own doing (every connection of the host,
# the good client's too, then slows down). A real attacker's send queues are
# on its own hosts; the server sees the same full-speed input either way.
TCP_NOTSENT_LOWAT = getattr(socket, "TCP_NOTSENT_LOWAT", 25)
READER_WINDOW = 16 << 20  # what the h2 stalled reader opens: the whole capture may come
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

KINDS = ["h2_stalled_download", "h1_ranges_unread", "h1_slow_body", "h2_unfinished_upload",
         "h1_huge_header", "h2_continuation", "tls_half_hello",
         "h1_chunk_ext", "h1_chunk_zeros", "h1_trailers", "h1_tiny_fields", "h1_pipeline_head",
         "h1_tiny_records", "tls_key_update",
         "h2_flood_window_update", "h2_flood_priority", "h2_flood_empty_data", "h2_hpack_bomb", "h2_tiny_records",
         "h1_stalled_reader", "h2_stalled_reader"]
# Not in the default mix (bench/ranges.sh runs them, each alone): the cold
# kinds evict the capture's pages, which would change what every other
# kind and the good client's download measure, and h2_many_ranges runs
# h2load.
RANGE_KINDS = ["h2_many_ranges", "h2_cold_ranges", "h1_cold_ranges"]
# Floods that keep the server's CPU busy with handshakes by design: not in
# the default mix (which measures what each connection holds); run on their
# own (bench/handshake_probes.sh, or --kinds).
FLOOD_KINDS = ["tls_hello_replay", "tls_hello_close"]
KIND_TEXT = {
    "h2_stalled_download": "HTTP/2, SETTINGS_INITIAL_WINDOW_SIZE=0, {stall_streams} streams each GET the capture, never a WINDOW_UPDATE",
    "h1_ranges_unread": "HTTP/1.1 GET capture with Range: bytes=0-0,2-2,... ({ranges} ranges, {range_header_kib:.0f} KiB header), reply never read",
    "h1_slow_body": "HTTP/1.1 POST /api/tickets (no credentials), Content-Length 1,000,000, one byte every {slow_interval:g} s",
    "h2_unfinished_upload": "HTTP/2, {upload_streams} streams of POST /api/tickets, HEADERS without END_STREAM + {upload_bytes} B of DATA each, never finished",
    "h1_huge_header": "HTTP/1.1 GET / with {huge_header_kib} KiB of header fields, the header never ended",
    "h2_continuation": "HTTP/2 HEADERS without END_HEADERS + {continuations} CONTINUATIONs of 16 KiB, never ended",
    "tls_half_hello": "TCP, half a TLS ClientHello, then nothing",
    "h1_chunk_ext": "HTTP/1.1 chunked POST, a chunk extension `1;aaaa...` that never ends, sent at full speed",
    "h1_chunk_zeros": "HTTP/1.1 chunked POST, a chunk size of leading zeros that never ends, sent at full speed",
    "h1_trailers": "HTTP/1.1 chunked POST, the last chunk, then 1 KB trailer fields that never end, at full speed",
    "h1_tiny_fields": "HTTP/1.1 GET / with a 1 MiB header of fields `a:` (262,143 of them), then idle",
    "h1_pipeline_head": "HTTP/1.1 HEAD / pipelined at full speed, 400 requests per send, replies read",
    "h1_tiny_records": "HTTP/1.1 HEAD / pipelined one byte per TLS record, in bursts of {tiny_burst} records across the kind's connections, replies read",
    "tls_key_update": "TLS 1.3 (HTTP/1.1), KeyUpdate with update_requested in a loop, through libssl",
    "h2_flood_window_update": "HTTP/2, WINDOW_UPDATE frames on the connection at full speed, no request",
    "h2_flood_priority": "HTTP/2, PRIORITY frames at full speed, no request",
    "h2_flood_empty_data": "HTTP/2, one unfinished POST, then empty DATA frames on it at full speed",
    "h2_hpack_bomb": "HTTP/2, HEADERS blocks of 16 KiB referencing a 4,000-byte table entry 16,000 times (64 MB decoded each), one new stream after another",
    "h2_tiny_records": "HTTP/2 GET / streams one byte per TLS record, in bursts of {tiny_burst} records across the kind's connections, replies read",
    "h1_stalled_reader": "HTTP/1.1 GET capture, the reply never read",
    "h2_stalled_reader": "HTTP/2 GET capture with 16 MiB stream and connection windows (as curl opens them), never read",
    "h2_many_ranges": "h2load, {range_streams} streams per connection, each GET capture with a Range of {many_ranges} one-byte ranges, read at full speed",
    "h2_cold_ranges": "HTTP/2, {range_streams} streams, each a Range of {many_ranges} random one-byte ranges, the capture's pages evicted every second",
    "h1_cold_ranges": "HTTP/1.1, {h1_pipeline} pipelined, each a Range of {many_ranges} random one-byte ranges, the capture's pages evicted every second",
    "tls_hello_replay": "TCP, one captured TLS ClientHello replayed (the client makes no key), the server's first flight read, closed, again",
    "tls_hello_close": "TCP, one captured TLS ClientHello and the client's close at once, again as fast as it goes",
}
# Kinds that send for as long as the socket takes it: their filler is
# appended whenever what they had to send is out.
FILLERS = {
    "h1_chunk_ext": b"a" * 16384,
    "h1_chunk_zeros": b"0" * 16384,
    "h1_trailers": b"".join(b"X-Trailer-%02d: %s\r\n" % (i, b"t" * 1000) for i in range(16)),
    "h1_pipeline_head": b"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n" * 400,
}
CHUNKED_POST = b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
# Live counters each worker keeps in its slot of a shared array.
C_OPEN, C_OPENED, C_READY, C_CUT, C_FAIL, C_PEAK = range(6)
NCOUNT = 6


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", ftype, flags, stream) + payload


def settings(pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


H2_POST = hpack_block([(":method", "POST"), (":scheme", "https"), (":path", "/api/tickets"),
                       (":authority", "localhost")])
H2_GET = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", "/"), (":authority", "localhost")])
PRIORITY = 2
FILLERS.update({
    "h2_flood_window_update": frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)) * 1000,
    "h2_flood_priority": frame(PRIORITY, 0, 1001, struct.pack(">IB", 0, 15)) * 1000,
    "h2_flood_empty_data": frame(DATA, 0, 1) * 1000,
})


def hpack_bomb(sid):
    """A HEADERS frame of about 16 KiB on stream `sid`: a 4,000-byte field
    added to the decoder's table, then referenced 12,000 times."""
    name, value = b"x-amp", b"v" * 4000
    block = (H2_GET + b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
             + bytes([0x80 | 62]) * 12000)
    return frame(HEADERS, END_HEADERS | END_STREAM, sid, block)


def client_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    try:
        ctx.set_ecdh_curve("X25519")
    except (ValueError, ssl.SSLError):
        pass
    if alpn:
        ctx.set_alpn_protocols([alpn])
    return ctx


def bio_handshake(ctx, sock):
    """A TLS handshake on `sock` through memory BIOs: (obj, incoming,
    outgoing), or None when the server closes first."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    while True:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            sock.sendall(out.read())
            data = sock.recv(65536)
            if not data:
                return None
            inc.write(data)
    sock.sendall(out.read())
    return obj, inc, out


def half_client_hello():
    """The first half of a real ClientHello record, made once."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_context("h2").wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = out.read()
    return hello[:len(hello) // 2]


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    # nearest rank
    k = -(-len(sorted_values) * p // 100)
    return sorted_values[min(len(sorted_values), max(1, int(k))) - 1]


# --- hostile workers ----------------------------------------------------------

class Conn:
    __slots__ = ("sock", "state", "out", "inbuf", "reads", "next_at", "stream_win", "conn_win",
                 "peer_init_win", "remaining", "sent_body", "born", "status_seen", "registered", "next_sid")

    def __init__(self, sock):
        self.sock = sock
        self.state = "connecting"
        self.out = bytearray()
        self.inbuf = bytearray()
        self.reads = True
        self.next_at = 0.0
        self.next_sid = 1
        self.stream_win = {}
        self.conn_win = 65535
        self.peer_init_win = 65535
        self.remaining = {}
        self.sent_body = 0
        self.born = time.monotonic()
        self.status_seen = False
        self.registered = 0


class Worker:
    """Holds `target` connections of one kind open until `end`; replaces the
    ones the server closes, at most `reconnect_rate` a second."""

    def __init__(self, kind, target, args, counters, slot, end):
        self.kind, self.target, self.a = kind, target, args
        self.counters, self.slot, self.end = counters, slot, end
        self.sel = selectors.DefaultSelector()
        self.conns = set()
        self.handshaking = 0
        self.tls = kind != "tls_half_hello"
        self.ctx = client_context("h2" if kind.startswith("h2") else "http/1.1")
        self.events = {}  # what the server answered: statuses, RST/GOAWAY codes, errors
        self.tokens = 0.0
        self.ramped = False
        self.ramp_s = None
        self.t0 = time.monotonic()
        self.hello = half_client_hello() if kind == "tls_half_hello" else b""
        self.filler = FILLERS.get(kind, b"")
        self.prepare_payloads()

    def count(self, i, d=1):
        self.counters[self.slot * NCOUNT + i] += d

    def note(self, what):
        self.events[what] = self.events.get(what, 0) + 1

    def prepare_payloads(self):
        a = self.a
        if self.kind == "h1_ranges_unread":
            spec = ",".join("%d-%d" % (2 * i, 2 * i) for i in range(a.ranges))
            self.payload = ("GET %s HTTP/1.1\r\nHost: localhost\r\nRange: bytes=%s\r\n\r\n" % (CAPTURE, spec)).encode()
        elif self.kind == "h1_slow_body":
            self.payload = (b"POST /api/tickets HTTP/1.1\r\nHost: localhost\r\n"
                            b"Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")
        elif self.kind == "h1_huge_header":
            line = lambda i: b"X-Fill-%05d: %s\r\n" % (i, b"a" * 1000)
            n = a.huge_header_kib * 1024 // len(line(0))
            self.payload = b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"".join(line(i) for i in range(n))
        elif self.kind == "h1_stalled_reader":
            self.payload = ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % CAPTURE).encode()
        elif self.kind == "h2_stalled_reader":
            block = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", CAPTURE),
                                 (":authority", "localhost")])
            self.payload = (PREFACE + settings([(SETTINGS_INITIAL_WINDOW_SIZE, READER_WINDOW), (SETTINGS_ENABLE_PUSH, 0)])
                            + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", READER_WINDOW - 65535))
                            + frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
        elif self.kind == "h2_stalled_download":
            block = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", CAPTURE),
                                 (":authority", "localhost")])
            self.payload = (PREFACE + settings([(SETTINGS_INITIAL_WINDOW_SIZE, 0), (SETTINGS_ENABLE_PUSH, 0)])
                            + b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, block)
                                       for i in range(a.stall_streams)))
        elif self.kind == "h2_unfinished_upload":
            block = hpack_block([(":method", "POST"), (":scheme", "https"), (":path", "/api/tickets"),
                                 (":authority", "localhost"), ("content-type", "application/json")])
            self.payload = PREFACE + settings([(SETTINGS_ENABLE_PUSH, 0)]) + b"".join(
                frame(HEADERS, END_HEADERS, 2 * i + 1, block) for i in range(a.upload_streams))
        elif self.kind == "h2_continuation":
            head = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", "/"),
                                (":authority", "localhost")])
            fill = lambda i: hpack_block([("x-fill-%03d" % i, "b" * 4000)])
            per = (16384 - 64) // len(fill(0))
            frames = [frame(HEADERS, END_STREAM, 1, head + b"".join(fill(i) for i in range(per)))]
            for c in range(a.continuations):
                frames.append(frame(CONTINUATION, 0, 1, b"".join(fill((c + 1) * per + i) for i in range(per))))
            self.payload = PREFACE + settings([(SETTINGS_ENABLE_PUSH, 0)]) + b"".join(frames)
        elif self.kind in ("h1_chunk_ext", "h1_chunk_zeros", "h1_trailers"):
            self.payload = CHUNKED_POST + {"h1_chunk_ext": b"1;", "h1_chunk_zeros": b"", "h1_trailers": b"0\r\n"}[self.kind]
        elif self.kind.startswith("h2_flood_") or self.kind == "h2_hpack_bomb":
            self.payload = PREFACE + settings([(SETTINGS_ENABLE_PUSH, 0)])
            if self.kind == "h2_flood_empty_data":
                self.payload += frame(HEADERS, END_HEADERS, 1, H2_POST)
            if self.kind == "h2_hpack_bomb":
                self.filler = self.next_bomb
        elif self.kind == "h1_tiny_fields":
            self.payload = b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"a:\r\n" * ((1 << 20) // 4 - 10) + b"\r\n"
        else:
            self.payload = self.hello

    # connection life

    def open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.a.client_unsent > 0:
            s.setsockopt(socket.IPPROTO_TCP, TCP_NOTSENT_LOWAT, self.a.client_unsent)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", self.a.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            self.count(C_FAIL)
            self.note("connect errno %s" % errno.errorcode.get(rc, rc))
            return
        c = Conn(s)
        self.conns.add(c)
        self.handshaking += 1
        self.count(C_OPEN)
        self.count(C_OPENED)
        self.watch(c, selectors.EVENT_WRITE)

    def watch(self, c, mask):
        if mask == c.registered:
            return
        if c.registered and mask:
            self.sel.modify(c.sock, mask, c)
        elif mask:
            self.sel.register(c.sock, mask, c)
        else:
            self.sel.unregister(c.sock)
        c.registered = mask

    def drop(self, c, by_server, why=None):
        if c.state == "closed":
            return
        if c.state in ("connecting", "handshake"):
            self.handshaking -= 1
        c.state = "closed"
        self.watch(c, 0)
        try:
            c.sock.close()
        except OSError:
            pass
        self.conns.discard(c)
        self.count(C_OPEN, -1)
        self.count(C_CUT if by_server else C_FAIL)
        if why:
            self.note(why)

    def established(self, c):
        self.handshaking -= 1
        c.state = "active"
        self.count(C_READY)
        c.out += self.payload
        if self.kind == "h1_slow_body":
            c.next_at = time.monotonic() + random.uniform(0, self.a.slow_interval)
        elif self.kind in ("h1_ranges_unread", "h1_stalled_reader", "h2_stalled_reader"):
            c.reads = False  # the reply is never read
        elif self.kind == "h2_unfinished_upload":
            c.remaining = {2 * i + 1: self.a.upload_bytes for i in range(self.a.upload_streams)}
            c.stream_win = {sid: 65535 for sid in c.remaining}
            self.pump_uploads(c)
        self.flush(c)

    def next_bomb(self, c):
        c.next_sid += 2
        return hpack_bomb(c.next_sid - 2)

    def want(self, c):
        if self.filler and not c.out and c.state == "active":
            c.out += self.filler(c) if callable(self.filler) else self.filler
        mask = selectors.EVENT_READ if c.reads else 0
        if c.out:
            mask |= selectors.EVENT_WRITE
        self.watch(c, mask)

    def flush(self, c):
        while c.out:
            chunk = bytes(c.out[:65536])
            try:
                n = c.sock.send(chunk)
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                break
            except (OSError, ssl.SSLError) as e:
                self.drop(c, True, "send: %s" % type(e).__name__)
                return
            del c.out[:n]
        self.want(c)

    def on_event(self, c, mask):
        if c.state == "connecting":
            err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                self.drop(c, False, "connect errno %s" % errno.errorcode.get(err, err))
                return
            if not self.tls:
                self.handshaking -= 1
                c.state = "active"
                self.count(C_READY)
                c.out += self.payload
                self.flush(c)
                return
            c.sock = self.ctx.wrap_socket(c.sock, server_hostname="localhost", do_handshake_on_connect=False)
            c.state = "handshake"
            self.sel.modify(c.sock, selectors.EVENT_WRITE, c)
        if c.state == "handshake":
            try:
                c.sock.do_handshake()
            except ssl.SSLWantReadError:
                self.watch(c, selectors.EVENT_READ)
                return
            except ssl.SSLWantWriteError:
                self.watch(c, selectors.EVENT_WRITE)
                return
            except (OSError, ssl.SSLError) as e:
                self.drop(c, False, "handshake: %s" % type(e).__name__)
                return
            self.established(c)
            return
        if mask & selectors.EVENT_WRITE:
            self.flush(c)
            if c.state == "closed":
                return
        if mask & selectors.EVENT_READ:
            self.read(c)

    def read(self, c):
        while True:
            try:
                data = c.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                break
            except (OSError, ssl.SSLError) as e:
                self.drop(c, True, "closed by server (%s)" % type(e).__name__)
                return
            if not data:
                self.drop(c, True, "closed by server (EOF)")
                return
            if self.kind.startswith("h2"):
                c.inbuf += data
                self.h2_frames(c)
            elif not c.status_seen:
                c.inbuf += data
                if b"\r\n" in c.inbuf:
                    c.status_seen = True
                    line = bytes(c.inbuf[:c.inbuf.index(b"\r\n")])
                    self.note("reply " + line.decode("latin-1")[:40])
                    c.inbuf = bytearray()
        if c.state != "closed":
            if self.kind == "h2_unfinished_upload":
                self.pump_uploads(c)
            self.flush(c)

    def h2_frames(self, c):
        buf = c.inbuf
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            ftype, flags = buf[3], buf[4]
            sid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            payload = bytes(buf[9:9 + length])
            del buf[:9 + length]
            # Inside an unfinished header block no other frame may follow, not even
            # a SETTINGS or PING ack: the continuation kind stays silent.
            quiet = self.kind == "h2_continuation"
            if ftype == SETTINGS and not flags & ACK:
                if not quiet:
                    c.out += frame(SETTINGS, ACK, 0)
                for i in range(0, len(payload) - 5, 6):
                    k, v = struct.unpack(">HI", payload[i:i + 6])
                    if k == SETTINGS_INITIAL_WINDOW_SIZE:
                        for s in c.stream_win:
                            c.stream_win[s] += v - c.peer_init_win
                        c.peer_init_win = v
            elif ftype == PING and not flags & ACK and not quiet:
                c.out += frame(PING, ACK, 0, payload)
            elif ftype == WINDOW_UPDATE:
                inc = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                if sid == 0:
                    c.conn_win += inc
                elif sid in c.stream_win:
                    c.stream_win[sid] += inc
            elif ftype == RST_STREAM:
                self.note("RST_STREAM code %d" % struct.unpack(">I", payload[:4])[0])
                c.remaining.pop(sid, None)
            elif ftype == GOAWAY:
                self.note("GOAWAY code %d" % struct.unpack(">I", payload[4:8])[0])
            elif ftype == HEADERS:
                self.note("response HEADERS")
            elif ftype == DATA:
                self.note("DATA frames")

    def pump_uploads(self, c):
        body = b'{"title":"' + b"u" * 16384
        for sid in list(c.remaining):
            while c.remaining.get(sid, 0) > 0:
                n = min(c.remaining[sid], 16384, c.stream_win[sid], c.conn_win)
                if n <= 0:
                    break
                c.out += frame(DATA, 0, sid, body[:n])
                c.remaining[sid] -= n
                c.stream_win[sid] -= n
                c.conn_win -= n

    def tick(self, now):
        if self.kind == "h1_slow_body":
            for c in list(self.conns):
                if c.state == "active" and now >= c.next_at:
                    c.next_at = now + self.a.slow_interval
                    if c.sent_body < 1000000:
                        c.out += b" "
                        c.sent_body += 1
                        self.flush(c)
        elif self.kind in ("h1_ranges_unread", "h1_stalled_reader", "h2_stalled_reader"):
            # The reply is never read, so a cut shows only in the socket state.
            for c in list(self.conns):
                if c.state == "active":
                    try:
                        st = c.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
                    except OSError:
                        st = 7
                    if st != 1:  # not ESTABLISHED
                        self.drop(c, True, "closed by server (TCP state %d)" % st)

    def run(self):
        last_tick = 0.0
        last_open = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= self.end:
                break
            open_now = len(self.conns)
            # Ramped once every first connection is made, even if the server
            # already cut some: from then on replacements are rate-limited.
            if self.ramp_s is None and open_now >= self.target and self.handshaking == 0:
                self.ramp_s = now - self.t0
            if self.counters[self.slot * NCOUNT + C_OPENED] >= self.target:
                self.ramped = True
            # First the ramp at full speed, then replacements at a bounded rate.
            self.tokens = min(self.tokens + (now - last_open) * self.a.reconnect_rate, self.a.reconnect_rate)
            last_open = now
            while (len(self.conns) < self.target and self.handshaking < self.a.inflight
                   and (not self.ramped or self.tokens >= 1)):
                if self.ramped:
                    self.tokens -= 1
                self.open_one()
            cur = self.counters[self.slot * NCOUNT + C_OPEN]
            if cur > self.counters[self.slot * NCOUNT + C_PEAK]:
                self.counters[self.slot * NCOUNT + C_PEAK] = cur
            for key, mask in self.sel.select(timeout=0.05):
                self.on_event(key.data, mask)
            if now - last_tick >= 0.5:
                last_tick = now
                self.tick(now)
        with open(os.path.join(self.a.out, "worker-%s.json" % self.kind), "w") as f:
            json.dump({"kind": self.kind, "target": self.target, "ramp_s": self.ramp_s,
                       "events": self.events}, f, indent=1, sort_keys=True)
        for c in list(self.conns):
            try:
                c.sock.close()
            except OSError:
                pass


class Looper:
    """A kind whose connections each run a loop of their own (step) rather
    than wait on a selector: held at `target`, cut ones replaced at the
    reconnect rate. Subclasses open (connected, or None), step (False once
    the server has cut it) and close connections, and say what they met."""

    def __init__(self, kind, target, args, counters, slot, end):
        self.kind, self.target, self.a = kind, target, args
        self.counters, self.slot, self.end = counters, slot, end
        self.events = {}

    def count(self, i, d=1):
        self.counters[self.slot * NCOUNT + i] += d

    def note(self, what):
        self.events[what] = self.events.get(what, 0) + 1

    def open_one(self):
        self.count(C_OPENED)
        try:
            sock = socket.create_connection(("127.0.0.1", self.a.port), timeout=10)
            c = self.connect(sock)
        except (OSError, ssl.SSLError) as e:
            self.count(C_FAIL)
            self.note("connect: %s" % type(e).__name__)
            return None
        if c is None:
            sock.close()
            self.count(C_FAIL)
            self.note("handshake failed")
            return None
        sock.setblocking(False)
        self.count(C_OPEN)
        self.count(C_READY)
        return c

    def run(self):
        conns, tokens, last = [], 0.0, time.monotonic()
        ramped = False
        while time.monotonic() < self.end:
            now = time.monotonic()
            tokens = min(tokens + (now - last) * self.a.reconnect_rate, self.a.reconnect_rate)
            last = now
            while len(conns) < self.target and (not ramped or tokens >= 1):
                if ramped:
                    tokens -= 1
                c = self.open_one()
                if c:
                    conns.append(c)
                if self.counters[self.slot * NCOUNT + C_OPENED] >= self.target:
                    ramped = True
            cur = self.counters[self.slot * NCOUNT + C_OPEN]
            if cur > self.counters[self.slot * NCOUNT + C_PEAK]:
                self.counters[self.slot * NCOUNT + C_PEAK] = cur
            for c in list(conns):
                if not self.step(c):
                    conns.remove(c)
                    self.count(C_OPEN, -1)
                    self.count(C_CUT)
                    self.close(c, True)
            if not conns:
                time.sleep(0.05)
        getattr(self, "finish", lambda: None)()
        with open(os.path.join(self.a.out, "worker-%s.json" % self.kind), "w") as f:
            json.dump({"kind": self.kind, "target": self.target, "ramp_s": None,
                       "events": self.events}, f, indent=1, sort_keys=True)
        for c in conns:
            self.close(c, False)


class KeyUpdater(Looper):
    """tls_key_update: TLS 1.3 connections that each send KeyUpdate
    (update_requested) in a loop and read what comes back. Python's ssl
    module cannot send a KeyUpdate, so this drives libssl through ctypes."""

    WANT_READ, WANT_WRITE = 2, 3

    def __init__(self, *args):
        super().__init__(*args)
        lib = self.lib = ctypes.CDLL(ctypes.util.find_library("ssl"))
        vp = ctypes.c_void_p
        for name, res, argt in [("TLS_client_method", vp, []), ("SSL_CTX_new", vp, [vp]),
                                ("SSL_CTX_ctrl", ctypes.c_long, [vp, ctypes.c_int, ctypes.c_long, vp]),
                                ("SSL_new", vp, [vp]), ("SSL_set_fd", ctypes.c_int, [vp, ctypes.c_int]),
                                ("SSL_set_alpn_protos", ctypes.c_int, [vp, ctypes.c_char_p, ctypes.c_uint]),
                                ("SSL_connect", ctypes.c_int, [vp]), ("SSL_do_handshake", ctypes.c_int, [vp]),
                                ("SSL_key_update", ctypes.c_int, [vp, ctypes.c_int]),
                                ("SSL_read", ctypes.c_int, [vp, ctypes.c_char_p, ctypes.c_int]),
                                ("SSL_get_error", ctypes.c_int, [vp, ctypes.c_int]), ("SSL_free", None, [vp])]:
            f = getattr(lib, name)
            f.restype, f.argtypes = res, argt
        self.ctx = lib.SSL_CTX_new(lib.TLS_client_method())
        lib.SSL_CTX_ctrl(self.ctx, 123, 0x0304, None)  # SSL_CTX_set_min_proto_version(TLS 1.3)
        self.buf = ctypes.create_string_buffer(16384)

    def connect(self, sock):
        sock.setblocking(True)  # for the handshake: libssl reads the descriptor itself
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 10, 0))
        ssl_ = self.lib.SSL_new(self.ctx)
        self.lib.SSL_set_fd(ssl_, sock.fileno())
        self.lib.SSL_set_alpn_protos(ssl_, b"\x08http/1.1", 9)
        if self.lib.SSL_connect(ssl_) != 1:
            self.lib.SSL_free(ssl_)
            return None
        return [sock, ssl_, 0]

    def step(self, c):
        sock, ssl_, sent = c
        for _ in range(64):
            if self.lib.SSL_key_update(ssl_, 1) == 1:
                rc = self.lib.SSL_do_handshake(ssl_)
                if rc == 1:
                    c[2] += 1
                elif self.lib.SSL_get_error(ssl_, rc) not in (self.WANT_READ, self.WANT_WRITE):
                    return False
            while True:  # what the server sends back: its own KeyUpdates
                n = self.lib.SSL_read(ssl_, self.buf, len(self.buf))
                if n > 0:
                    continue
                if self.lib.SSL_get_error(ssl_, n) in (self.WANT_READ, self.WANT_WRITE):
                    break
                return False
        return True

    def close(self, c, by_server):
        sock, ssl_, sent = c
        self.lib.SSL_free(ssl_)
        sock.close()
        if by_server:
            self.note("cut after %d-%d key updates" % (sent // 64 * 64, sent // 64 * 64 + 63))


class TinyRecords(Looper):
    """h1_tiny_records: pipelined HEAD requests one byte per TLS record. The
    records are made in bursts through a memory BIO (--tiny-burst shared by
    the kind's connections, at least 2,000 each) and sent with large
    writes, so the server finds far more records waiting than Python could
    send one send() at a time."""

    def __init__(self, *args):
        super().__init__(*args)
        self.ctx = client_context("http/1.1")
        # Whole requests only: each burst goes on where the last one ended.
        request = b"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"
        burst = max(2000, self.a.tiny_burst // max(1, self.target))
        self.plain = request * max(1, burst // len(request))

    def connect(self, sock):
        tls = bio_handshake(self.ctx, sock)
        if tls is None:
            return None
        obj, inc, out = tls
        return {"sock": sock, "obj": obj, "inc": inc, "out": out, "pending": bytearray(), "records": 0}

    def step(self, c):
        obj, sock = c["obj"], c["sock"]
        if not c["pending"]:
            view = memoryview(self.plain)
            for i in range(len(view)):
                obj.write(view[i:i + 1])
            c["pending"] += c["out"].read()
            c["records"] += len(view)
        try:
            n = sock.send(c["pending"][:1 << 20])
            del c["pending"][:n]
        except BlockingIOError:
            pass
        except OSError:
            return False
        while True:  # the replies
            try:
                data = sock.recv(1 << 18)
            except BlockingIOError:
                break
            except OSError:
                return False
            if not data:
                return False
            c["inc"].write(data)
        try:
            while obj.read(1 << 18):
                pass
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLError:
            return False
        return True

    def close(self, c, by_server):
        c["sock"].close()
        if by_server:
            self.note("cut after about %d records" % c["records"])


class H2TinyRecords(TinyRecords):
    """h2_tiny_records: GET / streams over HTTP/2, one byte per TLS record,
    made in bursts as for h1_tiny_records; each burst opens new streams."""

    def __init__(self, *args):
        super().__init__(*args)
        self.ctx = client_context("h2")
        self.per_burst = max(1, len(self.plain) // (len(H2_GET) + 9))

    def connect(self, sock):
        c = super().connect(sock)
        if c is not None:
            c["sid"] = 1
            c["obj"].write(PREFACE + settings([(SETTINGS_ENABLE_PUSH, 0)]))
            c["pending"] += c["out"].read()
        return c

    def step(self, c):
        if not c["pending"]:
            frames = b"".join(frame(HEADERS, END_HEADERS | END_STREAM, c["sid"] + 2 * i, H2_GET)
                              for i in range(self.per_burst))
            c["sid"] += 2 * self.per_burst
            self.plain = frames
        return super().step(c)


def full_client_hello():
    """A whole real ClientHello record (X25519 key share), made once."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_context("h2").wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


class HelloFlood(Looper):
    """tls_hello_replay and tls_hello_close: `target` connections at a time,
    each sending the same captured ClientHello, so the client makes no key
    and signs nothing while every hello can cost the server a key exchange
    and a signature. replay reads the server's first flight (the proof that
    the server did that work) and closes; close ends its side right after
    the hello. Each connection is replaced at once: the rate is whatever the
    client core and the server allow."""

    def __init__(self, *args):
        super().__init__(*args)
        self.hello = full_client_hello()
        self.close_at_once = self.kind == "tls_hello_close"

    def run(self):  # a selector of its own instead of Looper's steps
        sel = selectors.DefaultSelector()
        live = 0

        def finish(s):
            nonlocal live
            sel.unregister(s)
            s.close()
            live -= 1
            self.count(C_OPEN, -1)

        while time.monotonic() < self.end:
            while live < self.target:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                if self.close_at_once:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)  # hello and FIN in one segment
                s.connect_ex(("127.0.0.1", self.a.port))
                sel.register(s, selectors.EVENT_WRITE, "connecting")
                live += 1
                self.count(C_OPENED)
                self.count(C_OPEN)
            for key, _ in sel.select(0.05):
                s = key.fileobj
                if key.data == "connecting":
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    try:
                        if err:
                            raise OSError(err, os.strerror(err))
                        s.send(self.hello)
                    except OSError as e:
                        self.count(C_FAIL)
                        self.note("connect: %s" % (errno.errorcode.get(e.errno, e.errno)))
                        finish(s)
                        continue
                    if self.close_at_once:
                        try:
                            s.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                        self.count(C_READY)
                        finish(s)
                    else:
                        sel.modify(s, selectors.EVENT_READ, "reading")
                    continue
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if data:
                    self.count(C_READY)
                    self.note("server flight")
                else:
                    self.count(C_CUT)
                    self.note("closed before a flight")
                finish(s)
        with open(os.path.join(self.a.out, "worker-%s.json" % self.kind), "w") as f:
            json.dump({"kind": self.kind, "target": self.target, "ramp_s": None,
                       "events": self.events}, f, indent=1, sort_keys=True)
        for key in list(sel.get_map().values()):
            key.fileobj.close()


LOOPERS = {"tls_key_update": KeyUpdater, "h1_tiny_records": TinyRecords, "h2_tiny_records": H2TinyRecords}
LOOPERS.update({"tls_hello_replay": HelloFlood, "tls_hello_close": HelloFlood})


class RangesBase(Looper):
    """Shared by the range kinds: a TLS connection through a memory BIO (as
    TinyRecords), requests for a Range of --many-ranges one-byte ranges of
    the capture, and replies read as fast as they come and dropped. With
    `cold`, each request's ranges are random and a thread evicts the
    capture's pages every second (posix_fadvise DONTNEED), standing in for
    a capture larger than memory."""

    alpn = "h2"
    cold = False

    def __init__(self, *args):
        super().__init__(*args)
        self.ctx = client_context(self.alpn)
        self.size = self.a.pcap_size
        self.replies = 0
        if self.cold:
            import threading
            threading.Thread(target=self.evict, daemon=True).start()

    def evict(self):
        fd = os.open(self.a.pcap, os.O_RDONLY)
        try:
            while time.monotonic() < self.end:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                time.sleep(1)
        finally:
            os.close(fd)

    def range_header(self):
        n = self.a.many_ranges
        if self.cold:
            offsets = sorted(random.sample(range(self.size), n))
        else:  # one per stretch of the file: every range its own page
            offsets = [i * (self.size // n) for i in range(n)]
        return "bytes=" + ",".join("%d-%d" % (o, o) for o in offsets)

    def connect(self, sock):
        tls = bio_handshake(self.ctx, sock)
        if tls is None:
            return None
        obj, inc, out = tls
        c = {"sock": sock, "obj": obj, "inc": inc, "out": out, "pending": bytearray(), "plain": bytearray()}
        self.begin(c)
        return c

    def step(self, c):
        obj, sock = c["obj"], c["sock"]
        if c["plain"]:
            obj.write(bytes(c["plain"]))
            c["plain"].clear()
        c["pending"] += c["out"].read()
        if c["pending"]:
            try:
                n = sock.send(c["pending"][:1 << 20])
                del c["pending"][:n]
            except BlockingIOError:
                pass
            except OSError:
                return False
        got = bytearray()
        while True:
            try:
                data = sock.recv(1 << 18)
            except BlockingIOError:
                break
            except OSError:
                return False
            if not data:
                return False
            c["inc"].write(data)
        try:
            while True:
                chunk = obj.read(1 << 18)
                if not chunk:
                    break
                got += chunk
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLError:
            return False
        if got:
            self.take(c, got)
        return True

    def close(self, c, by_server):
        c["sock"].close()
        if by_server:
            self.note("cut after %d replies" % self.replies)

    def finish(self):
        self.note("replies %d" % self.replies)


class H2Ranges(RangesBase):
    """h2_many_ranges / h2_cold_ranges: 128 streams at a time, each a GET of
    the capture with a Range of --many-ranges one-byte ranges; a new stream
    for each one that ends."""

    def begin(self, c):
        c.update(sid=1, inbuf=bytearray(), open=0, unacked=0)
        c["plain"] += PREFACE + settings([(SETTINGS_ENABLE_PUSH, 0), (SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24)])
        c["plain"] += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30))
        self.fill(c)

    def fill(self, c):
        while c["open"] < self.a.range_streams:
            block = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", CAPTURE),
                                 (":authority", "localhost"), ("range", self.range_header())])
            c["plain"] += frame(HEADERS, END_HEADERS | END_STREAM, c["sid"], block)
            c["sid"] += 2
            c["open"] += 1

    def take(self, c, got):
        buf = c["inbuf"]
        buf += got
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            length = int.from_bytes(buf[:3], "big")
            ftype, flags = buf[3], buf[4]
            payload = bytes(buf[9:9 + length]) if ftype in (SETTINGS, PING) else b""
            del buf[:9 + length]
            if ftype == SETTINGS and not flags & ACK:
                c["plain"] += frame(SETTINGS, ACK, 0)
            elif ftype == PING and not flags & ACK:
                c["plain"] += frame(PING, ACK, 0, payload)
            elif ftype == DATA:
                c["unacked"] += length
            if ftype in (DATA, HEADERS, RST_STREAM) and (flags & END_STREAM or ftype == RST_STREAM):
                c["open"] -= 1
                self.replies += 1
        if c["unacked"] > 1 << 20:  # the connection's window, kept open
            c["plain"] += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", c["unacked"]))
            c["unacked"] = 0
        self.fill(c)


class H2ColdRanges(H2Ranges):
    cold = True


class H1ColdRanges(RangesBase):
    """h1_cold_ranges: HTTP/1.1, --h1-pipeline requests in flight, each a
    Range of --many-ranges random one-byte ranges, the pages evicted every
    second."""

    alpn = "http/1.1"
    cold = True

    def begin(self, c):
        c.update(inbuf=bytearray(), open=0, body_left=None)
        self.fill(c)

    def fill(self, c):
        while c["open"] < self.a.h1_pipeline:
            c["plain"] += ("GET %s HTTP/1.1\r\nHost: localhost\r\nRange: %s\r\n\r\n"
                           % (CAPTURE, self.range_header())).encode()
            c["open"] += 1

    def take(self, c, got):
        buf = c["inbuf"]
        buf += got
        while True:
            if c["body_left"] is None:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", bytes(buf[:end + 2]))
                c["body_left"] = int(m.group(1)) if m else 0
                del buf[:end + 4]
            take = min(c["body_left"], len(buf))
            del buf[:take]
            c["body_left"] -= take
            if c["body_left"]:
                break
            c["body_left"] = None
            c["open"] -= 1
            self.replies += 1
        self.fill(c)


class H2ManyRanges(RangesBase):
    """h2_many_ranges: h2load (a client that reads as fast as any) keeps
    --range-streams streams open on each of the kind's connections, each a
    GET of the capture with a Range of --many-ranges one-byte ranges
    (--many-ranges 0: the whole capture, downloads read at full speed)."""

    def run(self):
        url = "https://127.0.0.1:%d%s" % (self.a.port, CAPTURE)
        cmd = ["h2load", "-c", str(self.target), "-m", str(self.a.range_streams),
               "-D", str(max(1, int(self.end - time.monotonic())))]
        if self.a.many_ranges > 0:
            cmd += ["-H", "range: " + self.range_header()]
        cmd.append(url)
        self.count(C_OPENED, self.target)
        self.count(C_OPEN, self.target)
        self.count(C_PEAK, self.target)
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded", out)
        self.note("h2load: %s" % (m.group(0) if m else out.strip().splitlines()[-1:]))
        self.count(C_OPEN, -self.target)
        with open(os.path.join(self.a.out, "worker-%s.json" % self.kind), "w") as f:
            json.dump({"kind": self.kind, "target": self.target, "ramp_s": None,
                       "events": self.events}, f, indent=1, sort_keys=True)


LOOPERS.update({"h2_many_ranges": H2ManyRanges, "h2_cold_ranges": H2ColdRanges, "h1_cold_ranges": H1ColdRanges})


def worker_main(kind, target, args, counters, slot, end):
    os.nice(10)  # the good client shares this core and must come first
    try:
        LOOPERS.get(kind, Worker)(kind, target, args, counters, slot, end).run()
    except Exception as e:  # a driver bug must show, not hide behind "0 connections"
        with open(os.path.join(args.out, "worker-%s.error" % kind), "w") as f:
            import traceback
            f.write("%s\n%s" % (e, traceback.format_exc()))
        raise


# --- the good client ---------------------------------------------------------

class GoodClient:
    def __init__(self, args):
        self.a = args
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
        self.ctx = {p: client_context(p) for p in ("h2", "http/1.1")}
        self.n = 0

    def connect(self, alpn):
        raw = socket.create_connection(("127.0.0.1", self.a.port), timeout=self.a.good_timeout)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as curl and h2load do
        try:
            s = self.ctx[alpn].wrap_socket(raw, server_hostname="localhost")
        except Exception:
            raw.close()
            raise
        if s.selected_alpn_protocol() != alpn:
            s.close()
            raise RuntimeError("ALPN %r" % s.selected_alpn_protocol())
        s.settimeout(self.a.good_timeout)
        return s

    def ticket_body(self):
        self.n += 1
        return json.dumps({"title": "good ticket %d" % self.n,
                           "body": "filed by the good client under the hostile mix"}).encode()

    # HTTP/1.1

    def h1_request(self, s, buf, method, path, body=None, headers=()):
        head = "%s %s HTTP/1.1\r\nHost: localhost\r\n" % (method, path)
        for h in headers:
            head += h + "\r\n"
        if body is not None:
            head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
        s.sendall(head.encode() + b"\r\n" + (body or b""))
        while b"\r\n\r\n" not in buf:
            self.fill(s, buf)
        end = buf.index(b"\r\n\r\n")
        lines = bytes(buf[:end]).decode("latin-1").split("\r\n")
        del buf[:end + 4]
        status = int(lines[0].split()[1])
        hdrs = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        if "content-length" not in hdrs:
            raise RuntimeError("reply without Content-Length")
        n = int(hdrs["content-length"])
        while len(buf) < n:
            self.fill(s, buf)
        data = bytes(buf[:n])
        del buf[:n]
        return status, data

    @staticmethod
    def fill(s, buf):
        chunk = s.recv(262144)
        if not chunk:
            raise EOFError("closed by server")
        buf += chunk

    # HTTP/2

    def h2_start(self, s):
        s.sendall(PREFACE + settings([(SETTINGS_ENABLE_PUSH, 0), (SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24)])
                  + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 24)))

    def h2_request(self, s, buf, sid, method, path, body=None, headers=()):
        fields = [(":method", method), (":scheme", "https"), (":path", path), (":authority", "localhost")]
        fields += list(headers)
        if body is not None:
            fields.append(("content-type", "application/json"))
            out = frame(HEADERS, END_HEADERS, sid, hpack_block(fields)) + frame(DATA, END_STREAM, sid, body)
        else:
            out = frame(HEADERS, END_HEADERS | END_STREAM, sid, hpack_block(fields))
        s.sendall(out)
        data = bytearray()
        status = None
        while True:
            while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
                self.fill(s, buf)
            length = int.from_bytes(buf[:3], "big")
            ftype, flags = buf[3], buf[4]
            fsid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            payload = bytes(buf[9:9 + length])
            del buf[:9 + length]
            if ftype == SETTINGS and not flags & ACK:
                s.sendall(frame(SETTINGS, ACK, 0))
            elif ftype == PING and not flags & ACK:
                s.sendall(frame(PING, ACK, 0, payload))
            elif ftype == GOAWAY:
                raise RuntimeError("GOAWAY code %d" % struct.unpack(">I", payload[4:8])[0])
            elif fsid == sid:
                if ftype == RST_STREAM:
                    raise RuntimeError("RST_STREAM code %d" % struct.unpack(">I", payload[:4])[0])
                if ftype == HEADERS:
                    # nghttp2 sends :status 200 as the static entry 8; other
                    # codes (201 ...) as literals, told apart by the body below.
                    # A connection's first block may open with a table size
                    # update (one byte, 0x20-0x3e).
                    block = payload.lstrip(bytes(range(0x20, 0x3f)))
                    status = 200 if block[:1] == b"\x88" else 0
                elif ftype == DATA:
                    data += payload
                if flags & END_STREAM:
                    return status, bytes(data)

    def round(self, proto, record):
        """One fresh connection: handshake, page, ticket, capture."""
        alpn = "h2" if proto == "h2" else "http/1.1"
        t = time.monotonic()
        s = self.connect(alpn)
        record(proto, "connect", time.monotonic() - t)
        buf = bytearray()
        try:
            if proto == "h2":
                self.h2_start(s)
                req = lambda sid, *a, **k: self.h2_request(s, buf, sid, *a, **k)
            else:
                req = lambda sid, *a, **k: self.h1_request(s, buf, *a, **k)
            t = time.monotonic()
            status, body = req(1, "GET", "/")
            if status not in (200,) or b"html" not in body[:400].lower():
                raise RuntimeError("page: status %s, %d bytes" % (status, len(body)))
            record(proto, "page", time.monotonic() - t)

            t = time.monotonic()
            auth = [("authorization", self.auth)] if proto == "h2" else ["Authorization: " + self.auth]
            status, body = req(3, "POST", "/api/tickets", body=self.ticket_body(), headers=auth)
            try:
                ticket = json.loads(body)
                tid = ticket["id"]
            except (ValueError, KeyError, TypeError):
                raise RuntimeError("ticket: status %s, body %r" % (status, body[:120]))
            if proto == "h1" and status != 201:
                raise RuntimeError("ticket: status %s" % status)
            record(proto, "ticket", time.monotonic() - t, tid)

            t = time.monotonic()
            status, body = req(5, "GET", CAPTURE)
            if status != 200 or len(body) != self.a.pcap_size:
                raise RuntimeError("capture: status %s, %d of %d bytes" % (status, len(body), self.a.pcap_size))
            record(proto, "capture", time.monotonic() - t)
        finally:
            s.close()


def good_warmcold(g, stop_at, out, kind, every):
    """GET / every `every` seconds until stop_at: on one kept-alive
    connection (warm, reopened if the server closes it) or a new one each
    time (cold: handshake included)."""
    s, buf = None, bytearray()
    while time.monotonic() < stop_at:
        t = time.monotonic()
        try:
            if s is None or kind == "cold":
                s, buf = g.connect("http/1.1"), bytearray()
                if kind == "warm":
                    t = time.monotonic()
            status, body = g.h1_request(s, buf, "GET", "/")
            if status != 200:
                raise RuntimeError("page: status %s" % status)
            out.write("%.4f\th1\t%s\tok\t%.3f\t\n" % (time.monotonic(), kind, (time.monotonic() - t) * 1000))
        except Exception as e:
            out.write("%.4f\th1\tround\tfail\t%.3f\t%s\n" % (time.monotonic(), (time.monotonic() - t) * 1000,
                                                            ("%s: %s" % (type(e).__name__, e))[:200]))
            if s is not None:
                s.close()
            s = None
        if kind == "cold" and s is not None:
            s.close()
            s = None
        out.flush()
        time.sleep(max(0.0, every - (time.monotonic() - t)))


def good_main(args, stop_at, path):
    """Rounds on both protocols until stop_at, one line per request."""
    g = GoodClient(args)
    if args.good_mode == "warmcold":
        import threading
        with open(path, "w") as out, open(path + ".cold", "w") as cold:
            th = threading.Thread(target=good_warmcold, args=(GoodClient(args), stop_at, cold, "cold", 0.2))
            th.start()
            good_warmcold(g, stop_at, out, "warm", 0.02)
            th.join()
        with open(path, "a") as out, open(path + ".cold") as cold:
            out.write(cold.read())
        os.unlink(path + ".cold")
        return
    with open(path, "w") as out:
        def record(proto, kind, secs, tid=""):
            out.write("%.4f\t%s\t%s\tok\t%.3f\t%s\n" % (time.monotonic(), proto, kind, secs * 1000, tid))

        i = 0
        while time.monotonic() < stop_at:
            proto = ("h1", "h2")[i % 2]
            i += 1
            t = time.monotonic()
            try:
                g.round(proto, record)
            except Exception as e:  # every failure is a request the good client was not served
                out.write("%.4f\t%s\tround\tfail\t%.3f\t%s\n"
                          % (time.monotonic(), proto, (time.monotonic() - t) * 1000,
                             ("%s: %s" % (type(e).__name__, e)).replace("\t", " ")[:200]))
            out.flush()
            time.sleep(args.good_pause)


# --- sampling and the report -------------------------------------------------

def proc_status(pid):
    vals = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "Threads"):
                vals[k] = int(v.split()[0])
    return vals


def proc_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ticks():
    """{cpu: (busy, total)} from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                p = line.split()
                t = [int(x) for x in p[1:9]]
                out[p[0]] = (sum(t) - t[3] - t[4], sum(t))
    return out


def tcp_mem_pages():
    """The host's TCP memory in pages, as /proc/net/sockstat counts it."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                p = line.split()
                return int(p[p.index("mem") + 1])
    return 0


def tcp_mem_limits():
    with open("/proc/sys/net/ipv4/tcp_mem") as f:
        return [int(x) for x in f.read().split()]


def server_socket_mib(port):
    """What the server's own sockets on `port` hold (ss -tmn: receive,
    send queue and forward allocation), in MiB; the clients' sockets on
    loopback count in sockstat too, and are not the server's to bound."""
    out = subprocess.run(["ss", "-tmnH", "state", "all", "sport", "= :%d" % port],
                         capture_output=True, text=True, timeout=30).stdout
    total = 0
    for m in re.finditer(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f(\d+),w(\d+)", out):
        total += int(m.group(1)) + int(m.group(2)) + int(m.group(3))
    return total / 1048576.0


def fd_count(pid, pcap=None):
    names = os.listdir("/proc/%d/fd" % pid)
    if pcap is None:
        return len(names), None
    on_capture = 0
    for n in names:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, n)) == pcap:
                on_capture += 1
        except OSError:
            pass
    return len(names), on_capture


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--pcap", required=True)
    ap.add_argument("--server-log", required=True)
    ap.add_argument("--conns", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=90)
    ap.add_argument("--baseline", type=float, default=5, help="good client alone before and after the mix")
    ap.add_argument("--kinds", default=",".join(KINDS), help="of %s" % ",".join(KINDS + RANGE_KINDS + FLOOD_KINDS))
    ap.add_argument("--user", default="bench")
    ap.add_argument("--password", default="bench-secret")
    ap.add_argument("--stall-streams", type=int, default=100)
    ap.add_argument("--ranges", type=int, default=1000)
    ap.add_argument("--slow-interval", type=float, default=5)
    ap.add_argument("--upload-streams", type=int, default=20)
    ap.add_argument("--upload-bytes", type=int, default=60000)
    ap.add_argument("--huge-header-kib", type=int, default=700)
    ap.add_argument("--continuations", type=int, default=7)
    ap.add_argument("--tiny-burst", type=int, default=200000,
                    help="1-byte TLS records made and sent at once, across the h1_tiny_records connections")
    ap.add_argument("--client-unsent", type=int, default=128 << 10,
                    help="TCP_NOTSENT_LOWAT of every hostile socket; 0: none (the send buffer's autotuned size)")
    ap.add_argument("--reconnect-rate", type=float, default=20, help="replacements per second per kind")
    ap.add_argument("--inflight", type=int, default=64, help="handshakes under way per kind")
    ap.add_argument("--many-ranges", type=int, default=200, help="one-byte ranges per request of the range kinds")
    ap.add_argument("--range-streams", type=int, default=128, help="streams per connection of the h2 range kinds")
    ap.add_argument("--h1-pipeline", type=int, default=8, help="requests in flight of h1_cold_ranges")
    ap.add_argument("--good-mode", choices=["rounds", "warmcold"], default="rounds",
                    help="rounds: page, ticket and capture on a new connection, both protocols; "
                         "warmcold: GET / every 20 ms on one kept-alive connection (warm) and on a new one "
                         "every 200 ms (cold), HTTP/1.1")
    ap.add_argument("--good-timeout", type=float, default=10)
    ap.add_argument("--good-pause", type=float, default=0.05)
    a = ap.parse_args()
    a.pcap_size = os.path.getsize(a.pcap)
    a.pcap_real = os.path.realpath(a.pcap)
    kinds = [k for k in a.kinds.split(",") if k]
    per = [a.conns // len(kinds) + (1 if i < a.conns % len(kinds) else 0) for i in range(len(kinds))]

    counters = mp.Array("q", NCOUNT * len(kinds), lock=False)
    t_start = time.monotonic()
    mix_start = t_start + a.baseline
    mix_end = mix_start + a.seconds
    good_end = mix_end + a.baseline + 3
    good_path = os.path.join(a.out, "good.tsv")
    good = mp.Process(target=good_main, args=(a, good_end, good_path))
    good.start()

    samples = []
    workers = []
    ticks0 = proc_ticks(a.pid)
    last_ticks, last_t = ticks0, time.monotonic()
    last_cores = cpu_ticks()
    srv_cpu, cli_cpu = "cpu%s" % os.environ.get("SERVER_CPU", "0"), "cpu%s" % os.environ.get("CLIENT_CPU", "1")
    last_capture_count = None
    last_socket_mib = None
    ramp_end = None  # when every kind had made its first `per` connections
    i = 0
    while time.monotonic() < good_end + 0.5:
        now = time.monotonic()
        if not workers and now >= mix_start:
            for slot, (kind, n) in enumerate(zip(kinds, per)):
                p = mp.Process(target=worker_main, args=(kind, n, a, counters, slot, mix_end))
                p.start()
                workers.append(p)
        try:
            st = proc_status(a.pid)
            fds, on_cap = fd_count(a.pid, a.pcap_real if i % 10 == 0 else None)
            ticks = proc_ticks(a.pid)
        except OSError:
            samples.append({"t": now - mix_start, "server": "gone"})
            break
        if on_cap is not None:
            last_capture_count = on_cap
            last_socket_mib = server_socket_mib(a.port)
        cpu = 100.0 * (ticks - last_ticks) / os.sysconf("SC_CLK_TCK") / max(1e-3, now - last_t)
        last_ticks, last_t = ticks, now
        cores = cpu_ticks()
        busy = lambda c: 100.0 * (cores[c][0] - last_cores[c][0]) / max(1, cores[c][1] - last_cores[c][1])
        core_busy = (round(busy(srv_cpu)), round(busy(cli_cpu)))
        last_cores = cores
        open_by_kind = [counters[s * NCOUNT + C_OPEN] for s in range(len(kinds))]
        if ramp_end is None and workers and all(counters[s * NCOUNT + C_OPENED] >= per[s] for s in range(len(kinds))):
            ramp_end = now - mix_start
        samples.append({"t": round(now - mix_start, 2), "rss_mib": st["VmRSS"] / 1024.0,
                        "hwm_mib": st["VmHWM"] / 1024.0, "fds": fds, "capture_fds": last_capture_count,
                        "cpu": round(cpu, 1), "cores": core_busy, "open": sum(open_by_kind), "open_by_kind": open_by_kind,
                        "tcp_mem_pages": tcp_mem_pages(), "server_sockets_mib": last_socket_mib})
        i += 1
        time.sleep(max(0.0, 0.5 - (time.monotonic() - now)))
    for p in workers:
        p.join(30)
    good.join(a.good_timeout * 4 + 10)

    # One more ticket after everything: its id says whether any was given out unseen.
    g = GoodClient(a)
    g.n = 10 ** 6
    try:
        s = g.connect("http/1.1")
        _, body = g.h1_request(s, bytearray(), "POST", "/api/tickets", body=g.ticket_body(),
                               headers=["Authorization: " + g.auth])
        s.close()
        final_id = json.loads(body)["id"]
    except Exception as e:
        final_id = "failed: %s" % e

    report(a, kinds, per, counters, samples, good_path, final_id, mix_start, ramp_end)


def report(a, kinds, per, counters, samples, good_path, final_id, mix_start, ramp_end):
    rows = []
    with open(good_path) as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            rows.append({"t": float(p[0]) - mix_start, "proto": p[1], "kind": p[2], "ok": p[3] == "ok",
                         "ms": float(p[4]), "extra": p[5] if len(p) > 5 else ""})
    # "mix": while the hostile clients ran (plus the 3 s they take to go away).
    phase = lambda t: "before" if t < 0 else ("mix" if t <= a.seconds + 3 else "after")
    lat = {}
    fails = {}
    # No hold when some kind never made its first connections (the server
    # stopped accepting them).
    hold_from = ramp_end if ramp_end is not None else float("inf")
    for r in rows:
        ph = phase(r["t"])
        if r["ok"]:
            lat.setdefault((ph, r["proto"], r["kind"]), []).append(r["ms"])
            # "hold": the mix once every first connection is made, all kinds at once
            if ph == "mix" and r["t"] >= hold_from:
                lat.setdefault(("hold", r["proto"], r["kind"]), []).append(r["ms"])
        else:
            fails.setdefault(ph, []).append(r)
    ids = sorted(int(r["extra"]) for r in rows if r["ok"] and r["kind"] == "ticket")
    # The last round after the report's rows has its ticket in final_id - 1.
    dup = len(ids) - len(set(ids))
    consecutive = ids == list(range(1, len(ids) + 1))
    workers = {}
    for k in kinds:
        try:
            with open(os.path.join(a.out, "worker-%s.json" % k)) as f:
                workers[k] = json.load(f)
        except OSError:
            workers[k] = {"events": {"worker wrote no result": 1}}
    live = [s for s in samples if "rss_mib" in s]
    peak_open = max((s["open"] for s in live), default=0)
    peak_open_t = next((s["t"] for s in live if s["open"] == peak_open), None)
    peak_rss = max((s["rss_mib"] for s in live), default=0)
    hwm = max((s["hwm_mib"] for s in live), default=0)
    peak_fds = max((s["fds"] for s in live), default=0)
    peak_cap = max((s["capture_fds"] or 0 for s in live), default=0)
    peak_tcp = max((s["tcp_mem_pages"] for s in live), default=0)
    peak_sock = max((s["server_sockets_mib"] or 0 for s in live), default=0)
    tcp_pressure = tcp_mem_limits()[0]
    base = [s for s in live if s["t"] < 0]
    after = [s for s in live if s["t"] > a.seconds + 3]
    with open(a.server_log, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    emfile = log.count("Too many open files")
    log_lines = [l for l in log.splitlines() if l.strip()]

    mix_lat = {k: v for k, v in lat.items() if k[0] == "mix"}
    all_mix = sorted(x for v in mix_lat.values() for x in v)
    p99 = {(pr, kd): percentile(sorted(v), 99) for (ph, pr, kd), v in mix_lat.items()}
    worst = max(((v, k) for k, v in p99.items() if k[1] != "connect"), default=(None, None))
    worst_hs = max(((v, k) for k, v in p99.items() if k[1] == "connect"), default=(None, None))
    p99_all = worst[0]
    served = not fails.get("mix") and bool(mix_lat)
    targets = [
        ("good client always served (no failed round during the mix)", served,
         "%d failed rounds, %d requests served" % (len(fails.get("mix", [])), len(all_mix))),
        ("good client p99 < 50 ms, every request kind on both protocols, during the mix",
         p99_all is not None and p99_all < 50,
         "worst p99 %.1f ms (%s)" % (p99_all or -1, " ".join(worst[1] or ()))),
        ("(the same for the TLS handshake of a new connection)",
         worst_hs[0] is not None and worst_hs[0] < 50,
         "worst p99 %.1f ms (%s)" % (worst_hs[0] or -1, " ".join(worst_hs[1] or ()))),
        ("peak RSS < 512 MiB", max(peak_rss, hwm) < 512, "VmHWM %.1f MiB, sampled VmRSS max %.1f MiB" % (hwm, peak_rss)),
        ("kernel TCP memory below tcp_mem pressure", peak_tcp < tcp_pressure,
         "peak %d pages (%.0f MiB) against %d; the server's sockets held at most %.1f MiB"
         % (peak_tcp, peak_tcp * 4096 / 1048576.0, tcp_pressure, peak_sock)),
        ("no EMFILE", emfile == 0, "%d 'Too many open files' in the server log" % emfile),
    ]
    result = {
        "ramp_end_s": ramp_end,
        "settings": {k: v for k, v in vars(a).items()},
        "kinds": {k: {"target": n, "peak_open": counters[s * NCOUNT + C_PEAK],
                      "opened": counters[s * NCOUNT + C_OPENED], "ready": counters[s * NCOUNT + C_READY],
                      "cut_by_server": counters[s * NCOUNT + C_CUT], "failed": counters[s * NCOUNT + C_FAIL],
                      "ramp_s": workers[k].get("ramp_s"), "events": workers[k].get("events")}
                  for s, (k, n) in enumerate(zip(kinds, per))},
        "peak_open": peak_open, "peak_open_t": peak_open_t, "peak_rss_mib": peak_rss, "vmhwm_mib": hwm,
        "peak_fds": peak_fds, "peak_capture_fds": peak_cap, "emfile_lines": emfile,
        "peak_tcp_mem_pages": peak_tcp, "tcp_mem_pressure_pages": tcp_pressure,
        "peak_server_sockets_mib": peak_sock,
        "rss_before_mib": base[-1]["rss_mib"] if base else None,
        "rss_after_mib": after[-1]["rss_mib"] if after else None,
        "fds_before": base[-1]["fds"] if base else None, "fds_after": after[-1]["fds"] if after else None,
        "latency_ms": {"%s %s %s" % k: {"n": len(v), "p50": percentile(sorted(v), 50),
                                         "p99": percentile(sorted(v), 99), "max": max(v)}
                       for k, v in sorted(lat.items())},
        "mix_all_p99_ms": percentile(all_mix, 99), "mix_worst_request_p99_ms": p99_all,
        "failures": {ph: [(round(r["t"], 2), r["proto"], r["ms"], r["extra"]) for r in v] for ph, v in fails.items()},
        "tickets": {"count": len(ids), "first": ids[0] if ids else None, "last": ids[-1] if ids else None,
                    "duplicates": dup, "consecutive_from_1": consecutive, "next_id_after_run": final_id},
        "server_log_lines": len(log_lines), "server_log_tail": log_lines[-15:],
        "targets": [(t, ok, why) for t, ok, why in targets],
    }
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump(result, f, indent=1, default=str)
    with open(os.path.join(a.out, "samples.tsv"), "w") as f:
        f.write("t_s\trss_mib\thwm_mib\tfds\tcapture_fds\tserver_cpu_pct\tserver_core_busy\tclient_core_busy"
                "\ttcp_mem_pages\tserver_sockets_mib\tclient_open\t%s\n" % "\t".join(kinds))
        for s in live:
            f.write("%.1f\t%.1f\t%.1f\t%d\t%s\t%.0f\t%d\t%d\t%d\t%s\t%d\t%s\n" % (
                s["t"], s["rss_mib"], s["hwm_mib"], s["fds"], s["capture_fds"], s["cpu"], s["cores"][0],
                s["cores"][1], s["tcp_mem_pages"], s["server_sockets_mib"], s["open"],
                "\t".join(str(x) for x in s["open_by_kind"])))
    write_summary(a, result, kinds, live, targets)


def write_summary(a, r, kinds, live, targets):
    fmt = lambda x: "-" if x is None else ("%.1f" % x)
    L = []
    L.append("# Under a hostile mix\n")
    L.append("%d hostile connections (%d kinds, %s each) for %g s, server pinned to CPU %s, "
             "clients on the other core, open-file limit %s.\n" % (
                 a.conns, len(kinds), "/".join(str(r["kinds"][k]["target"]) for k in kinds), a.seconds,
                 os.environ.get("SERVER_CPU", "0"), os.environ.get("NOFILE", "?")))
    L.append("## Targets\n")
    L.append("| target | met | measured |\n|---|---|---|")
    for t, ok, why in targets:
        L.append("| %s | %s | %s |" % (t, "yes" if ok else "**no**", why))
    L.append("")
    L.append("## Hostile connections\n")
    L.append("Peak open at once (client side): **%d** (at t=%s s after the mix started); "
             "server descriptors at peak: %d (%d of them on the capture file).\n"
             % (r["peak_open"], r["peak_open_t"], r["peak_fds"], r["peak_capture_fds"]))
    L.append("| kind | target | peak open | opened | ready (TCP/TLS up) | cut by server | failed | ramp s | what the server answered |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    for k in kinds:
        d = r["kinds"][k]
        ev = ", ".join("%s x%d" % (e, n) for e, n in sorted(d["events"].items(), key=lambda x: -x[1])[:6])
        L.append("| %s | %d | %d | %d | %d | %d | %d | %s | %s |" % (
            k, d["target"], d["peak_open"], d["opened"], d["ready"], d["cut_by_server"], d["failed"],
            fmt(d["ramp_s"]), ev))
    L.append("")
    for k in kinds:
        L.append("- `%s`: %s" % (k, KIND_TEXT[k].format(
            range_header_kib=(len(",".join("%d-%d" % (2 * i, 2 * i) for i in range(a.ranges))) / 1024.0),
            **vars(a))))
    L.append("")
    L.append("## Good client latencies (ms)\n")
    L.append("A fresh connection per round, alternating HTTP/1.1 and HTTP/2: handshake (`connect`), "
             "GET / (`page`), POST /api/tickets (`ticket`), GET the %d-byte capture (`capture`). "
             "`before`/`after`: the good client alone.\n" % a.pcap_size)
    L.append("`mix`: from the first hostile connection to 3 s after the last; `hold`: the part of it after "
             "every kind had made its first connections (%s), when all kinds were held at once. "
             "Each cell: p50 / p99 / max (n).\n" % (
                 "t >= %.1f s" % r["ramp_end_s"] if r["ramp_end_s"] is not None
                 else "never in this run: the server stopped accepting before"))
    L.append("| proto | request | before | mix | hold | after |\n|---|---|---|---|---|---|")
    cell = lambda v: "-" if not v else "%s / %s / %s (%d)" % (fmt(v["p50"]), fmt(v["p99"]), fmt(v["max"]), v["n"])
    for pr in ("h1", "h2"):
        for kd in ("connect", "page", "ticket", "capture"):
            L.append("| %s | %s | %s |" % (pr, kd, " | ".join(
                cell(r["latency_ms"].get("%s %s %s" % (ph, pr, kd))) for ph in ("before", "mix", "hold", "after"))))
    L.append("")
    for ph, v in r["failures"].items():
        L.append("Failed rounds (%s): %d; first: %s" % (ph, len(v), v[:5]))
    t = r["tickets"]
    L.append("\nTickets: %d accepted, ids %s..%s, duplicates %d, consecutive from 1: %s; "
             "next id after the run: %s.\n" % (t["count"], t["first"], t["last"], t["duplicates"],
                                               t["consecutive_from_1"], t["next_id_after_run"]))
    L.append("## Server\n")
    L.append("- VmHWM %.1f MiB, sampled VmRSS max %.1f MiB (before the mix %s, %g s after it %s)" % (
        r["vmhwm_mib"], r["peak_rss_mib"], fmt(r["rss_before_mib"]), a.baseline, fmt(r["rss_after_mib"])))
    L.append("- descriptors: before %s, peak %d, after %s" % (r["fds_before"], r["peak_fds"], r["fds_after"]))
    L.append("- 'Too many open files' lines: %d; log lines in all: %d" % (r["emfile_lines"], r["server_log_lines"]))
    L.append("")
    L.append("Server over time (every 5 s; t from the start of the mix):\n")
    L.append("Server CPU: the server process, % of one core; core busy: the whole core, every process on it.\n")
    L.append("| t s | VmRSS MiB | fds | on capture | server CPU % | server core busy % | client core busy % | client open |")
    L.append("|---|---|---|---|---|---|---|---|")
    next_t = None
    for s in live:
        if next_t is None or s["t"] >= next_t:
            L.append("| %.0f | %.1f | %d | %s | %.0f | %d | %d | %d |" % (
                s["t"], s["rss_mib"], s["fds"], s["capture_fds"], s["cpu"], s["cores"][0], s["cores"][1], s["open"]))
            next_t = (s["t"] // 5 + 1) * 5
    L.append("\nLast server log lines:\n\n```\n%s\n```" % "\n".join(r["server_log_tail"]))
    with open(os.path.join(a.out, "summary.md"), "w") as f:
        f.write("\n".join(L) + "\n")


if __name__ == "__main__":
    main()
