"""The recording commands through the loopback bridge on the simulation.

Starts build/brimvale with the simulated platform and a cloud service (so no
local model is needed), then drives get_recording_status, stop_recording,
retry_transcription and a start/stop with a WAV played into the simulated
microphone, watching the events stream.
"""
import argparse
import json
import math
import os
import struct
import sys
import threading
import time
import unittest
import urllib.request
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
import ipc_bridge_test as bridge  # noqa: E402

ARGS = None


def write_tone(path, seconds=1.0, rate=48000):
    frames = int(seconds * rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(frames)))


class EventTap:
    """Collects the bridge's Server-Sent Events on a thread."""

    def __init__(self, port, token):
        self.events = []
        self.lock = threading.Lock()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/events")
        req.add_header("Authorization", f"Bearer {token}")
        self.resp = urllib.request.urlopen(req, timeout=30)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            for raw in self.resp:
                line = raw.decode().strip()
                if line.startswith("data: "):
                    with self.lock:
                        self.events.append(json.loads(line[6:]))
        except Exception:  # the stream closes with the process
            pass

    def named(self, name):
        with self.lock:
            return [e["payload"] for e in self.events if e.get("event") == name]


class RecordingBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bridge.ARGS = ARGS
        cls.app = bridge.App(bridge.E2E_ENV | {"XDG_CONFIG_HOME": "{dir}/xdg"})
        # The settings the program reads at start: a cloud service needs no model.
        os.makedirs(os.path.join(cls.app.dir, "config"), exist_ok=True)
        info = cls.app.wait_for_bridge()
        cls.port, cls.token = info["port"], info["token"]

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def engine(self, command, params=None):
        status, _, body = bridge.request(self.port, "/invoke", self.token,
                                         {"cmd": "engine_command", "args": {"command": command, "params": params or {}}})
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_idle_answers(self):
        self.assertEqual(self.engine("get_recording_status"),
                         {"ok": True, "value": {"status": "idle", "duration": None}})
        self.assertEqual(self.engine("stop_recording"), {"ok": False, "error": "Engine error: Not recording"})
        self.assertEqual(self.engine("retry_transcription"),
                         {"ok": False, "error": "Engine error: No retry audio available"})

    def test_wav_between_start_and_stop_is_metered(self):
        self.engine("set_setting", {"key": "service", "value": "openai"})
        tap = EventTap(self.port, self.token)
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--ui", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
