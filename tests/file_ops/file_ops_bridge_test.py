"""The file commands through the loopback bridge of the real executable.

Starts build/brimvale on the simulation, scripts the simulated shell's file
dialogs through POST /sim/dialog and checks what save_text_file and
browse_file answer and write, and that open_url opens only https links.
"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None


class FileOpsBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def sim(self, action, body):
        status, _, answer = bridge.request(self.port, f"/sim/{action}", self.token, body)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def dialogs(self):
        status, _, body = bridge.request(self.port, "/sim/state", self.token)
        self.assertEqual(status, 200, body)
        return json.loads(body)["dialogs"]

    def test_save_text_file_writes_the_chosen_file(self):
        folder = tempfile.mkdtemp(prefix="brimvale-export-")  # the data folder is the program's own
        self.addCleanup(shutil.rmtree, folder, True)
        chosen = os.path.join(folder, "exported.txt")
        self.assertEqual(self.sim("dialog", {"choose": chosen}), {"ok": True, "value": {"answered": False}})
        answer = self.engine("save_text_file", {"content": "Grüße from the bridge\n",
                                                "filetypes": [["Text files", "*.txt"], ["All", "*"]]})
        self.assertEqual(answer, {"ok": True, "value": {"success": True, "path": chosen}})
        with open(chosen, encoding="utf-8") as f:
            self.assertEqual(f.read(), "Grüße from the bridge\n")
        request = self.dialogs()["requests"][-1]
        self.assertEqual(request, {"kind": "save", "title": "Save", "initial_path": None,
                                   "filters": [{"name": "Text files", "extensions": ["txt"]}],
                                   "proposed_name": "export.txt", "multiple": False})

    def test_save_text_file_outside_the_allowed_folders_writes_nothing(self):
        far = f"/usr/lib/bv-export-{os.getpid()}.txt"
        self.sim("dialog", {"choose": far})
        answer = self.engine("save_text_file", {"content": "x"})
        self.assertEqual(answer, {"ok": False,
                                  "error": f"Command error: Access denied: path '{far}' is outside allowed directories", "code": "refused_path", "reason": "outside_roots"})
        self.assertFalse(os.path.exists(far))

    def test_browse_file_waits_for_the_user(self):
        answers = []
        worker = threading.Thread(target=lambda: answers.append(self.engine("browse_file", {"title": "Pick"})))
        worker.start()
        deadline = time.time() + 20
        while time.time() < deadline and self.dialogs()["open"] == 0:
            time.sleep(0.05)
        self.assertEqual(self.dialogs()["open"], 1)
        self.assertEqual(self.sim("dialog", {"dismiss": True}), {"ok": True, "value": {"answered": True}})
        worker.join(timeout=20)
        self.assertEqual(answers, [{"ok": True, "value": {"success": False, "cancelled": True}}])

    def test_open_url_opens_only_https(self):
        self.assertEqual(self.engine("open_url", {"url": "http://example.com"}),
                         {"ok": False, "error": "Command error: Only https URLs may be opened", "code": "invalid_argument"})
        self.assertEqual(self.engine("open_url", {"url": "HTTPS://example.com"}),
                         {"ok": False, "error": "Command error: Only https URLs may be opened", "code": "invalid_argument"})
        self.assertEqual(self.engine("open_url", {"url": "https://example.com"}),
                         {"ok": True, "value": {"success": True}})


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest)
