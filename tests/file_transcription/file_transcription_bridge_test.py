"""transcribe_file and the task commands through the loopback bridge.

Starts build/brimvale on the simulation with the bridge, asks it to transcribe
files inside its (allowed) home folder and watches the events stream: an
unsupported file is announced before it is refused; a missing file is refused
before anything is announced.
"""
import argparse
import json
import os
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
import ipc_bridge_test as bridge  # noqa: E402

ARGS = None
# How long a quiet events stream is watched for events that must not come.
QUIET_S = 1.0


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

    def names(self, prefix="bv:transcription"):
        """Names of the events of file transcription seen so far."""
        with self.lock:
            return [e["event"] for e in self.events if e.get("event", "").startswith(prefix)]

    def named(self, name):
        with self.lock:
            return [e["payload"] for e in self.events if e.get("event") == name]

    def close(self):
        self.resp.close()


class FileTranscriptionBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bridge.ARGS = ARGS
        cls.app = bridge.App(bridge.E2E_ENV)
        info = cls.app.wait_for_bridge()
        cls.port, cls.token = info["port"], info["token"]

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def engine(self, command, params):
        status, _, body = bridge.request(self.port, "/invoke", self.token,
                                         {"cmd": "engine_command", "args": {"command": command, "params": params}})
        self.assertEqual(status, 200)
        return json.loads(body)

    def tap(self):
        tap = EventTap(self.port, self.token)
        self.addCleanup(tap.close)
        return tap

    def test_text_file_is_announced_then_refused(self):
        tap = self.tap()
        path = os.path.join(self.app.dir, "notes.txt")
        with open(path, "w") as f:
            f.write("not audio")
        answer = self.engine("transcribe_file", {"path": path})
        self.assertEqual(answer, {"ok": False, "error": "Engine error: Unsupported file format: .txt"})
        deadline = time.time() + 10
        while time.time() < deadline and len(tap.names()) < 2:
            time.sleep(0.05)
        time.sleep(QUIET_S)
        self.assertEqual(tap.names(), ["bv:transcription_started", "bv:transcription_progress"])
        self.assertEqual(tap.named("bv:transcription_started"), [{"file": path}])
        self.assertEqual(tap.named("bv:transcription_progress"), [{"stage": "Loading file", "percent": 10}])

    def test_missing_file_is_refused_without_any_event(self):
        tap = self.tap()
        path = os.path.join(self.app.dir, "nowhere.wav")
        answer = self.engine("transcribe_file", {"path": path})
        self.assertEqual(answer, {"ok": False, "error": f"Engine error: File not found: {path}"})
        time.sleep(QUIET_S)
        self.assertEqual(tap.names(), [])

    def test_task_commands(self):
        self.assertEqual(self.engine("get_transcription_task", {"task_id": "x"}),
                         {"ok": False, "error": "Engine error: Task not found: x"})
        self.assertEqual(self.engine("cancel_transcription", {"task_id": "x"}),
                         {"ok": True, "value": {"success": False, "task_id": "x"}})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
