"""transcribe_file and the task commands through the loopback bridge.

Starts build/brimvale on the simulation with the bridge, asks it to transcribe
files inside its (allowed) home folder and watches the events stream: an
unsupported file is announced before it is refused; a missing file is refused
before anything is announced.
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
# How long a quiet events stream is watched for events that must not come.
QUIET_S = 1.0


class EventTap(bridge.EventTap):
    def names(self, prefix="bv:transcription"):
        """Names of the events of file transcription seen so far."""
        return super().names(prefix)


class FileTranscriptionBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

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
        self.assertEqual(answer, {"ok": False, "error": "Engine error: Unsupported file format: .txt", "code": "unsupported"})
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
        self.assertEqual(answer, {"ok": False, "error": f"Engine error: File not found: {path}", "code": "not_found"})
        time.sleep(QUIET_S)
        self.assertEqual(tap.names(), [])

    def test_task_commands(self):
        self.assertEqual(self.engine("get_transcription_task", {"task_id": "x"}),
                         {"ok": False, "error": "Engine error: Task not found: x", "code": "not_found"})
        self.assertEqual(self.engine("cancel_transcription", {"task_id": "x"}),
                         {"ok": True, "value": {"success": False, "task_id": "x", "error": "Task not found: x",
                                                "code": "not_found"}})


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest)
