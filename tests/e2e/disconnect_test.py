# SPDX-License-Identifier: Apache-2.0
"""Clients that vanish halfway: mid-download (both protocols), mid-upload
(both protocols) and mid-handshake. Whatever the server held for them, the
capture file above all, must be let go: the descriptor count comes back to
exactly where it was, and memory does not grow with the number of such
clients."""

import os
import socket
import struct
import time
import unittest

import harness
from harness import DATA, END_HEADERS, END_STREAM, HEADERS, WINDOW_UPDATE, H1Conn, H2Conn, hpack_block
from limits_test import client_hello_prefix, wait_until

CAPTURE_SIZE = 32 << 20
AUTH = "Basic YWRtaW46ZTJlLXNlY3JldA=="  # admin:e2e-secret, harness.base_env's pair
# Disconnects of each kind per measured run; DISCONNECT_ROUNDS makes it longer
# (scripts/soak.sh).
ROUNDS = int(os.environ.get("DISCONNECT_ROUNDS", "80"))
# Allocator caches (glibc keeps freed memory in per-thread arenas, OpenSSL
# keeps its own free lists) let VmRSS move a little without any leak; on an
# idle server it moves by well under 1 MiB here. A leak of one 16 KiB read
# buffer per disconnect would pass this limit in the default run of
# ROUNDS * 6 disconnects.
RSS_SLACK_KIB = 4 * 1024


def abort(sock, rst):
    """Closes at once: with a TCP reset when rst, else with a plain FIN."""
    try:
        if rst:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


def request_block(method, path, extra=()):
    return hpack_block([(":method", method), (":scheme", "https"), (":path", path),
                        (":authority", "localhost")] + list(extra))


class Disconnects:
    """One kind of cut-off client per method, each leaving the server mid-work."""

    def __init__(self, port):
        self.port = port
        self.hello_half = client_hello_prefix()

    def download_h1(self, rst):
        c = H1Conn(self.port)
        c.send(harness.get_request(harness.CAPTURE_PATH))
        version, status, _, _ = c.read_head()
        assert status == 200, status
        c.read_exact(256 * 1024)  # the server is streaming now
        abort(c.sock, rst)

    def download_h2(self, rst):
        c = H2Conn(self.port)
        c.start()
        # Three downloads at once on one connection.
        grant = struct.pack(">I", 16 << 20)
        c.send_frame(WINDOW_UPDATE, 0, 0, grant)
        for sid in (1, 3, 5):
            c.send_frame(HEADERS, END_HEADERS | END_STREAM, sid, request_block("GET", harness.CAPTURE_PATH))
            c.send_frame(WINDOW_UPDATE, 0, sid, grant)
        got = 0
        while got < 256 * 1024:
            f = c.read_frame()
            if f.type == DATA:
                got += len(f.payload)
        abort(c.sock, rst)

    def upload_h1(self, rst):
        c = H1Conn(self.port)
        c.send(("POST /api/tickets HTTP/1.1\r\nHost: localhost\r\nAuthorization: %s\r\n"
                "Content-Length: 60000\r\n\r\n" % AUTH).encode() + b'{"title":"' + b"x" * 1000)
        abort(c.sock, rst)

    def upload_h2(self, rst):
        c = H2Conn(self.port)
        c.start()
        c.send_frame(HEADERS, END_HEADERS, 1, request_block(
            "POST", "/api/tickets", [("authorization", AUTH), ("content-length", "60000")]))
        c.send_frame(DATA, 0, 1, b'{"title":"' + b"x" * 1000)
        abort(c.sock, rst)

    def handshake(self, rst):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=harness.IO_TIMEOUT)
        s.sendall(self.hello_half)
        abort(s, rst)

    def after_handshake(self, rst):
        abort(harness.tls_connect(self.port, ["h2"]), rst)

    def all(self):
        return [self.download_h1, self.download_h2, self.upload_h1, self.upload_h2,
                self.handshake, self.after_handshake]

    def round(self, i):
        for cut in self.all():
            cut(rst=bool(i % 2))


class DisconnectTest(unittest.TestCase):

    def test_cut_off_clients_leave_nothing_behind(self):
        d = harness.scratch_dir("disconnect-")
        pcap = os.path.join(d, "capture.pcap")
        with open(pcap, "wb") as f:
            f.write(os.urandom(1 << 20) * (CAPTURE_SIZE >> 20))
        with harness.Server(pcap_path=pcap) as server:
            cuts = Disconnects(server.port)
            base_fds = server.warm_up()

            def settled():
                wait_until(lambda: server.fd_count() == base_fds,
                           what="descriptors back to %d (%r)" % (base_fds, server.fd_targets()))

            # Warm up the allocators with a round of each kind and a few whole
            # replies before taking the memory baseline.
            for i in range(2):
                cuts.round(i)
            settled()
            base_rss = server.rss_kib()

            samples = []
            for i in range(ROUNDS):
                cuts.round(i)
                if i % 5 == 4:
                    settled()
                    samples.append(server.rss_kib())
            settled()
            self.assertTrue(server.alive())

            capture = os.path.realpath(pcap)
            self.assertNotIn(capture, server.fd_targets())
            # Still serving, in full.
            for proto in ("h1", "h2"):
                r = server.fetch(proto, "GET", harness.CAPTURE_PATH, timeout=60)
                self.assertEqual((r.status, len(r.body)), (200, CAPTURE_SIZE))
            settled()

            end_rss = server.rss_kib()
            if harness.SANITIZER:
                # The sanitizer's allocator keeps freed memory in quarantine:
                # only the descriptor check means anything in that build.
                return
            self.assertLessEqual(end_rss, base_rss + RSS_SLACK_KIB,
                                 "VmRSS grew from %d KiB to %d KiB over %d disconnects (samples %r)"
                                 % (base_rss, end_rss, ROUNDS * len(cuts.all()), samples))


if __name__ == "__main__":
    unittest.main()
