# SPDX-License-Identifier: Apache-2.0
"""The status page as a person sees it: Debian's chromium, driven by
playwright-core, against the real binary on a loopback port.

playwright-core (version pinned in package.json beside this file) is
installed with npm into BUILD_DIR/browser-deps by the test command's set-up,
scripts/test-deps.sh (BUILD_DIR is set by the ctest entry); screenshots go to
BUILD_DIR/screenshots.
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "package.json")) as _f:
    PLAYWRIGHT_VERSION = json.load(_f)["dependencies"]["playwright-core"]
CHROMIUM = "/usr/bin/chromium"
CHECK_SCRIPT = os.path.join(HERE, "page_check.js")


def build_dir():
    return os.environ.get("BUILD_DIR") or os.path.join(harness.REPO_ROOT, "build")


def installed_version(prefix):
    try:
        with open(os.path.join(prefix, "node_modules", "playwright-core", "package.json")) as f:
            return json.load(f).get("version")
    except (OSError, ValueError):
        return None


def playwright_modules():
    """The node_modules directory holding the pinned playwright-core, which
    the test command's set-up (scripts/test-deps.sh) installs."""
    prefix = os.path.join(build_dir(), "browser-deps")
    have = installed_version(prefix)
    if have != PLAYWRIGHT_VERSION:
        raise AssertionError("playwright-core %s not in %s (found %s); run scripts/test-deps.sh %s"
                             % (PLAYWRIGHT_VERSION, prefix, have, build_dir()))
    return os.path.join(prefix, "node_modules")


class PageInBrowserTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for tool in (CHROMIUM, shutil.which("node")):
            if not tool or not os.access(tool, os.X_OK):
                raise AssertionError("%s not found; run scripts/test-deps.sh" % (tool or "node"))
        cls.node_path = playwright_modules()
        cls.shots = os.path.join(build_dir(), "screenshots")
        os.makedirs(cls.shots, exist_ok=True)
        cls.server = harness.Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def check_page(self, state):
        env = dict(os.environ, NODE_PATH=self.node_path)
        url = "https://127.0.0.1:%d/" % self.server.port
        p = subprocess.run(["node", CHECK_SCRIPT, url, state, self.shots],
                           env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, "page check (%s) failed:\n%s%s" % (state, p.stdout, p.stderr))

    def test_ready(self):
        with open(self.server.pcap_path, "wb") as f:
            f.write(b"\xd4" * 2048)
        try:
            self.check_page("ready")
        finally:
            os.unlink(self.server.pcap_path)

    def test_waiting(self):
        self.assertFalse(os.path.exists(self.server.pcap_path))
        self.check_page("waiting")


if __name__ == "__main__":
    unittest.main()
