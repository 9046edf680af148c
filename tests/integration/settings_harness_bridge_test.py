"""The settings components' harness page served by the real program.

Takes the test-only gallery (tests/support/gallery_build.py), starts
build/brimvale on the simulation with BRIMVALE_TEST_UI_DIR pointing at it
(an automated run: outside one the knob is refused, see
tests/core/test_knobs_test.cpp), and runs the harness page in headless
Chromium against the program
(ui/e2e/settings-harness-bridge.e2e.mjs).
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, parse_args, request  # noqa: E402
from gallery_build import gallery_for  # noqa: E402

ARGS = None


class SettingsHarnessBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.gallery = gallery_for(cls, ARGS.ui)
        cls.start_app(ARGS.exe, dict(E2E_ENV, BRIMVALE_TEST_UI_DIR=cls.gallery))

    def test_the_knob_serves_the_folder_and_says_so(self):
        status, _, body = request(self.port, "/index.html", self.token)
        self.assertEqual(status, 200)
        self.assertIn(b"<title>Style gallery</title>", body)
        self.assertIn(f"Serving the interface from {self.gallery} (test knob)", self.app.logged())

    def test_feedback_reaches_the_back_end_from_chromium(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        ui = os.path.abspath(ARGS.ui)
        result = subprocess.run([node, os.path.join(ui, "e2e", "settings-harness-bridge.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
