"""settings.json and its outside changes in a real run of build/brimvale on
the simulation, through the loopback bridge: what an export and re-import of
the same file logs, how many reloads and `settings-changed-externally`
events outside saves give, and what a removed settings.json comes back as.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
WAIT_S = 20
RELOAD_LINE = "settings.json changed externally — reloading cache"
SECRET_KEYS = ["openai_api_key", "yandex_api_key", "remote_server_api_key", "llm_api_key", "llm_api_key_openai",
               "llm_api_key_anthropic", "llm_api_key_google", "llm_api_key_deepseek", "llm_api_key_openrouter"]
# The program's own writes are told apart by time: an outside save must come
# later than this after the last of them.
OWN_WRITE_WINDOW_S = 1.6


def wait_for(check, what):
    deadline = time.time() + WAIT_S
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class SettingsFileBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"service": "remote-server", "theme": "light", "onboarding_completed": True}, f)
        cls.start_app(ARGS.exe, prepare=prepare)
        cls.app.wait_for_start_up()
        cls.settings_file = os.path.join(cls.app.dir, "settings.json")

    def setting(self, key):
        answer = self.engine("get_setting", {"key": key})
        self.assertTrue(answer.get("ok"), answer)
        return answer["value"]

    def stored(self):
        with open(self.settings_file) as f:
            return json.load(f)

    def test_1_reimport_of_an_export_lists_the_keys_skipped_on_purpose_apart(self):
        # A folder of the user's: the program's own folders are out of reach.
        folder = tempfile.mkdtemp(prefix="brimvale-export-")
        self.addCleanup(shutil.rmtree, folder, True)
        exported = os.path.join(folder, "exported-settings.json")
        answer = self.engine("export_settings", {"path": exported})
        self.assertTrue(answer.get("ok"), answer)
        answer = self.engine("import_settings", {"path": exported})
        self.assertTrue(answer.get("ok"), answer)
        wait_for(lambda: "Settings imported from" in self.app.output(), "the import's log line")
        with open(exported) as f:
            keys = list(json.load(f))
        on_purpose = [k for k in keys if k in SECRET_KEYS or k == "auto_capitalize_migrated_v1"]
        self.assertEqual(sorted(on_purpose), sorted(SECRET_KEYS + ["auto_capitalize_migrated_v1"]))
        logged = self.app.output()
        listed = "[" + ", ".join(f'"{k}"' for k in on_purpose) + "]"
        self.assertIn(f"Import: skipped on purpose: {listed}", logged)
        self.assertNotIn("Import: skipped unknown keys", logged)

    def test_2_each_outside_save_gives_one_reload_and_one_event(self):
        tap = bridge.EventTap(self.port, self.token)
        self.addCleanup(tap.close)
        time.sleep(OWN_WRITE_WINDOW_S)
        # Standard error only: the log files hold the same lines again.
        before = self.app.output().count(RELOAD_LINE)

        def in_place(text):
            with open(self.settings_file, "w") as f:
                f.write(text[:10])
                f.flush()
                f.write(text[10:])

        def write_then_rename(text):
            temp = self.settings_file + ".editor-tmp"
            with open(temp, "w") as f:
                f.write(text)
            os.replace(temp, self.settings_file)

        # Each save a chunk size of its own: the reload's log line names the
        # one it loaded.
        saves = [("in place", in_place), ("write then rename", write_then_rename),
                 ("in place again", in_place), ("write then rename again", write_then_rename)]
        for n, (how, save) in enumerate(saves):
            with self.subTest(how):
                values = self.stored()
                values["insert_chunk_size"] = 101 + n
                save(json.dumps(values, indent=2))
                wait_for(lambda: f"insert_chunk_size={101 + n}" in self.app.output(), f"the reload after {how}")
        # The last save is a single rename: once it is loaded, every
        # notification of the saves before it has been handled.
        wait_for(lambda: len(tap.named("settings-changed-externally")) >= len(saves), "the events")
        self.assertEqual(self.app.output().count(RELOAD_LINE) - before, len(saves))
        self.assertEqual(len(tap.named("settings-changed-externally")), len(saves))
        self.assertEqual(self.setting("insert_chunk_size"), 100 + len(saves))
        self.assertEqual([p for p in os.listdir(self.app.dir) if p.startswith("settings.corrupt")], [],
                         "no half-written file was taken for damage")

    def test_3_a_removed_settings_file_gets_back_the_values_held(self):
        self.assertEqual(self.setting("service"), "remote-server")
        os.remove(self.settings_file)
        self.assertEqual(self.setting("service"), "remote-server")
        self.assertEqual(self.stored().get("service"), "remote-server")
        self.assertIn("settings.json was removed while running — wrote back the settings in force", self.app.logged())


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0], *rest])
