"""The recording commands through the loopback bridge on the simulation.

Starts build/brimvale with the simulated platform and a cloud service (so no
local model is needed), then drives get_recording_status, stop_recording,
retry_transcription and a start/stop with a WAV played into the simulated
microphone, watching the events stream; and the output mute, media pause and
feedback cues around a recording, seen in the simulation's state.
"""
import json
import math
import os
import struct
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None


def write_tone(path, seconds=1.0, rate=48000):
    frames = int(seconds * rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(frames)))


class RecordingBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, bridge.E2E_ENV | {"XDG_CONFIG_HOME": "{dir}/xdg"})
        # The settings the program reads at start: a cloud service needs no model.
        os.makedirs(os.path.join(cls.app.dir, "config"), exist_ok=True)

    def test_idle_answers(self):
        self.assertEqual(self.engine("get_recording_status"),
                         {"ok": True, "value": {"status": "idle", "duration": None}})
        self.assertEqual(self.engine("stop_recording"), {"ok": False, "error": "Engine error: Not recording", "code": "invalid_argument", "reason": "not_recording"})
        self.assertEqual(self.engine("retry_transcription"),
                         {"ok": False, "error": "Engine error: No retry audio available", "code": "not_found"})

    def test_wav_between_start_and_stop_is_metered(self):
        self.engine("set_setting", {"key": "service", "value": "openai"})
        tap = bridge.EventTap(self.port, self.token)
        wav = os.path.join(self.app.dir, "tone.wav")
        write_tone(wav)
        started = self.engine("start_recording", {})
        self.assertEqual(started, {"ok": True, "value": {"status": "recording"}}, started)
        status, _, body = bridge.request(self.port, "/sim/mic", self.token, {"wav": wav})
        self.assertEqual(status, 200, body)
        deadline = time.time() + 10
        while time.time() < deadline and len([l for l in tap.named("bv:audio_level") if l["level"] > 0]) < 10:
            time.sleep(0.05)
        levels = tap.named("bv:audio_level")
        self.assertGreaterEqual(len([l for l in levels if l["level"] > 0]), 10, levels[:20])
        stopped = self.engine("stop_recording")
        self.assertTrue(stopped["ok"], stopped)
        self.assertEqual(tap.named("bv:recording_started"), [{"stop_on_release": False}])

    def sim_state(self):
        status, _, body = bridge.request(self.port, "/sim/state", self.token)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_recording_mutes_pauses_and_plays_its_cues(self):
        for key, value in (("service", "openai"), ("mute_during_recording", True),
                           ("audio_feedback_start_enabled", True), ("audio_feedback_stop_enabled", True)):
            self.assertTrue(self.engine("set_setting", {"key": key, "value": value})["ok"])
        status, _, body = bridge.request(self.port, "/sim/media", self.token, {"state": "playing"})
        self.assertEqual(status, 200, body)
        sounds = self.sim_state()["sounds_played"]
        self.assertEqual(self.engine("start_recording", {}), {"ok": True, "value": {"status": "recording"}})
        state = self.sim_state()
        self.assertEqual((state["muted"], state["media"]), (True, "paused"))
        time.sleep(0.3)  # longer than a press that counts as a cancel
        self.assertTrue(self.engine("stop_recording")["ok"])
        state = self.sim_state()
        self.assertEqual((state["muted"], state["media"]), (False, "playing"))
        deadline = time.time() + 10
        while time.time() < deadline and self.sim_state()["sounds_played"] < sounds + 2:
            time.sleep(0.05)
        self.assertEqual(self.sim_state()["sounds_played"], sounds + 2)

    def test_output_devices_and_preview(self):
        self.assertEqual(self.engine("list_audio_output_devices"),
                         {"ok": True, "value": {"devices": [{"name": "Simulated Speakers", "is_default": True}]}})
        self.assertEqual(self.engine("preview_sound", {"sound_type": "error", "volume": 50}),
                         {"ok": True, "value": {"success": True}})
        self.assertEqual(self.engine("preview_sound", {"sound_type": "Start"}),
                         {"ok": False, "error": "Command error: Unknown sound type 'Start'", "code": "invalid_argument"})


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest)
