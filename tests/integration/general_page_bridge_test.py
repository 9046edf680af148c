"""The General settings page's global hotkeys served by the real program.

Starts build/brimvale on the simulation with the tiny Whisper model (so a
hotkey hold can start a recording), a stored recording combination of
ctrl, shift, space and the hybrid trigger mode, then runs the page in headless
Chromium against it (ui/e2e/general-page-bridge.e2e.mjs), pressing keys on
the simulated keyboard and reading settings.json from the data folder.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, parse_args, tiny_whisper_setup  # noqa: E402

ARGS = None
MODEL_LOAD_TIMEOUT_S = 240


class GeneralPageHotkeysBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        if not ARGS.fixtures:
            raise unittest.SkipTest("no --fixtures folder given")
        cls.start_app(ARGS.exe, E2E_ENV, tiny_whisper_setup(
            ARGS.fixtures, hotkey_combination=["ctrl", "shift", "space"], hotkey_mode="hybrid",
            updater_auto_check_enabled=False))

    def wait_for_model(self):
        """A hotkey hold starts a recording only once the model has loaded."""
        deadline = time.time() + MODEL_LOAD_TIMEOUT_S
        while time.time() < deadline:
            answer = self.engine("get_models")
            value = answer.get("value") if answer.get("ok") else None
            models = value.get("models", []) if isinstance(value, dict) else value or []
            if any(m.get("is_loaded") for m in models):
                return
            time.sleep(0.2)
        self.fail(f"the tiny model did not load\n{self.app.output()[-3000:]}")

    def test_capture_presets_refusals_and_hidden_page(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        self.wait_for_model()
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_DATA_DIR=self.app.dir)
        result = subprocess.run([node, os.path.join(ARGS.ui, "e2e", "general-page-bridge.e2e.mjs")], cwd=ARGS.ui,
                                env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.output()[-4000:])


class GeneralPageSettingsBridgeTest(BridgeCase):
    """The rest of the page with settings.json made from the default settings
    (English, the tiny model), in Chromium (ui/e2e/general-page-settings-bridge.e2e.mjs)."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.fixtures:
            raise unittest.SkipTest("no --fixtures folder given")
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                               "settings.default.json")) as f:
            defaults = json.load(f)
        # The tiny model stays the chosen one; the first-run wizard is done.
        for key in ("model_size", "service"):
            defaults.pop(key, None)
        defaults.update(language="en", onboarding_completed=True, updater_auto_check_enabled=False)
        cls.start_app(ARGS.exe, E2E_ENV, tiny_whisper_setup(ARGS.fixtures, **defaults))

    def test_insertion_readiness_startup_reports_diagnostics_language_and_wizard(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_DATA_DIR=self.app.dir)
        result = subprocess.run([node, os.path.join(ARGS.ui, "e2e", "general-page-settings-bridge.e2e.mjs")],
                                cwd=ARGS.ui, env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.output()[-4000:])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", default="", help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
