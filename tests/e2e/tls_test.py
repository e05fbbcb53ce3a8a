# SPDX-License-Identifier: Apache-2.0
"""Handshake policy as seen by the OpenSSL 3.5 client, and plain HTTP on the TLS port."""

import os
import socket
import ssl
import subprocess
import time
import unittest

import harness
from harness import LOG_LINE_RE

REQUEST = b"GET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


class TLSTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.openssl = harness.openssl_bin()
        cls.server = harness.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def s_client(self, *args, stdin=b"", wait_for_close=False):
        """Returns (exit status, stdout+stderr text)."""
        cmd = [self.openssl, "s_client", "-servername", "localhost",
               "-connect", "127.0.0.1:%d" % self.server.port,
               "-ign_eof" if wait_for_close else "-no_ign_eof"] + list(args)
        p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=harness.IO_TIMEOUT)
        return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")

    def assert_still_serving(self):
        self.assertTrue(self.server.alive(), "server died")
        r = self.server.fetch("h1", "GET", "/nothing")
        self.assertEqual(r.status, 404)

    def test_accepted_handshakes(self):
        # The client reports a hybrid KEM as a "group" but a plain ECDH one
        # as the peer's temporary key.
        hybrid = "Negotiated TLS1.3 group: X25519MLKEM768\n"
        cases = [
            # args, expected line
            (["-groups", "X25519MLKEM768"], hybrid),
            ([], hybrid),  # client defaults: the server must prefer the hybrid
            (["-groups", "X25519"], "Peer Temp Key: X25519, "),
            (["-alpn", "h2,http/1.1"], "ALPN protocol: h2\n"),
            (["-alpn", "http/1.1"], "ALPN protocol: http/1.1\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                rc, out = self.s_client(*args)
                self.assertEqual(rc, 0, out)
                self.assertIn("New, TLSv1.3, Cipher is ", out)
                self.assertIn(expected, out)

    def test_session_resumes_after_a_full_handshake(self):
        # The server keeps nothing of the key exchange once the handshake is
        # over; its ticket must still let the client resume, with a new key
        # share of either kind.
        for group in ("X25519MLKEM768", "X25519"):
            with self.subTest(group=group):
                session = os.path.join(harness.workdir(), "session-%s.pem" % group)
                rc, out = self.s_client("-groups", group, "-sess_out", session, stdin=REQUEST,
                                        wait_for_close=True)
                self.assertEqual(rc, 0, out)
                self.assertIn("New, TLSv1.3", out)
                rc, out = self.s_client("-groups", group, "-sess_in", session, stdin=REQUEST,
                                        wait_for_close=True)
                self.assertEqual(rc, 0, out)
                self.assertIn("Reused, TLSv1.3", out)
                self.assertIn("HTTP/1.1 404", out)

    def test_session_resumes_on_any_event_loop(self):
        # Each event loop has a TLS context of its own and the kernel spreads
        # connections over them; the ticket keys are one set for all.
        session = os.path.join(harness.workdir(), "session-loops.pem")
        rc, out = self.s_client("-sess_out", session, stdin=REQUEST, wait_for_close=True)
        self.assertEqual(rc, 0, out)
        for i in range(8):
            with self.subTest(connection=i):
                rc, out = self.s_client("-sess_in", session, stdin=REQUEST, wait_for_close=True)
                self.assertEqual(rc, 0, out)
                self.assertIn("Reused, TLSv1.3", out)

    def test_client_hello_then_close_costs_no_handshake(self):
        # A client that ends its side right after its ClientHello can finish
        # no handshake: it gets no ServerHello (no key exchange, no signature
        # made for it), only the close. Sent with its FIN in one segment, so
        # the server sees both at once. The same ClientHello kept open is
        # answered, which shows the hello itself is fine.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        try:
            ctx.wrap_bio(incoming, outgoing, server_hostname="localhost").do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        for close_at_once in (True, False):
            with self.subTest(close_at_once=close_at_once):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.IO_TIMEOUT) as s:
                    if close_at_once:
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                    s.sendall(hello)
                    if close_at_once:
                        s.shutdown(socket.SHUT_WR)
                        self.assertEqual(harness.recv_until_close(s), b"")
                    else:
                        self.assertEqual(s.recv(1), b"\x16")  # a handshake record: the ServerHello
        self.assert_still_serving()

    def test_request_without_alpn_is_http11(self):
        rc, out = self.s_client(stdin=REQUEST, wait_for_close=True)
        self.assertEqual(rc, 0, out)
        self.assertIn("No ALPN negotiated", out)
        self.assertIn("HTTP/1.1 404 ", out)
        self.assertIn("404 page not found", out)

    def test_rejected_handshakes(self):
        cases = [
            # args, the alert the client must be told
            (["-groups", "P-256"], "alert handshake failure"),
            (["-tls1_2"], "alert protocol version"),
            (["-alpn", "foo"], "alert no application protocol"),
        ]
        for args, alert in cases:
            with self.subTest(args=args):
                before = len(self.server.log_lines())
                rc, out = self.s_client(*args)
                self.assertNotEqual(rc, 0, out)
                self.assertIn("Cipher is (NONE)", out)
                self.assertIn(alert, out)
                # The failure is logged, possibly a moment after the client gives up.
                deadline = time.monotonic() + 5
                while len(self.server.log_lines()) <= before and time.monotonic() < deadline:
                    time.sleep(0.05)
                new = self.server.log_lines()[before:]
                self.assertTrue(new, "no log line for the failed handshake")
                for line in new:
                    self.assertRegex(line, LOG_LINE_RE)
                self.assertTrue(any("handshake" in l.lower() for l in new), new)
                self.assert_still_serving()

    def test_plain_http_on_tls_port(self):
        with socket.create_connection(("127.0.0.1", self.server.port),
                                      timeout=harness.IO_TIMEOUT) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            # Reading to EOF also proves the server closed the connection.
            reply = harness.recv_until_close(s)
        self.assertTrue(reply.startswith(b"HTTP/1.0 400 Bad Request\r\n"), reply)
        self.assertIn(b"\r\n\r\n", reply)
        self.assertIn(b"Client sent an HTTP request to an HTTPS server.",
                      reply.split(b"\r\n\r\n", 1)[1])
        self.assert_still_serving()


if __name__ == "__main__":
    unittest.main()
