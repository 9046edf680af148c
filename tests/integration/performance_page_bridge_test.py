"""The Performance page in headless Chromium against the real program on the
simulation (ui/e2e/performance-page-bridge.e2e.mjs): settings.json made from
resources/settings.default.json in English, the tiny Whisper fixture
installed as "base" and selected.
"""
import json
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, parse_args  # noqa: E402

ARGS = None
DEFAULTS = os.path.join(HERE, "..", "..", "resources", "settings.default.json")


def prepare(data_dir):
    models = os.path.join(data_dir, "models", "ggml")
    os.makedirs(models)
    shutil.copyfile(os.path.join(ARGS.fixtures, "tiny-whisper.bin"), os.path.join(models, "ggml-base.bin"))
    with open(DEFAULTS) as f:
        settings = json.load(f)
    settings.update({"onboarding_completed": True, "language": "en", "model_size": "base", "whisper_model": "base",
                     "service": "whisper-cpp", "updater_auto_check_enabled": False})
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump(settings, f, indent=2)


class PerformancePageBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, E2E_ENV, prepare)

    def test_the_page_on_the_real_back_end(self):
        self.run_page_suite(ARGS.ui, "performance-page-bridge.e2e.mjs", dict(BRIMVALE_FIXTURES=ARGS.fixtures, BRIMVALE_UI_SHOTS_DIR=ARGS.shots))


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--shots", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
