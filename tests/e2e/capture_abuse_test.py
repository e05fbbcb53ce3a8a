"""Clients and capture set-ups that try to freeze or bloat the download:
something other than a regular file at the capture path, Range headers with
many parts, and HTTP/2 streams stalled on a zero window."""

import os
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import CAPTURE_PATH

DOWNLOAD_LINK = b'href="/monitoring/capture.pcap"'


class NonRegularCaptureTest(unittest.TestCase):
    """A FIFO (tcpdump -w into a named pipe) or a directory at the capture
    path is no capture: the download answers 404 at once and the page waits.
    Opening a FIFO for reading would otherwise wait for a writer inside the
    event loop; with more such downloads than loops nothing is served."""

    MAKERS = {
        "fifo": lambda path: os.mkfifo(path, 0o600),
        "directory": lambda path: os.mkdir(path, 0o700),
    }

    def test_not_a_regular_file(self):
        loops = len(os.sched_getaffinity(0))
        for kind, make in self.MAKERS.items():
            with self.subTest(kind=kind), harness.Server() as server:
                make(server.pcap_path)
                # Twice as many downloads as event loops, at once, on both
                # protocols; then the page, which needs a free loop too.
                jobs = [("h1", "h2")[i % 2] for i in range(4 * loops)]
                with ThreadPoolExecutor(len(jobs)) as pool:
                    downloads = list(pool.map(lambda proto: server.fetch(proto, "GET", CAPTURE_PATH), jobs))
                for r in downloads:
                    self.assertEqual(r.status, 404)
                    self.assertEqual(r.body, b"no capture yet\n")
                for proto in ("h1", "h2"):
                    page = server.fetch(proto, "GET", "/")
                    self.assertEqual(page.status, 200)
                    self.assertIn(b"waiting for traffic", page.body)
                    self.assertNotIn(DOWNLOAD_LINK, page.body)


if __name__ == "__main__":
    unittest.main()
