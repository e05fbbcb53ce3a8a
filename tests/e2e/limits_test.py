# SPDX-License-Identifier: Apache-2.0
"""Resource limits: running out of descriptors, and floods of connections
that never finish, must not take the service down or lock out a client
that behaves."""

import os
import resource
import socket
import ssl
import time
import unittest

import harness
from harness import HEADERS, hpack_block

# How long a condition on the server's state may take to become true. Long,
# so a slow (sanitizer) build only waits; a server that never gets there fails.
SETTLE = 30


def wait_until(cond, timeout=SETTLE, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def raise_own_fd_limit(want):
    """Lets this process hold `want` descriptors if the hard limit allows;
    returns how many it may hold."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard >= want:
        new_soft = want if soft != resource.RLIM_INFINITY and soft < want else soft
    else:
        new_soft = hard
    if new_soft != soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (new_soft, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def client_hello_prefix():
    """The first half of a real ClientHello, for a client that stalls mid-handshake."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    return hello[:len(hello) // 2]


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass
    socks.clear()


class DescriptorLimitTest(unittest.TestCase):
    """RLIMIT_NOFILE at 64 (hard, so the server cannot raise it) and twice
    that many connections that never send a byte."""

    LIMIT = 64

    def test_out_of_descriptors_backs_off_and_recovers(self):
        with harness.Server(nofile=(self.LIMIT, self.LIMIT)) as server:
            base = server.warm_up()
            socks = []
            try:
                for _ in range(2 * self.LIMIT):
                    socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=harness.IO_TIMEOUT))
                wait_until(lambda: any("Accept error" in l for l in server.log_lines()),
                           what="an accept error in the log")
                # Let the back-off run: a tight loop would log thousands of
                # lines in this time, the back-off about ten.
                time.sleep(3)
                errors = [l for l in server.log_lines() if "Accept error" in l]
                self.assertTrue(server.alive(), "server died out of descriptors")
                self.assertLessEqual(server.fd_count(), self.LIMIT)
                self.assertIn("Too many open files", errors[0])
                self.assertLess(len(errors), 50, "accept errors logged in a tight loop:\n" + "\n".join(errors[:20]))
            finally:
                close_all(socks)

            # Every descriptor comes back, and a client is served again.
            wait_until(lambda: server.fd_count() == base, what="descriptors back to %d" % base)
            for proto in ("h1", "h2"):
                with self.subTest(proto=proto):
                    self.assertEqual(server.fetch(proto, "GET", "/nothing").status, 404)
            self.assertEqual(server.fd_count(), base)


class HalfOpenFloodTest(unittest.TestCase):
    """Thousands of connections that go silent before finishing, at each
    stage where the server waits for the client: before the ClientHello,
    inside it, inside the first request's headers (both protocols)."""

    IDLE = int(os.environ.get("HALF_OPEN_IDLE", "2000"))
    STALLED_EACH = 100

    def test_stalled_connections_do_not_lock_out_a_client(self):
        stalled = 3 * self.STALLED_EACH
        room = raise_own_fd_limit(self.IDLE + stalled + 200) - stalled - 200
        idle = min(self.IDLE, room)
        if idle < 500:
            self.skipTest("descriptor limit too low for the flood (%d)" % room)
        hello_half = client_hello_prefix()
        with harness.Server() as server:
            base = server.warm_up()
            socks = []
            try:
                for _ in range(idle):
                    socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=harness.IO_TIMEOUT))
                for _ in range(self.STALLED_EACH):
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=harness.IO_TIMEOUT)
                    s.sendall(hello_half)
                    socks.append(s)
                for _ in range(self.STALLED_EACH):
                    s = harness.tls_connect(server.port, ["http/1.1"])
                    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Half: ")
                    socks.append(s)
                block = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", "/"),
                                     (":authority", "localhost")])
                for _ in range(self.STALLED_EACH):
                    c = harness.H2Conn(server.port)
                    c.start()
                    # HEADERS without END_HEADERS: the header block never ends.
                    c.send_frame(HEADERS, 0, 1, block[:len(block) // 2])
                    socks.append(c.sock)

                wait_until(lambda: server.fd_count() >= base + idle + stalled,
                           what="the server to hold every connection")
                for proto in ("h1", "h2"):
                    with self.subTest(proto=proto):
                        r = server.fetch(proto, "GET", "/")
                        self.assertEqual(r.status, 200)
                        self.assertIn(b"waiting for traffic", r.body)
                self.assertTrue(server.alive())
            finally:
                close_all(socks)
            wait_until(lambda: server.fd_count() == base, what="descriptors back to %d" % base)


if __name__ == "__main__":
    unittest.main()
