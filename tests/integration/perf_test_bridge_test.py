"""The performance test in the real program, through the bridge, with the
tiny Whisper model installed as "base": the models axis with an id that has
no files, then the devices axis, which on this simulated machine (no GPU)
measures the CPU only. settings.json must come out byte for byte as it was."""
import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, EventTap  # noqa: E402
from bridge_client import parse_args  # noqa: E402

ARGS = None
BENCH_TIMEOUT_S = 240
RECORD_KEYS = ["accelerator", "audio_duration_sec", "axis", "device_id", "device_label", "is_discrete", "load_ms",
               "model_id", "output_chars", "rtf", "text", "transcribe_ms", "verdict", "wer"]
BENCH_REFUSAL = "Engine error: Performance benchmark is running — recording is paused until it finishes"


class PerfTestBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        model = os.path.join(ARGS.fixtures, "tiny-whisper.bin")

        def prepare(data_dir):
            models = os.path.join(data_dir, "models", "ggml")
            os.makedirs(models)
            shutil.copyfile(model, os.path.join(models, "ggml-base.bin"))
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"model_size": "base", "service": "whisper-cpp", "language": "ru",
                           "transcribe_language": "ru", "onboarding_completed": True}, f, indent=2)

        cls.start_app(ARGS.exe, prepare=prepare)

    def settle(self):
        """Waits until the model loaded at start is resident and the start's
        own settings writes (migrations) are done: settings.json holds still."""
        deadline = time.time() + BENCH_TIMEOUT_S
        while time.time() < deadline:
            status = self.engine("get_gpu_status")
            if status.get("ok") and status["value"]["model"] == "base":
                break
            time.sleep(0.2)
        previous = None
        while time.time() < deadline:
            current = self.settings_bytes()
            if current == previous:
                return current
            previous = current
            time.sleep(1.0)
        self.fail("settings.json did not settle")

    def settings_bytes(self):
        with open(os.path.join(self.app.dir, "settings.json"), "rb") as f:
            return f.read()

    def run_bench(self, params):
        """Starts a test once the model loaded at start is resident and
        collects its events up to bv:perf_test_ready: (answer, events)."""
        tap = EventTap(self.port, self.token, timeout=BENCH_TIMEOUT_S)
        try:
            deadline = time.time() + BENCH_TIMEOUT_S
            started = self.engine("run_perf_test", params)
            while started.get("reason") == "model_still_loading" and time.time() < deadline:
                time.sleep(0.2)
                started = self.engine("run_perf_test", params)
            self.assertTrue(started.get("ok"), started)
            # While it runs, dictation is refused.
            self.assertEqual(self.engine("start_recording", {}), {"ok": False, "error": BENCH_REFUSAL, "code": "busy", "reason": "bench_running"})
            while time.time() < deadline and not tap.named("bv:perf_test_ready"):
                time.sleep(0.2)
            with tap.lock:
                events = [(e["event"], e["payload"]) for e in tap.events if e["event"].startswith("bv:perf_test")]
        finally:
            tap.close()
        self.assertTrue(events and events[-1][0] == "bv:perf_test_ready", f"{events}\n{self.app.output()}")
        return started["value"], events

    @staticmethod
    def stages(events, label):
        return [f"{p['stage']}/{p['percent']}" for name, p in events
                if name == "bv:perf_test_progress" and p["device_label"] == label]

    def test_1_models_axis_measures_base_and_refuses_an_id_without_files(self):
        self.assertEqual(self.engine("cancel_perf_test"), {"ok": True, "value": {"status": "no_bench_running"}})
        before = self.settle()
        answer, events = self.run_bench({"mode": "models", "model_ids": ["base", "missing"]})
        self.assertEqual(answer, {"generation": 1, "status": "started"})

        self.assertEqual(self.stages(events, "base"), ["loading/0", "warmup/33", "measuring/66", "done/100"])
        self.assertEqual(self.stages(events, "missing"), ["loading/0"])
        names = [name for name, _ in events]
        self.assertEqual(names[-2:], ["bv:perf_test_complete", "bv:perf_test_ready"])
        complete = events[-2][1]
        self.assertEqual(complete["axis"], "models")
        base, missing = complete["results"]
        self.assertEqual(sorted(base), RECORD_KEYS)
        self.assertEqual(base["verdict"], "ok")
        self.assertEqual(base["model_id"], "base")
        self.assertIsInstance(base["wer"], float)
        self.assertEqual(base["audio_duration_sec"], 11.0)
        self.assertEqual(missing["verdict"], "load_failed")
        self.assertIsNone(missing["transcribe_ms"])

        self.assertEqual(self.settings_bytes(), before)
        self.assertEqual(self.engine("get_setting", {"key": "model_size"}), {"ok": True, "value": "base"})
        self.assertEqual(self.engine("get_setting", {"key": "transcribe_language"}), {"ok": True, "value": "ru"})

    def test_2_devices_axis_measures_the_cpu_once(self):
        before = self.settle()
        answer, events = self.run_bench({})
        self.assertEqual(answer["status"], "started")
        complete = [p for name, p in events if name == "bv:perf_test_complete"]
        self.assertEqual(len(complete), 1, events)
        self.assertEqual(complete[0]["axis"], "devices")
        self.assertEqual(complete[0]["model_id"], "base")
        [cpu] = complete[0]["results"]
        self.assertEqual((cpu["device_label"], cpu["device_id"], cpu["accelerator"]), ("CPU", "auto", "cpu"))
        self.assertEqual(cpu["verdict"], "ok")
        self.assertEqual(self.stages(events, "CPU"), ["loading/0", "measuring/66", "done/100"])
        self.assertEqual(self.settings_bytes(), before)


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True, help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
