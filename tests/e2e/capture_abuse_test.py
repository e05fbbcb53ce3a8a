"""Clients and capture set-ups that try to freeze or bloat the download:
something other than a regular file at the capture path, Range headers with
many parts, and HTTP/2 streams stalled on a zero window."""

import os
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import CAPTURE_PATH, H1Conn, get_request, header

DOWNLOAD_LINK = b'href="/monitoring/capture.pcap"'


class NonRegularCaptureTest(unittest.TestCase):
    """A FIFO (tcpdump -w into a named pipe) or a directory at the capture
    path is no capture: the download answers 404 at once and the page waits.
    Opening a FIFO for reading would otherwise wait for a writer inside the
    event loop; with more such downloads than loops nothing is served."""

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
                for proto in ("h1", "h2"):
                    page = server.fetch(proto, "GET", "/")
                    self.assertEqual(page.status, 200)
                    self.assertIn(b"waiting for traffic", page.body)
                    self.assertNotIn(DOWNLOAD_LINK, page.body)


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


if __name__ == "__main__":
    unittest.main()
