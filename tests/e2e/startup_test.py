# SPDX-License-Identifier: Apache-2.0
"""How the binary starts and refuses to start: exit status and stderr lines."""

import os
import shutil
import socket
import subprocess
import time
import unittest

import harness
from harness import LOG_LINE_RE


def run_to_exit(env, timeout=10):
    p = subprocess.run([harness.server_bin()], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, harness.log_lines(p.stderr.decode("utf-8", "replace"))


class StartupTest(unittest.TestCase):

    def assert_log_format(self, lines):
        for line in lines:
            self.assertRegex(line, LOG_LINE_RE)

    def test_missing_admin_pass_is_fatal_before_certificates_are_read(self):
        missing = os.path.join(harness.workdir(), "does-not-exist")
        for label, value in (("unset", None), ("empty", "")):
            with self.subTest(ADMIN_PASS=label):
                env = harness.base_env(harness.free_port(), ADMIN_PASS=value,
                                       TLS_CERT=missing + ".crt", TLS_KEY=missing + ".key")
                rc, lines = run_to_exit(env)
                self.assertEqual(rc, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assert_log_format(lines)
                self.assertEqual(lines[0][20:], "ADMIN_PASS must be provided at runtime", lines)

    def test_certificate_errors_name_their_cause(self):
        d = harness.scratch_dir("startup-")
        cert, key = harness.cert_and_key()
        other_key = os.path.join(d, "other-key.pem")
        subprocess.run([shutil.which("openssl") or "/usr/bin/openssl", "genpkey", "-algorithm", "EC",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", other_key],
                       check=True, capture_output=True, timeout=30)
        garbage = os.path.join(d, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("not a certificate\n")
        missing = os.path.join(d, "missing.pem")
        cases = [
            ("missing certificate", dict(TLS_CERT=missing), ["load certificate " + missing,
                                                             "No such file or directory"]),
            ("missing key", dict(TLS_KEY=missing), ["load private key " + missing,
                                                    "No such file or directory"]),
            ("no PEM data", dict(TLS_CERT=garbage), ["load certificate " + garbage, "no start line"]),
            ("key of another certificate", dict(TLS_KEY=other_key), [other_key, "key values mismatch"]),
        ]
        for label, env, wanted in cases:
            with self.subTest(label):
                rc, lines = run_to_exit(harness.base_env(harness.free_port(), **env))
                self.assertEqual(rc, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assert_log_format(lines)
                self.assertNotIn("listening on", lines[0])
                for text in wanted:
                    self.assertIn(text, lines[0])

    def test_port_must_be_a_number_up_to_65535(self):
        for port in ("96536", "65536", "-1", "https", "", "8443x"):
            with self.subTest(port=port):
                addr = "127.0.0.1:" + port
                rc, lines = run_to_exit(harness.base_env(None, ADDR=addr))
                self.assertEqual(rc, 1, lines)
                self.assertEqual(len(lines), 2, lines)
                self.assert_log_format(lines)
                self.assertEqual(lines[0][20:], "listening on " + addr)
                self.assertIn('invalid port "%s"' % port, lines[1])

    def test_default_address(self):
        # The default port may be taken on this machine, so only the announced
        # address is checked; the process is killed as soon as it is seen.
        for label, value in (("unset", None), ("empty", "")):
            with self.subTest(ADDR=label):
                env = harness.base_env(None, ADDR=value)
                d = harness.scratch_dir("startup-")
                err_path = os.path.join(d, "stderr.log")
                with open(err_path, "wb") as err:
                    proc = subprocess.Popen([harness.server_bin()], env=env,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
                    try:
                        lines = []
                        deadline = time.monotonic() + 10
                        while time.monotonic() < deadline:
                            with open(err_path, "rb") as f:
                                lines = harness.log_lines(f.read().decode("utf-8", "replace"))
                            if any("listening on" in l for l in lines) or proc.poll() is not None:
                                break
                            time.sleep(0.05)
                    finally:
                        proc.kill()
                        proc.wait(timeout=10)
                with open(err_path, "rb") as f:
                    lines = harness.log_lines(f.read().decode("utf-8", "replace"))
                self.assertTrue(lines, "no output")
                self.assert_log_format(lines)
                self.assertEqual(lines[0][20:], "listening on :8443", lines)

    def test_address_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen(1)
            port = blocker.getsockname()[1]
            rc, lines = run_to_exit(harness.base_env(port))
        self.assertEqual(rc, 1, lines)
        self.assertEqual(len(lines), 2, lines)
        self.assert_log_format(lines)
        self.assertEqual(lines[0][20:], "listening on 127.0.0.1:%d" % port, lines)
        self.assertNotIn("listening on", lines[1])


if __name__ == "__main__":
    unittest.main()
