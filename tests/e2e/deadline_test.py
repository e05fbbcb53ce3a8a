# SPDX-License-Identifier: Apache-2.0
"""The connection deadlines end to end: 60 s for the handshake and the first
request's headers, 120 s between requests, and 60 s without progress for a
request under way. Takes over two minutes, so it
only runs when E2E_SLOW=1 (scripts/soak.sh sets it); tests/http/
tls_stream_test.cpp checks the mechanism itself in the quick suite."""

import os
import socket
import ssl
import time
import unittest

import harness
from harness import (END_HEADERS, END_STREAM, GOAWAY, HEADERS, RST_STREAM, SETTINGS, H1Conn, H2Conn, error_code,
                     hpack_block)
from limits_test import client_hello_prefix, close_all

HEADER_DEADLINE = 60
IDLE_DEADLINE = 120
PROGRESS_DEADLINE = 60
# Deadlines are checked once a second; the rest is room for a slow machine.
SLACK = 30


def wait_closed(sock, until):
    """Reads and drops until the server closes the connection; False if it is
    still open at `until` (monotonic seconds)."""
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if not sock.recv(65536):
                return True
        except (ConnectionResetError, ssl.SSLError):
            return True
        except (TimeoutError, socket.timeout):
            return False


@unittest.skipUnless(os.environ.get("E2E_SLOW") == "1", "takes minutes; set E2E_SLOW=1 (scripts/soak.sh)")
class DeadlineTest(unittest.TestCase):

    def test_stalled_and_idle_connections_are_closed(self):
        with harness.Server() as server:
            block = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", "/"),
                                 (":authority", "localhost")])
            start = time.monotonic()
            waiting = {}  # name -> socket, all on the header deadline

            waiting["silent"] = socket.create_connection(("127.0.0.1", server.port))
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(client_hello_prefix())
            waiting["half a ClientHello"] = s
            waiting["handshake, no request"] = harness.tls_connect(server.port, ["http/1.1"])
            s = harness.tls_connect(server.port, ["http/1.1"])
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Half: ")
            waiting["half the headers, HTTP/1.1"] = s
            c = H2Conn(server.port)
            c.start()
            c.send_frame(HEADERS, 0, 1, block[:len(block) // 2])
            waiting["half a header block, HTTP/2"] = c.sock

            idle_h1 = H1Conn(server.port)
            idle_h1.send(harness.get_request("/"))
            self.assertEqual(idle_h1.read_response().status, 200)
            idle_h2 = H2Conn(server.port)
            idle_h2.start()
            idle_h2.send_frame(HEADERS, 0x5, 1, block)
            idle_h2.frames_until(lambda f: f.stream == 1 and f.flags & 0x1)
            idle_start = time.monotonic()
            self.addCleanup(close_all, list(waiting.values()) + [idle_h1.sock, idle_h2.sock])

            for name, sock in waiting.items():
                with self.subTest(name):
                    self.assertTrue(wait_closed(sock, start + HEADER_DEADLINE + SLACK),
                                    "still open %d s after connecting" % (time.monotonic() - start))
            with self.subTest("idle after a request, HTTP/1.1"):
                self.assertTrue(wait_closed(idle_h1.sock, idle_start + IDLE_DEADLINE + SLACK))
            with self.subTest("idle after a request, HTTP/2"):
                idle_h2.sock.settimeout(idle_start + IDLE_DEADLINE + SLACK - time.monotonic())
                frames = idle_h2.frames_until(lambda f: f.type == GOAWAY)
                goaway = [f for f in frames if f.type == GOAWAY]
                self.assertTrue(goaway, "no GOAWAY on the idle HTTP/2 connection")
                self.assertEqual(error_code(goaway[0]), 0)
                self.assertTrue(wait_closed(idle_h2.sock, idle_start + IDLE_DEADLINE + SLACK))
            self.assertTrue(server.alive())
            # Timeouts are not worth a log line each.
            self.assertFalse([l for l in server.log_lines() if "handshake error" in l])

    def test_requests_that_stop_moving_are_ended(self):
        """A body that stops coming, and a reply nobody takes, end their
        request after 60 s without progress; a slow but moving download is
        not cut."""
        with harness.Server() as server:
            with open(server.pcap_path, "wb") as f:
                f.truncate(64 << 20)
            start = time.monotonic()
            body = H1Conn(server.port)
            body.send(b"POST /api/tickets HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)
            unread = H1Conn(server.port)
            unread.send(harness.get_request(harness.CAPTURE_PATH))
            stalled = H2Conn(server.port)
            stalled.sock.sendall(harness.H2_PREFACE)
            stalled.send_frame(SETTINGS, 0, 0, b"\x00\x04\x00\x00\x00\x00")  # initial window 0
            stalled.send_frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack_block([
                (":method", "GET"), (":scheme", "https"), (":path", harness.CAPTURE_PATH),
                (":authority", "localhost")]))
            slow = H1Conn(server.port)
            slow.send(harness.get_request(harness.CAPTURE_PATH))
            self.addCleanup(close_all, [body.sock, unread.sock, stalled.sock, slow.sock])

            # The slow reader takes 256 KiB every 2 s: still served past the
            # deadline, since it never stops moving.
            got = 0
            while time.monotonic() < start + PROGRESS_DEADLINE + 10:
                slow.sock.settimeout(IDLE_DEADLINE)
                got += len(slow.read_exact(256 * 1024))
                time.sleep(2)
            self.assertGreater(got, 0)

            with self.subTest("body that stops, HTTP/1.1"):
                self.assertTrue(wait_closed(body.sock, start + PROGRESS_DEADLINE + SLACK))
            with self.subTest("reply not read, HTTP/1.1"):
                self.assertTrue(wait_closed(unread.sock, start + PROGRESS_DEADLINE + SLACK))
            with self.subTest("stream with a shut window, HTTP/2"):
                stalled.sock.settimeout(SLACK)
                frames = stalled.frames_until(lambda f: f.type in (RST_STREAM, GOAWAY))
                self.assertTrue([f for f in frames if f.type in (RST_STREAM, GOAWAY)],
                                "stream 1 neither reset nor the connection ended")
            self.assertTrue(server.alive())
