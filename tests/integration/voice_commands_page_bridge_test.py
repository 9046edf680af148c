"""The voice-commands settings page against the real program.

Starts build/brimvale on the simulation with settings.json made from
resources/settings.default.json (English, set up, the recording hotkey
Ctrl+Alt) and runs ui/e2e/voice-commands-bridge.e2e.mjs in headless
Chromium against it: the built-in list, the editor's checks, the conflict
check on the real matcher, key capture through the simulated keyboard and
the records settings.json ends up holding.
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, parse_args  # noqa: E402

ARGS = None
DEFAULTS = os.path.join(HERE, "..", "..", "resources", "settings.default.json")


def default_settings(data_dir):
    with open(DEFAULTS) as f:
        settings = json.load(f)
    settings.update({"onboarding_completed": True, "language": "en", "hotkey_combination": ["ctrl", "alt"],
                     "updater_auto_check_enabled": False})
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump(settings, f)


class VoiceCommandsPageBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, E2E_ENV, default_settings)

    def test_the_page_on_the_real_back_end(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   VC_DATA_DIR=self.app.dir)
        ui = os.path.abspath(ARGS.ui)
        result = subprocess.run([node, os.path.join(ui, "e2e", "voice-commands-bridge.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=280)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
