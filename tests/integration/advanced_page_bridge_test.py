"""The Advanced settings page against the real program on the simulation.

Starts build/brimvale in the automated-run mode with the tiny Whisper model,
runs the page in headless Chromium as the settings window's page
(ui/e2e/advanced-page-bridge.e2e.mjs: clamped fields, SSL confirmation,
logging level, export and import, reset, the open commands, the program
list and the live log viewer), then checks that the program the page left
in the auto-unload list unloads the model when it starts, without a restart.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, EventTap, parse_args, request, tiny_whisper_setup  # noqa: E402

ARGS = None
PROGRAM = "/opt/tools/render-farm"
# One scan every 10 s, plus the time the unload takes on a loaded machine.
UNLOAD_TIMEOUT_S = 20


class AdvancedPageBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        if not ARGS.fixtures:
            raise unittest.SkipTest("no --fixtures folder given")
        cls.start_app(ARGS.exe, E2E_ENV, tiny_whisper_setup(ARGS.fixtures, updater_auto_check_enabled=False))
        cls.events = EventTap(cls.port, cls.token)
        cls.addClassCleanup(cls.events.close)

    def wait(self, check, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.1)
        self.fail(f"{what} within {timeout} s\n{self.app.logged()[-3000:]}")

    def test_page_flows_and_auto_unload_without_a_restart(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        self.wait(lambda: "Model loaded successfully" in self.app.logged(), "the tiny model did not load", 60)
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_DATA_DIR=self.app.dir)
        ui = os.path.abspath(ARGS.ui)
        result = subprocess.run([node, os.path.join(ui, "e2e", "advanced-page-bridge.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])
        print(result.stdout.strip().splitlines()[-1])

        # The page switched auto-unload on and listed the program; the monitor follows at once.
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            stored = json.load(f)
        self.assertTrue(stored.get("auto_unload_enabled"))
        self.assertEqual(stored.get("auto_unload_programs"), [PROGRAM])
        if "Model loaded successfully" not in self.app.logged().split("Settings reset")[-1]:
            # The reset above may have unloaded the model: load it again.
            self.engine("load_model", {"model_size": "tiny"})
        status, _, body = request(self.port, "/sim/process", self.token, {"exe": PROGRAM, "running": True})
        self.assertEqual(status, 200, body)
        self.wait(lambda: any(p.get("process_name") == "render-farm" for p in self.events.named("process_detected")),
                  "process_detected never came", UNLOAD_TIMEOUT_S)
        self.wait(lambda: self.events.named("bv:model_unloaded"), "bv:model_unloaded never came", 5)


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
