# SPDX-License-Identifier: Apache-2.0
"""The standard HTTP/2 conformance suite (h2spec: RFC 9113 and RFC 7541,
146 cases) against the real binary over TLS. Every case must pass.

h2spec is not packaged in Debian; the test uses the static binary named by
H2SPEC, or the one beside the checkout in ../shared/tools/. Not finding it
fails the test: a conformance run that silently did not happen would look
the same as one that passed.
"""

import os
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import harness

CASES = 146
# Each case that fails waits out this time-out; a passing run takes ~15 s.
CASE_TIMEOUT_S = 2


def h2spec_bin():
    candidates = [os.environ.get("H2SPEC"),
                  os.path.join(harness.REPO_ROOT, "..", "shared", "tools", "h2spec"),
                  "/work/shared/tools/h2spec"]
    for path in candidates:
        if path and os.access(path, os.X_OK):
            return path
    raise AssertionError("h2spec not found (set H2SPEC); looked at %s" % [c for c in candidates if c])


def failed_cases(junit_path):
    """The ids and messages of the cases the JUnit report marks as failed."""
    out = []
    for case in ET.parse(junit_path).getroot().iter("testcase"):
        failure = case.find("failure")
        if failure is not None:
            out.append("%s %s: %s" % (case.get("package", ""), case.get("classname", ""),
                                       (failure.text or failure.get("message", "")).strip()))
    return out


class H2specTest(harness.ServedTestCase):
    def test_every_case_passes(self):
        with tempfile.TemporaryDirectory() as tmp:
            report = os.path.join(tmp, "h2spec.xml")
            run = subprocess.run([h2spec_bin(), "-t", "-k", "-h", "127.0.0.1", "-p", str(self.server.port),
                                  "-o", str(CASE_TIMEOUT_S), "-j", report],
                                 capture_output=True, text=True, timeout=CASES * (CASE_TIMEOUT_S + 1) + 60)
            summary = re.search(r"(\d+) tests, (\d+) passed, (\d+) skipped, (\d+) failed", run.stdout)
            self.assertIsNotNone(summary, "no summary line:\n" + run.stdout[-4000:] + run.stderr[-2000:])
            tests, passed, skipped, failed = map(int, summary.groups())
            detail = "\n".join(failed_cases(report)) if os.path.exists(report) else run.stdout[-4000:]
            self.assertEqual(failed, 0, "h2spec failed cases:\n" + detail)
            self.assertEqual((tests, passed), (CASES, CASES), summary.group(0))
            self.assertEqual(run.returncode, 0, run.stdout[-2000:])
        self.assertTrue(self.server.alive(), self.server.stderr_text())


if __name__ == "__main__":
    unittest.main()
