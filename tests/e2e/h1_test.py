# SPDX-License-Identifier: Apache-2.0
"""HTTP/1.1 connection handling, driven over a raw TLS socket."""

import os
import unittest

import harness
from harness import CAPTURE_PATH, H1Conn, get_request


class H1Test(unittest.TestCase):
    SIZE = 300 * 1024

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.content = os.urandom(self.SIZE)
        with open(self.server.pcap_path, "wb") as f:
            f.write(self.content)

    def conn(self):
        c = H1Conn(self.server.port)
        self.addCleanup(c.close)
        return c

    def test_keep_alive(self):
        c = self.conn()
        c.send(get_request("/nothing"))
        r = c.read_response()
        self.assertEqual((r.version, r.status, r.body), ("HTTP/1.1", 404, b"404 page not found\n"))
        c.send(b"HEAD %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % CAPTURE_PATH.encode())
        r = c.read_response(head_request=True)
        self.assertEqual(r.status, 200)
        self.assertEqual(dict(r.headers).get("content-length"), str(self.SIZE))
        # Had the HEAD reply carried a body, this response would not parse.
        c.send(get_request(CAPTURE_PATH))
        r = c.read_response()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.content)

    def test_pipelined_requests_answered_in_order(self):
        c = self.conn()
        c.send(get_request(CAPTURE_PATH, extra="Range: bytes=0-9\r\n")
               + get_request(CAPTURE_PATH, extra="Range: bytes=10-19\r\n")
               + get_request("/nothing"))
        got = [c.read_response() for _ in range(3)]
        self.assertEqual([(r.status, r.body) for r in got],
                         [(206, self.content[0:10]), (206, self.content[10:20]),
                          (404, b"404 page not found\n")])

    def test_request_bodies_are_not_parsed_as_requests(self):
        # Each body is itself a valid request for a redirecting path: if the
        # server mistook it for the next request, a 307 would show up.
        smuggled = b"GET /api//tickets HTTP/1.1\r\nHost: localhost\r\n\r\n"
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
        cases = [
            ("content-length", b"Content-Length: %d\r\n" % len(smuggled), smuggled),
            ("chunked", b"Transfer-Encoding: chunked\r\n", chunked),
        ]
        for label, framing, body in cases:
            with self.subTest(framing=label):
                c = self.conn()
                c.send(b"POST /nothing HTTP/1.1\r\nHost: localhost\r\n" + framing + b"\r\n" + body
                       + get_request(CAPTURE_PATH, extra="Range: bytes=0-9\r\n"))
                first, second = c.read_response(), c.read_response()
                self.assertEqual(first.status, 404)
                self.assertEqual((second.status, second.body), (206, self.content[:10]))

    def test_expect_continue_with_curl(self):
        # With a long expect timeout, curl only succeeds in time if the
        # server answers the Expect instead of waiting for the body.
        r = self.server.fetch("h1", "POST", CAPTURE_PATH, data=b"x" * 4096,
                              headers=["Expect: 100-continue"],
                              extra_args=["--expect100-timeout", "60"], timeout=10)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.content)

    def test_expect_continue_raw(self):
        c = self.conn()
        c.send(b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
               b"Expect: 100-continue\r\n\r\n" % CAPTURE_PATH.encode())
        r = c.read_response()
        self.assertEqual((r.version, r.status), ("HTTP/1.1", 100))
        c.send(b"hello")
        r = c.read_response()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.content)

    def test_bad_requests(self):
        cases = [
            ("garbage request line", b"GARBAGE\r\n\r\n"),
            ("HTTP/1.1 without Host", b"GET /nothing HTTP/1.1\r\n\r\n"),
        ]
        for label, request in cases:
            with self.subTest(label):
                c = self.conn()
                c.send(request)
                r = c.read_response()
                self.assertEqual(r.status, 400)
                if label == "garbage request line":
                    self.assertTrue(c.at_eof(), "connection left open after a malformed request")

    def test_oversized_headers(self):
        c = self.conn()
        c.send(b"GET /nothing HTTP/1.1\r\nHost: localhost\r\n")
        filler = b"X-Fill-%03d: " + b"a" * 8192 + b"\r\n"
        # Stop sending as soon as the server has answered: it may close early.
        for i in range(136):  # ~1.06 MiB
            if c.poll():
                break
            try:
                c.send(filler % i)
            except (BrokenPipeError, ConnectionResetError):
                break
        else:
            try:
                c.send(b"\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
        r = c.read_response()
        self.assertEqual(r.status, 431)

    def test_http10_without_host(self):
        c = self.conn()
        c.send(b"GET %s HTTP/1.0\r\n\r\n" % CAPTURE_PATH.encode())
        r = c.read_response()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.content)

    def test_file_growing_during_download(self):
        size = 32 << 20
        original = os.urandom(size)
        with open(self.server.pcap_path, "wb") as f:
            f.write(original)
        c = self.conn()
        c.send(get_request(CAPTURE_PATH))
        version, status, _, hdrs = c.read_head()
        self.assertEqual(status, 200)
        self.assertEqual(dict(hdrs).get("content-length"), str(size))
        with open(self.server.pcap_path, "ab") as f:
            f.write(os.urandom(1 << 20))
        body = c.read_exact(size)
        self.assertTrue(body == original, "downloaded bytes differ from the original content")
        # Exactly Content-Length bytes: the next response must start cleanly.
        c.send(get_request("/nothing"))
        self.assertEqual(c.read_response().status, 404)


if __name__ == "__main__":
    unittest.main()
