"""A dictation in the real program with the Whisper recogniser on a Vulkan
device. Everything but the GPU list is simulated (BRIMVALE_TEST_REAL_GPU);
on a machine without a graphics card the device is Mesa's software renderer
(lavapipe), which ggml uses only when GGML_VK_VISIBLE_DEVICES names it, so
the test names loader device 0, as a user would. lavapipe compiles its
pipelines on the CPU and is slow: this is the one dictation that proves the
GPU road end to end. While the model runs on the Vulkan device the
recording also shows its live preview; on the CPU it shows none."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, EventTap, request, tiny_whisper_setup  # noqa: E402
from bridge_client import parse_args  # noqa: E402

ARGS = None
MODEL_TEXT = "Hello world."  # what the tiny model spells for any audio
# A preview tick on the software renderer recognises whole 30 s encoder
# windows on the CPU: seconds where a graphics card needs milliseconds, and
# many times that on a loaded machine. The second tick hears everything
# recorded while the first ran and half as long again after it, so its
# window (and its time) grows with the first one's. The automated run gives
# each tick this long instead of the built-in 8 s.
LAVAPIPE_TICK_TIMEOUT_S = 180
# Every wait below ends on the event it waits for; these deadlines only bound
# a run that hangs. The preview commits on its second tick at the latest when
# both agree: two ticks and the wait between them (one and a half ticks).
PREVIEW_DEADLINE_S = 4 * LAVAPIPE_TICK_TIMEOUT_S
# The transcription after the stop.
DICTATION_DEADLINE_S = 300
RECORDING_S = 3.5


def wait_until(predicate, deadline_s):
    """Polls `predicate` until it answers something true or `deadline_s`
    passes; answers its last answer."""
    deadline = time.time() + deadline_s
    value = predicate()
    while not value and time.time() < deadline:
        time.sleep(0.2)
        value = predicate()
    return value


def committed_while_recording(tap):
    """True once a live-preview event of the running recording has committed text."""
    return any(p.get("active") and p.get("committed") for p in tap.named("bv:live_preview"))


def preview_ended(tap):
    """True once the preview has sent its last (inactive) event."""
    return any(not p.get("active") for p in tap.named("bv:live_preview"))


def run_dictation(accelerator, await_preview=False):
    """Starts the program with the tiny model and `accelerator`, dictates the
    speech fixture and returns (list_gpus value, completed text, live-preview
    payloads, the live-preview payloads sent before the stop, log). With
    `await_preview` the recording runs on until the preview has committed
    text or ended on its own."""
    speech = os.path.join(ARGS.fixtures, "speech-en.wav")
    # The debug level puts each preview tick's latency and window in the log.
    prepare = tiny_whisper_setup(ARGS.fixtures, whisper_accelerator=accelerator, logging_level="DEBUG")

    env = dict(E2E_ENV, BRIMVALE_TEST_REAL_GPU="1", GGML_VK_VISIBLE_DEVICES="0",
               BRIMVALE_TEST_PREVIEW_TICK_TIMEOUT_S=str(LAVAPIPE_TICK_TIMEOUT_S))
    # The Mesa shader cache lives under the throwaway HOME; keep it shared
    # between the two runs so the second does not compile everything again.
    env["MESA_SHADER_CACHE_DIR"] = os.path.join(os.environ.get("TMPDIR", "/tmp"), "brimvale-it-mesa-cache")
    app = App(ARGS.exe, env, prepare)
    try:
        app.wait_for_bridge()
        gpus = app.engine("list_gpus", {})
        tap = EventTap(app.port, app.token, timeout=DICTATION_DEADLINE_S)
        try:
            # The preview needs the model free: its start-up warm-up, slow on
            # lavapipe under load, ends first.
            if await_preview:
                app.wait_for_model_warm_up()
            # Recording is refused while the model loads (slowly on lavapipe).
            started = app.start_recording_once_loaded()
            if started != {"ok": True, "value": {"status": "recording"}}:
                raise AssertionError(f"{started}\n{app.output()}")
            code, _, body = request(app.port, "/sim/mic", app.token, {"wav": speech})
            if code != 200:
                raise AssertionError(body)
            time.sleep(RECORDING_S)
            if await_preview:
                wait_until(lambda: committed_while_recording(tap) or preview_ended(tap), PREVIEW_DEADLINE_S)
            before_stop = tap.named("bv:live_preview")
            app.engine("stop_recording")
            wait_until(lambda: tap.named("bv:transcription_completed") or tap.named("bv:transcription_error"),
                       DICTATION_DEADLINE_S)
            completed = tap.named("bv:transcription_completed")
            # The preview ends at its next check after the stop, once a tick still running has answered.
            wait_until(lambda: not any(p.get("active") for p in tap.named("bv:live_preview")[-1:]),
                       LAVAPIPE_TICK_TIMEOUT_S)
            previews = tap.named("bv:live_preview")
        finally:
            tap.close()
        text = completed[0]["text"] if completed else None
        return gpus, text, previews, before_stop, app.output()
    finally:
        app.stop()


class WhisperGpuDictationTest(unittest.TestCase):
    def test_auto_wins_on_the_vulkan_device_and_matches_the_cpu(self):
        gpus, on_auto, previews, before_stop, log = run_dictation("auto", await_preview=True)
        self.assertTrue(gpus["ok"], gpus)
        listed = gpus["value"]["gpus"]
        if not listed:
            self.skipTest("no Vulkan device on this machine")
        name = listed[0]["name"]
        self.assertRegex(log, re.escape(f"attempt 1/2: GPU '{name}'"))
        self.assertNotIn("Whisper attempt", log)  # no attempt failed
        self.assertRegex(log, r"Whisper model '[^']+' runs on GPU")
        self.assertEqual(on_auto, MODEL_TEXT, log)

        # The live preview: armed with empty texts, committed text that only
        # grows while the recording runs, and an inactive last event: the
        # stop's, or (when the preview committed on the tick that was its
        # third over the 1 s budget, as every tick on this device is) its own.
        self.assertGreaterEqual(len(previews), 3, f"{previews}\n{log}")
        self.assertEqual(previews[0], {"committed": "", "pending": "", "active": True})
        running = [p["committed"] for p in previews if p["active"]]
        self.assertTrue(running[-1], f"nothing committed: {previews}\n{log}")
        for before, after in zip(running, running[1:]):
            self.assertTrue(after.startswith(before), previews)
        reason = "slow" if before_stop and not before_stop[-1]["active"] else "ended"
        self.assertEqual(previews[-1], {"committed": "", "pending": "", "active": False, "reason": reason},
                         f"{previews}\n{log}")

        _, on_cpu, cpu_previews, _, cpu_log = run_dictation("cpu")
        self.assertIn("attempt 1/1: CPU", cpu_log)
        self.assertEqual(on_cpu, on_auto, cpu_log)
        self.assertEqual(cpu_previews, [], "the preview stays off on the CPU")


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True, help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
