"""The models-on-disk blocks of the Recognition page in headless Chromium
against the real program on the simulation (ui/e2e/model-storage-bridge.e2e.mjs),
with the tiny Whisper fixture installed as "tiny". The model hub and mirror
point at a closed local port, so a retried download fails at once instead of
reaching the network.
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, parse_args, tiny_whisper_setup  # noqa: E402

ARGS = None
# Nothing listens on port 9 of the loopback address.
CLOSED = "http://127.0.0.1:9"


class ModelStorageBridgeTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("node") is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")

    def test_storage_section_installed_list_and_download_problems(self):
        env = dict(E2E_ENV, BRIMVALE_TEST_HUB_BASE=CLOSED, BRIMVALE_TEST_MIRROR_BASE=CLOSED)
        app = App(ARGS.exe, env, tiny_whisper_setup(ARGS.fixtures))
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        ui = os.path.abspath(ARGS.ui)
        run_env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(app.port), BRIMVALE_BRIDGE_TOKEN=app.token,
                       BRIMVALE_DATA_DIR=app.dir)
        result = subprocess.run([shutil.which("node"), os.path.join(ui, "e2e", "model-storage-bridge.e2e.mjs")],
                                cwd=ui, env=run_env, capture_output=True, text=True, timeout=500)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.logged()[-3000:])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
