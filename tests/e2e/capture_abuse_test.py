# SPDX-License-Identifier: Apache-2.0
"""Clients and capture set-ups that try to freeze or bloat the download:
something other than a regular file at the capture path, Range headers with
many parts, and HTTP/2 streams stalled on a zero window."""

import os
import re
import shutil
import struct
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import (CAPTURE_PATH, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, SETTINGS, WINDOW_UPDATE, H1Conn,
                     H2Conn, get_request, header, hpack_block)
from tickets_test import h2_status

DOWNLOAD_LINK = b'href="/monitoring/capture.pcap"'


def page_size(n):
    """The page's size heading for the small sizes a FIFO or a directory has."""
    return b"%d B" % n if n < 1024 else b"%.1f KiB" % (n / 1024)


class NonRegularCaptureTest(unittest.TestCase):
    """A FIFO (tcpdump -w into a named pipe) or a directory at the capture
    path is no capture to download: the download answers 404 at once.
    Opening a FIFO for reading would otherwise wait for a writer inside the
    event loop; with more such downloads than loops nothing is served. The
    page, which only asks for the status, still shows it as ready with its
    size: anything whose status can be queried counts as ready."""

    MAKERS = {
        "fifo": lambda path: os.mkfifo(path, 0o600),
        "directory": lambda path: os.mkdir(path, 0o700),
    }

    def test_not_a_regular_file(self):
        loops = len(os.sched_getaffinity(0))
        for kind, make in self.MAKERS.items():
            with self.subTest(kind=kind), harness.Server() as server:
                make(server.pcap_path)
                # Twice as many downloads as event loops, at once, on both
                # protocols; then the page, which needs a free loop too.
                jobs = [("h1", "h2")[i % 2] for i in range(4 * loops)]
                with ThreadPoolExecutor(len(jobs)) as pool:
                    downloads = list(pool.map(lambda proto: server.fetch(proto, "GET", CAPTURE_PATH), jobs))
                for r in downloads:
                    self.assertEqual(r.status, 404)
                    self.assertEqual(r.body, b"no capture yet\n")
                heading = b"<h1>%s</h1>" % page_size(os.stat(server.pcap_path).st_size)
                for proto in ("h1", "h2"):
                    page = server.fetch(proto, "GET", "/")
                    self.assertEqual(page.status, 200)
                    self.assertIn(heading, page.body)
                    self.assertIn(DOWNLOAD_LINK, page.body)
                    self.assertNotIn(b"waiting for traffic", page.body)


RANGE_LIMIT = 200


def separate_ranges(count):
    """(first, last) pairs of `count` ten-byte ranges that neither touch nor overlap."""
    return [(20 * i, 20 * i + 9) for i in range(count)]


def range_header(ranges):
    return "Range: bytes=" + ",".join("%d-%d" % r for r in ranges)


class ManyRangesTest(unittest.TestCase):
    """Up to 200 ranges make a multipart reply, made as it is sent; more, or
    overlapping ones, get the whole file. A reply waiting for a client that
    does not read holds a file and a buffer, not its parts."""

    SIZE = 2 << 20

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server().start()
        cls.content = os.urandom(cls.SIZE)
        with open(cls.server.pcap_path, "wb") as f:
            f.write(cls.content)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_range_limit(self):
        cases = [
            ("at the limit", separate_ranges(RANGE_LIMIT), 206),
            ("past the limit", separate_ranges(RANGE_LIMIT + 1), 200),
            ("overlapping", [(0, 99), (50, 149)], 200),
            ("the same range twice", [(0, 9), (0, 9)], 200),
        ]
        for proto in ("h1", "h2"):
            for name, ranges, status in cases:
                with self.subTest(proto=proto, case=name):
                    r = self.server.fetch(proto, "GET", CAPTURE_PATH, headers=[range_header(ranges)])
                    self.assertEqual(r.status, status)
                    self.assertEqual(header(r, "content-length"), str(len(r.body)))
                    if status == 200:
                        self.assertEqual(r.body, self.content)
                        continue
                    parts = harness.parse_byteranges(header(r, "content-type"), r.body)
                    self.assertEqual(len(parts), len(ranges))
                    for (hdrs, data), (first, last) in zip(parts, ranges):
                        self.assertEqual(hdrs.get("content-range"), "bytes %d-%d/%d" % (first, last, self.SIZE))
                        self.assertEqual(data, self.content[first:last + 1])

    def test_unread_replies_hold_little_memory(self):
        # 400 KB of Range header asking 100,000 times for the same ten bytes:
        # built whole, one such reply was a 12.8 MB multipart body.
        request = get_request(CAPTURE_PATH, extra="Range: bytes=" + ",".join(["0-9"] * 100000) + "\r\n")
        self.server.warm_up()
        before = self.server.rss_kib()
        clients = []
        try:
            for _ in range(10):
                c = H1Conn(self.server.port)
                clients.append(c)
                c.send(request)
                # Its head has come: the reply is under way. Nothing more is read.
                _, status, _, hdrs = c.read_head()
                self.assertEqual(status, 200)
                self.assertEqual(dict(hdrs).get("content-length"), str(self.SIZE))
            grown = self.server.rss_kib() - before
            self.assertLess(grown, 40 << 10, "10 unread replies hold %d KiB" % grown)
        finally:
            for c in clients:
                c.close()


SETTINGS_INITIAL_WINDOW_SIZE = 4
MAX_STREAMS = 128
CONNECTION_FILE_LIMIT = 8
DESCRIPTOR_RESERVE = 64


class StalledClient:
    """An HTTP/2 client that gives the server no window at all and asks for
    the capture on as many streams as it likes: every reply stalls before
    its first byte, for as long as the client keeps the connection."""

    def __init__(self, port):
        self.conn = H2Conn(port)
        self.conn.start()
        self.conn.send_frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0))
        self.next_id = 1
        self.literal_statuses = set()

    def request(self, count):
        """Opens `count` downloads; returns the statuses they get."""
        block = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", CAPTURE_PATH),
                             (":authority", "localhost")])
        ids = set()
        for _ in range(count):
            self.conn.send_frame(HEADERS, END_HEADERS | END_STREAM, self.next_id, block)
            ids.add(self.next_id)
            self.next_id += 2
        statuses = []

        def answered(f):
            if f.type == HEADERS and f.stream in ids:
                statuses.append(self.status(f.payload))
            return f.type == GOAWAY or len(statuses) == len(ids)

        self.conn.frames_until(answered)
        if len(statuses) != len(ids):
            raise AssertionError("%d of %d streams answered" % (len(statuses), len(ids)))
        return statuses

    def status(self, block):
        # nghttp2 adds a status outside HPACK's static table (503) to its
        # dynamic table and refers to it from then on.
        if block[0] & 0x80 and block[0] & 0x7F > 61:
            assert len(self.literal_statuses) == 1, self.literal_statuses
            return next(iter(self.literal_statuses))
        status = h2_status(block)
        if 0x48 in block[:2]:  # a literal added to the table (after a size update, maybe)
            self.literal_statuses.add(status)
        return status

    def close(self):
        self.conn.close()


class StalledStreamsTest(unittest.TestCase):
    """Stalled downloads on one connection share one descriptor per file;
    a connection holds at most 8 files; and near the descriptor limit the
    last 64 descriptors are not used for the capture at all."""

    def replace_capture(self, server, data):
        # Renamed over, as a capture rotating its file does: the path names a
        # new file, and replies begun on the old one go on reading it.
        tmp = server.pcap_path + ".new"
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, server.pcap_path)

    def capture_descriptors(self, server):
        return [t for t in server.fd_targets() if t.startswith(server.pcap_path)]

    def test_one_descriptor_per_file_and_connection(self):
        with harness.Server() as server:
            content = os.urandom(256 << 10)
            self.replace_capture(server, content)
            baseline = server.warm_up()
            client = StalledClient(server.port)
            try:
                self.assertEqual(client.request(MAX_STREAMS), [200] * MAX_STREAMS)
                self.assertEqual(len(self.capture_descriptors(server)), 1)
                # The connection's socket and the one capture descriptor.
                self.assertLessEqual(server.fd_count(), baseline + 2)
                # A client that reads is served beside it, whole.
                for proto in ("h1", "h2"):
                    r = server.fetch(proto, "GET", CAPTURE_PATH)
                    self.assertEqual((r.status, r.body), (200, content))
            finally:
                client.close()

    def test_stalled_downloads_resume_whole(self):
        # Streams held for longer than the connection's quiet second (its
        # memory goes back meanwhile) still send each body whole once the
        # client opens its windows.
        with harness.Server() as server:
            content = os.urandom(300 << 10)
            self.replace_capture(server, content)
            server.warm_up()
            client = StalledClient(server.port)
            try:
                self.assertEqual(client.request(3), [200] * 3)
                time.sleep(2.5)
                c = client.conn
                c.send_frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20))
                c.send_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 16 << 20))
                bodies = {sid: bytearray() for sid in (1, 3, 5)}
                ended = set()

                def whole(f):
                    if f.type == DATA and f.stream in bodies:
                        bodies[f.stream] += f.payload
                        if f.flags & END_STREAM:
                            ended.add(f.stream)
                    return f.type == GOAWAY or len(ended) == len(bodies)

                c.frames_until(whole)
                self.assertEqual(ended, set(bodies))
                for sid, body in bodies.items():
                    self.assertEqual(bytes(body), content, "stream %d" % sid)
            finally:
                client.close()

    def test_files_held_per_connection_are_bounded(self):
        with harness.Server() as server:
            self.replace_capture(server, b"first")
            baseline = server.warm_up()
            client = StalledClient(server.port)
            try:
                # Each stalled stream keeps its file, replaced or not.
                for i in range(CONNECTION_FILE_LIMIT):
                    self.replace_capture(server, b"file %d" % i)
                    self.assertEqual(client.request(3), [200] * 3, "file %d" % i)
                self.assertEqual(len(self.capture_descriptors(server)), CONNECTION_FILE_LIMIT)
                self.replace_capture(server, b"one more")
                self.assertEqual(client.request(3), [503] * 3)
                self.assertEqual(len(self.capture_descriptors(server)), CONNECTION_FILE_LIMIT)
                # Another connection has a bound of its own.
                r = server.fetch("h2", "GET", CAPTURE_PATH)
                self.assertEqual((r.status, r.body), (200, b"one more"))
            finally:
                client.close()
            self.assertEqual(server.warm_up(), baseline)
            self.assertEqual(self.capture_descriptors(server), [])

    def test_descriptor_reserve(self):
        limit = 256
        connections = 130  # a socket and a capture each: more than the limit
        with harness.Server(nofile=(limit, limit)) as server:
            self.replace_capture(server, b"capture")
            baseline = server.warm_up()
            clients = []
            try:
                statuses = []
                for _ in range(connections):
                    clients.append(StalledClient(server.port))
                    statuses += clients[-1].request(1)
                self.assertEqual(set(statuses), {200, 503})
                self.assertLessEqual(server.fd_count(), limit - DESCRIPTOR_RESERVE + connections - statuses.count(200))
                # A new client is accepted and served.
                for proto in ("h1", "h2"):
                    self.assertEqual(server.fetch(proto, "GET", "/").status, 200)
                self.assertTrue(server.alive())
            finally:
                for c in clients:
                    c.close()
            self.assertEqual(server.warm_up(), baseline)


READERS = 24  # per protocol
READER_WINDOW = 16 << 20
# What a stalled reader may make the server hold: in its socket's send queue
# (the unsent limit, and what a write may pass it by), and in the process per
# HTTP/1.1 connection. Without the bounds a socket queued megabytes, and a
# connection held its 128 KiB file chunk and OpenSSL's record buffers.
SOCKET_QUEUE_LIMIT = 256 << 10
RSS_PER_READER_KIB = 64


def server_send_queues(port):
    """Each established server socket's queued send bytes (ss's skmem w)."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "sport", "= :%d" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return [int(w) for w in re.findall(r"skmem:\(.*?,w(\d+)", out)]


class StalledReaderTest(unittest.TestCase):
    """Clients that ask for a large capture and never read: the server's
    sockets queue little for them, and the process holds no file chunk for
    them while they wait."""

    def start_reader(self, port, proto):
        if proto == "h1":
            c = H1Conn(port)
            c.send(get_request(CAPTURE_PATH))
            return c
        c = H2Conn(port)
        c.sock.sendall(harness.H2_PREFACE)
        c.send_frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, READER_WINDOW))
        c.send_frame(harness.WINDOW_UPDATE, 0, 0, struct.pack(">I", READER_WINDOW - 65535))
        c.send_frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack_block(
            [(":method", "GET"), (":scheme", "https"), (":path", CAPTURE_PATH), (":authority", "localhost")]))
        return c

    def wait_for_full_sockets(self, port, count):
        """The server's send queues once it has written all the sockets take."""
        queued, last = [], None
        for _ in range(50):
            time.sleep(0.2)
            queued = server_send_queues(port)
            if queued == last and len(queued) >= count:
                break
            last = queued
        self.assertGreaterEqual(len(queued), count)
        return queued

    def test_stalled_readers_are_bounded(self):
        if shutil.which("ss") is None:
            self.skipTest("needs ss (iproute2)")
        with harness.Server() as server:
            with open(server.pcap_path, "wb") as f:
                f.write(os.urandom(16 << 20))
            # Each event loop's heap keeps the last file chunk it freed (up to
            # a bound, not per connection): the baseline includes it, so that
            # what is measured is what the readers hold, on any core count.
            server.warm_up(CAPTURE_PATH, headers=("Range: bytes=0-1048575",))
            before = server.rss_kib()
            clients = []
            try:
                clients += [self.start_reader(server.port, "h1") for _ in range(READERS)]
                self.wait_for_full_sockets(server.port, READERS)
                grown = server.rss_kib() - before
                # A sanitizer's allocator keeps freed blocks in quarantine:
                # its RSS says nothing of what the readers hold.
                if not harness.SANITIZER:
                    self.assertLess(grown, RSS_PER_READER_KIB * READERS,
                                    "%d stalled HTTP/1.1 readers hold %d KiB" % (READERS, grown))
                before = server.rss_kib()
                clients += [self.start_reader(server.port, "h2") for _ in range(READERS)]
                queued = self.wait_for_full_sockets(server.port, 2 * READERS)
                grown = server.rss_kib() - before
                if not harness.SANITIZER:
                    self.assertLess(grown, RSS_PER_READER_KIB * READERS,
                                    "%d stalled HTTP/2 readers hold %d KiB" % (READERS, grown))
                self.assertLessEqual(max(queued), SOCKET_QUEUE_LIMIT, "send queues %r" % sorted(queued))
                for proto in ("h1", "h2"):
                    self.assertEqual(server.fetch(proto, "GET", "/").status, 200)
            finally:
                for c in clients:
                    c.close()

if __name__ == "__main__":
    unittest.main()
