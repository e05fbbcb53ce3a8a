# SPDX-License-Identifier: Apache-2.0
"""Shared helpers for the end-to-end tests.

Everything here talks to the real binary over loopback: a throwaway
certificate, a Server context manager, curl-based fetch(), and small raw
HTTP/1.1 and HTTP/2 clients for the cases curl cannot express.
"""

import atexit
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest
from collections import namedtuple

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

LOG_LINE_RE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
HTTP_DATE_RE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
    r"\d{2}:\d{2}:\d{2} GMT$")

CAPTURE_PATH = "/monitoring/capture.pcap"

# Upper bound for any single network wait; a hung server fails, never hangs.
IO_TIMEOUT = 15

# What the sanitizer runtimes print when they find a bug. The sanitizer
# builds (scripts/test.sh) run this suite against an instrumented server, and
# a report in its stderr fails the test that ran it, even when every reply was
# right: UBSan may be set to go on after a report, and a report from a
# connection no check looks at would otherwise pass unseen.
SANITIZER_REPORT_RE = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:")

# "address", "thread" or "" for the build under test (set by tests/CMakeLists.txt).
SANITIZER = os.environ.get("SANITIZER", "")


def server_bin():
    path = os.environ.get("SERVER_BIN") or os.path.join(REPO_ROOT, "build", "bin", "server")
    if not os.access(path, os.X_OK):
        raise AssertionError("server binary not found or not executable: %s "
                             "(set SERVER_BIN)" % path)
    return path


def openssl_bin():
    """The OpenSSL >= 3.5 client, or SkipTest: older ones lack X25519MLKEM768."""
    path = os.environ.get("OPENSSL_BIN")
    if not path:
        raise unittest.SkipTest("OPENSSL_BIN is not set; TLS client checks need OpenSSL >= 3.5")
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("OPENSSL_BIN=%s is not an executable" % path)
    out = subprocess.run([path, "version"], capture_output=True, text=True, timeout=10).stdout
    m = re.match(r"OpenSSL (\d+)\.(\d+)", out)
    if not m or (int(m.group(1)), int(m.group(2))) < (3, 5):
        raise unittest.SkipTest("OPENSSL_BIN=%s is %r; need OpenSSL >= 3.5" % (path, out.strip()))
    return path


_workdir = None


def workdir():
    """One temp dir per test run, removed at exit."""
    global _workdir
    if _workdir is None:
        _workdir = tempfile.mkdtemp(prefix="e2e-")
        atexit.register(shutil.rmtree, _workdir, True)
    return _workdir


def scratch_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=workdir())


_cert = None


def cert_and_key():
    """Self-signed ECDSA P-256 certificate for localhost/127.0.0.1, made once."""
    global _cert
    if _cert is None:
        d = workdir()
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        openssl = shutil.which("openssl") or "/usr/bin/openssl"
        subprocess.run(
            [openssl, "req", "-x509", "-newkey", "ec",
             "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2",
             "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
            check=True, capture_output=True, timeout=30)
        _cert = (cert, key)
    return _cert


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(port=None, pcap_path=None, **overrides):
    """A clean environment for the server. An override of None removes the key."""
    cert, key = cert_and_key()
    env = {
        "ADMIN_USER": "admin",
        "ADMIN_PASS": "e2e-secret",
        "PCAP_PATH": pcap_path or os.path.join(workdir(), "no-such-capture.pcap"),
        "TLS_CERT": cert,
        "TLS_KEY": key,
    }
    if port is not None:
        env["ADDR"] = "127.0.0.1:%d" % port
    for name in ("PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def log_lines(text):
    return [l for l in text.splitlines() if l.strip()]


def assert_no_sanitizer_report(stderr_text, what="server"):
    m = SANITIZER_REPORT_RE.search(stderr_text)
    if m:
        start = stderr_text.rfind("\n", 0, max(0, m.start() - 200)) + 1
        raise AssertionError("%s printed a sanitizer report:\n%s" % (what, stderr_text[start:start + 8000]))


class Server:
    """Runs the binary on a free loopback port for the duration of a with-block."""

    def __init__(self, pcap_path=None, nofile=None, **env_overrides):
        """nofile: (soft, hard) RLIMIT_NOFILE for the server process."""
        self.port = free_port()
        self.nofile = nofile
        self.dir = scratch_dir("server-")
        self.pcap_path = pcap_path or os.path.join(self.dir, "capture.pcap")
        self.env = base_env(self.port, self.pcap_path, **env_overrides)
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self.proc = None
        self._stderr = None

    def start(self):
        self._stderr = open(self.stderr_path, "wb")
        limit = None
        if self.nofile is not None:
            import resource
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, self.nofile)
        self.proc = subprocess.Popen([server_bin()], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr,
                                     preexec_fn=limit)
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                err = self.stderr_text()
                self.stop()
                raise AssertionError("server exited with %s before accepting connections:\n%s"
                                     % (self.proc.returncode, err))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                pass
            if time.monotonic() > deadline:
                err = self.stderr_text()
                self.stop()
                raise AssertionError("server did not accept connections within 10 s:\n" + err)
            time.sleep(0.05)

    def stop(self):
        """Kills the server, then fails if it printed a sanitizer report.

        SIGKILL, so a leak check at exit never runs here: leaks are the unit
        tests' and fuzzers' to find (see docs/SECURITY.md).
        """
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None
            assert_no_sanitizer_report(self.stderr_text())

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_lines(self):
        return log_lines(self.stderr_text())

    # What the process holds, from /proc (Linux).

    def fd_targets(self):
        """What each open descriptor points at ("socket:[123]", a path, ...)."""
        d = "/proc/%d/fd" % self.proc.pid
        out = []
        for name in os.listdir(d):
            try:
                out.append(os.readlink(os.path.join(d, name)))
            except OSError:
                pass  # closed while we looked
        return out

    def fd_count(self):
        return len(self.fd_targets())

    def warm_up(self, path="/nothing", headers=()):
        """Serves one connection on every event loop, each of which opens its
        reactor's descriptors on first use, and returns the descriptor count
        once those connections are gone: the baseline to come back to. A
        `path` the test goes on to load also warms each loop's heap with the
        blocks its replies take (a loop's heap keeps some of what it freed)."""
        for i in range(2 * len(os.sched_getaffinity(0))):
            fetch(self.port, ("h1", "h2")[i % 2], "GET", path, headers=headers)
        deadline = time.monotonic() + 30
        count = self.fd_count()
        while time.monotonic() < deadline:
            time.sleep(0.2)
            again = self.fd_count()
            if again == count:
                return count
            count = again
        raise AssertionError("descriptor count of an idle server did not settle")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS for pid %d" % self.proc.pid)

    def fetch(self, proto, method, path, **kw):
        return fetch(self.port, proto, method, path, **kw)


Response = namedtuple("Response", "status version headers body")


class ServedTestCase(unittest.TestCase):
    """A test case with one server of default settings for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


def header(resp, name):
    """First value of a header (names are lower-case), or None."""
    name = name.lower()
    for k, v in resp.headers:
        if k == name:
            return v
    return None


def header_all(resp, name):
    name = name.lower()
    return [v for k, v in resp.headers if k == name]


_PROTO_FLAG = {"h1": ("--http1.1", "1.1"), "h2": ("--http2", "2")}


def fetch(port, proto, method, path, headers=(), data=None, timeout=IO_TIMEOUT, extra_args=()):
    """One request with curl; returns Response and checks the negotiated version."""
    flag, want_version = _PROTO_FLAG[proto]
    d = scratch_dir("curl-")
    hdr_file, body_file = os.path.join(d, "headers"), os.path.join(d, "body")
    args = ["curl", flag, "-k", "-s", "-S", "--path-as-is",
            "--max-time", str(timeout),
            "-D", hdr_file, "-o", body_file,
            "-w", "%{http_code} %{http_version}"]
    if method == "HEAD":
        # curl -I knows not to wait for a body; plain -X HEAD would.
        args.append("-I")
    elif method != "GET" or data is not None:
        args += ["-X", method]
    if data is not None:
        data_file = os.path.join(d, "data")
        with open(data_file, "wb") as f:
            f.write(data)
        args += ["--data-binary", "@" + data_file]
    for h in headers:
        args += ["-H", h]
    args += list(extra_args)
    args.append("https://127.0.0.1:%d%s" % (port, path))
    p = subprocess.run(args, capture_output=True, timeout=timeout + 10)
    if p.returncode != 0:
        raise AssertionError("curl %s %s %s failed (rc=%d): %s"
                             % (proto, method, path, p.returncode,
                                p.stderr.decode("utf-8", "replace").strip()))
    code, version = p.stdout.decode().split()
    if version != want_version:
        raise AssertionError("%s %s over %s: negotiated HTTP/%s" % (method, path, proto, version))
    with open(hdr_file, "rb") as f:
        raw_headers = f.read().decode("latin-1")
    body = b""
    if method != "HEAD" and os.path.exists(body_file):
        with open(body_file, "rb") as f:
            body = f.read()
    shutil.rmtree(d, True)
    return Response(int(code), version, _last_header_block(raw_headers), body)


def _last_header_block(raw):
    # -D holds every header block curl saw (e.g. a 100 Continue first).
    blocks = [b for b in re.split(r"\r?\n\r?\n", raw) if b.strip().startswith("HTTP/")]
    if not blocks:
        return []
    out = []
    for line in blocks[-1].splitlines()[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            out.append((k.strip().lower(), v.strip()))
    return out


def parse_byteranges(content_type, body):
    """Split a multipart/byteranges body into [(headers dict, data)]."""
    m = re.search(r'boundary="?([^";]+)"?', content_type)
    if not m:
        raise AssertionError("no boundary in %r" % content_type)
    delim = b"--" + m.group(1).encode()
    segments = body.split(delim)
    if len(segments) < 3 or not segments[-1].startswith(b"--"):
        raise AssertionError("malformed multipart body: %r" % body[:300])
    parts = []
    for seg in segments[1:-1]:
        if not seg.startswith(b"\r\n"):
            raise AssertionError("delimiter not followed by CRLF: %r" % seg[:80])
        head, sep, data = seg[2:].partition(b"\r\n\r\n")
        if not sep or not data.endswith(b"\r\n"):
            raise AssertionError("malformed part: %r" % seg[:200])
        hdrs = {}
        for line in head.decode("latin-1").split("\r\n"):
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        parts.append((hdrs, data[:-2]))
    return parts


# --- raw TLS ---------------------------------------------------------------

def tls_connect(port, alpn, timeout=IO_TIMEOUT):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s = ctx.wrap_socket(raw, server_hostname="localhost")
    except Exception:
        raw.close()
        raise
    s.settimeout(timeout)
    return s


def fail_handshake(port):
    """One connection whose TLS handshake fails at once (a record that is
    no ClientHello): one diagnostic in the server's log."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(b"\x16\x03\x01\x00\x05hello")
        try:
            s.recv(1024)
        except OSError:
            pass


def recv_until_close(sock, limit=1 << 20):
    """Read until the peer closes; a reset counts as closed."""
    data = bytearray()
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, ssl.SSLEOFError):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


RawResponse = namedtuple("RawResponse", "version status reason headers body")


class _TlsConn:
    """One TLS connection that must negotiate `ALPN`, with a buffer of what
    has been read and not yet taken; closed at the end of a with-block."""

    ALPN = None

    def __init__(self, port, timeout=IO_TIMEOUT):
        self.sock = tls_connect(port, [self.ALPN], timeout)
        assert self.sock.selected_alpn_protocol() == self.ALPN, self.sock.selected_alpn_protocol()
        self.buf = bytearray()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by server")
        self.buf += chunk


class H1Conn(_TlsConn):
    """A bare HTTP/1.1 client on one TLS connection, for keep-alive and framing checks."""

    ALPN = "http/1.1"

    def send(self, data):
        self.sock.sendall(data)

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        return self.read_exact(self.buf.index(b"\r\n") + 2)[:-2]

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head = self.read_exact(self.buf.index(b"\r\n\r\n") + 4)[:-4]
        lines = head.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        hdrs = []
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs.append((k.strip().lower(), v.strip()))
        return version, int(status), reason, hdrs

    def read_response(self, head_request=False):
        version, status, reason, hdrs = self.read_head()
        h = dict(hdrs)
        if head_request or status in (204, 304) or 100 <= status < 200:
            body = b""
        elif "chunked" in h.get("transfer-encoding", "").lower():
            body = b""
            while True:
                size = int(self.read_line().split(b";")[0], 16)
                if size == 0:
                    while self.read_line() != b"":
                        pass
                    break
                body += self.read_exact(size)
                self.read_exact(2)
        elif "content-length" in h:
            body = self.read_exact(int(h["content-length"]))
        else:
            body = bytes(self.buf) + recv_until_close(self.sock, 1 << 30)
            self.buf = bytearray()
        return RawResponse(version, status, reason, hdrs, body)

    def poll(self):
        """Buffer whatever response bytes have already arrived, without waiting.

        True once the server has sent something or closed. The socket may be
        readable with only TLS session tickets in it, hence the real read.
        """
        if self.buf:
            return True
        timeout = self.sock.gettimeout()
        self.sock.setblocking(False)
        try:
            chunk = self.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return False
        except (ConnectionResetError, ssl.SSLError):
            return True
        finally:
            self.sock.settimeout(timeout)
        if not chunk:
            return True
        self.buf += chunk
        return True

    def at_eof(self):
        """True if the server closed the connection (after any buffered bytes)."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, ssl.SSLError):
            return True


def get_request(path, host="localhost", extra=""):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path, host, extra)).encode()


# --- raw HTTP/2 ------------------------------------------------------------

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
PROTOCOL_ERROR = 1

Frame = namedtuple("Frame", "type flags stream payload")


def hpack_int(value, prefix_bits, first_byte=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out = [first_byte | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """Literal header field without indexing, new name; no Huffman coding."""
    if isinstance(name, str):
        name = name.encode()
    if isinstance(value, str):
        value = value.encode()
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def hpack_block(fields):
    return b"".join(hpack_literal(n, v) for n, v in fields)


class H2Conn(_TlsConn):
    """Just enough HTTP/2 framing to send hand-made frames and watch the replies."""

    ALPN = "h2"

    def send_frame(self, ftype, flags, stream, payload=b""):
        hdr = struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", ftype, flags, stream & 0x7FFFFFFF)
        self.sock.sendall(hdr + payload)

    def start(self):
        self.sock.sendall(H2_PREFACE)
        self.send_frame(SETTINGS, 0, 0)

    def _need(self, n):
        while len(self.buf) < n:
            self._fill()

    def read_frame(self):
        self._need(9)
        length = struct.unpack(">I", b"\x00" + self.buf[:3])[0]
        ftype, flags, stream = struct.unpack(">BBI", self.buf[3:9])
        self._need(9 + length)
        payload = bytes(self.buf[9:9 + length])
        del self.buf[:9 + length]
        frame = Frame(ftype, flags, stream & 0x7FFFFFFF, payload)
        # Keep the connection healthy from our side while we watch.
        if ftype == SETTINGS and not flags & ACK:
            self.send_frame(SETTINGS, ACK, 0)
        elif ftype == PING and not flags & ACK:
            self.send_frame(PING, ACK, 0, payload)
        return frame

    def frames_until(self, done):
        """Collect frames until done(frame) is true or the server closes."""
        seen = []
        while True:
            try:
                f = self.read_frame()
            except (EOFError, ConnectionResetError, ssl.SSLError):
                return seen
            seen.append(f)
            if done(f):
                return seen


def error_code(frame):
    """Error code of a RST_STREAM or GOAWAY frame."""
    if frame.type == RST_STREAM:
        return struct.unpack(">I", frame.payload[:4])[0]
    if frame.type == GOAWAY:
        return struct.unpack(">I", frame.payload[4:8])[0]
    return None
