"""Garbage on the wire must cost one connection, never the process."""

import random
import socket
import ssl
import unittest

import harness


class GarbageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def garbage(self, seed):
        # Seeded so a failure can be replayed.
        rng = random.Random(seed)
        return bytes(rng.getrandbits(8) for _ in range(16 * 1024))

    def send_and_drain(self, sock, data):
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        # Whether the server closes or just waits is not the point here.
        sock.settimeout(5)
        try:
            harness.recv_until_close(sock)
        except (TimeoutError, socket.timeout):
            pass

    def test_garbage(self):
        def after_tls(alpn):
            def run(data):
                with harness.tls_connect(self.server.port, [alpn]) as s:
                    self.assertEqual(s.selected_alpn_protocol(), alpn)
                    self.send_and_drain(s, data)
            return run

        def instead_of_client_hello(data):
            with socket.create_connection(("127.0.0.1", self.server.port),
                                          timeout=harness.IO_TIMEOUT) as s:
                self.send_and_drain(s, data)

        cases = [
            ("after TLS handshake, http/1.1", after_tls("http/1.1")),
            ("after TLS handshake, h2", after_tls("h2")),
            ("instead of ClientHello", instead_of_client_hello),
        ]
        for seed, (label, send) in enumerate(cases):
            with self.subTest(label):
                send(self.garbage(seed))
                self.assertTrue(self.server.alive(), "server died")
                for proto in ("h1", "h2"):
                    self.assertEqual(self.server.fetch(proto, "GET", "/nothing").status, 404)


if __name__ == "__main__":
    unittest.main()
