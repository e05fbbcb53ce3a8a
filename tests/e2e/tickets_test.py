# SPDX-License-Identifier: Apache-2.0
"""Ticket intake at /api/tickets: each check written once and run per
protocol, and a burst of concurrent submissions over both protocols."""

import base64
import json
import os
import re
import struct
import subprocess
import unittest

import harness
from harness import (DATA, END_HEADERS, END_STREAM, HEADERS, RST_STREAM, WINDOW_UPDATE, H1Conn, H2Conn,
                     error_code, header, hpack_block)

TICKETS = "/api/tickets"
USER = "Lead <ops>"
PASSWORD = "e2e:secret"

WRITE_ONLY = b"tickets are write-only, ask your Scrum Master\n"
AUTH_REQUIRED = b"auth required\n"
BAD_JSON = b"bad json\n"
CHALLENGE = 'Basic realm="Tallyfern"'

AT_RE = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2})"
# The whole reply: members in order, no white space, one trailing newline.
REPLY_RE = re.compile(
    rb'\{"id":([1-9][0-9]*),"owner":"Lead \\u003cops\\u003e","title":"((?:[^"\\]|\\.)*)",'
    rb'"body":"((?:[^"\\]|\\.)*)","status":"todo","at":"(' + AT_RE.encode() + rb')"\}\n')


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


AUTH = basic(USER, PASSWORD)


def new_server(**env):
    return harness.Server(ADMIN_USER=USER, ADMIN_PASS=PASSWORD, **env)


class TicketCases:
    PROTO = None
    # A zone with an offset that is neither whole hours nor zero.
    TZ = "<+0530>-5:30"

    def setUp(self):
        # Fresh per test: numbering starts at 1 each time.
        self.server = new_server(TZ=self.TZ).start()
        self.addCleanup(self.server.stop)

    def post(self, data, headers=(AUTH,), method="POST"):
        return self.server.fetch(self.PROTO, method, TICKETS, headers=headers, data=data)

    def assert_error(self, r, status, body):
        self.assertEqual(r.status, status)
        self.assertEqual(r.body, body)
        self.assertEqual(header(r, "content-type"), "text/plain; charset=utf-8")
        self.assertEqual(header(r, "x-content-type-options"), "nosniff")
        self.assertEqual(header(r, "allow"), "POST" if status == 405 else None)
        self.assertEqual(header(r, "www-authenticate"), CHALLENGE if status == 401 else None)

    def assert_ticket(self, r, ticket_id, title, body):
        """Checks the exact reply form; title and body are the decoded strings."""
        self.assertEqual(r.status, 201, r.body)
        self.assertEqual(header(r, "content-type"), "application/json")
        m = REPLY_RE.fullmatch(r.body)
        self.assertIsNotNone(m, r.body)
        self.assertTrue(m.group(4).endswith(b"+05:30"), r.body)
        doc = json.loads(r.body)
        self.assertEqual((doc["id"], doc["owner"], doc["title"], doc["body"], doc["status"]),
                         (ticket_id, USER, title, body, "todo"))
        return m

    def test_other_methods_are_refused_before_credentials(self):
        cases = [
            ("GET", (AUTH,), None),
            ("GET", (), None),
            ("post", (AUTH,), b"{}"),
            ("PUT", (), b"{}"),
            ("DELETE", (basic(USER, "wrong"),), None),
        ]
        for method, headers, data in cases:
            with self.subTest(method=method, headers=headers):
                self.assert_error(self.post(data, headers, method), 405, WRITE_ONLY)

    def test_credentials_are_checked_before_the_body(self):
        cases = [
            (),
            (basic(USER, "e2e:secre"),),
            (basic(USER, PASSWORD + "x"),),
            (basic("lead <ops>", PASSWORD),),
            (basic(USER, ""),),
            ("Authorization: Bearer " + AUTH.split()[-1],),
            (AUTH + "=",),
            ("Authorization: Basic " + base64.b64encode(b"Lead <ops>").decode(),),
        ]
        for headers in cases:
            for data in (b"{}", b"not json"):
                with self.subTest(headers=headers, data=data):
                    self.assert_error(self.post(data, headers), 401, AUTH_REQUIRED)

    def test_bad_bodies(self):
        cases = [
            b"",
            b"   ",
            b"[]",
            b'"title"',
            b"5",
            b'{"title":5}',
            b'{"body":true}',
            b'{"title":"a"',
            b'{"title":"a\x01"}',
            b" " * 65535 + b"{}",  # 65,537 bytes: the value ends one byte too late
        ]
        for data in cases:
            with self.subTest(data=data[:40], size=len(data)):
                self.assert_error(self.post(data), 400, BAD_JSON)

    def test_accepted_tickets_are_numbered_and_echoed(self):
        self.assert_ticket(self.post(b"null"), 1, "", "")
        # Rejections in between use no number.
        self.assert_error(self.post(b'{"title":5}'), 400, BAD_JSON)
        self.assert_error(self.post(b"{}", headers=()), 401, AUTH_REQUIRED)
        self.assert_error(self.post(None, method="GET"), 405, WRITE_ONLY)
        lower_scheme = "Authorization: basic " + AUTH.split()[-1]
        self.assert_ticket(self.post(b'{"Title":"Fix it","BODY":"now","priority":"high"}', headers=(lower_scheme,)),
                           2, "Fix it", "now")
        m = self.assert_ticket(self.post(b'{"title":"a<b & c>","body":"x\\ty"} trailing \xff'),
                               3, "a<b & c>", "x\ty")
        self.assertEqual(m.group(2), rb"a\u003cb \u0026 c\u003e")
        self.assertEqual(m.group(3), rb"x\ty")

    def test_value_may_end_at_the_limit(self):
        self.assert_ticket(self.post(b" " * 65534 + b"{}"), 1, "", "")

    def test_oversized_bodies(self):
        # curl cannot be used here: before 8.x it fails an HTTP/2 upload that
        # the server answers and then resets with NO_ERROR, as it may.
        send = send_h1 if self.PROTO == "h1" else send_h2
        cases = [
            (b" " * 70000 + b"{}", 400, BAD_JSON),
            # The value would end on byte 65,537: the limit's failure, so on
            # HTTP/1.1 the connection closes after the reply.
            (b" " * 65535 + b"{}", 400, BAD_JSON),
            (b'{"title":"small"}' + b"x" * (100 * 1024), 201, None),
        ]
        for data, status, reply in cases:
            with self.subTest(status=status):
                got_status, body = send(self.server.port, data)
                self.assertEqual(got_status, status)
                if reply is not None:
                    self.assertEqual(body, reply)
                else:
                    m = REPLY_RE.fullmatch(body)
                    self.assertIsNotNone(m, body)
                    self.assertEqual(m.group(2), b"small")


def send_h1(port, body):
    """POSTs body on a fresh connection; the connection must close after the reply,
    since the server never read the rest of the body."""
    with H1Conn(port) as c:
        c.send(b"POST %s HTTP/1.1\r\nHost: localhost\r\n%s\r\nContent-Length: %d\r\n\r\n"
               % (TICKETS.encode(), AUTH.encode(), len(body)) + body)
        r = c.read_response()
        assert dict(r.headers).get("connection") == "close", r.headers
        assert c.at_eof(), "connection still open after an oversized body"
        return r.status, r.body


def send_h2(port, body):
    """POSTs body on stream 1 within flow control. The server may answer before
    the body is in and then reset the stream, but only with NO_ERROR."""
    auth = AUTH.split(": ", 1)[1]
    with H2Conn(port) as c:
        c.start()
        c.send_frame(HEADERS, END_HEADERS, 1, hpack_block([
            (":method", "POST"), (":scheme", "https"), (":path", TICKETS), (":authority", "localhost"),
            ("authorization", auth), ("content-length", str(len(body)))]))
        sent, status, reply = 0, None, b""
        windows = {0: 65535, 1: 65535}  # connection and stream
        while True:
            while sent < len(body) and min(windows.values()) > 0:
                n = min(16384, min(windows.values()), len(body) - sent)
                c.send_frame(DATA, END_STREAM if sent + n == len(body) else 0, 1, body[sent:sent + n])
                sent += n
                windows = {k: w - n for k, w in windows.items()}
            f = c.read_frame()
            if f.type == WINDOW_UPDATE and f.stream in windows:
                windows[f.stream] += struct.unpack(">I", f.payload)[0] & 0x7FFFFFFF
            if f.stream != 1:
                continue
            if f.type == RST_STREAM:
                raise AssertionError("stream reset with code %d before the reply ended" % error_code(f))
            elif f.type == HEADERS:
                status = h2_status(f.payload)
            elif f.type == DATA:
                reply += f.payload
                if f.flags & END_STREAM:
                    return status, reply


# HPACK Huffman codes of the digits, enough to read a literal ":status".
_HUFFMAN_DIGITS = {"00000": "0", "00001": "1", "00010": "2", "011001": "3", "011010": "4",
                   "011011": "5", "011100": "6", "011101": "7", "011110": "8", "011111": "9"}


def h2_status(block):
    """The :status of a response header block whose first field is :status,
    as nghttp2 writes it: a static-table entry or a literal with indexed name
    (with or without indexing), maybe after a dynamic table size update."""
    while block[0] & 0xE0 == 0x20:  # a table size update; ours fit its 5-bit prefix
        assert block[0] & 0x1F != 0x1F, "unexpected table size update %r" % block[:8]
        block = block[1:]
    first = block[0]
    if first & 0x80:
        return {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}[first & 0x7F]
    assert first in (0x48, 0x08, 0x18), "unexpected :status encoding %r" % block[:8]
    value = block[2:2 + (block[1] & 0x7F)]
    if not block[1] & 0x80:
        return int(value)
    digits, code = "", ""
    for bit in "".join(format(b, "08b") for b in value):
        code += bit
        if code in _HUFFMAN_DIGITS:
            digits += _HUFFMAN_DIGITS[code]
            code = ""
        if len(digits) == 3:
            return int(digits)
    raise AssertionError("cannot read :status from %r" % block[:8])


class TicketsH1Test(TicketCases, unittest.TestCase):
    PROTO = "h1"


class TicketsH2Test(TicketCases, unittest.TestCase):
    PROTO = "h2"


class ConcurrentSubmissionsTest(unittest.TestCase):
    PER_PROTOCOL = 100

    def test_numbers_have_no_gap_or_duplicate(self):
        with new_server(TZ="UTC0") as server:
            out = harness.scratch_dir("burst-")
            url = "https://127.0.0.1:%d%s" % (server.port, TICKETS)
            procs = []
            for proto, flag in (("h1", "--http1.1"), ("h2", "--http2")):
                args = ["curl", flag, "-k", "-s", "-S", "--max-time", str(harness.IO_TIMEOUT * 4),
                        "--parallel", "--parallel-immediate", "--parallel-max", "50",
                        "-H", AUTH, "--data-binary", '{"title":"%s"}' % proto,
                        "-w", "%{http_code} %{http_version}\\n"]
                for i in range(self.PER_PROTOCOL):
                    args += ["-o", os.path.join(out, "%s-%03d" % (proto, i)), url]
                procs.append((proto, subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)))

            ids = []
            for proto, p in procs:
                stdout, stderr = p.communicate(timeout=harness.IO_TIMEOUT * 6)
                self.assertEqual(p.returncode, 0, stderr)
                version = "1.1" if proto == "h1" else "2"
                self.assertEqual(stdout.decode().split("\n")[:-1], ["201 " + version] * self.PER_PROTOCOL)
                for i in range(self.PER_PROTOCOL):
                    with open(os.path.join(out, "%s-%03d" % (proto, i)), "rb") as f:
                        body = f.read()
                    m = REPLY_RE.fullmatch(body)
                    self.assertIsNotNone(m, body)
                    self.assertEqual(m.group(2), proto.encode())
                    self.assertTrue(m.group(4).endswith(b"Z"), body)
                    ids.append(int(m.group(1)))
            self.assertEqual(sorted(ids), list(range(1, 2 * self.PER_PROTOCOL + 1)))


if __name__ == "__main__":
    unittest.main()
