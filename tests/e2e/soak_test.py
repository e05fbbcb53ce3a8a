# SPDX-License-Identifier: Apache-2.0
"""A bounded soak: concurrent ticket submissions over both protocols, h2load
hammering the page and the download, and the capture being appended to and
replaced (renamed over) all the while. Every accepted ticket gets a number
of its own with no gap, every download is whole, the process ends with the
descriptors it started with and its memory stays flat.

Sized for the test suite by default; scripts/soak.sh runs it bigger and
longer through SOAK_TICKETS (per protocol) and SOAK_H2LOAD (requests)."""

import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest

import harness
from limits_test import wait_until

TICKETS_PER_PROTOCOL = int(os.environ.get("SOAK_TICKETS", "1500"))
H2LOAD_REQUESTS = int(os.environ.get("SOAK_H2LOAD", "8000"))
AUTH = "Authorization: Basic YWRtaW46ZTJlLXNlY3JldA=="  # admin:e2e-secret, harness.base_env's pair
ID_RE = re.compile(rb'^\{"id":([1-9][0-9]*),"owner":"admin",')
# Generous: a sanitizer build on a busy machine only gets slower, never stuck.
STEP_TIMEOUT = 600


class CaptureWriter(threading.Thread):
    """Appends to the capture, and every so often replaces it whole with a
    rename, as a capture rotating its file would. Bounded by stop and by
    `limit` writes."""

    def __init__(self, path, limit=20000):
        super().__init__(daemon=True)
        self.path, self.limit = path, limit
        self.stop = threading.Event()
        self.replaced = 0

    def run(self):
        chunk = os.urandom(64 * 1024)
        for i in range(self.limit):
            if self.stop.wait(0.01):
                return
            if i % 25 == 24:
                tmp = self.path + ".next"
                with open(tmp, "wb") as f:
                    f.write(chunk * 4)
                os.rename(tmp, self.path)
                self.replaced += 1
            else:
                with open(self.path, "ab") as f:
                    f.write(chunk)


class Downloads(threading.Thread):
    """Fetches the capture and the page over both protocols until stopped."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.results = []

    def run(self):
        i = 0
        while not self.stop.is_set() and i < 10000:
            proto = ("h1", "h2")[i % 2]
            path = harness.CAPTURE_PATH if i % 4 < 2 else "/"
            try:
                r = self.fetch(proto, path)
                # curl itself fails a body shorter than its Content-Length.
                self.results.append((proto, path, r.status, None))
            except AssertionError as e:
                self.results.append((proto, path, None, str(e)))
            i += 1

    def fetch(self, proto, path):
        return harness.fetch(self.port, proto, "GET", path, timeout=120)


class RssSampler(threading.Thread):
    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.stop = threading.Event()
        self.samples = []

    def run(self):
        while not self.stop.wait(0.2) and len(self.samples) < 100000:
            try:
                self.samples.append(self.server.rss_kib())
            except (OSError, AssertionError):
                return


def curl_tickets(port, proto, count, out_dir):
    """Starts curl posting `count` tickets in parallel, each reply in its own
    file; returns the process."""
    flag = {"h1": "--http1.1", "h2": "--http2"}[proto]
    config = os.path.join(out_dir, proto + ".curlrc")
    url = "https://127.0.0.1:%d/api/tickets" % port
    with open(config, "w") as f:
        for i in range(count):
            f.write('url = "%s"\noutput = "%s"\n' % (url, os.path.join(out_dir, "%s-%05d" % (proto, i))))
    args = ["curl", flag, "-k", "-s", "-S", "--max-time", str(STEP_TIMEOUT),
            "--parallel", "--parallel-immediate", "--parallel-max", "32",
            "-H", AUTH, "--data-binary", '{"title":"soak %s"}' % proto,
            "-w", "%{http_code}\\n", "-K", config]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class SoakTest(unittest.TestCase):

    def test_tickets_downloads_and_rotation_under_load(self):
        d = harness.scratch_dir("soak-")
        pcap = os.path.join(d, "capture.pcap")
        with open(pcap, "wb") as f:
            f.write(os.urandom(256 * 1024))
        with harness.Server(pcap_path=pcap, TZ="UTC0") as server:
            base_fds = server.warm_up()
            writer, downloads, sampler = CaptureWriter(pcap), Downloads(server.port), RssSampler(server)
            for t in (writer, downloads, sampler):
                t.start()
            procs = {proto: curl_tickets(server.port, proto, TICKETS_PER_PROTOCOL, d) for proto in ("h1", "h2")}
            h2load = None
            if shutil.which("h2load") and H2LOAD_REQUESTS:
                h2load = subprocess.Popen(
                    ["h2load", "-n", str(H2LOAD_REQUESTS), "-c", "8", "-m", "16",
                     "https://127.0.0.1:%d/" % server.port,
                     "https://127.0.0.1:%d%s" % (server.port, harness.CAPTURE_PATH)],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                outputs = {proto: p.communicate(timeout=STEP_TIMEOUT) for proto, p in procs.items()}
                h2load_out = h2load.communicate(timeout=STEP_TIMEOUT)[0] if h2load else ""
            finally:
                for p in list(procs.values()) + ([h2load] if h2load else []):
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                for t in (writer, downloads, sampler):
                    t.stop.set()
                for t in (writer, downloads, sampler):
                    t.join(STEP_TIMEOUT)

            # Tickets: every reply a 201, the numbers exactly 1..N.
            ids = []
            for proto, (stdout, stderr) in outputs.items():
                self.assertEqual(procs[proto].returncode, 0, stderr)
                self.assertEqual(stdout.decode().split(), ["201"] * TICKETS_PER_PROTOCOL)
                for i in range(TICKETS_PER_PROTOCOL):
                    with open(os.path.join(d, "%s-%05d" % (proto, i)), "rb") as f:
                        body = f.read()
                    m = ID_RE.match(body)
                    self.assertIsNotNone(m, body)
                    self.assertEqual(json.loads(body)["title"], "soak " + proto)
                    ids.append(int(m.group(1)))
            total = 2 * TICKETS_PER_PROTOCOL
            self.assertEqual(sorted(ids), list(range(1, total + 1)))

            # The load beside them was served too.
            if h2load:
                m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded", h2load_out)
                self.assertIsNotNone(m, h2load_out)
                self.assertEqual(int(m.group(4)), H2LOAD_REQUESTS, h2load_out)
            failed = [r for r in downloads.results if r[2] != 200]
            self.assertFalse(failed, failed[:5])
            self.assertTrue(downloads.results)
            self.assertGreater(writer.replaced, 0)

            # The next ticket takes the next number: nothing was lost or doubled.
            r = server.fetch("h2", "POST", "/api/tickets", headers=(AUTH,), data=b"{}")
            self.assertEqual((r.status, json.loads(r.body)["id"]), (201, total + 1))

            # Nothing held open, the replaced captures included.
            wait_until(lambda: server.fd_count() == base_fds,
                       what="descriptors back to %d (%r)" % (base_fds, server.fd_targets()))
            self.assertTrue(server.alive())

            samples = sampler.samples
            if harness.SANITIZER or len(samples) < 10:
                return  # a sanitizer's allocator quarantines freed memory
            middle = samples[len(samples) // 2]
            end = max(samples[-len(samples) // 4:])
            # The store grows by design (a few hundred bytes a ticket); the
            # rest must not grow with the number of requests served.
            allowance = middle // 4 + 8 * 1024
            self.assertLessEqual(end, middle + allowance,
                                 "VmRSS rose from %d KiB mid-run to %d KiB at the end; samples %r"
                                 % (middle, end, samples[::max(1, len(samples) // 40)]))


if __name__ == "__main__":
    unittest.main()
