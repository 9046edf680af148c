"""The start-up's log clean-up, the profiling report and the model
recommendation through the real executable and its loopback bridge."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
READY_LINE = "Engine ready, splash dismissed"
READY_TIMEOUT_S = 60
DAY_S = 86400


def put_log(data_dir, name, age_s, text="old line\n"):
    logs = os.path.join(data_dir, "logs")
    os.makedirs(logs, exist_ok=True)
    path = os.path.join(logs, name)
    with open(path, "w") as f:
        f.write(text)
    at = time.time() - age_s
    os.utime(path, (at, at))
    return path


def wait_ready(case):
    deadline = time.time() + READY_TIMEOUT_S
    while READY_LINE not in case.app.output() and time.time() < deadline:
        time.sleep(0.1)
    case.assertIn(READY_LINE, case.app.output())


class OldLogsAtStartTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            put_log(data_dir, "old.log", 2 * DAY_S)
            put_log(data_dir, "notes.txt", 2 * DAY_S)
        cls.start_app(ARGS.exe, prepare=prepare)

    def test_an_old_log_is_removed_and_counted(self):
        wait_ready(self)
        logs = os.path.join(self.app.dir, "logs")
        self.assertFalse(os.path.exists(os.path.join(logs, "old.log")))
        self.assertTrue(os.path.exists(os.path.join(logs, "notes.txt")))
        self.assertIn("Log cleanup: 1 old files removed", self.app.output())
        self.assertIn("[LogCleanup] Deleted old log: old.log (age: 2d, size: 0KB)", self.app.output())

    def test_profiling_is_off_by_default(self):
        self.assertEqual(self.engine("get_profiling_data"),
                         {"ok": True, "value": {"enabled": False, "message": "Profiling is disabled"}})

    def test_recommendation_without_installed_models(self):
        answer = self.engine("recommend_now", {"locale": "ru-RU"})
        self.assertTrue(answer["ok"], answer)
        self.assertIsNone(answer["value"]["recommendation"])
        self.assertEqual(answer["value"]["default_bench_set"], [])
        self.assertEqual(answer["value"]["snapshot"]["locale"], "ru")
        self.assertEqual(answer["value"]["snapshot"]["ram_mb"], 16384)


class ZeroRetentionTest(bridge.BridgeCase):
    """A retention of 0 days deletes every log at least a second old, but the
    one the running process writes stays and goes on growing."""

    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"log_retention_days": 0, "profiling_enabled": True, "profiling_level": "normal",
                           "profiling_report_autosave": True, "profiling_report_format": "html"}, f)
            put_log(data_dir, "shell.1.log", 5)
        cls.start_app(ARGS.exe, prepare=prepare)

    def test_the_running_log_survives_and_grows(self):
        wait_ready(self)
        logs = os.path.join(self.app.dir, "logs")
        self.assertFalse(os.path.exists(os.path.join(logs, "shell.1.log")))
        current = os.path.join(logs, "shell.log")
        self.assertTrue(os.path.exists(current), os.listdir(logs))
        before = os.path.getsize(current)
        self.assertTrue(self.engine("get_audio_devices")["ok"])
        deadline = time.time() + 10
        while os.path.getsize(current) <= before and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreater(os.path.getsize(current), before)
        with open(current, errors="replace") as f:
            self.assertIn("Enumerated 1 input devices", f.read())

    def test_profiling_report_is_saved_as_html(self):
        answer = self.engine("get_profiling_data")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["level"], "normal")
        self.assertEqual(set(answer["value"]["metrics"]), {"memory", "cpu"})
        folder = os.path.join(self.app.dir, "profiling")
        names = os.listdir(folder)
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^profiling_\d{8}_\d{6}\.html$")


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
