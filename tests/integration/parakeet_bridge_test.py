"""One dictation with a Parakeet model in the real program: the scripted TDT
fixture graphs as the custom model folder, speech into the simulated
microphone, and the text the graphs spell in the completion event."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, EventTap, parse_args  # noqa: E402

ARGS = None


class ParakeetDictationBridgeTest(BridgeCase):
    SCRIPTED_TEXT = "Hello, world."  # what the fixture graphs decode for any audio

    @classmethod
    def setUpClass(cls):
        model = os.path.join(ARGS.fixtures, "parakeet-tdt")
        cls.speech = os.path.join(ARGS.fixtures, "speech-en.wav")

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"service": "parakeet", "parakeet_model": "parakeet-tdt-test",
                           "custom_model_path": model, "ort_accelerator": "cpu",
                           "onboarding_completed": True}, f)

        cls.start_app(ARGS.exe, E2E_ENV, prepare)

    def test_dictation_delivers_the_scripted_text(self):
        tap = EventTap(self.port, self.token, timeout=60)
        self.addCleanup(tap.close)
        named = tap.named

        self.dictate(self.speech)

        deadline = time.time() + 60
        while time.time() < deadline and not named("bv:transcription_completed"):
            time.sleep(0.1)
        completed = named("bv:transcription_completed")
        self.assertEqual(len(completed), 1, self.app.output())
        self.assertEqual(completed[0]["text"], self.SCRIPTED_TEXT, self.app.output())
        # The dictation's own progress: a start-up warm-up finishing late
        # reports the same stage before the dictation starts.
        with tap.lock:
            seen = list(tap.events)
        started = next(i for i, e in enumerate(seen) if e.get("event") == "bv:transcription_started")
        progress = [e["payload"]["percent"] for e in seen[started:] if e.get("event") == "bv:transcription_progress"
                    and e["payload"].get("stage") == "Transcribing (Parakeet)"]
        self.assertEqual(progress, [0, 100])


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True, help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
