# SPDX-License-Identifier: Apache-2.0
"""Signals: SIGHUP takes up a renewed certificate and key without a restart;
SIGTERM and SIGINT stop the server in order (no new connections, idle ones
closed, requests in flight finished, bounded by STOP_TIMEOUT); a second one
ends it at once."""

import base64
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import time
import unittest

import harness
from harness import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, WINDOW_UPDATE, H1Conn, H2Conn,
                     error_code, get_request, hpack_block)

AUTH = "Basic " + base64.b64encode(b"admin:e2e-secret").decode()
CAPTURE_SIZE = 4 << 20


def make_pair(directory, name):
    """A fresh self-signed certificate and its key; returns their paths."""
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def der_digest(pem_path):
    der = subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"],
                         check=True, capture_output=True, timeout=30).stdout
    return hashlib.sha256(der).hexdigest()


def served_digest(sock):
    return hashlib.sha256(sock.getpeercert(binary_form=True)).hexdigest()


def copy(src, dst):
    # Written beside and renamed, as a deploy hook would, so the server never
    # reads half a file.
    with open(src, "rb") as f:
        data = f.read()
    with open(dst + ".new", "wb") as f:
        f.write(data)
    os.replace(dst + ".new", dst)


def wait_for_log(server, text, after=0, timeout=harness.IO_TIMEOUT):
    """The first log line past the first `after` lines that holds `text`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = server.log_lines()[after:]
        for line in lines:
            if text in line:
                return line
        time.sleep(0.05)
    raise AssertionError("no log line with %r; log:\n%s" % (text, server.stderr_text()))


def post_ticket(conn):
    body = json.dumps({"title": "rotate", "body": "x"}).encode()
    conn.send(("POST /api/tickets HTTP/1.1\r\nHost: localhost\r\nAuthorization: %s\r\n"
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (AUTH, len(body))).encode() + body)
    r = conn.read_response()
    assert r.status == 201, (r.status, r.body)
    return json.loads(r.body)["id"]


class ReloadTest(unittest.TestCase):
    def setUp(self):
        self.dir = harness.scratch_dir("reload-")
        self.old = make_pair(self.dir, "old")
        self.new = make_pair(self.dir, "new")
        self.cert, self.key = os.path.join(self.dir, "live.crt"), os.path.join(self.dir, "live.key")
        copy(self.old[0], self.cert)
        copy(self.old[1], self.key)
        self.server = harness.Server(TLS_CERT=self.cert, TLS_KEY=self.key).start()
        self.addCleanup(self.server.stop)

    def hup(self, expect):
        seen = len(self.server.log_lines())
        self.server.proc.send_signal(signal.SIGHUP)
        return wait_for_log(self.server, expect, after=seen)

    def test_rotation_reaches_new_connections_only(self):
        for proto in ("h1", "h2"):
            self.server.fetch(proto, "GET", "/")
        before = H1Conn(self.server.port)
        self.addCleanup(before.close)
        self.assertEqual(served_digest(before.sock), der_digest(self.old[0]))
        first = post_ticket(before)

        copy(self.new[0], self.cert)
        copy(self.new[1], self.key)
        line = self.hup("reloaded certificate")
        self.assertRegex(line, harness.LOG_LINE_RE)

        after = H1Conn(self.server.port)
        self.addCleanup(after.close)
        self.assertEqual(served_digest(after.sock), der_digest(self.new[0]))
        # Both protocols and the connection opened before the reload still
        # work; ticket numbers go on where they were.
        self.assertEqual(post_ticket(after), first + 1)
        self.assertEqual(post_ticket(before), first + 2)
        before.send(get_request("/"))
        self.assertEqual(before.read_response().status, 200)
        for proto in ("h1", "h2"):
            self.assertEqual(self.server.fetch(proto, "GET", "/").status, 200)
        self.assertTrue(self.server.alive())

    def test_broken_pair_keeps_the_certificate_in_use(self):
        other = make_pair(self.dir, "other")
        garbage = os.path.join(self.dir, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n")
        missing = os.path.join(self.dir, "missing.pem")
        # (certificate, key) to rotate to, and what the log line names.
        cases = [
            ("key of another certificate", self.new[0], other[1], self.key),
            ("key not PEM", self.new[0], garbage, self.key),
            ("key missing", self.new[0], missing, self.key),
            ("certificate not PEM", garbage, self.new[1], self.cert),
        ]
        conn = H1Conn(self.server.port)
        self.addCleanup(conn.close)
        last = post_ticket(conn)
        for what, cert, key, named in cases:
            with self.subTest(what):
                copy(cert, self.cert)
                if os.path.exists(key):
                    copy(key, self.key)
                else:
                    os.unlink(self.key)
                line = self.hup("reload failed")
                self.assertIn(named, line)
                self.assertTrue(self.server.alive())
                fresh = harness.tls_connect(self.server.port, ["http/1.1"])
                self.assertEqual(served_digest(fresh), der_digest(self.old[0]))
                fresh.close()
                last += 1
                self.assertEqual(post_ticket(conn), last)
        # A good pair afterwards is taken up as usual.
        copy(self.new[0], self.cert)
        copy(self.new[1], self.key)
        self.hup("reloaded certificate")
        fresh = harness.tls_connect(self.server.port, ["h2"])
        self.assertEqual(served_digest(fresh), der_digest(self.new[0]))
        fresh.close()
        self.assertEqual(len([l for l in self.server.log_lines() if "reload failed" in l]), len(cases))


def h2_get(path, stream=1):
    return hpack_block([(":method", "GET"), (":scheme", "https"), (":path", path),
                        (":authority", "localhost")])


class StopTest(unittest.TestCase):
    def start(self, capture_size=CAPTURE_SIZE, **env):
        self.server = harness.Server(**env)
        with open(self.server.pcap_path, "wb") as f:
            f.write(os.urandom(capture_size))
        with open(self.server.pcap_path, "rb") as f:
            self.capture = f.read()
        self.server.start()
        self.addCleanup(self.server.stop)
        return self.server

    def assert_refused(self):
        """New connections are refused once the signal has been taken."""
        deadline = time.monotonic() + harness.IO_TIMEOUT
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.server.port), timeout=5).close()
            except ConnectionRefusedError:
                return
            except ConnectionResetError:
                pass  # queued just as the listener closed: try again
            time.sleep(0.05)
        self.fail("the server still accepts connections after the signal")

    def assert_stopped_in_order(self, sig, bound):
        """The process exits 0 within `bound` seconds, its last log line
        naming the signal."""
        code = self.server.proc.wait(timeout=bound)
        self.assertEqual(code, 0, self.server.stderr_text())
        last = self.server.log_lines()[-1]
        self.assertRegex(last, harness.LOG_LINE_RE)
        self.assertIn("stopped on " + sig.name, last)
        return last

    def test_download_in_flight_finishes_h1(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                self.start()
                idle = H1Conn(self.server.port)
                busy = H1Conn(self.server.port)
                busy.send(get_request(harness.CAPTURE_PATH))
                version, status, _, hdrs = busy.read_head()
                self.assertEqual(status, 200)
                self.assertEqual(int(dict(hdrs)["content-length"]), CAPTURE_SIZE)
                got = busy.read_exact(64 * 1024)

                self.server.proc.send_signal(sig)
                # The idle connection is closed and the listener is gone
                # while the download still runs.
                self.assertTrue(idle.at_eof())
                self.assert_refused()
                got += busy.read_exact(CAPTURE_SIZE - len(got))
                self.assertEqual(got, self.capture)
                self.assertTrue(busy.at_eof())
                last = self.assert_stopped_in_order(sig, 10 + 5)
                self.assertIn("all connections finished", last)
                idle.close()
                busy.close()

    def test_download_in_flight_finishes_h2(self):
        self.start()
        conn = H2Conn(self.server.port)
        self.addCleanup(conn.close)
        conn.start()
        conn.send_frame(HEADERS, END_HEADERS | END_STREAM, 1, h2_get(harness.CAPTURE_PATH))
        body = bytearray()
        # The first window's worth (64 KiB less a byte), then the stop.
        while len(body) < 65535:
            f = conn.read_frame()
            if f.type == DATA and f.stream == 1:
                body += f.payload
        self.server.proc.send_signal(signal.SIGTERM)
        self.assert_refused()
        conn.send_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", CAPTURE_SIZE))
        conn.send_frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", CAPTURE_SIZE))
        goaways, ended = [], False
        for f in conn.frames_until(lambda f: False):
            if f.type == DATA and f.stream == 1:
                body += f.payload
                ended = ended or bool(f.flags & END_STREAM)
            elif f.type == GOAWAY:
                goaways.append(f)
        self.assertTrue(ended)
        self.assertEqual(bytes(body), self.capture)
        # One GOAWAY, no error, naming the stream it lets finish.
        self.assertEqual(len(goaways), 1)
        self.assertEqual(error_code(goaways[0]), 0)
        self.assertEqual(struct.unpack(">I", goaways[0].payload[:4])[0] & 0x7FFFFFFF, 1)
        self.assert_stopped_in_order(signal.SIGTERM, 10 + 5)

    def test_idle_h2_gets_goaway(self):
        self.start()
        conn = H2Conn(self.server.port)
        self.addCleanup(conn.close)
        conn.start()
        conn.send_frame(HEADERS, END_HEADERS | END_STREAM, 1, h2_get("/"))
        conn.frames_until(lambda f: f.stream == 1 and f.flags & END_STREAM)
        self.server.proc.send_signal(signal.SIGTERM)
        frames = conn.frames_until(lambda f: f.type == GOAWAY)
        self.assertTrue(frames and frames[-1].type == GOAWAY, frames)
        self.assertEqual(error_code(frames[-1]), 0)
        self.assert_stopped_in_order(signal.SIGTERM, 10 + 5)

    def test_bound_cuts_a_stalled_download(self):
        # Larger than the socket buffers of both ends can ever take.
        self.start(capture_size=64 << 20, STOP_TIMEOUT="1")
        stalled = H1Conn(self.server.port)
        self.addCleanup(stalled.close)
        stalled.send(get_request(harness.CAPTURE_PATH))
        self.assertEqual(stalled.read_head()[1], 200)
        # The client reads no more: the server's writes block once the
        # socket buffers are full.
        self.server.proc.send_signal(signal.SIGTERM)
        last = self.assert_stopped_in_order(signal.SIGTERM, 1 + 10)
        self.assertIn("1 connection(s) still open were cut off", last)

    def test_second_signal_exits_at_once(self):
        self.start(STOP_TIMEOUT="600")
        stalled = H1Conn(self.server.port)
        self.addCleanup(stalled.close)
        stalled.send(get_request(harness.CAPTURE_PATH))
        self.assertEqual(stalled.read_head()[1], 200)
        self.server.proc.send_signal(signal.SIGTERM)
        self.assert_refused()
        self.server.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.server.proc.wait(timeout=30), 1)
        self.assertIn("exiting at once", self.server.log_lines()[-1])


class StopTimeoutSettingTest(unittest.TestCase):
    def test_bad_values_refuse_to_start(self):
        for value in ("abc", "-1", "1.5", "3601", " 5", "99999999999999999999"):
            with self.subTest(value=value):
                p = subprocess.run([harness.server_bin()], env=harness.base_env(harness.free_port(), STOP_TIMEOUT=value),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 1)
                lines = harness.log_lines(p.stderr)
                self.assertEqual(len(lines), 1, p.stderr)
                self.assertIn("STOP_TIMEOUT must be a whole number of seconds", lines[0])


if __name__ == "__main__":
    unittest.main()
