"""The history commands through the loopback bridge of the real executable.

Starts build/brimvale on the simulation with an empty history and checks that
the history page's commands are reachable with their answers and error texts,
and that an export goes only where the interface may write.
"""
import os
import shutil
import tempfile
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
READY_TIMEOUT_S = 30


class HistoryBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)
        # The history opens during start-up, after the bridge is up.
        deadline = time.time() + READY_TIMEOUT_S
        while time.time() < deadline:
            if cls.app.engine("get_history", {}).get("ok"):
                return
            time.sleep(0.1)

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
                         {"ok": False, "error": "Command error: Missing 'id' parameter"})
        self.assertEqual(self.engine("retranscribe_from_history", {"id": 3.0}),
                         {"ok": False, "error": "Command error: Missing 'id' parameter"})
        self.assertEqual(self.engine("rerefine_from_history", {"id": 999999}),
                         {"ok": False, "error": "Engine error: Entry not found (id=999999): Query returned no rows"})
        self.assertEqual(self.engine("export_history", {"path": os.path.join(self.app.dir, "out.pdf")}),
                         {"ok": False,
                          "error": "Command error: Unsupported export format (expected md, csv, txt or json)"})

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


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest)
