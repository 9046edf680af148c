"""End-to-end checks of the loopback test bridge against the real executable.

Each case starts build/brimvale in a throwaway data folder and looks at it from
outside: the bridge file it writes, the answers over HTTP, and (through
Playwright and Chromium) the interface talking to the back end.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

ARGS = None
START_TIMEOUT_S = 30


def request(port, path, token=None, body=None, method=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    if token is not None:
        req.add_header("Authorization", f"Bearer {token}")
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as err:
        return err.code, err.headers, err.read()


def listening_socket_count(pid):
    """Listening TCP sockets owned by `pid` (matched through socket inodes)."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:  # 0A = LISTEN
                    count += 1
    return count


class App:
    def __init__(self, env_extra, prepare=None):
        self.dir = tempfile.mkdtemp(prefix="brimvale-it-")
        if prepare is not None:  # fills the data folder before the start
            prepare(self.dir)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        env["HOME"] = self.dir
        env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        env["XDG_CACHE_HOME"] = os.path.join(self.dir, "cache")
        env.update({k: v.replace("{dir}", self.dir) for k, v in env_extra.items()})
        self.log = open(os.path.join(self.dir, "stderr.log"), "w+")
        self.proc = subprocess.Popen([ARGS.exe], env=env, stdout=self.log, stderr=self.log)

    def bridge_file(self):
        return os.path.join(self.dir, "ipc-bridge.json")

    def wait_for_bridge(self):
        deadline = time.time() + START_TIMEOUT_S
        while time.time() < deadline:
            if os.path.exists(self.bridge_file()):
                with open(self.bridge_file()) as f:
                    return json.load(f)
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no ipc-bridge.json; exit={self.proc.poll()} log:\n{self.output()}")

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


E2E_ENV = {
    "BRIMVALE_E2E": "1",
    "BRIMVALE_DATA_DIR": "{dir}",
    "BRIMVALE_PLATFORM": "sim",
    "BRIMVALE_IPC_BRIDGE": "1",
}


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(E2E_ENV)
        cls.bridge = cls.app.wait_for_bridge()
        cls.port, cls.token = cls.bridge["port"], cls.bridge["token"]

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_bridge_file_is_private(self):
        mode = os.stat(self.app.bridge_file()).st_mode & 0o777
        self.assertEqual(mode, 0o600)
        self.assertRegex(self.token, r"^[0-9a-f]{32,}$")

    def test_invoke_with_token_answers(self):
        status, _, body = request(self.port, "/invoke", self.token, {"cmd": "is_portable", "args": {}})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"ok": True, "value": False})

    def test_unknown_command_answers_error(self):
        status, _, body = request(self.port, "/invoke", self.token, {"cmd": "Is_portable", "args": {}})
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertFalse(answer["ok"])
        self.assertIn("Is_portable", answer["error"])

    def test_requests_without_the_token_are_refused(self):
        cases = [
            ("no token", "/invoke", None, {"cmd": "is_portable", "args": {}}),
            ("wrong token", "/invoke", "0" * len(self.token), {"cmd": "is_portable", "args": {}}),
            ("page without token", "/", None, None),
            ("events without token", "/events", None, None),
            ("sim state without token", "/sim/state", None, None),
        ]
        for what, path, token, body in cases:
            with self.subTest(what):
                status, _, _ = request(self.port, path, token, body)
                self.assertEqual(status, 401)

    def test_page_and_sim_state_are_served(self):
        status, headers, body = request(self.port, "/", self.token)
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers.get("Content-Type", ""))
        self.assertIn(b"<", body)
        status, _, body = request(self.port, "/sim/state", self.token)
        self.assertEqual(status, 200)
        self.assertIn("windows", json.loads(body))

    def test_interface_round_trips_through_chromium(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        result = subprocess.run([node, os.path.join(ARGS.ui, "e2e", "bridge.e2e.mjs")], cwd=ARGS.ui, env=env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class EngineCommandBridgeTest(unittest.TestCase):
    """engine_command through the bridge: name matching, argument checks and
    their refusals as the interface receives them."""

    @classmethod
    def setUpClass(cls):
        cls.app = App(E2E_ENV)
        bridge = cls.app.wait_for_bridge()
        cls.port, cls.token = bridge["port"], bridge["token"]

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def engine(self, command, params):
        status, _, body = request(self.port, "/invoke", self.token,
                                  {"cmd": "engine_command", "args": {"command": command, "params": params}})
        self.assertEqual(status, 200)
        return json.loads(body)

    def logged(self):
        """Everything the process logged so far: its stderr and its log files."""
        text = self.app.output()
        for root, _, files in os.walk(self.app.dir):
            for name in files:
                if name.endswith(".log") and name != "stderr.log":
                    with open(os.path.join(root, name), errors="replace") as f:
                        text += f.read()
        return text

    def wait_logged(self, line):
        deadline = time.time() + 5
        while time.time() < deadline:
            if line in self.logged():
                return True
            time.sleep(0.05)
        return False

    def test_unknown_or_wrongly_cased_names_are_refused_and_not_filed(self):
        for name in ["Get_settings", "get_settings ", "no_such_command"]:
            with self.subTest(name=name):
                answer = self.engine(name, {})
                self.assertEqual(answer, {"ok": False, "error": f"Command error: Command not allowed: {name}"})
                self.assertTrue(self.wait_logged(f"[SECURITY] Blocked unauthorized command: {name}"), self.logged())
        # An automated run files no error report at all: nothing is spooled.
        spooled = [f for _, _, files in os.walk(self.app.dir) for f in files if f == "pending-reports.jsonl"]
        self.assertEqual(spooled, [])

    def test_setting_key_length_limit(self):
        refused = self.engine("get_setting", {"key": "k" * 257})
        self.assertEqual(refused, {"ok": False,
                                   "error": "Command error: Invalid setting key: length 257 exceeds 256 bytes"})
        answered = self.engine("get_setting", {"key": "k" * 256})
        self.assertNotIn("Invalid setting key", json.dumps(answered))

    def test_open_url_refuses_other_schemes(self):
        answer = self.engine("open_url", {"url": "ftp://x"})
        self.assertEqual(answer, {"ok": False, "error": "Command error: Invalid URL scheme: only http:// and "
                                                        "https:// are allowed, got 'ftp://x'"})

    def test_path_outside_allowed_roots_is_refused_and_logged(self):
        answer = self.engine("read_text_file", {"path": "/usr/bin/env"})
        self.assertEqual(answer, {"ok": False, "error": "Command error: Access denied: path '/usr/bin/env' is "
                                                        "outside allowed directories"})
        self.assertTrue(self.wait_logged("[SECURITY] Path outside allowed roots blocked: '/usr/bin/env'"),
                        self.logged())

    def test_router_answers_and_unbuilt_commands(self):
        self.assertEqual(self.engine("get_e2e_mode", None), {"ok": True, "value": {"active": True}})
        gpus = self.engine("list_gpus", {})
        self.assertTrue(gpus["ok"], gpus)
        self.assertEqual(gpus["value"]["configured"], "auto")
        self.assertIsInstance(gpus["value"]["gpus"], list)
        self.assertEqual(self.engine("download_model", {"model_id": "tiny"}),
                         {"ok": False, "error": "Command error: Engine command 'download_model' is not available "
                                                "in this build yet"})


class KnobsOutsideAutomatedRunTest(unittest.TestCase):
    def test_bridge_knob_without_automated_run_opens_nothing(self):
        env = dict(E2E_ENV)
        del env["BRIMVALE_E2E"]
        app = App(env)
        try:
            time.sleep(3)
            self.assertFalse(os.path.exists(app.bridge_file()), app.output())
            if app.proc.poll() is None:
                self.assertEqual(listening_socket_count(app.proc.pid), 0)
            self.assertIn("BRIMVALE_IPC_BRIDGE=1 ignored", app.output())
        finally:
            app.stop()


class LifecycleBridgeTest(unittest.TestCase):
    """Start-up, second launch, settings commands and shutdown of the real
    executable, seen through the bridge and from outside the process."""

    HELD_ENV = dict(E2E_ENV, BRIMVALE_TEST_HOLD_STARTUP="1")

    @classmethod
    def setUpClass(cls):
        cls.app = App(cls.HELD_ENV)
        bridge = cls.app.wait_for_bridge()
        cls.port, cls.token = bridge["port"], bridge["token"]
        cls.events = []
        cls.stream = urllib.request.Request(f"http://127.0.0.1:{cls.port}/events")
        cls.stream.add_header("Authorization", f"Bearer {cls.token}")
        cls.subscribed = threading.Event()

        def read_events():
            with urllib.request.urlopen(cls.stream, timeout=120) as resp:
                cls.subscribed.set()
                for raw in resp:
                    line = raw.decode().strip()
                    if line.startswith("data: "):
                        cls.events.append(json.loads(line[6:]))

        threading.Thread(target=read_events, daemon=True).start()
        assert cls.subscribed.wait(10), "event stream did not open"
        # The held start-up begins once the splash says it is listening.
        status, _, _ = request(cls.port, "/emit", cls.token, {"event": "splash:ready", "payload": None})
        assert status == 200

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def wait_event(self, name, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [e for e in list(self.events) if e["event"] == name]
            if found:
                return found
            time.sleep(0.05)
        self.fail(f"no {name}; events: {[e['event'] for e in self.events]}")

    def engine(self, command, params):
        status, _, body = request(self.port, "/invoke", self.token,
                                  {"cmd": "engine_command", "args": {"command": command, "params": params}})
        self.assertEqual(status, 200)
        return json.loads(body)

    def settings_bytes(self):
        with open(os.path.join(self.app.dir, "settings.json"), "rb") as f:
            return f.read()

    def test_splash_steps_in_order_then_fully_ready(self):
        self.wait_event("bv:fully_ready")
        splash = [(e["event"], e["payload"]) for e in list(self.events)
                  if e["event"] in ("splash:status", "splash:progress", "bv:fully_ready")]
        self.assertEqual([p for n, p in splash if n == "splash:progress"], [10, 30, 80, 90, 100])
        self.assertEqual([p["key"] for n, p in splash if n == "splash:status"],
                         ["splash.init", "splash.loading_model", "splash.preparing_audio", "splash.finishing",
                          "splash.ready"])
        # Each step: its status, then its progress; fully_ready last.
        self.assertEqual([n for n, _ in splash], ["splash:status", "splash:progress"] * 5 + ["bv:fully_ready"])
        self.assertEqual(splash[-1][1], {"engine": "whisper-cpp", "warmup_performed": True})

    def test_second_launch_with_toggle_reaches_the_first_instance(self):
        self.wait_event("bv:fully_ready")
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        env.update({k: v.replace("{dir}", self.app.dir) for k, v in self.HELD_ENV.items()})
        env.update(HOME=self.app.dir, XDG_CONFIG_HOME=os.path.join(self.app.dir, "config"))
        second = subprocess.run([ARGS.exe, "--toggle"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertEqual(self.wait_event("bv:cli_toggle_recording", timeout=10)[0]["payload"], {})
        # The first instance is still the one answering.
        self.assertEqual(self.engine("get_e2e_mode", {}), {"ok": True, "value": {"active": True}})

    def test_set_setting_refusals_and_skips(self):
        self.assertEqual(self.engine("set_setting", {"key": "foo", "value": 1}),
                         {"ok": False, "error": "Command error: Unknown setting key: 'foo'"})
        before = self.settings_bytes()
        answer = self.engine("set_setting", {"key": "openai_api_key", "value": "****abcd"})
        self.assertEqual(answer, {"ok": True, "value": {"key": "openai_api_key", "skipped": "masked_or_empty",
                                                        "success": True}})
        self.assertEqual(self.settings_bytes(), before)
        status, _, body = request(self.port, "/invoke", self.token,
                                  {"cmd": "engine_command",
                                   "args": {"command": "bulk_update_settings", "params": {"updates": {}}}})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["value"], {"applied": [], "success": True})
        self.assertIn(b'{"applied":[],"success":true}', body)

    def test_import_of_a_file_over_2_mib_is_refused(self):
        path = os.path.join(self.app.dir, "too-big.json")
        with open(path, "w") as f:
            f.write('{"language": "ru"}'.ljust(2_097_153))
        self.assertEqual(os.path.getsize(path), 2_097_153)
        self.assertEqual(self.engine("import_settings", {"path": path}),
                         {"ok": False, "error": "Settings error: Import file is too large (2048 KB, limit 2048 KB)"})


class ShutdownWatchdogTest(unittest.TestCase):
    def test_hanging_cleanup_still_ends_the_process(self):
        app = App(dict(E2E_ENV, BRIMVALE_TEST_SHUTDOWN_HANG="1"))
        try:
            app.wait_for_bridge()
            app.proc.terminate()  # the orderly road: the shell's Exit event
            self.assertEqual(app.proc.wait(timeout=30), 0, app.output())
            logs = app.output()
            for root, _, files in os.walk(app.dir):
                for name in files:
                    if name.endswith(".log") and name != "stderr.log":
                        with open(os.path.join(root, name), errors="replace") as f:
                            logs += f.read()
            self.assertIn("Shutdown watchdog fired — cleanup wedged, hard-terminating process", logs)
            self.assertNotIn("Shutdown: cleanup complete", logs)
        finally:
            app.stop()


class DictationBridgeTest(unittest.TestCase):
    """One whole dictation in the real program: the tiny Whisper model in the
    data folder, speech into the simulated microphone, the events and the last
    transcript as the interface sees them."""

    MODEL_TEXT = "Hello world."  # what the tiny model spells for any audio

    @classmethod
    def setUpClass(cls):
        if not ARGS.fixtures:
            raise unittest.SkipTest("no --fixtures folder given")
        model = os.path.join(ARGS.fixtures, "tiny-whisper.bin")
        cls.speech = os.path.join(ARGS.fixtures, "speech-en.wav")

        def prepare(data_dir):
            models = os.path.join(data_dir, "models", "ggml")
            os.makedirs(models)
            shutil.copyfile(model, os.path.join(models, "ggml-tiny.bin"))
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"model_size": "tiny", "service": "whisper-cpp", "language": "en",
                           "onboarding_completed": True}, f)

        cls.app = App(E2E_ENV, prepare)
        info = cls.app.wait_for_bridge()
        cls.port, cls.token = info["port"], info["token"]

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def engine(self, command, params=None):
        status, _, body = request(self.port, "/invoke", self.token,
                                  {"cmd": "engine_command", "args": {"command": command, "params": params or {}}})
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_spoken_dictation_reaches_events_history_and_last_transcript(self):
        events, lock = [], threading.Lock()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/events")
        req.add_header("Authorization", f"Bearer {self.token}")
        stream = urllib.request.urlopen(req, timeout=60)
        self.addCleanup(stream.close)

        def read():
            try:
                for raw in stream:
                    line = raw.decode().strip()
                    if line.startswith("data: "):
                        with lock:
                            events.append(json.loads(line[6:]))
            except Exception:  # the stream closes with the test
                pass

        threading.Thread(target=read, daemon=True).start()

        def named(name):
            with lock:
                return [e["payload"] for e in events if e.get("event") == name]

        started = self.engine("start_recording", {})
        self.assertEqual(started, {"ok": True, "value": {"status": "recording"}}, self.app.output())
        status, _, body = request(self.port, "/sim/mic", self.token, {"wav": self.speech})
        self.assertEqual(status, 200, body)
        time.sleep(3.5)
        stopped = self.engine("stop_recording")
        self.assertEqual(stopped, {"ok": True, "value": {"status": "processing"}}, self.app.output())

        deadline = time.time() + 60
        while time.time() < deadline and not (named("bv:transcription_completed") and named("bv:history_entry_added")):
            time.sleep(0.1)
        self.assertEqual(len(named("bv:transcription_started")), 1, self.app.output())
        completed = named("bv:transcription_completed")
        self.assertEqual(len(completed), 1, self.app.output())
        self.assertEqual(completed[0]["text"], self.MODEL_TEXT)
        self.assertEqual(len(named("bv:history_entry_added")), 1, self.app.output())
        self.assertEqual(self.engine("get_last_transcript"), {"ok": True, "value": {"text": self.MODEL_TEXT}})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", default="", help="folder of the generated test fixtures")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
