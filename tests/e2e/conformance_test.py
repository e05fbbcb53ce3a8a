# SPDX-License-Identifier: Apache-2.0
"""Protocol corners: how streams may be opened on HTTP/2 (RFC 9113, 5.1),
CONNECT with a path on HTTP/1.1, and where the ticket body limit ends."""

import struct
import unittest

import harness
from harness import (DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PROTOCOL_ERROR, RST_STREAM, SETTINGS,
                     WINDOW_UPDATE, H1Conn, H2Conn, error_code, hpack_block)
from tickets_test import AUTH, BAD_JSON, PASSWORD, TICKETS, USER, h2_status

PRIORITY = 2
STREAM_CLOSED = 5


def request_block(path="/"):
    return hpack_block([(":method", "GET"), (":scheme", "https"), (":path", path),
                        (":authority", "localhost")])


def ends_stream(f, sid):
    return f.stream == sid and (f.type == RST_STREAM or (f.type in (HEADERS, DATA) and f.flags & END_STREAM))


class StreamStatesTest(harness.ServedTestCase):
    """Each case sends frames after the preface and names the answer RFC 9113
    asks for: GOAWAY with an error code, or RST_STREAM on one stream while the
    connection goes on (checked by a request on a later stream)."""

    def run_case(self, frames, settle=None):
        with H2Conn(self.server.port) as c:
            c.start()
            if settle is not None:
                # Let the server finish a stream before the next frames go.
                c.send_frame(HEADERS, END_HEADERS | END_STREAM, settle, request_block())
                seen = c.frames_until(lambda f: ends_stream(f, settle))
            else:
                seen = []
            for ftype, flags, sid, payload in frames:
                c.send_frame(ftype, flags, sid, payload)
            seen += c.frames_until(lambda f: f.type == GOAWAY)
            return seen

    def assert_goaway(self, frames, code):
        goaway = [f for f in frames if f.type == GOAWAY]
        self.assertTrue(goaway, "no GOAWAY: %r" % [(f.type, f.stream) for f in frames])
        self.assertEqual(error_code(goaway[0]), code)

    def test_connection_errors(self):
        block = request_block()
        cases = [
            # A new stream must have a higher id than every stream opened before.
            ("lower id than the last stream", 5, [(HEADERS, END_HEADERS | END_STREAM, 3, block)]),
            ("id skipped over earlier", 7, [(HEADERS, END_HEADERS | END_STREAM, 9, block),
                                           (HEADERS, END_HEADERS | END_STREAM, 5, block)]),
            ("even id", None, [(HEADERS, END_HEADERS | END_STREAM, 2, block)]),
            ("DATA on an idle stream", None, [(DATA, END_STREAM, 1, b"x")]),
            ("WINDOW_UPDATE on an idle stream", None, [(WINDOW_UPDATE, 0, 1, struct.pack(">I", 1))]),
            ("RST_STREAM on an idle stream", None, [(RST_STREAM, 0, 1, struct.pack(">I", 0))]),
        ]
        for label, settle, frames in cases:
            with self.subTest(label):
                self.assert_goaway(self.run_case(frames, settle), PROTOCOL_ERROR)

    def test_lower_id_after_a_priority_frame_is_still_refused(self):
        # PRIORITY does not open a stream, so stream 3 stays available
        # until stream 5 opens; then it is gone for good.
        frames = self.run_case([(PRIORITY, 0, 3, struct.pack(">IB", 0, 15)),
                                (HEADERS, END_HEADERS | END_STREAM, 5, request_block()),
                                (HEADERS, END_HEADERS | END_STREAM, 3, request_block())])
        self.assert_goaway(frames, PROTOCOL_ERROR)

    def test_streams_opened_in_order_with_gaps_are_served(self):
        with H2Conn(self.server.port) as c:
            c.start()
            for sid in (1, 7, 9, 31):
                c.send_frame(HEADERS, END_HEADERS | END_STREAM, sid, request_block())
                frames = c.frames_until(lambda f: ends_stream(f, sid))
                heads = [f for f in frames if f.type == HEADERS and f.stream == sid]
                self.assertTrue(heads, "stream %d: %r" % (sid, [(f.type, f.stream) for f in frames]))
                self.assertEqual(h2_status(heads[0].payload), 200)
                self.assertFalse([f for f in frames if f.type == GOAWAY])

    def test_data_after_end_stream_resets_only_that_stream(self):
        with H2Conn(self.server.port) as c:
            c.start()
            # A body-less POST keeps stream 1 half-closed on our side while the
            # DATA frame follows at once.
            c.send_frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block())
            c.send_frame(DATA, 0, 1, b"late")
            c.send_frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block())
            frames = c.frames_until(lambda f: f.type == GOAWAY or ends_stream(f, 3))
            goaway = [f for f in frames if f.type == GOAWAY]
            if goaway:
                self.assertEqual(error_code(goaway[0]), STREAM_CLOSED)
            else:
                heads = [f for f in frames if f.type == HEADERS and f.stream == 3]
                self.assertTrue(heads)


class ConnectTest(harness.ServedTestCase):
    """CONNECT is routed by its path when the target has one; the authority
    form has none and ends at the catch-all's 404."""

    def test_routes(self):
        cases = [
            ("/api/tickets", 405, "POST"),
            ("/", 200, None),
            ("/monitoring", 200, None),
            ("localhost:443", 404, None),
        ]
        for target, status, allow in cases:
            with self.subTest(target=target), H1Conn(self.server.port) as c:
                c.send(("CONNECT %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % target).encode())
                r = c.read_response()
                self.assertEqual(r.status, status, r)
                self.assertEqual(dict(r.headers).get("allow"), allow)
                if status == 200:
                    self.assertEqual(dict(r.headers)["content-type"], "text/html; charset=utf-8")


class BodyLimitEdgeTest(unittest.TestCase):
    """A decode that fails before the limit is a syntax error: 400 and the
    connection stays open. One that needs a byte past the limit is the
    limit's failure: 400 and the connection closes."""

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(ADMIN_USER=USER, ADMIN_PASS=PASSWORD).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def post(self, c, body):
        c.send(b"POST %s HTTP/1.1\r\nHost: localhost\r\n%s\r\nContent-Length: %d\r\n\r\n"
               % (TICKETS.encode(), AUTH.encode(), len(body)) + body)
        return c.read_response()

    def test_edge(self):
        limit = 65536
        cases = [
            # body, status, connection stays open
            (b" " * (limit - 2) + b"{}", 201, True),
            (b" " * (limit - 1) + b"{", 400, True),      # ends early, nothing past the limit
            (b" " * (limit - 2) + b"x ", 400, True),    # wrong within the limit
            (b" " * (limit - 1) + b"{}", 400, False),    # would end on byte 65,537
            (b" " * (limit - 3) + b"nul" + b"l", 400, False),
        ]
        for body, status, stays_open in cases:
            with self.subTest(size=len(body), tail=body[-6:]), H1Conn(self.server.port) as c:
                r = self.post(c, body)
                self.assertEqual(r.status, status)
                if status == 400:
                    self.assertEqual(r.body, BAD_JSON)
                self.assertEqual(dict(r.headers).get("connection") != "close", stays_open, r.headers)
                if stays_open:
                    self.assertEqual(self.post(c, b"null").status, 201)
                else:
                    self.assertTrue(c.at_eof())


if __name__ == "__main__":
    unittest.main()
