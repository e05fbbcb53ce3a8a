# SPDX-License-Identifier: Apache-2.0
"""Routing and the capture download, each check run once per protocol (curl)."""

import email.utils
import hashlib
import os
import time
import unittest

import harness
from harness import CAPTURE_PATH, HTTP_DATE_RE, header


class ServerPerClass:
    PROTO = None

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def fetch(self, method, path, **kw):
        r = self.server.fetch(self.PROTO, method, path, **kw)
        self.assertIsNotNone(header(r, "date"), "%s %s: no date header" % (method, path))
        self.assertRegex(header(r, "date"), HTTP_DATE_RE)
        return r


class RoutingCases(ServerPerClass):

    def test_redirects_to_clean_path(self):
        cases = [
            ("/api//tickets", "/api/tickets"),
            ("/x/../monitoring/capture.pcap?a=1", "/monitoring/capture.pcap?a=1"),
        ]
        for path, location in cases:
            with self.subTest(path=path):
                r = self.fetch("GET", path)
                self.assertEqual(r.status, 307)
                self.assertEqual(header(r, "location"), location)

    def test_not_found(self):
        for path in ("/nothing", CAPTURE_PATH + "/"):
            with self.subTest(path=path):
                r = self.fetch("GET", path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b"404 page not found\n")
                self.assertEqual(header(r, "content-type"), "text/plain; charset=utf-8")
                self.assertEqual(header(r, "x-content-type-options"), "nosniff")


class RoutingH1Test(RoutingCases, unittest.TestCase):
    PROTO = "h1"


class RoutingH2Test(RoutingCases, unittest.TestCase):
    PROTO = "h2"


PAST = "Sat, 01 Jan 2000 00:00:00 GMT"


def http_date(ts):
    return email.utils.formatdate(ts, usegmt=True)


class CaptureCases(ServerPerClass):
    SIZE = 300 * 1024

    def setUp(self):
        self.content = os.urandom(self.SIZE)
        self.write(self.content)

    def write(self, data):
        with open(self.server.pcap_path, "wb") as f:
            f.write(data)

    def assert_file_headers(self, r, length):
        self.assertEqual(header(r, "content-type"), "application/vnd.tcpdump.pcap")
        self.assertEqual(header(r, "content-disposition"), 'attachment; filename="capture.pcap"')
        self.assertEqual(header(r, "accept-ranges"), "bytes")
        self.assertEqual(header(r, "content-length"), str(length))
        lm = header(r, "last-modified")
        self.assertIsNotNone(lm)
        self.assertRegex(lm, HTTP_DATE_RE)

    def test_missing_capture(self):
        os.unlink(self.server.pcap_path)
        r = self.fetch("GET", CAPTURE_PATH)
        self.assertEqual(r.status, 404)
        self.assertEqual(r.body, b"no capture yet\n")

    def test_empty_capture(self):
        self.write(b"")
        r = self.fetch("GET", CAPTURE_PATH)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"")
        self.assert_file_headers(r, 0)

    def test_whole_file(self):
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                r = self.fetch(method, CAPTURE_PATH, data=b"" if method == "POST" else None)
                self.assertEqual(r.status, 200)
                self.assert_file_headers(r, self.SIZE)
                self.assertEqual(r.body, self.content)

    def test_head(self):
        r = self.fetch("HEAD", CAPTURE_PATH)
        self.assertEqual(r.status, 200)
        self.assert_file_headers(r, self.SIZE)

    def test_single_ranges(self):
        n = self.SIZE
        cases = [
            ("bytes=0-99", 0, 99),
            ("bytes=-10", n - 10, n - 1),
            ("bytes=100-", 100, n - 1),
        ]
        for spec, first, last in cases:
            with self.subTest(range=spec):
                r = self.fetch("GET", CAPTURE_PATH, headers=["Range: " + spec])
                self.assertEqual(r.status, 206)
                self.assertEqual(header(r, "content-range"), "bytes %d-%d/%d" % (first, last, n))
                self.assertEqual(header(r, "content-length"), str(last - first + 1))
                self.assertEqual(r.body, self.content[first:last + 1])

    def test_multiple_ranges(self):
        r = self.fetch("GET", CAPTURE_PATH, headers=["Range: bytes=0-0,10-19"])
        self.assertEqual(r.status, 206)
        ctype = header(r, "content-type")
        self.assertTrue(ctype.startswith("multipart/byteranges"), ctype)
        parts = harness.parse_byteranges(ctype, r.body)
        self.assertEqual(len(parts), 2)
        for (hdrs, data), (first, last) in zip(parts, [(0, 0), (10, 19)]):
            self.assertEqual(hdrs.get("content-range"), "bytes %d-%d/%d" % (first, last, self.SIZE))
            self.assertEqual(data, self.content[first:last + 1])

    def test_unsatisfiable_range(self):
        r = self.fetch("GET", CAPTURE_PATH, headers=["Range: bytes=%d-" % self.SIZE])
        self.assertEqual(r.status, 416)
        self.assertEqual(header(r, "content-range"), "bytes */%d" % self.SIZE)

    def test_conditionals(self):
        future = http_date(time.time() + 3600)
        cases = [
            (["If-Modified-Since: " + PAST], 200),
            (["If-Modified-Since: " + future], 304),
            (["If-Unmodified-Since: " + PAST], 412),
            (["If-None-Match: *"], 304),
            # No validator can match (there is no ETag, the date is stale):
            # the range is ignored and the whole file sent.
            (['If-Range: "some-etag"', "Range: bytes=0-99"], 200),
            (["If-Range: " + PAST, "Range: bytes=0-99"], 200),
        ]
        for hdrs, status in cases:
            with self.subTest(headers=hdrs):
                r = self.fetch("GET", CAPTURE_PATH, headers=hdrs)
                self.assertEqual(r.status, status)
                if status == 200:
                    self.assertEqual(r.body, self.content)
                elif status == 304:
                    self.assertEqual(r.body, b"")

    def test_large_file(self):
        size = 64 << 20
        # Random blocks rather than zeros so reordered or repeated chunks show up.
        block = os.urandom(1 << 20)
        digest = hashlib.sha256()
        with open(self.server.pcap_path, "wb") as f:
            for i in range(size >> 20):
                chunk = i.to_bytes(8, "big") + block[8:]
                f.write(chunk)
                digest.update(chunk)
        r = self.fetch("GET", CAPTURE_PATH, timeout=60)
        self.assertEqual(r.status, 200)
        self.assertEqual(len(r.body), size)
        self.assertEqual(hashlib.sha256(r.body).hexdigest(), digest.hexdigest())


class CaptureH1Test(CaptureCases, unittest.TestCase):
    PROTO = "h1"


class CaptureH2Test(CaptureCases, unittest.TestCase):
    PROTO = "h2"


if __name__ == "__main__":
    unittest.main()
