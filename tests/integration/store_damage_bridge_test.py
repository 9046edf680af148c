"""The real executable's own stores seen through the loopback bridge: a
settings.json that is no settings file (pipe, folder, far too large), one with
values its schema forbids, one damaged while the program runs, one without
the wizard flag; a history.db that is a pipe or a folder or has a damaged
inner page; and the permission bits of what a fresh start creates.
"""
import json
import os
import sqlite3
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, EventTap, parse_args, request  # noqa: E402

ARGS = None
HELD_ENV = dict(E2E_ENV, BRIMVALE_TEST_HOLD_STARTUP="1")
SETTINGS_LIMIT = 2 * 1024 * 1024


def wait_for(predicate, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


class StartCase(unittest.TestCase):
    """Each case starts its own executable, held until the event stream is
    open, so the notices of start-up are seen."""

    def start(self, prepare=None, env=HELD_ENV, app_class=App):
        app = app_class(ARGS.exe, env, prepare)
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        tap = EventTap(app.port, app.token, timeout=120)
        self.addCleanup(tap.close)
        status, _, _ = request(app.port, "/emit", app.token, {"event": "splash:ready", "payload": None})
        self.assertEqual(status, 200)
        self.assertTrue(wait_for(lambda: tap.named("bv:fully_ready")), app.output())
        return app, tap

    @staticmethod
    def kept(folder, prefix, suffix):
        return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                      if n.startswith(prefix) and n.endswith(suffix))

    def settings_on_disk(self, app):
        with open(os.path.join(app.dir, "settings.json")) as f:
            return json.load(f)


class DamagedSettingsAtStartTest(StartCase):
    def test_what_is_no_settings_file_is_set_aside_unread_and_said_once(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                               "settings.default.json")) as f:
            defaults = json.load(f)
        cases = {
            "a pipe": (lambda p: os.mkfifo(p), stat.S_ISFIFO),
            "a folder": (lambda p: os.makedirs(os.path.join(p, "inside")), stat.S_ISDIR),
            "a file over the limit": (lambda p: open(p, "w").write(
                '{"language": "' + "a" * SETTINGS_LIMIT + '"}'), stat.S_ISREG),
        }
        for what, (make, is_kind) in cases.items():
            with self.subTest(what):
                app, tap = self.start(lambda d: make(os.path.join(d, "settings.json")))
                resets = tap.named("bv:settings_reset")
                self.assertEqual(len(resets), 1, app.output())
                self.assertTrue(is_kind(os.lstat(resets[0]["backup"]).st_mode))
                self.assertEqual(os.path.dirname(resets[0]["backup"]), app.dir)
                self.assertEqual(self.settings_on_disk(app)["theme"], defaults["theme"])
                answer = app.engine("set_setting", {"key": "theme", "value": "light"})
                self.assertTrue(answer["ok"], answer)
                self.assertEqual(self.settings_on_disk(app)["theme"], "light")

    def test_values_outside_the_schema_are_reset_and_listed_once(self):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "language": "en", "theme": 42, "window_opacity": 1000,
                           "service": 7, "llm_temperature": "hot"}, f)

        app, tap = self.start(prepare)
        resets = tap.named("bv:settings_reset")
        self.assertEqual(len(resets), 1, app.output())
        self.assertEqual(resets[0]["keys"], ["llm_temperature", "service", "theme", "window_opacity"])
        shown = app.engine("get_settings")["value"]
        self.assertEqual((shown["theme"], shown["window_opacity"], shown["service"], shown["language"]),
                         ("dark", 80, "whisper-cpp", "en"))
        self.assertIsInstance(shown["llm_temperature"], (int, float, type(None)))
        self.assertEqual(self.settings_on_disk(app)["theme"], "dark")

    def test_a_file_without_the_wizard_flag_counts_as_set_up(self):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"language": "en"}, f)

        app, _ = self.start(prepare)
        on_disk = self.settings_on_disk(app)
        self.assertIs(on_disk["onboarding_completed"], True)
        self.assertIs(on_disk["vad_enabled"], False)


class SettingsDamagedWhileRunningTest(StartCase):
    def test_the_settings_in_force_are_written_back_and_said_once(self):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "language": "en", "theme": "light"}, f)

        app, tap = self.start(prepare)
        path = os.path.join(app.dir, "settings.json")
        time.sleep(1.5)  # the program's own writes at start are behind it
        with open(path, "w") as f:
            f.write("{ not json at all")
        resets = wait_for(lambda: tap.named("bv:settings_reset"), timeout=30)
        self.assertEqual(len(resets), 1, app.output())
        with open(resets[0]["backup"]) as f:
            self.assertEqual(f.read(), "{ not json at all")
        self.assertEqual(self.settings_on_disk(app)["theme"], "light")
        self.assertEqual(app.engine("get_setting", {"key": "theme"}), {"ok": True, "value": "light"})
        answer = app.engine("set_setting", {"key": "language", "value": "ru"})
        self.assertTrue(answer["ok"], answer)
        on_disk = self.settings_on_disk(app)
        self.assertEqual((on_disk["language"], on_disk["theme"]), ("ru", "light"))
        time.sleep(1)
        self.assertEqual(len(tap.named("bv:settings_reset")), 1)


def make_damaged_history(path):
    """A history.db with enough rows for inner pages, then the table's root
    page overwritten: SQLite still opens it. Its schema version is above any
    the program knows, so no migration reads the damaged table."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA user_version = 1000")
    db.execute("CREATE TABLE transcriptions (id INTEGER PRIMARY KEY, text TEXT)")
    db.executemany("INSERT INTO transcriptions (text) VALUES (?)", [("x" * 300,)] * 400)
    db.commit()
    root = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'transcriptions'").fetchone()[0]
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    with open(path, "r+b") as f:
        f.seek((root - 1) * page_size)
        f.write(b"\x5a" * page_size)


class DamagedHistoryAtStartTest(StartCase):
    def test_each_damaged_history_is_kept_aside_and_said_once(self):
        cases = {
            "a pipe": (lambda p: os.mkfifo(p), stat.S_ISFIFO),
            "a folder": (lambda p: os.makedirs(os.path.join(p, "inside")), stat.S_ISDIR),
            "an inner page overwritten": (make_damaged_history, stat.S_ISREG),
        }
        for what, (make, is_kind) in cases.items():
            with self.subTest(what):
                app, tap = self.start(lambda d: make(os.path.join(d, "history.db")))
                resets = wait_for(lambda: tap.named("bv:history_reset"))
                self.assertEqual(len(resets), 1, app.output())
                self.assertTrue(is_kind(os.lstat(resets[0]["backup"]).st_mode))
                self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(app.dir, "history.db")).st_mode))
                self.assertEqual(app.engine("get_history", {})["value"]["total"], 0, app.output())


class DataInSubfolder(App):
    """The data folder one level down, so that the program creates it."""

    def bridge_file(self):
        return os.path.join(self.dir, "data", "ipc-bridge.json")


class FileModesTest(StartCase):
    def test_a_fresh_start_creates_folders_and_files_for_the_user_only(self):
        env = dict(HELD_ENV, BRIMVALE_DATA_DIR="{dir}/data")
        app, _ = self.start(None, env, DataInSubfolder)
        data = os.path.join(app.dir, "data")
        self.assertTrue(wait_for(lambda: app.engine("get_history", {}).get("ok")), app.output())
        exports = os.path.join(app.dir, "exports")
        os.makedirs(exports)
        history_export = os.path.join(exports, "history.md")
        answer = app.engine("export_history", {"path": history_export})
        self.assertTrue(answer["ok"], answer)

        def mode(path):
            return stat.S_IMODE(os.stat(path).st_mode)

        folders = [data, os.path.join(data, "logs")]
        files = [os.path.join(data, name) for name in ("history.db", "history.db-wal", "history.db-shm",
                                                        "settings.json")]
        files += [os.path.join(data, "logs", n) for n in os.listdir(os.path.join(data, "logs"))]
        files.append(history_export)
        for folder in folders:
            self.assertEqual(mode(folder), 0o700, folder)
        for path in files:
            self.assertEqual(mode(path), 0o600, path)


if __name__ == "__main__":
    ARGS, rest = parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
