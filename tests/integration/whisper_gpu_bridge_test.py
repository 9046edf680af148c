"""A dictation in the real program with the Whisper recogniser on a Vulkan
device. Everything but the GPU list is simulated (BRIMVALE_TEST_REAL_GPU);
on a machine without a graphics card the device is Mesa's software renderer
(lavapipe), which ggml uses only when GGML_VK_VISIBLE_DEVICES names it, so
the test names loader device 0, as a user would. lavapipe compiles its
pipelines on the CPU and is slow: this is the one dictation that proves the
GPU road end to end."""
import json
import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, EventTap, request  # noqa: E402
from bridge_client import parse_args  # noqa: E402

ARGS = None
MODEL_TEXT = "Hello world."  # what the tiny model spells for any audio
DICTATION_TIMEOUT_S = 240


def run_dictation(accelerator):
    """Starts the program with the tiny model and `accelerator`, dictates the
    speech fixture and returns (list_gpus value, completed text, log)."""
    model = os.path.join(ARGS.fixtures, "tiny-whisper.bin")
    speech = os.path.join(ARGS.fixtures, "speech-en.wav")

    def prepare(data_dir):
        models = os.path.join(data_dir, "models", "ggml")
        os.makedirs(models)
        shutil.copyfile(model, os.path.join(models, "ggml-tiny.bin"))
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump({"model_size": "tiny", "service": "whisper-cpp", "language": "en",
                       "whisper_accelerator": accelerator, "onboarding_completed": True}, f)

    env = dict(E2E_ENV, BRIMVALE_TEST_REAL_GPU="1", GGML_VK_VISIBLE_DEVICES="0")
    # The Mesa shader cache lives under the throwaway HOME; keep it shared
    # between the two runs so the second does not compile everything again.
    env["MESA_SHADER_CACHE_DIR"] = os.path.join(os.environ.get("TMPDIR", "/tmp"), "brimvale-it-mesa-cache")
    app = App(ARGS.exe, env, prepare)
    try:
        app.wait_for_bridge()
        gpus = app.engine("list_gpus", {})
        tap = EventTap(app.port, app.token, timeout=DICTATION_TIMEOUT_S)
        try:
            # Recording is refused while the model loads (slowly on lavapipe).
            started = app.start_recording_once_loaded()
            if started != {"ok": True, "value": {"status": "recording"}}:
                raise AssertionError(f"{started}\n{app.output()}")
            code, _, body = request(app.port, "/sim/mic", app.token, {"wav": speech})
            if code != 200:
                raise AssertionError(body)
            time.sleep(3.5)
            app.engine("stop_recording")
            deadline = time.time() + DICTATION_TIMEOUT_S
            while time.time() < deadline and not tap.named("bv:transcription_completed"):
                time.sleep(0.2)
            completed = tap.named("bv:transcription_completed")
        finally:
            tap.close()
        text = completed[0]["text"] if completed else None
        return gpus, text, app.output()
    finally:
        app.stop()


class WhisperGpuDictationTest(unittest.TestCase):
    def test_auto_wins_on_the_vulkan_device_and_matches_the_cpu(self):
        gpus, on_auto, log = run_dictation("auto")
        self.assertTrue(gpus["ok"], gpus)
        listed = gpus["value"]["gpus"]
        if not listed:
            self.skipTest("no Vulkan device on this machine")
        name = listed[0]["name"]
        self.assertRegex(log, re.escape(f"attempt 1/2: GPU '{name}'"))
        self.assertNotIn("Whisper attempt", log)  # no attempt failed
        self.assertRegex(log, r"Whisper model '[^']+' runs on GPU")
        self.assertEqual(on_auto, MODEL_TEXT, log)

        _, on_cpu, cpu_log = run_dictation("cpu")
        self.assertIn("attempt 1/1: CPU", cpu_log)
        self.assertEqual(on_cpu, on_auto, cpu_log)


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True, help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
