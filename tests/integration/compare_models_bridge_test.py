"""The Recognition page's "Compare models" panel in headless Chromium against
the real program on the simulation (ui/e2e/compare-models-bridge.e2e.mjs):
the tiny Whisper fixture installed as "tiny" and as "base", `model_size`
"base", English, and one kept recording (the speech clip).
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


def prepare(data_dir):
    models = os.path.join(data_dir, "models", "ggml")
    os.makedirs(models)
    for name in ("tiny", "base"):
        shutil.copyfile(os.path.join(ARGS.fixtures, "tiny-whisper.bin"), os.path.join(models, f"ggml-{name}.bin"))
    # A kept recording of the speech clip (about 3 s), offered as the bench's audio.
    os.makedirs(os.path.join(data_dir, "recordings"))
    shutil.copyfile(os.path.join(ARGS.fixtures, "speech-en.wav"), os.path.join(data_dir, "recordings", "dictation.wav"))
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump({"onboarding_completed": True, "language": "en", "model_size": "base", "whisper_model": "base",
                   "service": "whisper-cpp", "updater_auto_check_enabled": False}, f)


class CompareModelsBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, E2E_ENV, prepare)

    def test_the_panel_on_the_real_back_end(self):
        self.run_page_suite(ARGS.ui, "compare-models-bridge.e2e.mjs", dict(BRIMVALE_FIXTURES=ARGS.fixtures, BRIMVALE_UI_SHOTS_DIR=ARGS.shots))


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--shots", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
