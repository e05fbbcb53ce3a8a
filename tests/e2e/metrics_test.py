# SPDX-License-Identifier: Apache-2.0
"""The metrics endpoint (METRICS_ADDR): what it serves and refuses, the
exposition checked with Prometheus's own promtool, and a real Prometheus
scraping a test instance, asked through its HTTP API what it saw."""

import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

import harness
from harness import H1Conn, free_port, scratch_dir

AUTH = "Authorization: Basic " + base64.b64encode(b"admin:e2e-secret").decode()
# Every wait here is bounded; Prometheus scrapes once a second.
SETTLE = 30


def metrics_server(**env):
    port = free_port()
    server = harness.Server(METRICS_ADDR="127.0.0.1:%d" % port, **env)
    server.metrics_port = port
    return server


def raw_request(port, data, timeout=harness.IO_TIMEOUT):
    """Sends `data` on a fresh plain connection; returns all the server sent
    before closing. A server that closes with input unread resets the
    connection, perhaps before all of `data` is sent: that ends it too."""
    out = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk
        except (ConnectionResetError, BrokenPipeError, OSError) as e:
            if isinstance(e, socket.timeout):
                raise
            return out


def scrape(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=harness.IO_TIMEOUT) as r:
        return r.status, r.headers.get("Content-Type"), r.read().decode()


def samples(text):
    """{'name{labels}': value} of an exposition, labels as written."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out


def page_views_and_tickets(server, views, tickets):
    for i in range(views):
        r = server.fetch(("h1", "h2")[i % 2], "GET", "/")
        assert r.status == 200, r.status
    for i in range(tickets):
        r = server.fetch(("h1", "h2")[i % 2], "POST", "/api/tickets", headers=[AUTH],
                         data=b'{"title":"t%d"}' % i)
        assert r.status == 201, r.status


def refuse_for_too_many_fields(server):
    with H1Conn(server.port) as c:
        fields = "".join("X-F%d: v\r\n" % i for i in range(300))
        c.send(("GET / HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % fields).encode())
        version, status, reason, hdrs = c.read_head()
        assert status == 431, status


class EndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = metrics_server().start()
        # The start-up check's own connection (opened and closed without a
        # byte) may still be on its way through the server: let it be counted
        # before any test takes its "before".
        deadline = time.monotonic() + SETTLE
        while samples(scrape(cls.server.metrics_port)[2]).get(
                'tidewatch_tls_handshake_failures_total{reason="closed"}', 0) < 1:
            assert time.monotonic() < deadline, "the start-up check's connection was never counted"
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_scrape_is_the_text_format_and_promtool_takes_it(self):
        harness.fetch(self.server.port, "h2", "GET", "/")
        status, ctype, text = scrape(self.server.metrics_port)
        self.assertEqual(status, 200)
        self.assertEqual(ctype, "text/plain; version=0.0.4; charset=utf-8")
        for name in ("tidewatch_connections_open", "tidewatch_tls_handshakes_total",
                     "tidewatch_http_request_duration_seconds", "tidewatch_limit_hits_total",
                     "tidewatch_tickets_refused_total", "tidewatch_capture_ready",
                     "process_open_fds", "tidewatch_loop_lag_seconds", "tidewatch_build_info"):
            self.assertIn("# TYPE %s " % name, text)
        s = samples(text)
        self.assertEqual(s['tidewatch_tls_handshakes_total{group="other"}'], 0)
        self.assertGreaterEqual(s['tidewatch_http_requests_total{route="page",code="2xx",protocol="h2"}'], 1)
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool is not installed (scripts/test-deps.sh installs it)")
        p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_only_get_metrics_is_served(self):
        cases = [
            (b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 404 "),
            (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 404 "),
            (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", b"HTTP/1.1 405 "),
            (b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 405 "),
            (b"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200 "),
        ]
        for request, want in cases:
            with self.subTest(request=request):
                self.assertTrue(raw_request(self.server.metrics_port, request).startswith(want))

    def test_one_connection_takes_scrapes_one_after_another(self):
        reply = raw_request(self.server.metrics_port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 3)
        self.assertEqual(reply.count(b"HTTP/1.1 200 OK\r\n"), 3)

    def test_what_is_not_a_scrape_gets_nothing(self):
        cases = [
            b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n",  # head past 8 KiB
            b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",  # a body
            b"\x16\x03\x01\x00\x05hello",  # TLS on the plain port
        ]
        for request in cases:
            with self.subTest(request=request[:40]):
                self.assertEqual(raw_request(self.server.metrics_port, request), b"")

    def test_scrapers_past_the_bound_are_closed_at_once(self):
        idle = [socket.create_connection(("127.0.0.1", self.server.metrics_port), timeout=5) for _ in range(8)]
        try:
            time.sleep(0.2)  # let the listener take them all
            with socket.create_connection(("127.0.0.1", self.server.metrics_port), timeout=5) as extra:
                try:
                    extra.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(extra.recv(100), b"")
                except ConnectionResetError:
                    pass  # closed before our request was read
        finally:
            for s in idle:
                s.close()
        deadline = time.monotonic() + SETTLE
        while True:  # the slots come back as the server sees the closes
            try:
                self.assertEqual(scrape(self.server.metrics_port)[0], 200)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def test_counts_follow_the_traffic(self):
        before = samples(scrape(self.server.metrics_port)[2])
        page_views_and_tickets(self.server, 6, 2)
        refuse_for_too_many_fields(self.server)
        self.assertTrue(raw_request(self.server.port, b"GET / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 400"))
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname, old.verify_mode = False, ssl.CERT_NONE
        old.maximum_version = ssl.TLSVersion.TLSv1_2
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.IO_TIMEOUT) as s:
            with self.assertRaises(ssl.SSLError):
                old.wrap_socket(s)
        after = samples(scrape(self.server.metrics_port)[2])

        def moved(key):
            return after.get(key, 0) - before.get(key, 0)
        self.assertEqual(moved('tidewatch_http_requests_total{route="page",code="2xx",protocol="h1"}'), 3)
        self.assertEqual(moved('tidewatch_http_requests_total{route="page",code="2xx",protocol="h2"}'), 3)
        self.assertEqual(moved('tidewatch_http_requests_total{route="tickets",code="2xx",protocol="h1"}'), 1)
        self.assertEqual(moved('tidewatch_tickets_accepted_total'), 2)
        self.assertEqual(moved('tidewatch_limit_hits_total{limit="requestFieldLimit"}'), 1)
        # Refused before its path was read: no route of the table.
        self.assertEqual(moved('tidewatch_http_requests_total{route="other",code="4xx",protocol="h1"}'), 1)
        self.assertEqual(moved('tidewatch_connections_accepted_total{protocol="h1"}'), 5)
        self.assertGreater(moved("tidewatch_http_response_bytes_total"), 0)
        self.assertEqual(moved('tidewatch_tls_handshake_failures_total{reason="plain_http"}'), 1)
        self.assertEqual(moved('tidewatch_tls_handshake_failures_total{reason="version"}'), 1)
        self.assertEqual(moved("tidewatch_tcp_connections_accepted_total"), 11)


class Http2RefusalTest(unittest.TestCase):
    def test_a_stream_reset_at_a_limit_shows_under_it(self):
        block = harness.hpack_block([(":method", "GET"), (":scheme", "https"), (":path", "/"),
                                     (":authority", "localhost")] + [("x-f%d" % i, "v") for i in range(300)])
        key = 'tidewatch_limit_hits_total{limit="requestFieldLimit"}'
        with metrics_server() as server:
            before = samples(scrape(server.metrics_port)[2])[key]
            with harness.H2Conn(server.port) as c:
                c.start()
                c.send_frame(harness.HEADERS, harness.END_HEADERS | harness.END_STREAM, 1, block)
                seen = c.frames_until(lambda f: f.type == harness.RST_STREAM and f.stream == 1)
                self.assertTrue(seen and seen[-1].type == harness.RST_STREAM, seen)
            self.assertEqual(samples(scrape(server.metrics_port)[2])[key], before + 1)


class ProgramMetricsTest(unittest.TestCase):
    def test_commits_and_the_capture_show_as_they_are(self):
        d = scratch_dir("metrics-")
        pcap = os.path.join(d, "capture.pcap")
        with open(pcap, "wb") as f:
            f.write(b"x" * 1234)
        past = time.time() - 90
        os.utime(pcap, (past, past))
        with metrics_server(pcap_path=pcap, TICKET_DB=os.path.join(d, "tickets.db")) as server:
            page_views_and_tickets(server, 0, 3)
            text = scrape(server.metrics_port)[2]
            s = samples(text)
            self.assertEqual(s["tidewatch_capture_ready"], 1)
            self.assertEqual(s["tidewatch_capture_size_bytes"], 1234)
            self.assertTrue(89 <= s["tidewatch_capture_age_seconds"] < 150, s["tidewatch_capture_age_seconds"])
            commits = s['tidewatch_ticket_commits_total{result="ok"}']
            self.assertTrue(1 <= commits <= 3, commits)
            self.assertEqual(s['tidewatch_ticket_commits_total{result="failed"}'], 0)
            self.assertEqual(s["tidewatch_ticket_commit_tickets_sum"], 3)
            self.assertEqual(s["tidewatch_ticket_commit_duration_seconds_count"], commits)
            self.assertEqual(s["tidewatch_tickets_accepted_total"], 3)
            promtool = shutil.which("promtool")
            if promtool:
                p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            os.unlink(pcap)
            s = samples(scrape(server.metrics_port)[2])
            self.assertEqual(s["tidewatch_capture_ready"], 0)
            self.assertNotIn("tidewatch_capture_age_seconds", s)

    def test_without_a_database_no_commit_metrics(self):
        with metrics_server() as server:
            text = scrape(server.metrics_port)[2]
            self.assertNotIn("tidewatch_ticket_commit", text)
            self.assertIn("# TYPE tidewatch_tickets_accepted_total counter", text)


class StartupTest(unittest.TestCase):
    def test_a_bad_metrics_address_stops_the_start(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        same = free_port()
        cases = [
            ("nonsense", "missing port in address"),
            ("127.0.0.1:%d" % same, "bind: Address already in use"),  # ADDR's own
            ("127.0.0.1:99999", "invalid port"),
            ("127.0.0.1:%d" % taken.getsockname()[1], "bind: Address already in use"),
        ]
        for addr, text in cases:
            with self.subTest(addr=addr):
                env = harness.base_env(same, METRICS_ADDR=addr)
                p = subprocess.run([harness.server_bin()], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 1)
                last = harness.log_lines(p.stderr)[-1]
                self.assertIn("METRICS_ADDR: listen tcp " + addr, last)
                self.assertIn(text, last)


class Prometheus:
    """Debian's prometheus in a throwaway directory, scraping `target` once a second."""

    def __init__(self, target):
        self.bin = shutil.which("prometheus")
        if not self.bin:
            raise unittest.SkipTest("prometheus is not installed (scripts/test-deps.sh installs it)")
        self.dir = scratch_dir("prometheus-")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: tidewatch\n    static_configs:\n"
                    "      - targets: ['%s']\n" % target)
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            [self.bin, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--web.console.templates=" + self.dir,
             "--web.console.libraries=" + self.dir],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, cwd=self.dir)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()

    def log_text(self):
        with open(os.path.join(self.dir, "prometheus.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def query(self, expr):
        """The instant vector's values for `expr`, or None while the API is not up."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.port, urllib.parse.urlencode({"query": expr}))
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                reply = json.load(r)
        except OSError:
            return None
        return [float(v["value"][1]) for v in reply["data"]["result"]]

    def wait_for(self, expr, want, what):
        deadline = time.monotonic() + SETTLE
        got = None
        while time.monotonic() < deadline:
            got = self.query(expr)
            if got == [want]:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.25)
        raise AssertionError("%s: Prometheus has %s for %s, want %s\n%s"
                             % (what, got, expr, want, self.log_text()))


class PrometheusTest(unittest.TestCase):
    def test_prometheus_scrapes_and_sees_the_counts(self):
        server = metrics_server()
        server.start()
        self.addCleanup(server.stop)
        prom = Prometheus("127.0.0.1:%d" % server.metrics_port)
        self.addCleanup(prom.stop)
        prom.wait_for('up{job="tidewatch"}', 1, "the target is up")

        page_views_and_tickets(server, 37, 5)
        refuse_for_too_many_fields(server)
        prom.wait_for('sum(tidewatch_http_requests_total{route="page",code="2xx"})', 37, "page views")
        prom.wait_for('sum(tidewatch_http_requests_total{route="tickets",code="2xx"})', 5, "ticket replies")
        prom.wait_for("tidewatch_tickets_accepted_total", 5, "tickets")
        prom.wait_for('tidewatch_limit_hits_total{limit="requestFieldLimit"}', 1, "the refused request")
        prom.wait_for('tidewatch_http_requests_total{route="other",code="4xx",protocol="h1"}', 1, "its reply")


if __name__ == "__main__":
    unittest.main()
