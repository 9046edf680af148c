"""End-to-end checks of the loopback test bridge against the real executable.

Each case starts build/brimvale in a throwaway data folder and looks at it from
outside: the bridge file it writes, the answers over HTTP, and (through
Playwright and Chromium) the interface talking to the back end.
"""
import base64
import hashlib
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, BridgeCase, E2E_ENV, EventTap, parse_args, request, tiny_whisper_setup  # noqa: E402

ARGS = None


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


class BridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = cls.start_app(ARGS.exe)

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

    def test_index_page_policy_lists_every_script_hash(self):
        status, headers, page = request(self.port, "/index.html", self.token)
        self.assertEqual(status, 200)
        policy = headers.get("Content-Security-Policy", "")
        directives = [d.split(" ") for d in policy.split("; ")]
        self.assertFalse(policy.endswith(";"))
        self.assertEqual([d[0] for d in directives],
                         ["default-src", "script-src", "style-src", "img-src", "font-src", "media-src",
                          "connect-src", "frame-src", "object-src"])
        by_name = {d[0]: d[1:] for d in directives}
        self.assertEqual(by_name["style-src"], ["'self'", "'unsafe-inline'"])
        self.assertEqual(by_name["img-src"], ["'self'", "data:", "blob:"])
        self.assertEqual(by_name["font-src"], ["'self'", "data:"])
        self.assertEqual(by_name["media-src"], ["'self'", "blob:"])
        self.assertEqual(by_name["connect-src"][:3], ["'self'", "ipc:", "brimvale:"])
        self.assertTrue(policy.endswith("frame-src 'none'; object-src 'none'"), policy)
        self.assertEqual(by_name["script-src"][0], "'self'")

        # Every script the page can reach (its own, the preloads and the
        # chunks they import on demand), hashed as served.
        scripts = {}
        pending = re.findall(r'(?:src|href)="\./(assets/[^"]+\.js)"', page.decode())
        while pending:
            path = pending.pop()
            if path in scripts:
                continue
            status, _, body = request(self.port, "/" + path, self.token)
            self.assertEqual(status, 200, path)
            scripts[path] = "'sha256-" + base64.b64encode(hashlib.sha256(body).digest()).decode() + "'"
            pending += ["assets/" + name for name in re.findall(r'"\./([\w-]+\.js)"', body.decode())]
        self.assertGreaterEqual(len(scripts), 3)
        self.assertEqual(sorted(by_name["script-src"][1:]), sorted(scripts.values()))

    def test_a_path_outside_the_interface_gets_the_index_page(self):
        _, _, index = request(self.port, "/index.html", self.token)
        for path in ["/no/such/page", "/settings", "/assets/missing.js"]:
            with self.subTest(path):
                status, headers, body = request(self.port, path, self.token)
                self.assertEqual(status, 200)
                self.assertIn("text/html", headers.get("Content-Type", ""))
                self.assertIn("Content-Security-Policy", headers)
                self.assertEqual(body, index)

    def test_served_page_shape(self):
        _, _, body = request(self.port, "/", self.token)
        page = body.decode()

        class Reader(html.parser.HTMLParser):
            def __init__(self):
                super().__init__()
                self.tags, self.title, self.in_title, self.app_children = [], "", False, None

            def handle_starttag(self, tag, attrs):
                attrs = dict(attrs)
                self.tags.append((tag, attrs))
                if self.app_children is not None:
                    self.app_children += 1
                if tag == "title":
                    self.in_title = True
                if attrs.get("id") == "app":
                    self.app_children = 0

            def handle_endtag(self, tag):
                self.in_title = self.in_title and tag != "title"
                if tag == "div" and self.app_children == 0:
                    self.app_children = -1  # closed with nothing inside

            def handle_data(self, data):
                if self.in_title:
                    self.title += data
                if self.app_children == 0 and data.strip():
                    self.app_children = 1

        reader = Reader()
        reader.feed(page)
        html_attrs = next(a for t, a in reader.tags if t == "html")
        self.assertEqual(html_attrs.get("lang"), "en")
        self.assertEqual(reader.title, "\u200b")
        self.assertEqual(reader.app_children, -1, "#app is not empty")
        preloads = [a["href"] for t, a in reader.tags if t == "link" and a.get("rel") == "modulepreload"]
        for chunk in ["logger", "settingsWindowManager"]:
            self.assertTrue(any(re.fullmatch(rf"\./assets/{chunk}-[\w-]{{8}}\.js", p) for p in preloads), preloads)
        for lazy in ["SettingsWindow", "OnboardingWizard", "ConfirmDialog"]:
            self.assertNotIn(lazy, page)
        # No address of another host anywhere in the page.
        self.assertNotRegex(page, r"(?:https?:)?//[\w.-]+\.[a-z]")

    def test_main_window_waits_hidden_and_centred(self):
        _, _, body = request(self.port, "/sim/state", self.token)
        windows = json.loads(body)["shell_windows"]
        main = next(w for w in windows if w["label"] == "main")
        self.assertEqual({k: main[k] for k in ("visible", "width", "height", "min_width", "min_height", "resizable",
                                                 "decorations", "transparent", "shadow", "x", "y")},
                         {"visible": False, "width": 420, "height": 280, "min_width": 120, "min_height": 46,
                          "resizable": False, "decorations": False, "transparent": True, "shadow": False,
                          "x": (1920 - 420) // 2, "y": (1080 - 280) // 2})

    def test_shell_commands_without_a_window_label_are_refused(self):
        for cmd in ["plugin:window|set_size", "plugin:app|version", "plugin:log|log"]:
            with self.subTest(cmd):
                status, _, body = request(self.port, "/invoke", self.token, {"cmd": cmd, "args": {}})
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body), {"ok": False, "error": f"Command {cmd} not allowed by ACL", "code": "internal"})



class InterfaceThroughChromiumTest(BridgeCase):
    """The built interface in headless Chromium through the bridge. A program
    of its own: the page it opens as the main window shows and moves that
    window, which the other classes check untouched."""

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def test_interface_round_trips_through_chromium(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        result = subprocess.run([node, os.path.join(ARGS.ui, "e2e", "bridge.e2e.mjs")], cwd=ARGS.ui, env=env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class MainWindowStartTest(BridgeCase):
    """A fresh start of a set-up program with the main window's page open in
    Chromium: the splash, then the floating bar and the hidden settings window
    the page creates in advance, seen in the simulated shell's records."""

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def shell_window(self, label):
        _, _, body = request(self.port, "/sim/state", self.token)
        return next((w for w in json.loads(body)["shell_windows"] if w["label"] == label), None)

    def wait_for(self, what, predicate, timeout=90, page=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            if page is not None and page.poll() is not None:
                break
            time.sleep(0.02)
        said = ""
        if page is not None:
            if page.poll() is None:
                page.kill()
                page.wait()
            said = page.stdout.read()
        self.fail(f"{what} within {timeout} s; last main window: {self.shell_window('main')}; page said: {said}; "
                  f"the program logged: {self.app.logged()[-4000:]}")

    def test_splash_then_bar_then_prewarmed_settings(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        for key, value in [("onboarding_completed", True), ("language", "en")]:
            self.assertTrue(self.engine("set_setting", {"key": key, "value": value})["ok"])
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_HOLD_MS="180000")
        page = subprocess.Popen([node, os.path.join(ARGS.ui, "e2e", "open-main-page.mjs")], cwd=ARGS.ui, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (page.kill(), page.wait()))
        seen = []

        def shown_bar():
            window = self.shell_window("main")
            if window and window["visible"] and (not seen or seen[-1] != (window["width"], window["height"])):
                seen.append((window["width"], window["height"]))
            # The size is set while the splash still shows; the bar is there once it is on top again.
            done = window and window["visible"] and window["width"] == 176 and window["always_on_top"]
            return window if done else None

        # Generous limits: under a loaded test run Chromium alone can take tens of seconds to start.
        bar = self.wait_for("the bar size", shown_bar, page=page)
        self.assertEqual(seen[0], (420, 280), f"sizes shown: {seen}")
        self.assertEqual({k: bar[k] for k in ("width", "height", "resizable", "always_on_top", "no_activate",
                                              "skip_taskbar")},
                         {"width": 176, "height": 106, "resizable": False, "always_on_top": True, "no_activate": True,
                          "skip_taskbar": True})
        settings = self.wait_for("the pre-warmed settings window", lambda: self.shell_window("settings"), timeout=30,
                                 page=page)
        self.assertEqual({k: settings[k] for k in ("visible", "url", "title", "width", "height", "min_width",
                                                   "min_height")},
                         {"visible": False, "url": "index.html?mode=settings&prewarm=1",
                          "title": "Brimvale - Settings", "width": 900, "height": 700, "min_width": 600,
                          "min_height": 400})


def built_interface():
    """The interface the build made beside the executable."""
    return os.path.join(os.path.dirname(os.path.abspath(ARGS.exe)), "ui-dist")


def left_crash_record(data_dir):
    """A crash report the previous run spooled and never sent, so this run
    reports that it closed unexpectedly last time."""
    logs = os.path.join(data_dir, "logs")
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, "pending-reports.jsonl"), "w") as f:
        f.write(json.dumps({"message": "panic in a previous run"}) + "\n")


class PopupWindowsTest(BridgeCase):
    """The tooltip and context-menu windows on the simulated shell: first the
    bar's window code drives the shell as the main window, then the bar's own
    page does (crash notice of the previous run, download, voice command,
    insert failure, right-click); the windows' pages run in Chromium
    (ui/e2e/popup-windows.e2e.mjs)."""

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, prepare=left_crash_record)

    def test_tooltip_and_context_menu_windows(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        # The start-up task reads the spool after the bridge opens.
        deadline = time.time() + 30
        while not self.app.invoke("crashed_last_run")["value"] and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.app.invoke("crashed_last_run")["value"], self.app.logged()[-2000:])
        for key, value in [("language", "en"), ("onboarding_completed", True)]:
            self.assertTrue(self.engine("set_setting", {"key": key, "value": value})["ok"])
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        result = subprocess.run([node, os.path.join(ARGS.ui, "e2e", "popup-windows.e2e.mjs")], cwd=ARGS.ui, env=env,
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr +
                         "\n--- program log ---\n" + self.app.logged()[-8000:])


class FileTranscriptionTest(BridgeCase):
    """Files chosen from the bar with the tiny Whisper model installed: the
    main window's page and every window it makes run in Chromium
    (ui/e2e/file-transcription.e2e.mjs) from the built interface; every file
    is reached through the bar's menu (right-click on the pill, "Transcribe
    from files"), the files are chosen in the simulated file dialog. Screenshots go to
    build/ui-shots/."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.fixtures:
            raise unittest.SkipTest("no --fixtures folder given")
        cls.start_app(ARGS.exe, E2E_ENV, tiny_whisper_setup(ARGS.fixtures))

    def media_folder(self, ffmpeg):
        """a.wav and b.wav (speech), silent.wav, and movie.mp4 with two audio
        tracks: 5.1 at a constant 128 kbps in English, and stereo without a
        language."""
        folder = tempfile.mkdtemp(prefix="brimvale-media-")
        self.addCleanup(shutil.rmtree, folder, True)
        speech = os.path.join(ARGS.fixtures, "speech-en.wav")
        for name in ("a.wav", "b.wav"):
            shutil.copyfile(speech, os.path.join(folder, name))
        with wave.open(os.path.join(folder, "silent.wav"), "wb") as silent:
            silent.setnchannels(1)
            silent.setsampwidth(2)
            silent.setframerate(16000)
            silent.writeframes(b"\0\0" * 16000 * 2)
        subprocess.run([ffmpeg, "-v", "error", "-y", "-i", speech, "-i", speech, "-map", "0:a", "-map", "1:a",
                        "-c:a:0", "ac3", "-ac:a:0", "6", "-b:a:0", "128k", "-c:a:1", "aac", "-ac:a:1", "2",
                        "-metadata:s:a:0", "language=eng", os.path.join(folder, "movie.mp4")],
                       check=True, capture_output=True, timeout=60)
        return folder

    def test_files_from_the_bar_reach_the_result_window(self):
        node, ffmpeg = shutil.which("node"), shutil.which("ffmpeg")
        if node is None or ffmpeg is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node, ffmpeg or chromium missing")
        self.assertTrue(self.engine("set_setting", {"key": "language", "value": "en"})["ok"])
        shots = os.path.join(os.path.dirname(os.path.abspath(ARGS.exe)), "ui-shots")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_MEDIA_DIR=self.media_folder(ffmpeg), BRIMVALE_SHOTS_DIR=shots,
                   BRIMVALE_UI_OUT_DIR=built_interface())
        result = subprocess.run([node, os.path.join(ARGS.ui, "e2e", "file-transcription.e2e.mjs")], cwd=ARGS.ui,
                                env=env, capture_output=True, text=True, timeout=420)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.output()[-4000:])


class WizardFirstRunTest(unittest.TestCase):
    """The wizard a new user meets, on the real back end: the main window's
    page from the built interface in Chromium
    (ui/e2e/wizard-first-run.e2e.mjs), once with an empty data folder (the
    Russian default) and once with settings.json saying English."""

    def run_case(self, case, prepare=None):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        app = App(ARGS.exe, E2E_ENV, prepare)
        self.addCleanup(app.stop)
        info = app.wait_for_bridge()
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(info["port"]), BRIMVALE_BRIDGE_TOKEN=info["token"],
                   BRIMVALE_DATA_DIR=app.dir, BRIMVALE_WIZARD_CASE=case, BRIMVALE_UI_OUT_DIR=built_interface())
        result = subprocess.run([node, os.path.join(ARGS.ui, "e2e", "wizard-first-run.e2e.mjs")], cwd=ARGS.ui,
                                env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.output()[-4000:])

    def test_fresh_data_folder_in_russian(self):
        self.run_case("fresh")

    def test_english_settings_propose_base(self):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"language": "en", "onboarding_completed": False}, f)
        self.run_case("english", prepare)


class WindowLabelBridgeTest(BridgeCase):
    """Pages through the bridge that say their window label: the grant table,
    windows they create, events sent to one window, the simulated displays."""

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def call(self, cmd, args=None, window="main"):
        return self.app.invoke(cmd, args, window=window)

    def shell_window(self, label):
        _, _, body = request(self.port, "/sim/state", self.token)
        return next((w for w in json.loads(body)["shell_windows"] if w["label"] == label), None)

    def sim(self, action, body):
        status, _, answer = request(self.port, f"/sim/{action}", self.token, body)
        return status, json.loads(answer)

    def test_labels_decide_the_shell_commands(self):
        refused = {"ok": False, "error": "Command plugin:window|set_fullscreen not allowed by ACL", "code": "internal"}
        for label in ["about", "contextmenu", "licenses", "main", "result", "settings", "tooltip", "transcribe"]:
            with self.subTest(label):
                self.assertEqual(self.call("plugin:window|set_fullscreen", {"value": True}, label), refused)
                self.assertEqual(self.call("plugin:app|version", {}, label), {"ok": True, "value": "0.1.0"})
        for label in ["settings2", None]:
            with self.subTest(label):
                self.assertEqual(self.call("plugin:window|set_size", {}, label),
                                 {"ok": False, "error": "Command plugin:window|set_size not allowed by ACL", "code": "internal"})

    def test_created_window_gets_events_sent_to_it_and_goes_with_destroy(self):
        result_stream = EventTap(self.port, self.token, window="result")
        main_stream = EventTap(self.port, self.token, window="main")
        test_stream = EventTap(self.port, self.token)
        self.addCleanup(result_stream.close)
        self.addCleanup(main_stream.close)
        self.addCleanup(test_stream.close)
        options = {"label": "result", "url": "/?mode=result", "title": "Transcription Result", "width": 600,
                   "height": 500, "minWidth": 400, "minHeight": 300, "resizable": True, "center": True,
                   "decorations": False, "transparent": False, "alwaysOnTop": False, "skipTaskbar": False,
                   "visible": False}
        self.assertEqual(self.call("plugin:webview|create_webview_window", {"options": options}),
                         {"ok": True, "value": None})
        record = self.shell_window("result")
        self.assertEqual({k: record[k] for k in ("visible", "url", "title", "width", "height", "min_width",
                                                   "min_height", "decorations", "center")},
                         {"visible": False, "url": "/?mode=result", "title": "Transcription Result",
                          "width": 600, "height": 500, "min_width": 400, "min_height": 300, "decorations": False,
                          "center": True})

        self.assertEqual(self.call("plugin:event|emit_to", {"target": "result", "event": "bv:only_result",
                                                             "payload": {"n": 1}}), {"ok": True, "value": None})
        status, _, _ = request(self.port, "/emit", self.token,
                               {"event": "bv:for_everyone", "payload": None, "window": "main"})
        self.assertEqual(status, 200)
        for stream in (result_stream, main_stream, test_stream):
            deadline = time.time() + 10
            while time.time() < deadline and "bv:for_everyone" not in stream.names():
                time.sleep(0.05)
        # Start-up's own broadcasts (bv:fully_ready, …) may arrive meanwhile:
        # only the two events of this case count.
        def sent_here(stream):
            return [n for n in stream.names("bv:") if n in ("bv:only_result", "bv:for_everyone")]

        self.assertEqual(sent_here(result_stream), ["bv:only_result", "bv:for_everyone"])
        self.assertEqual(sent_here(main_stream), ["bv:for_everyone"])
        self.assertEqual(sent_here(test_stream), ["bv:only_result", "bv:for_everyone"])

        # Moved from outside: the record follows and only that window's page hears it.
        status, answer = self.sim("shell_window", {"label": "result", "event": "moved", "x": 30, "y": 40})
        self.assertEqual(status, 200, answer)
        self.assertEqual((self.shell_window("result")["x"], self.shell_window("result")["y"]), (30, 40))
        deadline = time.time() + 10
        while time.time() < deadline and not result_stream.named("window://moved"):
            time.sleep(0.05)
        self.assertEqual(result_stream.named("window://moved"), [{"x": 30, "y": 40}])
        self.assertEqual(main_stream.named("window://moved"), [])
        self.assertEqual(self.sim("shell_window", {"label": "nope", "event": "focus"})[0], 400)

        self.assertEqual(self.call("plugin:window|destroy", {"label": "result"}), {"ok": True, "value": None})
        self.assertIsNone(self.shell_window("result"))

    def test_simulated_monitors_and_cursor(self):
        monitors = [{"x": 0, "y": 0, "width": 2560, "height": 1440, "scale": 1.25, "primary": True,
                     "work_area": {"left": 0, "top": 0, "right": 2560, "bottom": 1400}},
                    {"x": 2560, "y": 0, "width": 1920, "height": 1080, "scale": 1,
                     "work_area": {"left": 2560, "top": 32, "right": 4480, "bottom": 1080}}]
        self.assertEqual(self.sim("monitors", {"monitors": monitors})[0], 200)
        self.addCleanup(self.sim, "monitors", {"monitors": [
            {"x": 0, "y": 0, "width": 1920, "height": 1080, "scale": 1, "primary": True,
             "work_area": {"left": 0, "top": 0, "right": 1920, "bottom": 1040}}]})
        listed = self.call("plugin:window|available_monitors")["value"]
        self.assertEqual([(m["position"], m["size"], m["scale_factor"], m["work_area"]) for m in listed],
                         [({"x": 0, "y": 0}, {"width": 2560, "height": 1440}, 1.25,
                           {"left": 0, "top": 0, "right": 2560, "bottom": 1400}),
                          ({"x": 2560, "y": 0}, {"width": 1920, "height": 1080}, 1.0,
                           {"left": 2560, "top": 32, "right": 4480, "bottom": 1080})])
        areas = self.call("get_monitors_work_area")["value"]
        self.assertEqual([a["workArea"] for a in areas], [m["work_area"] for m in monitors])

        self.assertEqual(self.sim("cursor", {"x": 3000, "y": 500})[0], 200)
        self.assertEqual(self.call("plugin:window|cursor_position")["value"], {"x": 3000, "y": 500})
        # Centred at the bottom of the work area of the monitor under the cursor.
        centre = self.call("get_cursor_monitor_center", {"barWidth": 200, "barHeight": 100})["value"]
        self.assertEqual(centre, {"x": 2560 + (1920 - 200) // 2, "y": 1080 - 100, "monitorX": 2560, "monitorY": 0})

        for bad in [{"monitors": []}, {"monitors": [{"x": 0}]}, {}]:
            with self.subTest(bad):
                self.assertEqual(self.sim("monitors", bad)[0], 400)

    def test_own_window_commands_act_on_the_calling_window(self):
        self.assertEqual(self.call("set_window_topmost", {"enabled": True}), {"ok": True, "value": None})
        self.assertEqual(self.call("set_window_no_activate", {"enabled": True}), {"ok": True, "value": None})
        main = self.shell_window("main")
        self.assertEqual((main["always_on_top"], main["no_activate"]), (True, True))
        self.call("set_window_topmost", {"enabled": False})
        self.assertFalse(self.shell_window("main")["always_on_top"])


class EngineCommandBridgeTest(BridgeCase):
    """engine_command through the bridge: name matching, argument checks and
    their refusals as the interface receives them."""

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def engine(self, command, params):
        # params go as given: None is sent as null.
        return self.app.invoke("engine_command", {"command": command, "params": params})

    def logged(self):
        return self.app.logged()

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
                self.assertEqual(answer, {"ok": False, "error": f"Command error: Command not allowed: {name}", "code": "invalid_argument"})
                self.assertTrue(self.wait_logged(f"[SECURITY] Blocked unauthorized command: {name}"), self.logged())
        # An automated run files no error report at all: nothing is spooled.
        spooled = [f for _, _, files in os.walk(self.app.dir) for f in files if f == "pending-reports.jsonl"]
        self.assertEqual(spooled, [])

    def test_setting_key_length_limit(self):
        refused = self.engine("get_setting", {"key": "k" * 257})
        self.assertEqual(refused, {"ok": False,
                                   "error": "Command error: Invalid setting key: length 257 exceeds 256 bytes", "code": "invalid_argument"})
        answered = self.engine("get_setting", {"key": "k" * 256})
        self.assertNotIn("Invalid setting key", json.dumps(answered))

    def test_open_url_refuses_other_schemes(self):
        answer = self.engine("open_url", {"url": "ftp://x"})
        self.assertEqual(answer, {"ok": False, "error": "Command error: Invalid URL scheme: only http:// and "
                                                        "https:// are allowed, got 'ftp://x'", "code": "invalid_argument"})

    def test_path_outside_allowed_roots_is_refused_and_logged(self):
        answer = self.engine("read_text_file", {"path": "/usr/bin/env"})
        self.assertEqual(answer, {"ok": False, "error": "Command error: Access denied: path '/usr/bin/env' is "
                                                        "outside allowed directories", "code": "refused_path",
                                  "reason": "outside_roots"})
        self.assertTrue(self.wait_logged("[SECURITY] Path outside allowed roots blocked: '/usr/bin/env'"),
                        self.logged())

    def test_router_answers_commands(self):
        self.assertEqual(self.engine("get_e2e_mode", None), {"ok": True, "value": {"active": True}})
        gpus = self.engine("list_gpus", {})
        self.assertTrue(gpus["ok"], gpus)
        self.assertEqual(gpus["value"]["configured"], "auto")
        self.assertIsInstance(gpus["value"]["gpus"], list)
        scan = self.engine("scan_external_models", {})
        self.assertTrue(scan["ok"], scan)
        self.assertIsInstance(scan["value"]["found"], list)


class KnobsOutsideAutomatedRunTest(unittest.TestCase):
    def test_bridge_knob_without_automated_run_opens_nothing(self):
        env = dict(E2E_ENV)
        del env["BRIMVALE_E2E"]
        app = App(ARGS.exe, env)
        try:
            time.sleep(3)
            self.assertFalse(os.path.exists(app.bridge_file()), app.output())
            if app.proc.poll() is None:
                self.assertEqual(listening_socket_count(app.proc.pid), 0)
            self.assertIn("BRIMVALE_IPC_BRIDGE=1 ignored", app.output())
        finally:
            app.stop()


class LifecycleBridgeTest(BridgeCase):
    """Start-up, second launch, settings commands and shutdown of the real
    executable, seen through the bridge and from outside the process."""

    HELD_ENV = dict(E2E_ENV, BRIMVALE_TEST_HOLD_STARTUP="1")

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, cls.HELD_ENV)
        cls.events = EventTap(cls.port, cls.token, timeout=120).events  # subscribed once it is built
        # The held start-up begins once the splash says it is listening.
        status, _, _ = request(cls.port, "/emit", cls.token, {"event": "splash:ready", "payload": None})
        assert status == 200

    def wait_event(self, name, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = [e for e in list(self.events) if e["event"] == name]
            if found:
                return found
            time.sleep(0.05)
        self.fail(f"no {name}; events: {[e['event'] for e in self.events]}")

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
                         {"ok": False, "error": "Command error: Unknown setting key: 'foo'", "code": "invalid_argument"})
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
                         {"ok": False, "error": "Settings error: Import file is too large (2048 KB, limit 2048 KB)", "code": "invalid_argument"})


class ShutdownWatchdogTest(unittest.TestCase):
    def test_hanging_cleanup_still_ends_the_process(self):
        app = App(ARGS.exe, dict(E2E_ENV, BRIMVALE_TEST_SHUTDOWN_HANG="1"))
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


class DictationBridgeTest(BridgeCase):
    """One whole dictation in the real program: the tiny Whisper model in the
    data folder, speech into the simulated microphone, the events and the last
    transcript as the interface sees them."""

    MODEL_TEXT = "Hello world."  # what the tiny model spells for any audio

    @classmethod
    def setUpClass(cls):
        if not ARGS.fixtures:
            raise unittest.SkipTest("no --fixtures folder given")
        cls.speech = os.path.join(ARGS.fixtures, "speech-en.wav")
        cls.start_app(ARGS.exe, E2E_ENV, tiny_whisper_setup(ARGS.fixtures))

    def test_spoken_dictation_reaches_events_history_and_last_transcript(self):
        tap = EventTap(self.port, self.token, timeout=60)
        self.addCleanup(tap.close)
        named = tap.named

        self.dictate(self.speech)

        deadline = time.time() + 60
        while time.time() < deadline and not (named("bv:transcription_completed") and named("bv:history_entry_added")):
            time.sleep(0.1)
        self.assertEqual(len(named("bv:transcription_started")), 1, self.app.output())
        completed = named("bv:transcription_completed")
        self.assertEqual(len(completed), 1, self.app.output())
        self.assertEqual(completed[0]["text"], self.MODEL_TEXT)
        self.assertEqual(len(named("bv:history_entry_added")), 1, self.app.output())
        self.assertEqual(self.engine("get_last_transcript"), {"ok": True, "value": {"text": self.MODEL_TEXT}})



class SettingsWindowBridgeTest(BridgeCase):
    """The settings window from the tray with the tiny Whisper model: its page
    and every other window's run in Chromium (ui/e2e/settings-window-bridge.e2e.mjs)."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.fixtures:
            raise unittest.SkipTest("no --fixtures folder given")
        cls.start_app(ARGS.exe, E2E_ENV, tiny_whisper_setup(ARGS.fixtures, updater_auto_check_enabled=False))

    def test_tray_history_dictation_and_escape(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        # The start-up's warm-up run holds the recogniser: a dictation during
        # it runs beside it on a state of its own, and on a loaded machine the
        # two together outlast the page's wait for the words chip.
        self.app.wait_for_model_warm_up()
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_SPEECH_WAV=os.path.join(ARGS.fixtures, "speech-en.wav"))
        result = subprocess.run([node, os.path.join(ARGS.ui, "e2e", "settings-window-bridge.e2e.mjs")], cwd=ARGS.ui,
                                env=env, capture_output=True, text=True, timeout=420)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.output()[-4000:])

def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", default="", help="folder of the generated test fixtures")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
