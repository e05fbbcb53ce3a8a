# SPDX-License-Identifier: Apache-2.0
"""Work beyond the socket that a client can ask of a loop: replies whose
parts each cost a file read, files whose pages are not in memory (read by
the disk pool, never on a loop), and the log's count of suppressed lines.
The bounds themselves (a turn's bytes, frames and file reads) are the unit
tests'; here the replies must still arrive whole, over both protocols."""

import os
import random
import struct
import time
import unittest

import harness
from harness import (CAPTURE_PATH, DATA, END_HEADERS, END_STREAM, HEADERS, RST_STREAM, SETTINGS, WINDOW_UPDATE,
                     H2Conn, header, hpack_block, parse_byteranges)


def evict(path):
    """Drops the file's pages from the page cache, as for a capture larger
    than memory (where the filesystem keeps no pages, as tmpfs, nothing
    changes and the replies come from memory)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def one_byte_ranges(size, count, seed):
    offsets = sorted(random.Random(seed).sample(range(0, size, 2), count))
    return offsets, "bytes=" + ",".join("%d-%d" % (o, o) for o in offsets)


class UncachedCaptureTest(unittest.TestCase):
    SIZE = 8 << 20

    def test_replies_from_pages_not_in_memory_are_whole(self):
        content = os.urandom(self.SIZE)
        offsets, ranges = one_byte_ranges(self.SIZE, 200, 7)
        with harness.Server() as server:
            with open(server.pcap_path, "wb") as f:
                f.write(content)
            for proto in ("h1", "h2"):
                with self.subTest(proto=proto, reply="whole"):
                    evict(server.pcap_path)
                    r = server.fetch(proto, "GET", CAPTURE_PATH)
                    self.assertEqual(r.status, 200)
                    self.assertTrue(r.body == content, "%d bytes, not the capture" % len(r.body))
                with self.subTest(proto=proto, reply="200 one-byte ranges"):
                    evict(server.pcap_path)
                    r = server.fetch(proto, "GET", CAPTURE_PATH, headers=["Range: " + ranges])
                    self.assertEqual(r.status, 206)
                    parts = parse_byteranges(header(r, "content-type"), r.body)
                    self.assertEqual([d for _, d in parts], [content[o:o + 1] for o in offsets])


class ManyRangeStreamsTest(unittest.TestCase):
    """128 streams of 200-part replies on one connection, read as fast as
    they come (the writer then has room for all of them at once): every
    reply arrives whole, and a page on another connection is served
    meanwhile."""

    STREAMS = 128

    def test_many_range_streams_arrive_whole(self):
        size = 1 << 20
        _, ranges = one_byte_ranges(size, 200, 11)
        with harness.Server() as server:
            with open(server.pcap_path, "wb") as f:
                f.write(os.urandom(size))
            with H2Conn(server.port) as c:
                c.sock.sendall(harness.H2_PREFACE)
                c.send_frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 1 << 24))
                c.send_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30))
                block = hpack_block([(":method", "GET"), (":scheme", "https"), (":path", CAPTURE_PATH),
                                     (":authority", "localhost"), ("range", ranges)])
                for i in range(self.STREAMS):
                    c.send_frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, block)
                bodies, ended, resets = {}, set(), []
                page = None
                while len(ended) + len(resets) < self.STREAMS:
                    f = c.read_frame()
                    if f.type == DATA:
                        bodies.setdefault(f.stream, bytearray()).extend(f.payload)
                    if f.type == RST_STREAM:
                        resets.append(f.stream)
                    if f.type in (DATA, HEADERS) and f.flags & END_STREAM:
                        ended.add(f.stream)
                    if page is None and len(ended) >= self.STREAMS // 4:
                        page = server.fetch("h1", "GET", "/")
        self.assertEqual(resets, [])
        self.assertEqual(page.status, 200)
        for sid in sorted(ended):
            body = bytes(bodies.get(sid, b""))
            self.assertEqual(body.count(b"\r\nContent-Range: bytes "), 200, sid)
            self.assertTrue(body.endswith(b"--\r\n"), sid)


class SuppressedDiagnosticsTest(unittest.TestCase):
    """The count of diagnostics the log suppressed is written when its
    second ends, even when nothing fails after it."""

    def test_count_is_written_without_a_later_diagnostic(self):
        with harness.Server() as server:
            time.sleep(1.05 - time.time() % 1)  # all within one second
            for _ in range(12):
                harness.fail_handshake(server.port)
            time.sleep(1.5)
            lines = server.log_lines()
        errors = [l for l in lines if "handshake error" in l]
        suppressed = [l for l in lines if "similar diagnostics suppressed" in l]
        self.assertLessEqual(len(errors), 10, lines)
        self.assertTrue(suppressed, lines)
        self.assertEqual(sum(int(l.split()[3]) for l in suppressed) + len(errors), 12, lines)


if __name__ == "__main__":
    unittest.main()
