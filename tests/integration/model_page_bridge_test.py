"""The Recognition page in headless Chromium against the real program on the
simulation (ui/e2e/model-page-bridge.e2e.mjs): once with the tiny Whisper
fixture installed as "tiny" and loads held 4 s, once with no model at all.
Events the page sends to every window are checked on an event tap as the
main window's page would receive them.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, EventTap, parse_args, tiny_whisper_setup  # noqa: E402

ARGS = None
# Every load takes at least this long, so the page's loading counter passes 3 s.
LOAD_DELAY_MS = "4000"


def run_page(app, case):
    node = shutil.which("node")
    env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(app.port), BRIMVALE_BRIDGE_TOKEN=app.token,
               BRIMVALE_DATA_DIR=app.dir, BRIMVALE_MODEL_PAGE_CASE=case, BRIMVALE_UI_SHOTS_DIR=ARGS.shots)
    ui = os.path.abspath(ARGS.ui)
    return subprocess.run([node, os.path.join(ui, "e2e", "model-page-bridge.e2e.mjs")], cwd=ui,
                          env=env, capture_output=True, text=True, timeout=400)


def wait_for(predicate, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class ModelPageBridgeTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("node") is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")

    def start(self, prepare, env_extra=None):
        app = App(ARGS.exe, dict(E2E_ENV, **(env_extra or {})), prepare)
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        return app

    def test_tiny_model_active_deactivate_activate_and_switch_to_cloud(self):
        app = self.start(tiny_whisper_setup(ARGS.fixtures), {"BRIMVALE_TEST_MODEL_LOAD_DELAY_MS": LOAD_DELAY_MS})
        tap = EventTap(app.port, app.token, window="main")
        self.addCleanup(tap.close)
        result = run_page(app, "tiny")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.logged()[-3000:])
        # The bar in the main window hears the switch as busy, then idle.
        self.assertTrue(wait_for(lambda: tap.named("bv:model_busy")[-2:] == [{"active": True}, {"active": False}]),
                        tap.named("bv:model_busy"))

    def test_empty_data_folder_offers_the_model_setup_to_the_main_window(self):
        def prepare(data_dir):
            tiny_whisper_setup(ARGS.fixtures)(data_dir)
            shutil.rmtree(os.path.join(data_dir, "models"))
        app = self.start(prepare)
        tap = EventTap(app.port, app.token, window="main")
        self.addCleanup(tap.close)
        result = run_page(app, "empty")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.logged()[-3000:])
        self.assertTrue(wait_for(lambda: "bv:launch_model_setup" in tap.names("bv:")), tap.names("bv:"))


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--shots", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
