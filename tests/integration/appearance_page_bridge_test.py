"""The Appearance page and the Audio page's microphone section against the
real program on the simulation, driven in headless Chromium
(ui/e2e/appearance-audio-bridge.e2e.mjs): settings.json starts as the default
settings with the tiny Whisper model; the calibration line is read for
calibration.json records made before the start (the program reads the file
once), and the extra buffer's value with its key removed from settings.json.
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, BridgeCase, E2E_ENV, parse_args  # noqa: E402

ARGS = None
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MIC = "Simulated Microphone"


def default_settings_setup(fixtures, calibration=None, without=(), load_model=True):
    """A `prepare`: settings.json is resources/settings.default.json with the
    tiny Whisper model chosen (English, set up); `calibration` (floor,
    ceiling) writes a calibration.json record for the simulated microphone;
    the keys in `without` are left out of settings.json. Without
    `load_model` the start leaves the model for the first recording
    (warmup_on_start off): its load and warm-up run take seconds of CPU that
    a page reading one line at start has no use for."""
    def prepare(data_dir):
        models = os.path.join(data_dir, "models", "ggml")
        os.makedirs(models)
        shutil.copyfile(os.path.join(fixtures, "tiny-whisper.bin"), os.path.join(models, "ggml-tiny.bin"))
        with open(os.path.join(ROOT, "resources", "settings.default.json")) as f:
            settings = json.load(f)
        settings.update({"model_size": "tiny", "service": "whisper-cpp", "language": "en",
                         "onboarding_completed": True})
        if not load_model:
            settings["warmup_on_start"] = False
        for key in without:
            settings.pop(key, None)
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump(settings, f)
        if calibration is not None:
            floor, ceiling = calibration
            record = {"noise_floor_db": floor, "speech_ceiling_db": ceiling, "sample_count": 40,
                      "last_updated_ms": 1_700_000_000_000}
            with open(os.path.join(data_dir, "calibration.json"), "w") as f:
                json.dump({"devices": {MIC: record}}, f)
    return prepare


def run_page_script(app, case, **env_extra):
    node = shutil.which("node")
    env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(app.port), BRIMVALE_BRIDGE_TOKEN=app.token,
               BRIMVALE_DATA_DIR=app.dir, BRIMVALE_CASE=case,
               BRIMVALE_SPEECH_WAV=os.path.join(ARGS.fixtures, "speech-en.wav"), **env_extra)
    ui = os.path.join(ROOT, "ui")
    return subprocess.run([node, os.path.join(ui, "e2e", "appearance-audio-bridge.e2e.mjs")], cwd=ui, env=env,
                          capture_output=True, text=True, timeout=240)


def needs_browser(case):
    if shutil.which("node") is None or not os.path.exists("/usr/bin/chromium"):
        case.skipTest("node or chromium missing")


class AppearanceAndMicrophoneTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, E2E_ENV, default_settings_setup(ARGS.fixtures))

    def test_pages_through_the_real_back_end(self):
        needs_browser(self)
        result = run_page_script(self.app, "pages")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])

    def test_privacy_settings_are_unsupported(self):
        answer = self.engine("open_microphone_privacy_settings")
        self.assertEqual(answer, {"ok": False,
                                  "error": "Command error: Opening the microphone privacy settings is unsupported "
                                           "on this platform", "code": "invalid_argument"})


class CalibrationLineTest(unittest.TestCase):
    CASES = [
        ((-52, -30), "Calibrated · noise -52dB · speech -30dB — Excellent separation"),
        ((-40, -35), "Calibrated · noise -40dB · speech -35dB — Poor separation"),
        ((-40, -32), "Calibrated · noise -40dB · speech -32dB — Acceptable separation"),
        (None, "Start recording to auto-calibrate"),
    ]

    def test_the_line_for_each_record(self):
        needs_browser(self)
        for calibration, expected in self.CASES:
            with self.subTest(calibration=calibration):
                app = App(ARGS.exe, E2E_ENV, default_settings_setup(ARGS.fixtures, calibration, load_model=False))
                try:
                    app.wait_for_bridge()
                    result = run_page_script(app, "line", BRIMVALE_EXPECT=expected)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.logged()[-2000:])
                finally:
                    app.stop()


class MissingExtraBufferTest(unittest.TestCase):
    def test_a_missing_extra_buffer_shows_0(self):
        needs_browser(self)
        app = App(ARGS.exe, E2E_ENV, default_settings_setup(ARGS.fixtures, without=["extra_recording_buffer_ms"],
                                                          load_model=False))
        try:
            app.wait_for_bridge()
            result = run_page_script(app, "line", BRIMVALE_SELECTOR='[data-setting-label="Extra recording buffer"] .value',
                                     BRIMVALE_EXPECT="0 ms")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.logged()[-2000:])
        finally:
            app.stop()


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
