"""How the binary starts and refuses to start: exit status and stderr lines."""

import os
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

    def test_unreadable_certificate_is_fatal(self):
        env = harness.base_env(harness.free_port(),
                               TLS_CERT=os.path.join(harness.workdir(), "missing.crt"))
        rc, lines = run_to_exit(env)
        self.assertEqual(rc, 1, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assert_log_format(lines)
        self.assertNotIn("listening on", lines[0])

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
