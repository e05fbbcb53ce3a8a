# SPDX-License-Identifier: Apache-2.0
"""HTTP/2 clients that break the rules on purpose: rapid reset, oversized
header blocks, flow-control violations. Each is cut off as RFC 9113 says
(GOAWAY or a closed connection for connection errors, RST_STREAM or an
error reply for stream errors), while a well-behaved client downloading at
the same time gets every reply whole."""

import os
import select
import socket
import ssl
import struct
import unittest

import harness
from harness import (CAPTURE_PATH, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, RST_STREAM, SETTINGS,
                     WINDOW_UPDATE, H1Conn, H2Conn, error_code, hpack_block, hpack_int)
from tickets_test import h2_status

PRIORITY = 2
CONTINUATION = 9
NO_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, COMPRESSION_ERROR = 0, 2, 3, 6, 9
ENHANCE_YOUR_CALM = 11
CANCEL = 8
SETTINGS_INITIAL_WINDOW_SIZE = 4

BYSTANDER_SIZE = 4 << 20
# send_and_watch reads what came back after each piece of frames it sends.
SEND_PIECE = 16 * 1024


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", ftype, flags, stream) + payload


def request(method="GET", path="/nothing", extra=()):
    return hpack_block([(":method", method), (":scheme", "https"), (":path", path),
                        (":authority", "localhost")] + list(extra))


def header_frames(stream, block, end_stream=True):
    """HEADERS then as many CONTINUATION frames as 16 KiB frames need."""
    chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
    out = bytearray()
    for i, chunk in enumerate(chunks):
        flags = END_HEADERS if i == len(chunks) - 1 else 0
        if i == 0:
            out += frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, chunk)
        else:
            out += frame(CONTINUATION, flags, stream, chunk)
    return bytes(out)


def indexed_entry(name, value):
    """A literal that the decoder adds to its dynamic table (index 62 once
    added), so that later one-byte references expand to the whole field."""
    return b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def stream_3_over(f):
    """Stream 3, the plain request after the bad one, is answered or reset,
    or the whole connection is."""
    if f.type == GOAWAY:
        return True
    if f.stream != 3:
        return False
    return f.type == RST_STREAM or (f.type in (HEADERS, DATA) and bool(f.flags & END_STREAM))


class Outcome:
    def __init__(self):
        self.frames = []
        self.closed = False  # EOF or reset from the server

    def goaway(self):
        return next((f for f in self.frames if f.type == GOAWAY), None)

    def on_stream(self, sid):
        return [f for f in self.frames if f.stream == sid]

    def describe(self):
        return "closed=%s frames=%r" % (self.closed, [(f.type, f.flags, f.stream, f.payload[:8])
                                                       for f in self.frames[:20]])


def whole_frames(payload, size):
    """payload in pieces of about `size` bytes that end where a frame ends,
    and not inside a header block, so that what read_frame answers (a
    SETTINGS or PING ACK) goes where a frame may."""
    at = 0
    while at < len(payload):
        end, in_block = at, False
        while end < len(payload) and (end - at < size or in_block):
            length, ftype, flags = struct.unpack(">IBB", b"\x00" + payload[end:end + 5])
            if ftype in (HEADERS, CONTINUATION):
                in_block = not flags & END_HEADERS
            end += 9 + length
        yield payload[at:end]
        at = end


def send_and_watch(port, payload, done, wait=harness.IO_TIMEOUT):
    """Sends payload after the preface, then collects frames until done(frame)
    or the server closes. A read that times out leaves closed False.

    One thread only: an ssl socket must not be read and written at once. So
    the payload goes in pieces, and what the server has sent is read after
    each: a server that gives up on a large payload before reading it all
    sends its GOAWAY while we still send, and once a send fails (the
    server's close arrives as a reset) the TLS connection can read nothing
    more, not even what had arrived. The outcome then only says closed."""
    out = Outcome()

    def read_one(c):
        try:
            f = c.read_frame()
        except (EOFError, ConnectionResetError, BrokenPipeError, ssl.SSLError):
            out.closed = True
            return True
        except (TimeoutError, socket.timeout):
            return True
        out.frames.append(f)
        return done(f)

    with H2Conn(port) as c:
        c.start()
        c.sock.settimeout(wait)
        over = False
        for piece in whole_frames(payload, SEND_PIECE):
            try:
                c.sock.sendall(piece)
            except (OSError, ssl.SSLError):
                break
            while not over and (len(c.buf) >= 9 or c.sock.pending() or select.select([c.sock], [], [], 0)[0]):
                over = read_one(c)
            if over:
                break
        while not over:
            over = read_one(c)
    return out


class WindowBooks:
    """The windows the server granted a client that sends `sent` bytes of
    DATA on stream 1 at once. over(frame) is true once the connection is
    over (GOAWAY), or once stream 1 has ended (a whole reply or a reset) and
    the grants cover every byte sent: the connection's always, the stream's
    unless the stream was reset."""

    def __init__(self, sent):
        self.sent = sent
        self.connection = self.stream = 65535
        self.answered = False  # stream 1's reply came whole
        self.reset = False

    def over(self, f):
        if f.type == GOAWAY:
            return True
        if f.type == SETTINGS and not f.flags & 1:
            for i in range(0, len(f.payload) - 5, 6):
                key, value = struct.unpack(">HI", f.payload[i:i + 6])
                if key == SETTINGS_INITIAL_WINDOW_SIZE:
                    self.stream += value - 65535
        elif f.type == WINDOW_UPDATE:
            grant = struct.unpack(">I", f.payload)[0] & 0x7FFFFFFF
            if f.stream == 0:
                self.connection += grant
            elif f.stream == 1:
                self.stream += grant
        elif f.stream == 1 and f.type in (HEADERS, DATA) and f.flags & END_STREAM:
            self.answered = True
        elif f.stream == 1 and f.type == RST_STREAM:
            self.reset = True
        return (self.answered or self.reset) and self.covered()

    def covered(self):
        return self.connection >= self.sent and (self.reset or self.stream >= self.sent)

    def describe(self):
        return "granted connection=%d stream=%d of %d, answered=%s reset=%s" % (
            self.connection, self.stream, self.sent, self.answered, self.reset)


class Bystander:
    """Two downloads of the capture, one per protocol, started before the
    abuse and held mid-transfer while it goes on, then read to the end. Both
    must come back whole and unchanged."""

    def __init__(self, port, content):
        self.port = port
        self.content = content

    def __enter__(self):
        self.h1 = H1Conn(self.port)
        self.h1.send(harness.get_request(CAPTURE_PATH))
        _, status, _, headers = self.h1.read_head()
        assert status == 200 and dict(headers)["content-length"] == str(len(self.content)), headers
        self.h1_body = self.h1.read_exact(64 * 1024)

        self.h2 = H2Conn(self.port)
        self.h2.start()
        self.h2.send_frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", CAPTURE_PATH))
        self.h2_body = bytearray()
        self.h2_ended = False
        # The server sends 64 KiB, the initial window, and waits for more.
        while len(self.h2_body) < 32 * 1024:
            self.read_h2()
        return self

    def read_h2(self):
        f = self.h2.read_frame()
        assert f.type not in (RST_STREAM, GOAWAY), f
        if f.stream == 1 and f.type == HEADERS:
            assert h2_status(f.payload) == 200
        if f.stream == 1 and f.type == DATA:
            self.h2_body += f.payload
            self.h2_ended = bool(f.flags & END_STREAM)

    def finish(self):
        """Reads both downloads to the end; returns (h1 body, h2 body)."""
        self.h1_body += self.h1.read_exact(len(self.content) - len(self.h1_body))
        grant = struct.pack(">I", len(self.content))
        self.h2.send_frame(WINDOW_UPDATE, 0, 0, grant)
        self.h2.send_frame(WINDOW_UPDATE, 0, 1, grant)
        while not self.h2_ended:
            self.read_h2()
        return self.h1_body, bytes(self.h2_body)

    def __exit__(self, *exc):
        self.h1.close()
        self.h2.close()
        return False


class H2AbuseTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server().start()
        cls.content = os.urandom(BYSTANDER_SIZE)
        with open(cls.server.pcap_path, "wb") as f:
            f.write(cls.content)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def abuse_beside_bystander(self, payload, done):
        with Bystander(self.server.port, self.content) as bystander:
            out = send_and_watch(self.server.port, payload, done)
            h1_body, h2_body = bystander.finish()
        self.assertTrue(h1_body == self.content, "HTTP/1.1 download beside the abuse came back damaged")
        self.assertTrue(h2_body == self.content, "HTTP/2 download beside the abuse came back damaged")
        self.assertTrue(self.server.alive())
        for proto in ("h1", "h2"):
            self.assertEqual(self.server.fetch(proto, "GET", "/nothing").status, 404)
        return out

    def assert_connection_error(self, out, codes, may_close=True):
        """GOAWAY with one of `codes`; or, when a large payload makes the
        server's close race our read into a reset, a closed connection."""
        g = out.goaway()
        if g is not None:
            self.assertIn(error_code(g), codes, out.describe())
        else:
            self.assertTrue(may_close and out.closed, "neither GOAWAY nor close: " + out.describe())

    def test_connection_errors(self):
        post = request("POST", "/api/tickets", [("content-length", "1000000")])
        many_fields = request("GET", "/", [("x-field-%04d" % i, "v" * 4000) for i in range(300)])
        bomb = request("GET", "/") + indexed_entry(b"x-amp", b"v" * 4000) + bytes([0x80 | 62]) * 400
        rapid = bytearray()
        block = request()
        for i in range(10000):
            rapid += frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * i, block)
            rapid += frame(RST_STREAM, 0, 1 + 2 * i, struct.pack(">I", CANCEL))
        cases = [
            # name, payload, acceptable GOAWAY codes, may end in a bare close
            ("rapid reset: 10,000 HEADERS + RST_STREAM", bytes(rapid), (INTERNAL_ERROR, ENHANCE_YOUR_CALM), True),
            ("1.2 MB header block over CONTINUATION frames", header_frames(1, many_fields), None, True),
            ("one 1 MiB header value", header_frames(1, request("GET", "/", [("x-big", "v" * (1 << 20))])),
             (COMPRESSION_ERROR, INTERNAL_ERROR, ENHANCE_YOUR_CALM), True),
            ("WINDOW_UPDATE past 2^31-1 on the connection",
             frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)), (FLOW_CONTROL_ERROR,), False),
            ("SETTINGS_INITIAL_WINDOW_SIZE of 2^31",
             frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000)),
             (FLOW_CONTROL_ERROR,), False),
            ("DATA frame above the 16 KiB frame size",
             header_frames(1, post, end_stream=False) + frame(DATA, 0, 1, b"x" * 20000), (FRAME_SIZE_ERROR,), False),
            # Frames that ask nothing of the server, with no requests to pay for them.
            ("flood: 5,000 WINDOW_UPDATE", frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)) * 5000,
             (ENHANCE_YOUR_CALM,), True),
            ("flood: 5,000 PRIORITY", frame(PRIORITY, 0, 1001, struct.pack(">IB", 0, 15)) * 5000,
             (ENHANCE_YOUR_CALM,), True),
            ("flood: 5,000 empty DATA on an open stream",
             header_frames(1, post, end_stream=False) + frame(DATA, 0, 1) * 5000, (ENHANCE_YOUR_CALM,), True),
            ("HPACK bomb, again and again: six blocks of 1.6 MB decoded",
             b"".join(header_frames(1 + 2 * i, bomb) for i in range(6)), (ENHANCE_YOUR_CALM,), True),
        ]
        for name, payload, codes, may_close in cases:
            with self.subTest(name):
                out = self.abuse_beside_bystander(payload, lambda f: f.type == GOAWAY)
                if codes is None:
                    # nghttp2 drops a connection past its CONTINUATION limit
                    # without a GOAWAY; one after the block is fine too.
                    self.assertTrue(out.goaway() is not None or out.closed, out.describe())
                    if out.goaway() is not None:
                        self.assertNotEqual(error_code(out.goaway()), NO_ERROR, out.describe())
                else:
                    self.assert_connection_error(out, codes, may_close)
                g = out.goaway()
                if name.startswith("rapid reset") and g is not None:
                    # Cut off long before the last of the 10,000 streams
                    # (nghttp2 allows a burst of 1,000 resets).
                    last_stream = struct.unpack(">I", g.payload[:4])[0] & 0x7FFFFFFF
                    self.assertLess(last_stream, 2 * 2000, out.describe())
                # Nothing of the abuse was served as a request.
                self.assertFalse([f for f in out.frames if f.type == HEADERS and h2_status(f.payload) == 200],
                                 out.describe())

    def test_empty_data_on_a_reset_stream_is_still_a_flood(self):
        # An upload of no length, refused on its head: the server answers
        # 401 and resets the stream. Empty DATA frames on it afterwards are
        # dropped by the HTTP/2 library without a word to us, so they must
        # still be charged to the connection, or a client could send them
        # at full speed for ever.
        with H2Conn(self.server.port) as c:
            c.start()
            c.sock.settimeout(harness.IO_TIMEOUT)
            c.sock.sendall(header_frames(1, request("POST", "/api/tickets"), end_stream=False))
            f = c.read_frame()
            while not (f.type == RST_STREAM and f.stream == 1):
                f = c.read_frame()
            out = Outcome()
            try:
                c.sock.sendall(frame(DATA, 0, 1) * 5000)
                while out.goaway() is None:
                    out.frames.append(c.read_frame())
            except (EOFError, ConnectionResetError, BrokenPipeError, ssl.SSLError):
                out.closed = True
            self.assert_connection_error(out, (ENHANCE_YOUR_CALM,))

    def test_data_beyond_the_window(self):
        # 1 MiB sent without waiting for WINDOW_UPDATE. The server takes its
        # input 64 KiB at a time and grants window as it goes, so whether
        # the client outran the window depends on timing: either it did,
        # and the connection ends with FLOW_CONTROL_ERROR, or the windows
        # the server granted cover every byte sent. The request is refused
        # (401) on its head alone, so that answer may come before any grant.
        # Without a declared length the upload has no end of its own: once
        # the reply is whole, the server must reset the stream (NO_ERROR).
        body = 1 << 20
        for declared in (True, False):
            with self.subTest(declared_length=declared):
                self.beyond_the_window(body, [("content-length", str(body))] if declared else [], declared)

    def beyond_the_window(self, body, fields, declared):
        post = request("POST", "/api/tickets", fields)
        payload = header_frames(1, post, end_stream=False) + frame(DATA, 0, 1, b"x" * 16384) * (body // 16384)
        books = WindowBooks(body)
        out = self.abuse_beside_bystander(payload, books.over)
        what = books.describe() + " " + out.describe()
        if not declared and out.goaway() is None:
            self.assertTrue(books.reset, "no reset of an upload of no length after its reply: " + what)
        if out.goaway() is not None:
            self.assertEqual(error_code(out.goaway()), FLOW_CONTROL_ERROR, what)
        else:
            self.assertTrue(books.covered(), "data past the granted windows, and no FLOW_CONTROL_ERROR: " + what)
            self.assertTrue(books.answered or books.reset, what)
        one = out.on_stream(1)
        self.assertIn([h2_status(f.payload) for f in one if f.type == HEADERS], ([], [401]), what)
        for f in one:
            if f.type == RST_STREAM:
                # After a whole reply the rest of the upload may be refused.
                self.assertIn(error_code(f), (FLOW_CONTROL_ERROR, NO_ERROR) if books.answered else
                              (FLOW_CONTROL_ERROR,), what)

    def test_stream_errors_leave_the_connection_usable(self):
        big = b"v" * 4000
        tiny = b"t"
        cases = [
            # name, header block of stream 1, expected: status or RST_STREAM code.
            # Past the 1 MiB limit the block is not decoded further and its
            # stream is reset.
            ("HPACK: one 4 KB field referenced 400 times (1.6 MB decoded)",
             request("GET", "/") + indexed_entry(b"x-amp", big) + bytes([0x80 | 62]) * 400,
             ("reset", ENHANCE_YOUR_CALM)),
            ("HPACK: one tiny field referenced 100,000 times",
             request("GET", "/") + indexed_entry(b"x", tiny) + bytes([0x80 | 62]) * 100000,
             ("reset", ENHANCE_YOUR_CALM)),
        ]
        for name, block, want in cases:
            with self.subTest(name):
                # Stream 3, a plain request, follows on the same connection.
                payload = header_frames(1, block) + header_frames(3, request("GET", "/"))
                out = self.abuse_beside_bystander(payload, stream_3_over)
                self.assert_stream_outcome(out, want)

        with self.subTest("WINDOW_UPDATE past 2^31-1 on a stream"):
            payload = (header_frames(1, request("POST", "/api/tickets"), end_stream=False)
                       + frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 0x7FFFFFFF))
                       + header_frames(3, request("GET", "/")))
            out = self.abuse_beside_bystander(payload, stream_3_over)
            self.assert_stream_outcome(out, ("reset", FLOW_CONTROL_ERROR))

    def assert_stream_outcome(self, out, want):
        self.assertIsNone(out.goaway(), out.describe())
        one = out.on_stream(1)
        kind, value = want
        if kind == "status":
            heads = [f for f in one if f.type == HEADERS]
            self.assertTrue(heads, out.describe())
            self.assertEqual(h2_status(heads[0].payload), value)
        else:
            resets = [f for f in one if f.type == RST_STREAM]
            self.assertTrue(resets, out.describe())
            self.assertEqual(error_code(resets[0]), value)
        # The next request on the same connection is answered normally.
        heads = [f for f in out.on_stream(3) if f.type == HEADERS]
        self.assertTrue(heads, out.describe())
        self.assertEqual(h2_status(heads[0].payload), 200)


if __name__ == "__main__":
    unittest.main()
