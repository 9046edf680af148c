"""The real executable against damaged files and hostile input, seen through
the loopback bridge: damaged models at start, deeply nested requests, models
folders that would widen the file commands, links and pipes handed to the
file commands, damaged settings.json and history.db, and an orderly exit.
"""
import json
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, BridgeCase, E2E_ENV, EventTap, parse_args, request  # noqa: E402

ARGS = None
E2E_MODE = {"cmd": "engine_command", "args": {"command": "get_e2e_mode", "params": {}}}
HELD_ENV = dict(E2E_ENV, BRIMVALE_TEST_HOLD_STARTUP="1")
MODEL_TEXT = "Hello world."  # what the tiny model spells for any audio
# Byte offsets in the GGML layout: magic, eleven 32-bit hyper-parameters.
TEXT_CTX_OFFSET = 4 + 5 * 4


class HeldStartCase(BridgeCase):
    """A start held until the event stream is open, so start-up's events are seen."""

    @classmethod
    def start_held(cls, prepare):
        cls.start_app(ARGS.exe, HELD_ENV, prepare)
        cls.tap = EventTap(cls.port, cls.token, timeout=120)
        status, _, _ = request(cls.port, "/emit", cls.token, {"event": "splash:ready", "payload": None})
        assert status == 200

    def wait_event(self, name, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.tap.named(name)
            if found:
                return found
            time.sleep(0.05)
        self.fail(f"no {name}; events: {self.tap.names()}\n{self.app.output()}")


def damaged_models():
    with open(os.path.join(ARGS.fixtures, "tiny-whisper.bin"), "rb") as f:
        good = f.read()
    huge_ctx = bytearray(good)
    huge_ctx[TEXT_CTX_OFFSET:TEXT_CTX_OFFSET + 4] = struct.pack("<i", 1 << 30)
    return {
        "30-byte prefix": good[:30],
        "n_text_ctx of 2^30": bytes(huge_ctx),
        "cut after the header": good[:4 + 11 * 4],
        "missing its last byte": good[:-1],
    }


class DamagedModelAtStartTest(unittest.TestCase):
    """Each damaged model as the active one: a model-load error at start, a
    program that answers, and a good model working afterwards."""

    def start_with(self, model_bytes):
        def prepare(data_dir):
            models = os.path.join(data_dir, "models", "ggml")
            os.makedirs(models)
            with open(os.path.join(models, "ggml-tiny.bin"), "wb") as f:
                f.write(model_bytes)
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"model_size": "tiny", "service": "whisper-cpp", "language": "en",
                           "onboarding_completed": True}, f)

        app = App(ARGS.exe, HELD_ENV, prepare)
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        tap = EventTap(app.port, app.token, timeout=120)
        self.addCleanup(tap.close)
        request(app.port, "/emit", app.token, {"event": "splash:ready", "payload": None})
        return app, tap

    @staticmethod
    def wait_until_played(app, timeout=60):
        """Whether every simulated microphone's queue of audio ran empty within `timeout`."""
        def queued_ms():
            status, _, body = request(app.port, "/sim/state", app.token)
            assert status == 200, body
            return max(d["queued_ms"] for d in json.loads(body)["devices"])
        deadline = time.time() + timeout
        while queued_ms() > 0:
            if time.time() > deadline:
                return False
            time.sleep(0.1)
        return True

    @staticmethod
    def wait(tap, name, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline and not tap.named(name):
            time.sleep(0.05)
        return tap.named(name)

    def test_each_damaged_model_gives_a_load_error_and_the_program_stays_up(self):
        if not ARGS.fixtures:
            self.skipTest("no --fixtures folder given")
        for what, model in damaged_models().items():
            with self.subTest(what):
                app, tap = self.start_with(model)
                self.assertTrue(self.wait(tap, "bv:fully_ready"), app.output())
                errors = tap.named("bv:model_load_error")
                self.assertEqual(len(errors), 1, app.output())
                self.assertEqual(tap.named("bv:model_loaded"), [])
                self.assertIsNone(app.proc.poll(), app.output())
                self.assertEqual(app.engine("get_e2e_mode"), {"ok": True, "value": {"active": True}})

    def test_good_model_put_in_place_afterwards_transcribes(self):
        if not ARGS.fixtures:
            self.skipTest("no --fixtures folder given")
        app, tap = self.start_with(damaged_models()["missing its last byte"])
        self.assertTrue(self.wait(tap, "bv:fully_ready"), app.output())
        self.assertEqual(len(tap.named("bv:model_load_error")), 1, app.output())
        shutil.copyfile(os.path.join(ARGS.fixtures, "tiny-whisper.bin"),
                        os.path.join(app.dir, "models", "ggml", "ggml-tiny.bin"))
        started = app.engine("start_recording", {})
        self.assertEqual(started, {"ok": True, "value": {"status": "recording"}}, app.output())
        status, _, body = request(app.port, "/sim/mic", app.token,
                                  {"wav": os.path.join(ARGS.fixtures, "speech-en.wav")})
        self.assertEqual(status, 200, body)
        # The recording stops once the simulated microphone has delivered the whole clip.
        self.assertTrue(self.wait_until_played(app), app.output())
        self.assertEqual(app.engine("stop_recording"), {"ok": True, "value": {"status": "processing"}})
        completed = self.wait(tap, "bv:transcription_completed", timeout=90)
        self.assertEqual([c["text"] for c in completed], [MODEL_TEXT], app.output())


class DamagedStoresAtStartTest(HeldStartCase):
    """settings.json holding [1,2,3] and a history.db of random bytes: both
    kept beside the new files, one event each, a working program."""

    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                f.write("[1,2,3]")
            with open(os.path.join(data_dir, "history.db"), "wb") as f:
                f.write(bytes((i * 7919 + 13) % 251 for i in range(12288)))
            with open(os.path.join(data_dir, "history.db-wal"), "wb") as f:
                f.write(b"journal")

        cls.start_held(prepare)

    def test_settings_are_kept_aside_reset_and_announced_once(self):
        self.wait_event("bv:fully_ready")
        resets = self.tap.named("bv:settings_reset")
        self.assertEqual(len(resets), 1, self.app.output())
        with open(resets[0]["backup"]) as f:
            self.assertEqual(f.read(), "[1,2,3]")
        self.assertEqual(os.path.dirname(resets[0]["backup"]), self.app.dir)
        self.assertTrue(self.engine("get_settings")["ok"])
        self.assertEqual(self.engine("set_setting", {"key": "language", "value": "en"}),
                         {"ok": True, "value": {"success": True, "key": "language", "synced_model": None}})
        self.assertEqual(self.engine("get_setting", {"key": "language"}), {"ok": True, "value": "en"})

    def test_history_is_kept_aside_restarted_and_announced_once(self):
        self.wait_event("bv:fully_ready")
        resets = self.tap.named("bv:history_reset")
        self.assertEqual(len(resets), 1, self.app.output())
        aside = resets[0]["backup"]
        self.assertEqual(os.path.getsize(aside), 12288)
        self.assertTrue(os.path.exists(os.path.join(self.app.dir, "history.db")))
        self.assertTrue(self.engine("get_history", {})["ok"], self.app.output())


class HostileInputTest(HeldStartCase):
    @classmethod
    def setUpClass(cls):
        # Start-up's own settings writes (migrations) end before
        # bv:fully_ready; the cases compare settings.json before and after.
        cls.start_held(None)
        deadline = time.time() + 60
        while not cls.tap.named("bv:fully_ready") and time.time() < deadline:
            time.sleep(0.05)
        assert cls.tap.named("bv:fully_ready"), cls.app.output()

    def settings_bytes(self):
        with open(os.path.join(self.app.dir, "settings.json"), "rb") as f:
            return f.read()

    def test_deep_requests_are_refused_and_nothing_changes(self):
        before = self.settings_bytes()
        deep_request = '{"cmd":"engine_command","args":' + "[" * 200000 + "]" * 200000 + "}"
        deep_setting = ('{"cmd":"engine_command","args":{"command":"set_setting","params":{"key":"hotkey_combination",'
                        '"value":' + "[" * 40000 + "]" * 40000 + "}}}")
        for body in (deep_request, deep_setting):
            status, answer = self.raw_post(body)
            self.assertEqual(status, 400, answer)
            self.assertEqual(json.loads(answer), {"ok": False, "error": "JSON nested deeper than 64 levels", "code": "invalid_argument"})
        self.assertIsNone(self.app.proc.poll(), self.app.output())
        self.assertEqual(self.settings_bytes(), before)
        nested = self.engine("set_setting", {"key": "hotkey_combination", "value": ["ctrl", ["alt"]]})
        self.assertFalse(nested["ok"])
        self.assertEqual(self.settings_bytes(), before)

    def raw_post(self, body):
        import urllib.request
        import urllib.error
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/invoke", data=body.encode(), method="POST")
        req.add_header("Authorization", f"Bearer {self.token}")
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                return resp.status, resp.read()
        except urllib.error.HTTPError as err:
            return err.code, err.read()

    def test_models_folder_settings_cannot_widen_the_file_commands(self):
        refused = self.engine("set_setting", {"key": "shared_models_path", "value": "/etc"})
        self.assertFalse(refused["ok"])
        self.assertIn("system folder", refused["error"])
        folder = tempfile.mkdtemp(prefix="brimvale-models-", dir="/srv")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a model")
        self.assertTrue(self.engine("set_setting", {"key": "shared_models_path", "value": folder})["ok"])
        self.addCleanup(self.engine, "set_setting", {"key": "shared_models_path", "value": ""})
        read = self.engine("read_text_file", {"path": os.path.join(folder, "notes.txt")})
        self.assertFalse(read["ok"], read)
        self.assertIn("outside allowed directories", read["error"])

    def test_export_through_a_planted_link_leaves_its_target_alone(self):
        outside = tempfile.mkdtemp(prefix="brimvale-outside-", dir="/srv")
        self.addCleanup(shutil.rmtree, outside, True)
        target = os.path.join(outside, "victim.txt")
        with open(target, "w") as f:
            f.write("untouched")
        export = os.path.join(tempfile.mkdtemp(prefix="brimvale-export-"), "export.json")
        self.addCleanup(shutil.rmtree, os.path.dirname(export), True)
        os.symlink(target, export + ".tmp")
        answer = self.engine("export_settings", {"path": export})
        self.assertTrue(answer["ok"], answer)
        with open(target) as f:
            self.assertEqual(f.read(), "untouched")
        self.assertEqual(os.stat(export).st_mode & 0o777, 0o600)
        own = self.engine("export_settings", {"path": os.path.join(self.app.dir, "settings.json")})
        self.assertFalse(own["ok"])
        self.assertIn("own folder", own["error"])

    def test_file_commands_answer_a_pipe_at_once(self):
        pipe = os.path.join(self.app.dir, "pipe")
        os.mkfifo(pipe)
        for command in ("import_settings", "read_text_file"):
            started = time.time()
            answer = self.engine(command, {"path": pipe})
            self.assertLess(time.time() - started, 5)
            self.assertEqual(answer, {"ok": False, "error": f"Command error: Not a regular file: '{pipe}'", "code": "invalid_argument"})
        self.assertTrue(self.engine("set_setting", {"key": "language", "value": "en"})["ok"])

    def test_wrong_argument_types_are_refused_by_every_command(self):
        audio = os.path.join(self.app.dir, "clip.wav")
        cases = [
            ("set_e2e_mode", {"active": "yes"}, "active", "a boolean"),
            ("get_history", {"limit": "5"}, "limit", "a number"),
            ("get_history", {"starred_only": 1}, "starred_only", "a boolean"),
            ("get_history", {"cursor": "3"}, "cursor", "a number"),
            ("search_history", {"query": 5}, "query", "a string"),
            ("clear_history", {"delete_files": "no"}, "delete_files", "a boolean"),
            ("get_daily_activity", {"days": "7"}, "days", "a number"),
            ("test_microphone", {"duration_ms": "5"}, "duration_ms", "a number"),
            ("test_microphone_streaming", {"device_name": 3}, "device_name", "a string"),
            ("get_devices_extended", {"test_devices": "yes"}, "test_devices", "a boolean"),
            ("diagnose_error", {"error_message": 42}, "error_message", "a string"),
            ("try_voice_command_match", {"text": 5}, "text", "a string"),
            ("try_voice_command_match", {"text": "x", "language": []}, "language", "a string"),
            ("get_device_calibration", {"device_name": 1}, "device_name", "a string"),
            ("preview_sound", {"volume": "80"}, "volume", "a number"),
            ("add_hallucination", {"phrase": 1}, "phrase", "a string"),
            ("send_feedback", {"message": 5}, "message", "a string"),
            ("send_feedback", {"message": "hi", "attach_diagnostics": "no"}, "attach_diagnostics", "a boolean"),
            ("search_models", {"query": 1}, "query", "a string"),
            ("search_models", {"query": "tiny", "limit": "3"}, "limit", "a number"),
            ("search_hf_gguf", {"query": "tiny", "sort": 1}, "sort", "a string"),
            ("list_hf_files", {"repo": "a/b", "ext": 2}, "ext", "a string"),
            ("get_llm_prompt", {"mode": 3}, "mode", "a string"),
            ("check_model_status", {"model_id": "tiny", "service": 1}, "service", "a string"),
            ("scan_external_models", {"model_id": 5}, "model_id", "a string"),
            ("recommend_now", {"locale": 5}, "locale", "a string"),
            ("run_perf_test", {"mode": 42}, "mode", "a string"),
            ("run_perf_test", {"mode": "models", "model_ids": "tiny"}, "model_ids", "an array"),
            ("set_active_profile", {"id": 42}, "id", "a string"),
            ("test_remote_server", {"timeout": "9"}, "timeout", "a number"),
            ("test_remote_server", {"disable_ssl": "no"}, "disable_ssl", "a boolean"),
            ("test_openai_key", {"api_key": 5}, "api_key", "a string"),
            ("test_yandex_key", {"api_key": "k", "language": 5}, "language", "a string"),
            ("scan_network_servers", {"port": "9000"}, "port", "a number"),
            ("scan_network_servers", {"timeout": "1"}, "timeout", "a number"),
            ("rerefine_from_history", {"id": 1, "mode": 5}, "mode", "a string"),
            ("transcribe_file", {"path": audio, "audio_track_index": "1"}, "audio_track_index", "a number"),
            ("browse_file", {"title": 5}, "title", "a string"),
            ("save_text_file", {"content": "x", "filetypes": "txt"}, "filetypes", "an array"),
            ("save_transcription_files", {"items": [{"path": audio, "text": 5}]}, "text", "a string"),
            ("start_recording", {"stop_on_release": "yes"}, "stop_on_release", "a boolean"),
            ("link_external_model", {"engine": "whisper", "files": [], "dir_name": 5}, "dir_name", "a string"),
        ]
        for command, params, key, expected in cases:
            with self.subTest(command=command, key=key):
                self.assertEqual(self.engine(command, params),
                                 {"ok": False, "error": f"Command error: invalid argument '{key}' of command "
                                                        f"'{command}': expected {expected}", "code": "invalid_argument"})
        # Every page's error report is filed: a value that is not text takes its default.
        self.assertEqual(self.engine("report_frontend_error", {"stack": {}, "code": 5}),
                         {"ok": True, "value": {"ok": True}})
        # Null is "not given": the defaults apply.
        self.assertTrue(self.engine("get_history", {"limit": None, "starred_only": None})["ok"])
        self.assertEqual(self.engine("get_e2e_mode"), {"ok": True, "value": {"active": True}})
        self.assertEqual(self.engine("get_recording_status")["value"]["status"], "idle")

    def test_url_credentials_are_masked_everywhere_they_leave_the_program(self):
        secrets = ["PASS-secret", "K-secret", "TOKEN-secret", "S-secret", "A-secret", "P-secret", "Z-secret",
                   "T-secret", "F-secret", "E-secret", "Q-secret", "LS-secret", "LT-secret", "SL-secret", "J-secret",
                   "B-secret"]
        tap = EventTap(self.port, self.token)
        self.addCleanup(tap.close)
        llm_url = "http://u:PASS-secret@127.0.0.1:9/v1?api_key=K-secret"
        remote = ["http://TOKEN-secret@127.0.0.1:9",
                  "http://127.0.0.1:9/x?client_secret=S-secret&auth=A-secret&pwd=P-secret&X-Amz-Signature=Z-secret"
                  "&access-token=T-secret",
                  "http://127.0.0.1:9/cb#access_token=F-secret",
                  "http://127.0.0.1:9/?%74oken=E-secret",
                  " http://u:LS-secret@127.0.0.1:9",
                  "\thttp://u:LT-secret@127.0.0.1:9",
                  "http:/u:SL-secret@127.0.0.1:9",
                  "http://127.0.0.1:9/app;jsessionid=J-secret",
                  "http://127.0.0.1:9/bot12345:B-secret/getMe",
                  "u:Q-secret@127.0.0.1:9/v1"]
        shown_remote = ["http://****@127.0.0.1:9",
                        "http://127.0.0.1:9/x?client_secret=****&auth=****&pwd=****&X-Amz-Signature=****"
                        "&access-token=****",
                        "http://127.0.0.1:9/cb#access_token=****",
                        "http://127.0.0.1:9/?%74oken=****",
                        " http://****@127.0.0.1:9",
                        "\thttp://****@127.0.0.1:9",
                        "http:/****@127.0.0.1:9",
                        "http://127.0.0.1:9/app;jsessionid=****",
                        "http://127.0.0.1:9/bot****/getMe",
                        "****@127.0.0.1:9/v1"]
        self.addCleanup(self.engine, "bulk_update_settings",
                        {"updates": {"llm_provider": "ollama", "llm_base_url": "", "remote_server_url": ""}})
        self.assertTrue(self.engine("set_setting", {"key": "llm_provider", "value": "ollama"})["ok"])
        self.assertTrue(self.engine("set_setting", {"key": "llm_base_url", "value": llm_url})["ok"])
        # Switching providers keeps the URL under llm_provider_config.ollama.base_url.
        self.assertTrue(self.engine("set_setting", {"key": "llm_provider", "value": "openai"})["ok"])
        for url, shown in zip(remote, shown_remote):
            with self.subTest(url=url):
                self.assertTrue(self.engine("set_setting", {"key": "remote_server_url", "value": url})["ok"])
                self.assertEqual(self.engine("get_setting", {"key": "remote_server_url"})["value"], shown)
                self.assertEqual(self.engine("get_settings")["value"]["remote_server_url"], shown)
                # The interface writes back what it was shown: the stored credentials stay.
                self.assertTrue(self.engine("set_setting", {"key": "remote_server_url", "value": shown})["ok"])
                with open(os.path.join(self.app.dir, "settings.json")) as f:
                    self.assertEqual(json.load(f)["remote_server_url"], url)
        shown_config = self.engine("get_settings")["value"]["llm_provider_config"]["ollama"]["base_url"]
        self.assertEqual(shown_config, "http://****@127.0.0.1:9/v1?api_key=****")
        self.assertEqual(self.engine("get_setting", {"key": "llm_provider_config"})["value"]["ollama"]["base_url"],
                         shown_config)
        export = os.path.join(tempfile.mkdtemp(prefix="brimvale-export-"), "masked-export.json")
        self.addCleanup(shutil.rmtree, os.path.dirname(export), True)
        self.assertTrue(self.engine("export_settings", {"path": export})["ok"])
        # Back to the first provider: its URL returns, announced masked; an
        # edited host keeps the masked credentials.
        self.assertTrue(self.engine("set_setting", {"key": "llm_provider", "value": "ollama"})["ok"])
        edited = {"llm_base_url": "http://****@127.0.0.1:8/v1?api_key=****"}
        self.assertTrue(self.engine("bulk_update_settings", {"updates": edited})["ok"])
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            self.assertEqual(json.load(f)["llm_base_url"], "http://u:PASS-secret@127.0.0.1:8/v1?api_key=K-secret")
        # The import of the masked export keeps the stored credentials too.
        self.assertTrue(self.engine("import_settings", {"path": export})["ok"])
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            stored = json.load(f)
        self.assertEqual(stored["remote_server_url"], remote[-1])
        self.assertEqual(stored["llm_provider_config"]["ollama"]["base_url"], llm_url)
        time.sleep(0.3)
        with open(export) as f:
            exported = f.read()
        for where, text in (("export", exported), ("events", json.dumps(tap.named("bv:settings_changed"))),
                            ("log", self.app.logged())):
            for secret in secrets:
                self.assertNotIn(secret, text, where)

    def test_many_slow_or_silent_connections_do_not_delay_normal_calls(self):
        """Connections still sending their request hold no worker, and only a
        bounded number of them wait: normal calls answer at once beside 200
        that send a header line every 0.4 s, 200 that send their body a byte
        every 0.4 s, then beside 300 silent ones."""
        sockets = []
        self.addCleanup(lambda: [s.close() for s in sockets])
        stop = threading.Event()
        self.addCleanup(stop.set)
        body_head = (b"POST /invoke HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + self.token.encode() +
                     b"\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{")
        cases = [
            ("header lines", 200, b"POST /invoke HTTP/1.1\r\nHost: x\r\n", b"X-Slow: 1\r\n"),
            ("body bytes", 200, body_head, b" "),
            ("silent", 300, b"", None),
        ]
        for what, count, first, every in cases:
            with self.subTest(what):
                slow = []
                for _ in range(count):
                    s = socket.create_connection(("127.0.0.1", self.port))
                    if first:
                        s.sendall(first)
                    slow.append(s)
                sockets.extend(slow)

                def dribble(slow=slow, every=every):
                    while not stop.wait(0.4):
                        for s in slow:
                            try:
                                s.sendall(every)
                            except OSError:
                                pass  # closed by the bridge: it waited longest, or too long
                if every is not None:
                    feeder = threading.Thread(target=dribble, daemon=True)
                    feeder.start()
                    self.addCleanup(lambda feeder=feeder: (stop.set(), feeder.join()))
                for _ in range(5):
                    status, _, body = request(self.port, "/invoke", self.token, E2E_MODE, timeout=5)
                    self.assertEqual((status, json.loads(body)), (200, {"ok": True, "value": {"active": True}}))

    def test_stalled_connections_and_header_floods_do_not_hold_the_bridge(self):
        stalled = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(b"POST /invoke HTTP/1.1\r\nHost: x\r\n")  # never finishes its headers
            stalled.append(s)
        self.addCleanup(lambda: [s.close() for s in stalled])
        started = time.time()
        self.assertEqual(self.engine("get_e2e_mode"), {"ok": True, "value": {"active": True}})
        self.assertLess(time.time() - started, 5)

        flood = socket.create_connection(("127.0.0.1", self.port))
        self.addCleanup(flood.close)
        headers = "".join(f"X-H{i}: v\r\n" for i in range(2000))
        flood.sendall(f"GET /sim/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.token}\r\n{headers}\r\n"
                      .encode())
        flood.settimeout(10)
        self.assertIn(b" 431 ", flood.recv(4096).split(b"\r\n")[0] + b" ")

    def test_an_unfinished_head_over_the_limit_is_refused_without_a_worker(self):
        # More strangers than the bridge has workers, each with 64 KB of a
        # head that never ends: each is refused and closed by the bridge,
        # and the next trickled byte finds the connection gone.
        strangers = []
        self.addCleanup(lambda: [s.close() for s in strangers])
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(b"POST /invoke HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * (64 * 1024) + b"\r\n")
            strangers.append(s)
        for s in strangers:
            s.settimeout(10)
            answer = b""
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except ConnectionResetError:
                pass  # closed with bytes of the head still unread: a reset, also a close
            # A time-out would raise here: the connection must have been closed.
            self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 431 "), answer[:80])
        self.assertEqual(self.engine("get_e2e_mode"), {"ok": True, "value": {"active": True}})

    def test_an_oversized_body_is_refused_with_a_text_and_a_code(self):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(f"POST /invoke HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.token}\r\n"
                      "Content-Type: application/json\r\nContent-Length: 17000000\r\n\r\n".encode())
            s.settimeout(10)
            answer = b""
            while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertIn(b" 413 ", head.split(b"\r\n")[0] + b" ")
        self.assertEqual(json.loads(body), {"ok": False, "error": "request body larger than 16777216 bytes",
                                            "code": "invalid_argument"})

    def test_slow_header_clients_cannot_hold_every_worker(self):
        # More clients than the bridge has workers, each sending one header
        # line every 0.4 s: httplib's pause limit never fires for them.
        stop = threading.Event()

        def trickle():
            try:
                with socket.create_connection(("127.0.0.1", self.port)) as s:
                    s.sendall(b"POST /invoke HTTP/1.1\r\nHost: x\r\n")
                    line = 0
                    while not stop.wait(0.4):
                        s.sendall(f"X-Slow-{line}: v\r\n".encode())
                        line += 1
            except OSError:
                pass  # the bridge closed the connection

        clients = [threading.Thread(target=trickle, daemon=True) for _ in range(40)]
        for client in clients:
            client.start()
        self.addCleanup(lambda: (stop.set(), [c.join(5) for c in clients]))
        time.sleep(1)
        started = time.time()
        status, _, body = request(self.port, "/invoke", self.token,
                                  {"cmd": "engine_command", "args": {"command": "get_e2e_mode", "params": {}}},
                                  timeout=20)
        self.assertEqual((status, json.loads(body)), (200, {"ok": True, "value": {"active": True}}))
        self.assertLess(time.time() - started, 12)

    def test_a_request_without_the_token_is_refused_on_its_head_and_its_body_never_read(self):
        head = (b"POST /invoke HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: 104857600\r\n")
        # A client that waits for "100 Continue" hears the refusal instead.
        with socket.create_connection(("127.0.0.1", self.port)) as waiting:
            waiting.settimeout(10)
            waiting.sendall(head + b"Expect: 100-continue\r\n\r\n")
            self.assertEqual(waiting.recv(4096).split(b"\r\n")[0], b"HTTP/1.1 401 Unauthorized")
        # One that sends its body at once: the bridge answers and closes long
        # before 100 MB have gone out.
        with socket.create_connection(("127.0.0.1", self.port)) as eager:
            eager.settimeout(10)
            eager.sendall(head + b"\r\n")
            chunk = b"x" * 65536
            sent = 0
            try:
                while sent < 104857600:
                    eager.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            self.assertLess(sent, 32 * 1024 * 1024)
            answer = b""
            try:
                while True:
                    part = eager.recv(4096)
                    if not part:
                        break
                    answer += part
            except ConnectionResetError:
                pass
            self.assertTrue(answer.startswith(b"HTTP/1.1 401 ") or answer == b"", answer[:100])


class OrderlyExitTest(unittest.TestCase):
    def test_sigterm_removes_the_bridge_file_and_the_instance_socket(self):
        app = App(ARGS.exe, E2E_ENV)
        try:
            app.wait_for_bridge()
            instance_socket = os.path.join(app.dir, "instance.sock")
            self.assertTrue(os.path.exists(instance_socket))
            app.proc.send_signal(signal.SIGTERM)
            self.assertEqual(app.proc.wait(timeout=30), 0, app.output())
            self.assertFalse(os.path.exists(app.bridge_file()), app.output())
            self.assertFalse(os.path.exists(instance_socket), app.output())
        finally:
            app.stop()


class RefusedLargeValuesTest(BridgeCase):
    """Eighteen settings each sent a 5 MB text, every one refused: what the
    process holds afterwards stays within 50 MB of before (the values, the
    request bodies and their copies are given back, and the answers keep a
    bounded prefix only)."""

    KEYS = ["language", "theme", "model_size", "service", "insert_method", "llm_provider", "llm_model",
            "openai_api_key", "window_opacity", "floating_bar_x", "llm_local_model_path", "repeat_last_hotkey",
            "hotkey_mode", "history_max_entries", "gpu_device", "no_such_setting", "push_to_talk_hotkey",
            "history_enabled"]
    VALUE_BYTES = 5 * 1024 * 1024
    RESIDENT_SLACK_MB = 50

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def resident_mb(self):
        with open(f"/proc/{self.app.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        self.fail("no VmRSS")

    def test_refused_values_are_given_back(self):
        self.assertTrue(self.engine("get_settings")["ok"])
        before = self.resident_mb()
        value = "x" * self.VALUE_BYTES
        for key in self.KEYS:
            answer = self.engine("set_setting", {"key": key, "value": value})
            self.assertFalse(answer["ok"], key)
            self.assertLess(len(answer["error"]), 1000, key)
        after = self.resident_mb()
        self.assertLess(after - before, self.RESIDENT_SLACK_MB, f"{before:.0f} MB before, {after:.0f} MB after")


def add_arguments(parser):
    parser.add_argument("--fixtures", default="", help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
