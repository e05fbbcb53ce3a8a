# SPDX-License-Identifier: Apache-2.0
"""Garbage on the wire must cost one connection, never the process; a
record that arrives in pieces must cost no CPU while the rest is on its way."""

import os
import random
import socket
import ssl
import time
import unittest

import harness


class GarbageTest(harness.ServedTestCase):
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


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class SplitRecordTest(harness.ServedTestCase):
    """One TLS record sent in two TCP segments with a pause between them, as
    any record larger than a segment arrives over a real network."""

    PAUSE = 1.0

    def handshake(self, alpn):
        """TLS over a memory BIO, so that we decide how records are cut."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols([alpn])
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.IO_TIMEOUT)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                data = sock.recv(65536)
                self.assertTrue(data, "server closed during the handshake")
                incoming.write(data)
        sock.sendall(outgoing.read())
        self.assertEqual(tls.selected_alpn_protocol(), alpn)
        return sock, tls, incoming, outgoing

    def reply(self, sock, tls, incoming, done):
        got = bytearray()
        while not done(got):
            try:
                got += tls.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            data = sock.recv(65536)
            if not data:
                break
            incoming.write(data)
        return bytes(got)

    def test_pause_inside_a_record(self):
        pad = "p" * 6000  # one record of about 6 KB
        h1 = harness.get_request("/nothing", extra="X-Pad: %s\r\nConnection: close\r\n" % pad)
        fields = [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                  (":path", "/nothing"), ("x-pad", pad)]
        block = harness.hpack_block(fields)
        h2 = (harness.H2_PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
              + len(block).to_bytes(3, "big")
              + bytes([harness.HEADERS, harness.END_STREAM | harness.END_HEADERS]) + (1).to_bytes(4, "big")
              + block)
        cases = [
            ("http/1.1", h1, lambda got: b"\r\n\r\n" in got),
            # A HEADERS frame (type 1) on stream 1, after the server's SETTINGS.
            ("h2", h2, lambda got: b"\x01\x04\x00\x00\x00\x01" in got or b"\x01\x05\x00\x00\x00\x01" in got),
        ]
        for alpn, request, done in cases:
            with self.subTest(alpn):
                sock, tls, incoming, outgoing = self.handshake(alpn)
                with sock:
                    tls.write(request)
                    record = outgoing.read()
                    sock.sendall(record[:len(record) // 2])
                    time.sleep(0.2)  # the first half is read and waited on
                    before = cpu_ticks(self.server.proc.pid)
                    time.sleep(self.PAUSE)
                    spent = (cpu_ticks(self.server.proc.pid) - before) / os.sysconf("SC_CLK_TCK")
                    sock.sendall(record[len(record) // 2:])
                    got = self.reply(sock, tls, incoming, done)
                    self.assertTrue(done(got), "no reply: %r" % got[:200])
                    if alpn == "http/1.1":
                        self.assertTrue(got.startswith(b"HTTP/1.1 404 "), got[:100])
                    # An idle server uses next to nothing; one that polls for
                    # the rest of the record burns the whole pause.
                    self.assertLess(spent, self.PAUSE / 4,
                                    "server busy for %.2f s while the record was incomplete" % spent)


class PauseBetweenRequestsTest(harness.ServedTestCase):
    """A connection that has made requests one after another keeps its
    buffers while it waits, and gives them back if the wait lasts; after such
    a pause it must carry on as before."""

    PAUSES = (0, 0, 1.5, 0, 1.5)  # 1.5 s: the buffers are given back meanwhile

    def test_h1(self):
        with harness.H1Conn(self.server.port) as c:
            for pause in self.PAUSES:
                time.sleep(pause)
                c.send(harness.get_request("/nothing"))
                self.assertEqual(c.read_response().status, 404)

    def test_h2(self):
        with harness.H2Conn(self.server.port) as c:
            c.start()
            request = harness.hpack_block([(":method", "GET"), (":scheme", "https"),
                                           (":authority", "localhost"), (":path", "/nothing")])
            for i, pause in enumerate(self.PAUSES):
                time.sleep(pause)
                stream = 2 * i + 1
                c.send_frame(harness.HEADERS, harness.END_STREAM | harness.END_HEADERS, stream, request)
                frames = c.frames_until(lambda f: f.stream == stream and f.flags & harness.END_STREAM
                                        or f.type == harness.GOAWAY)
                self.assertTrue(frames and frames[-1].stream == stream, frames)
                self.assertEqual([f.type for f in frames if f.stream == stream][0], harness.HEADERS)


if __name__ == "__main__":
    unittest.main()
