"""The History page served by the real program on the simulation with the
tiny Whisper model, in headless Chromium (ui/e2e/history-page-bridge.e2e.mjs):
dictations reach the open page, and its toolbar and entry actions work
against the real history, settings, save dialog and insertion."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, parse_args, tiny_whisper_setup  # noqa: E402

ARGS = None


class HistoryPageBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, E2E_ENV, tiny_whisper_setup(ARGS.fixtures, hotkey_combination=["ctrl", "alt"],
                                                            theme="dark"))

    def test_history_page_against_the_real_back_end(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        export_dir = tempfile.mkdtemp(prefix="brimvale-history-export-")
        self.addCleanup(shutil.rmtree, export_dir, True)
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_TEST_WAV=os.path.join(ARGS.fixtures, "speech-en.wav"),
                   BRIMVALE_TEST_EXPORT_DIR=export_dir)
        ui = os.path.abspath(ARGS.ui)
        result = subprocess.run([node, os.path.join(ui, "e2e", "history-page-bridge.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
