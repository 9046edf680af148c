"""The history commands through the loopback bridge of the real executable.

Starts build/brimvale on the simulation with an empty history and checks that
the history page's commands are reachable with their answers and error texts,
and that an export goes only where the interface may write.
"""
import datetime
import json
import os
import shutil
import sqlite3
import tempfile
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
READY_TIMEOUT_S = 30
DICTATION_TIMEOUT_S = 120


def wait_for_history(app):
    """The history opens during start-up, after the bridge is up."""
    deadline = time.time() + READY_TIMEOUT_S
    while time.time() < deadline:
        if app.engine("get_history", {}).get("ok"):
            return
        time.sleep(0.1)


class HistoryBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)
        wait_for_history(cls.app)

    def test_empty_history_pages_and_searches(self):
        empty_page = {"entries": [], "has_more": False, "next_cursor": None, "total": 0}
        self.assertEqual(self.engine("get_history", {}), {"ok": True, "value": empty_page})
        self.assertEqual(self.engine("search_history", {"query": "\"(col:*"}),
                         {"ok": True, "value": {"entries": []}})
        days = self.engine("get_daily_activity", {"days": 400})["value"]["days"]
        self.assertEqual(len(days), 366)
        self.assertEqual(self.engine("get_voice_command_stats"), {"ok": True, "value": {"stats": []}})
        self.assertEqual(self.engine("get_history_full_text"), {"ok": True, "value": {"text": "", "count": 0}})

    def test_error_texts(self):
        self.assertEqual(self.engine("delete_history_entry", {}),
                         {"ok": False, "error": "Command error: Missing 'id' parameter", "code": "invalid_argument"})
        self.assertEqual(self.engine("retranscribe_from_history", {"id": 3.0}),
                         {"ok": False, "error": "Command error: Missing 'id' parameter", "code": "invalid_argument"})
        self.assertEqual(self.engine("rerefine_from_history", {"id": 999999}),
                         {"ok": False, "error": "Engine error: Entry not found (id=999999): Query returned no rows", "code": "internal"})
        self.assertEqual(self.engine("export_history", {"path": os.path.join(self.app.dir, "out.pdf")}),
                         {"ok": False,
                          "error": "Command error: Unsupported export format (expected md, csv, txt or json)", "code": "invalid_argument"})

    def test_export_writes_inside_the_allowed_folders_only(self):
        folder = tempfile.mkdtemp(prefix="brimvale-export-")  # the data folder is the program's own
        self.addCleanup(shutil.rmtree, folder, True)
        target = os.path.join(folder, "history.md")
        answer = self.engine("export_history", {"path": target})
        self.assertEqual(answer, {"ok": True, "value": {"status": "ok", "path": target, "count": 0}})
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "# Brimvale \u2014 Transcription History\n\n0 entries\n")
        far = f"/usr/lib/bv-history-{os.getpid()}.md"
        answer = self.engine("export_history", {"path": far, "format": "md"})
        self.assertFalse(answer["ok"])
        self.assertIn("is outside allowed directories", answer["error"])
        self.assertFalse(os.path.exists(far))


class HandEditedMaxEntriesBridgeTest(bridge.BridgeCase):
    """history_max_entries 2, written by hand below the settings page's
    range, with 5 rows of which 4 are starred: the start-up retention deletes
    the one unstarred row."""

    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            stamp = datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")
            db = sqlite3.connect(os.path.join(data_dir, "history.db"))
            db.execute("CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
                       "text TEXT NOT NULL, language TEXT NOT NULL DEFAULT '', duration_secs REAL NOT NULL DEFAULT "
                       "0.0, model_id TEXT NOT NULL DEFAULT '', service TEXT NOT NULL DEFAULT '', audio_path TEXT, "
                       "is_starred INTEGER NOT NULL DEFAULT 0, segments TEXT)")
            db.execute("INSERT INTO transcriptions (timestamp, text, is_starred) VALUES (?, 'plain', 0)", (stamp,))
            for i in range(4):
                db.execute("INSERT INTO transcriptions (timestamp, text, is_starred) VALUES (?, ?, 1)",
                           (stamp, f"starred {i}"))
            db.commit()
            db.close()
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"history_max_entries": 2, "onboarding_completed": True}, f)

        cls.start_app(ARGS.exe, bridge.E2E_ENV, prepare)
        wait_for_history(cls.app)

    def test_start_up_retention_deletes_the_unstarred_row(self):
        deadline = time.time() + READY_TIMEOUT_S
        page = self.engine("get_history", {"limit": 50})["value"]
        while page["total"] != 4 and time.time() < deadline:  # the start-up pass runs after the open
            time.sleep(0.1)
            page = self.engine("get_history", {"limit": 50})["value"]
        self.assertEqual(page["total"], 4, self.app.output())
        self.assertEqual(sorted(e["text"] for e in page["entries"]), [f"starred {i}" for i in range(4)])


class StalledExportBridgeTest(bridge.BridgeCase):
    """An export to a FIFO nobody reads would stall in its file write: it is
    refused at once without opening it, and the history and a finished
    dictation go on."""

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, bridge.E2E_ENV, bridge.tiny_whisper_setup(ARGS.fixtures))
        wait_for_history(cls.app)

    def test_an_export_to_a_fifo_is_refused_and_the_history_goes_on(self):
        folder = tempfile.mkdtemp(prefix="brimvale-stall-")
        self.addCleanup(shutil.rmtree, folder, True)
        fifo = os.path.join(folder, "stalled.md")
        os.mkfifo(fifo)

        started = time.time()
        answer = self.engine("export_history", {"path": fifo})
        self.assertLess(time.time() - started, 5)
        self.assertFalse(answer["ok"], answer)
        self.assertIn("Not a regular file", answer["error"])
        self.assertEqual(self.engine("get_history", {})["value"]["total"], 0)

        tap = bridge.EventTap(self.port, self.token, timeout=DICTATION_TIMEOUT_S)
        self.addCleanup(tap.close)
        self.dictate(os.path.join(ARGS.fixtures, "speech-en.wav"))
        deadline = time.time() + DICTATION_TIMEOUT_S
        while time.time() < deadline and not (tap.named("bv:history_entry_added")
                                              or tap.named("bv:history_save_failed")):
            time.sleep(0.1)
        self.assertEqual(len(tap.named("bv:history_entry_added")), 1, self.app.output())
        self.assertEqual(self.engine("get_history", {})["value"]["total"], 1)


class LockedHistoryBridgeTest(bridge.BridgeCase):
    """Another program holds history.db write-locked for 8 s while a
    dictation is saved, longer than SQLite's busy time-out: the row is kept
    and written once the lock goes, and no save failure is announced."""

    LOCK_HELD_S = 8

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, bridge.E2E_ENV, bridge.tiny_whisper_setup(ARGS.fixtures))
        wait_for_history(cls.app)

    def test_a_dictation_saved_under_a_lock_is_written_when_it_goes(self):
        holder = sqlite3.connect(os.path.join(self.app.dir, "history.db"), isolation_level=None, timeout=30,
                                 check_same_thread=False)
        self.addCleanup(holder.close)
        tap = bridge.EventTap(self.port, self.token, timeout=DICTATION_TIMEOUT_S)
        self.addCleanup(tap.close)

        holder.execute("BEGIN IMMEDIATE")
        locked_at = time.time()
        try:
            self.dictate(os.path.join(ARGS.fixtures, "speech-en.wav"))
            # The save has waited out the busy time-out when the delivery is
            # announced and the kept line is logged (or, before the fix, the
            # failure announced).
            deadline = time.time() + DICTATION_TIMEOUT_S
            while time.time() < deadline and not (tap.named("bv:history_save_failed")
                                                  or "entry is kept" in self.app.logged()):
                time.sleep(0.1)
            self.assertEqual(tap.named("bv:history_save_failed"), [], self.app.logged()[-3000:])
            self.assertIn("entry is kept", self.app.logged())
            self.assertEqual(tap.named("bv:history_entry_added"), [])
            time.sleep(max(0.0, self.LOCK_HELD_S - (time.time() - locked_at)))
        finally:
            holder.execute("ROLLBACK")

        deadline = time.time() + DICTATION_TIMEOUT_S
        while time.time() < deadline and not (tap.named("bv:history_entry_added")
                                              or tap.named("bv:history_save_failed")):
            time.sleep(0.1)
        self.assertEqual(len(tap.named("bv:history_entry_added")), 1, self.app.logged()[-3000:])
        self.assertEqual(tap.named("bv:history_save_failed"), [])
        page = self.engine("get_history", {})["value"]
        self.assertEqual(page["total"], 1)
        self.assertTrue(page["entries"][0]["text"].strip(), page)


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True, help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest)
