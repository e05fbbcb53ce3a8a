"""The connection deadlines end to end: 60 s for the handshake and the first
request's headers, 120 s between requests. Takes over two minutes, so it
only runs when E2E_SLOW=1 (scripts/soak.sh sets it); tests/http/
tls_stream_test.cpp checks the mechanism itself in the quick suite."""

import os
import socket
import ssl
import time
import unittest

import harness
from harness import GOAWAY, HEADERS, H1Conn, H2Conn, error_code, hpack_block
from limits_test import client_hello_prefix, close_all

HEADER_DEADLINE = 60
IDLE_DEADLINE = 120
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
