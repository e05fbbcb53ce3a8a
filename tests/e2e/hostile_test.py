# SPDX-License-Identifier: Apache-2.0
"""Clients without credentials that try to freeze, starve or bloat the
service: each is bounded, and a good client is served throughout."""

import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness
from harness import H1Conn

PLAIN_HTTP_ANSWER = b"Client sent an HTTP request to an HTTPS server."
HEADER_BUDGET_MIB = 64
FIELD_LIMIT = 256        # requestFieldLimit
KEY_UPDATE_LIMIT = 128   # keyUpdateLimit


class PlainHttpStreamTest(harness.ServedTestCase):

    def test_a_client_that_keeps_streaming_is_answered_and_closed(self):
        # Before the answer the server drops what the request sent; a client
        # that never stops sending must not keep it (and its event loop) busy.
        # The client only stops when told to, after the answer or 10 s.
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.IO_TIMEOUT)
        stop = threading.Event()

        def stream():
            chunk = b"x" * 65536
            try:
                sock.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                while not stop.is_set():
                    sock.sendall(chunk)
            except OSError:
                pass

        streamer = threading.Thread(target=stream)
        streamer.start()
        try:
            got = b""
            deadline = time.monotonic() + 10
            while PLAIN_HTTP_ANSWER not in got and time.monotonic() < deadline:
                try:
                    data = sock.recv(4096)
                except (ConnectionResetError, socket.timeout):
                    break
                if not data:
                    break
                got += data
        finally:
            stop.set()
            sock.close()
            streamer.join()
        # The client never stops by itself, so an answer at all means it was
        # answered while it streamed.
        self.assertIn(PLAIN_HTTP_ANSWER, got)
        self.assertEqual(self.server.fetch("h1", "GET", "/").status, 200)


class HandshakeLogTest(unittest.TestCase):

    def test_failed_handshakes_are_logged_at_a_bounded_rate(self):
        with harness.Server() as server:
            def fail_one_handshake():
                harness.fail_handshake(server.port)

            start = time.monotonic()
            for _ in range(40):
                fail_one_handshake()
            seconds = time.monotonic() - start
            time.sleep(1.1)
            fail_one_handshake()
            time.sleep(0.2)
            lines = server.log_lines()
        errors = [l for l in lines if "handshake error" in l]
        suppressed = [l for l in lines if "similar diagnostics suppressed" in l]
        self.assertLessEqual(len(errors), 5 * (int(seconds) + 3), lines)
        self.assertTrue(suppressed, lines)


class RequestBoundsTest(harness.ServedTestCase):
    """Parts of an HTTP/1.1 request that could go on for ever are refused
    once they pass their bound, and the connection is closed."""

    CHUNKED = b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"

    def answer_to_endless(self, head, filler, give_up=4 << 20):
        """Sends `head`, then `filler` until the server answers; the status
        and whether it then closed. Fails past `give_up` bytes."""
        with H1Conn(self.server.port) as c:
            c.send(head)
            sent = 0
            while not c.poll():
                self.assertLess(sent, give_up, "never answered")
                try:
                    c.send(filler)
                except OSError:
                    break  # answered and closed while we sent
                sent += len(filler)
            status = c.read_response().status
            return status, c.at_eof()

    def test_endless_chunk_lines_and_trailers(self):
        cases = [
            ("chunk extension", self.CHUNKED + b"1;", b"a" * 1024, 400),
            ("leading zeros of a chunk size", self.CHUNKED, b"0" * 1024, 400),
            ("trailers", self.CHUNKED + b"0\r\n", b"X-Trailer: " + b"t" * 1000 + b"\r\n", 431),
        ]
        for label, head, filler, status in cases:
            with self.subTest(label):
                self.assertEqual(self.answer_to_endless(head, filler), (status, True))

    def test_header_fields_are_counted(self):
        for fields, status in [(FIELD_LIMIT - 1, 200), (FIELD_LIMIT, 431)]:
            with self.subTest(fields=fields + 1), H1Conn(self.server.port) as c:
                c.send(b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"a:\r\n" * fields + b"\r\n")
                self.assertEqual(c.read_response().status, status)


class KeyUpdateTest(harness.ServedTestCase):

    def key_updates(self, count, alpn):
        """Whether the server cut an s_client that asked for `count` key
        updates (update_requested): s_client sends one per "K" line it reads
        and ends once the server closes; lines that arrive together count
        once, hence the pauses."""
        proc = subprocess.Popen([harness.openssl_bin(), "s_client", "-connect", "127.0.0.1:%d" % self.server.port,
                                 "-servername", "localhost", "-alpn", alpn],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)  # the handshake
            for _ in range(count):
                if proc.poll() is not None:
                    break
                try:
                    proc.stdin.write(b"K\n")
                    proc.stdin.flush()
                except BrokenPipeError:
                    break
                time.sleep(0.003)
            try:
                proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
            return proc.poll() is not None
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            try:
                proc.stdin.close()
            except BrokenPipeError:  # a line it wrote and could not flush: s_client had already ended
                pass

    def test_key_updates_past_the_limit_cut_the_connection(self):
        for alpn in ("http/1.1", "h2"):
            with self.subTest(alpn):
                self.assertFalse(self.key_updates(KEY_UPDATE_LIMIT // 4, alpn))
                self.assertTrue(self.key_updates(4 * KEY_UPDATE_LIMIT, alpn))
        self.assertEqual(self.server.fetch("h1", "GET", "/").status, 200)


@unittest.skipIf(harness.SANITIZER, "memory figures of a sanitizer build say nothing")
class IdleHeadersTest(unittest.TestCase):

    def test_idle_connections_give_their_headers_back(self):
        # 50 connections each make one request with 1 MB of header fields and
        # stay: kept, the fields would hold 1 MB a connection.
        with harness.Server() as server:
            server.warm_up()
            baseline = server.rss_kib()
            fields = b"".join(b"X-F%03d: %s\r\n" % (i, b"v" * 4000) for i in range(250))
            conns = []
            try:
                for _ in range(50):
                    c = H1Conn(server.port)
                    conns.append(c)
                    c.send(b"GET / HTTP/1.1\r\nHost: localhost\r\n" + fields + b"\r\n")
                    self.assertEqual(c.read_response().status, 200)
                time.sleep(1.5)  # a busy connection keeps its buffers up to a second
                held_mib = (server.rss_kib() - baseline) / 1024
            finally:
                for c in conns:
                    c.close()
            self.assertLess(held_mib, 16, "50 idle connections hold %.0f MiB" % held_mib)


@unittest.skipIf(harness.SANITIZER, "memory figures of a sanitizer build say nothing")
class UnfinishedHeadersTest(unittest.TestCase):
    """Hundreds of connections that each send most of a 1 MiB header block and
    stop: together they hold no more than the shared header budget, the ones
    past it are answered 431, and once they are gone the memory is given back."""

    def test_bounded_and_given_back(self):
        with harness.Server() as server:
            server.warm_up()
            baseline = server.rss_kib()
            conns, refused = [], 0
            pad = b"X-Pad: " + b"p" * (700 * 1024)
            try:
                for _ in range(150):
                    c = H1Conn(server.port)
                    conns.append(c)
                    try:
                        c.send(b"GET / HTTP/1.1\r\nHost: localhost\r\n" + pad)
                    except OSError:
                        pass  # answered 431 and closed while we sent
                time.sleep(1)
                peak = server.rss_kib()
                for c in conns:
                    if c.poll() and b" 431 " in bytes(c.buf[:64]):
                        refused += 1
                # A good client is served meanwhile.
                self.assertEqual(server.fetch("h1", "GET", "/").status, 200)
                self.assertEqual(server.fetch("h2", "GET", "/").status, 200)
            finally:
                for c in conns:
                    c.close()
            self.assertGreater(refused, 0, "no connection was refused past the budget")
            held_mib = (peak - baseline) / 1024
            self.assertLess(held_mib, HEADER_BUDGET_MIB + 40,
                            "unfinished headers took %.0f MiB" % held_mib)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and server.rss_kib() > baseline + 24 * 1024:
                time.sleep(0.5)
            after = server.rss_kib()
            self.assertLess((after - baseline) / 1024, 24,
                            "still %d MiB above the baseline after the clients left (peak %d)"
                            % ((after - baseline) // 1024, (peak - baseline) // 1024))


if __name__ == "__main__":
    unittest.main()
