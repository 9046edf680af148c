"""The Text enhancement page's vocabulary and per-app tabs against the real
program on the simulation: imports through the simulated open dialog of
files in a folder of the user's, and the profiles' picker and capture over the
simulation's windows and processes (ui/e2e/text-tabs-bridge.e2e.mjs in
headless Chromium).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, parse_args  # noqa: E402

ARGS = None


class TextTabsBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"language": "en", "onboarding_completed": True}, f)
        cls.start_app(ARGS.exe, E2E_ENV, prepare)

    def test_vocabulary_imports_and_profiles_picker(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        # read_text_file takes files in the user's places only, and none of the
        # program's own folders (the run's home is also its data folder).
        files = tempfile.mkdtemp(prefix="brimvale-imports-")
        self.addCleanup(shutil.rmtree, files, True)
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_FILES_DIR=files)
        ui = os.path.abspath(ARGS.ui)
        result = subprocess.run([node, os.path.join(ui, "e2e", "text-tabs-bridge.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
