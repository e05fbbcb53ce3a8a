# SPDX-License-Identifier: Apache-2.0
"""The status page at "/" and "/monitoring", each check run once per protocol (curl)."""

import os
import time
import unittest

import harness
from harness import header

HTML = "text/html; charset=utf-8"
DOWNLOAD_LINK = ('<a href="/monitoring/capture.pcap" download>'
                 'download capture.pcap \u2192</a>').encode()
CAPTURED = "<p>captured since boot \u00b7 last packet ".encode()


class PageCases:
    PROTO = None

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.remove_capture()

    def remove_capture(self):
        try:
            os.unlink(self.server.pcap_path)
        except FileNotFoundError:
            pass

    def write_capture(self, size, age):
        """A capture of `size` bytes last modified `age` seconds ago."""
        with open(self.server.pcap_path, "wb") as f:
            f.write(b"\xd4" * size)
        mtime = time.time_ns() - int(age * 1e9)
        os.utime(self.server.pcap_path, ns=(mtime, mtime))

    def fetch(self, method, path, **kw):
        return self.server.fetch(self.PROTO, method, path, **kw)

    def fetch_page(self, method, path, **kw):
        r = self.fetch(method, path, **kw)
        self.assertEqual(r.status, 200, "%s %s" % (method, path))
        self.assertEqual(header(r, "content-type"), HTML)
        return r

    def test_waiting_for_traffic(self):
        pages = [self.fetch_page("GET", path) for path in ("/", "/monitoring")]
        self.assertEqual(pages[0].body, pages[1].body)
        body = pages[0].body
        self.assertIn(b"<h1>0 B</h1>", body)
        self.assertIn(b"<p>waiting for traffic</p>", body)
        self.assertNotIn(b"capture.pcap", body)
        self.assertNotIn(b"captured since boot", body)

    def test_capture_status(self):
        cases = [
            ("2 KiB", 2048, b"<h1>2.0 KiB</h1>"),
            ("empty", 0, b"<h1>0 B</h1>"),
        ]
        for label, size, heading in cases:
            for path in ("/", "/monitoring"):
                with self.subTest(capture=label, path=path):
                    # A quarter second short of 90 s, so the age still reads
                    # 1m30s when the request lands a moment later.
                    self.write_capture(size, 89.75)
                    body = self.fetch_page("GET", path).body
                    self.assertIn(heading, body)
                    self.assertIn(CAPTURED + b"1m30s ago</p>", body)
                    self.assertIn(b"<p>" + DOWNLOAD_LINK + b"</p>", body)
                    self.assertNotIn(b"waiting for traffic", body)

    def test_nothing_is_cached(self):
        self.assertIn(b"waiting for traffic", self.fetch_page("GET", "/").body)
        self.write_capture(1536, 0)
        self.assertIn(b"<h1>1.5 KiB</h1>", self.fetch_page("GET", "/").body)
        self.remove_capture()
        self.assertIn(b"waiting for traffic", self.fetch_page("GET", "/").body)

    def test_any_method_gets_the_page(self):
        get = self.fetch_page("GET", "/").body
        for method, data in (("POST", b"x=1"), ("PUT", b""), ("DELETE", None)):
            with self.subTest(method=method):
                self.assertEqual(self.fetch_page(method, "/", data=data).body, get)

    def test_head(self):
        get = self.fetch_page("GET", "/")
        head = self.fetch_page("HEAD", "/")
        self.assertEqual(head.body, b"")
        self.assertEqual(header(head, "content-length"), str(len(get.body)))

    def test_query_is_not_part_of_the_path(self):
        self.assertIn(b"waiting for traffic", self.fetch_page("GET", "/monitoring?x=1").body)

    def test_other_paths_are_not_found(self):
        for path in ("/monitoring/", "/index.html", "/web/index.html", "/Monitoring"):
            with self.subTest(path=path):
                r = self.fetch("GET", path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b"404 page not found\n")
                self.assertEqual(header(r, "content-type"), "text/plain; charset=utf-8")

    def test_nothing_logged(self):
        self.fetch_page("GET", "/")
        self.fetch("GET", "/index.html")
        self.assertEqual([l for l in self.server.log_lines() if "listening on" not in l], [])


class PageH1Test(PageCases, unittest.TestCase):
    PROTO = "h1"


class PageH2Test(PageCases, unittest.TestCase):
    PROTO = "h2"


if __name__ == "__main__":
    unittest.main()
