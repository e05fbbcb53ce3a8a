# SPDX-License-Identifier: Apache-2.0
"""HTTP/2: concurrency, and rejection of malformed requests at the frame level."""

import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import (CAPTURE_PATH, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS,
                     PROTOCOL_ERROR, RST_STREAM, H2Conn, error_code, hpack_block)

GOOD_REQUEST = [(":method", "GET"), (":scheme", "https"),
                (":authority", "localhost"), (":path", "/nothing")]


class H2Test(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server().start()
        with open(cls.server.pcap_path, "wb") as f:
            f.write(os.urandom(64 * 1024))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def conn(self):
        c = H2Conn(self.server.port)
        self.addCleanup(c.close)
        c.start()
        return c

    def test_many_concurrent_streams(self):
        h2load = shutil.which("h2load")
        if not h2load:
            self.skipTest("h2load (nghttp2-client) is not installed")
        p = subprocess.run([h2load, "-n", "200", "-c", "1", "-m", "50",
                            "https://127.0.0.1:%d%s" % (self.server.port, CAPTURE_PATH)],
                           capture_output=True, text=True, timeout=60)
        out = p.stdout + p.stderr
        self.assertIn("Application protocol: h2", out)
        m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                      r"(\d+) failed, (\d+) errored", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(m.group(4), "200", out)
        m = re.search(r"status codes: (\d+) 2xx", out)
        self.assertEqual(m and m.group(1), "200", out)

    def test_raw_client_sanity(self):
        # The hand-made framing below must get a real answer when well formed,
        # otherwise the rejection cases would prove nothing.
        c = self.conn()
        c.send_frame(HEADERS, END_STREAM | END_HEADERS, 1, hpack_block(GOOD_REQUEST))
        frames = c.frames_until(lambda f: f.stream == 1 and f.type in (HEADERS, RST_STREAM)
                                or f.type == GOAWAY)
        self.assertEqual([f.type for f in frames if f.stream == 1][:1], [HEADERS], frames)

    def test_malformed_requests_rejected(self):
        without_path = [h for h in GOOD_REQUEST if h[0] != ":path"]
        cases = [
            ("missing :path", without_path),
            ("uppercase name", GOOD_REQUEST + [("X-Upper", "1")]),
            ("connection header", GOOD_REQUEST + [("connection", "keep-alive")]),
            ("te other than trailers", GOOD_REQUEST + [("te", "gzip")]),
        ]
        for label, fields in cases:
            with self.subTest(label):
                c = self.conn()
                c.send_frame(HEADERS, END_STREAM | END_HEADERS, 1, hpack_block(fields))
                frames = c.frames_until(
                    lambda f: (f.type == RST_STREAM and f.stream == 1) or f.type == GOAWAY
                    or (f.type == HEADERS and f.stream == 1))
                self.assertTrue(frames, "connection closed without RST_STREAM or GOAWAY")
                last = frames[-1]
                self.assertIn(last.type, (RST_STREAM, GOAWAY), frames)
                self.assertEqual(error_code(last), PROTOCOL_ERROR, frames)
                self.assertNotIn(HEADERS, [f.type for f in frames if f.stream == 1])
                r = self.server.fetch("h2", "GET", "/nothing")
                self.assertEqual(r.status, 404)

    def test_data_on_idle_stream(self):
        c = self.conn()
        c.send_frame(DATA, END_STREAM, 3, b"hello")
        frames = c.frames_until(lambda f: f.type == GOAWAY)
        self.assertTrue(frames and frames[-1].type == GOAWAY, frames)
        self.assertEqual(error_code(frames[-1]), PROTOCOL_ERROR)
        r = self.server.fetch("h2", "GET", "/nothing")
        self.assertEqual(r.status, 404)


if __name__ == "__main__":
    unittest.main()
