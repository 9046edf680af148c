"""The whole first run on the real program, as a new user meets it.

Starts build/brimvale on the simulation with the wizard still to do and runs
the main window's page from the built interface in headless Chromium
against it (ui/e2e/wizard-first-run.e2e.mjs): the steps from Welcome to the
bar with the simulated microphone and keyboard, a first dictation through the
hotkey, and what the run leaves in settings.json and the log.
"""
import hashlib
import http.server
import json
import os
import shutil
import ssl
import tempfile
import threading
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, EventTap, parse_args, request, tiny_whisper_setup  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updater_bridge_test import make_test_ca  # noqa: E402

ARGS = None


def needs_browser(case):
    if shutil.which("node") is None or not os.path.exists("/usr/bin/chromium"):
        case.skipTest("node or chromium missing")
    if not ARGS.fixtures:
        case.skipTest("no --fixtures folder given")


# Where the catalogue fetches the tiny Whisper model from, under the hub's base.
TINY_PATH = "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin"
# The hub sends the model slowly enough that the steps after Model see the
# download running: about 1.5 MB a second.
CHUNK = 192 * 1024
CHUNK_PAUSE_S = 0.12


class ModelHub:
    """HTTPS on 127.0.0.1 with a test CA, serving `model` at TINY_PATH."""

    def __init__(self, model):
        self.dir = tempfile.mkdtemp(prefix="brimvale-hub-")
        self.ca = make_test_ca(self.dir)
        with open(model, "rb") as f:
            self.body = f.read()
        self.digests = os.path.join(self.dir, "digests.json")
        with open(self.digests, "w") as f:
            json.dump({"tiny": hashlib.sha256(self.body).hexdigest()}, f)
        self.seen = []
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hub.seen.append(self.path)
                if self.path != TINY_PATH:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(hub.body)))
                self.end_headers()
                for at in range(0, len(hub.body), CHUNK):
                    self.wfile.write(hub.body[at:at + CHUNK])
                    time.sleep(CHUNK_PAUSE_S)

            def log_message(self, *_):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def env(self):
        return {"BRIMVALE_TEST_HUB_BASE": self.origin, "BRIMVALE_TEST_MIRROR_BASE": self.origin + "/mirror",
                "BRIMVALE_TEST_CA_FILE": self.ca, "BRIMVALE_TEST_MODEL_DIGESTS": self.digests}

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


class WizardFirstRunTest(unittest.TestCase):
    def start(self, prepare, env_extra=None):
        app = App(ARGS.exe, dict(E2E_ENV, **(env_extra or {})), prepare)
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        return app

    def run_page(self, app, case, timeout=300):
        """The page's walk for `case`; its output (the checks failed are in it)."""
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(app.port), BRIMVALE_BRIDGE_TOKEN=app.token,
                   BRIMVALE_DATA_DIR=app.dir, BRIMVALE_FIXTURES=ARGS.fixtures, BRIMVALE_WIZARD_CASE=case,
                   BRIMVALE_UI_OUT_DIR=os.path.join(os.path.dirname(os.path.abspath(ARGS.exe)), "ui-dist"))
        ui = os.path.abspath(ARGS.ui)
        result = subprocess.run([shutil.which("node"), os.path.join(ui, "e2e", "wizard-first-run.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=timeout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.logged()[-5000:])
        return result.stdout

    def wait_for_line(self, app, *lines, timeout=30):
        """Waits until the program's log holds one of `lines`."""
        deadline = time.time() + timeout
        while not any(line in app.output() for line in lines):
            self.assertLess(time.time(), deadline, f"none of {lines} logged\n" + app.output()[-3000:])
            time.sleep(0.1)

    def warmed_up(self, app):
        """Waits for the warm-up run of the model loaded at start: it holds
        the recogniser, and a dictation during it may wait past Try it's
        30 s limit on a loaded machine."""
        self.wait_for_line(app, "Background model warmup complete", timeout=240)

    def sim(self, app, action, body):
        status, _, answer = request(app.port, f"/sim/{action}", app.token, body)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def test_first_run_with_the_installed_model(self):
        needs_browser(self)
        app = self.start(tiny_whisper_setup(ARGS.fixtures, onboarding_completed=False))
        self.assertEqual(self.sim(app, "add_microphone", {"name": "USB Microphone"}),
                         {"ok": True, "value": {"id": "usb-microphone"}})
        self.warmed_up(app)
        output = self.run_page(app, "walk")
        # One streaming test per device the preview showed: the default
        # microphone at first, then the USB one; their stops ended them
        # without a completion that would have started another.
        log = app.output()  # the log files repeat these lines
        previews = json.loads(next(line for line in output.splitlines() if line.startswith("previews: "))[10:])
        self.assertEqual(previews, ["Simulated Microphone", "USB Microphone"], output)
        self.assertEqual(log.count("Starting mic test streaming"), len(previews), log[-5000:])
        self.assertNotIn("Mic test: audio channel closed unexpectedly", log)
        self.assertGreaterEqual(log.count("Mic test streaming cancelled by user"), len(previews))

    def test_first_run_that_downloads_its_model(self):
        needs_browser(self)
        hub = ModelHub(os.path.join(ARGS.fixtures, "tiny-whisper.bin"))
        self.addCleanup(hub.close)

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"language": "en", "onboarding_completed": False}, f)
        app = self.start(prepare, hub.env())
        self.run_page(app, "download", timeout=600)
        self.assertIn(TINY_PATH, hub.seen)
        self.assertTrue(os.path.isfile(os.path.join(app.dir, "models", "ggml", "ggml-tiny.bin")))
        # The main window's own load after a finished download stays off
        # while the wizard runs: the model was loaded once.
        self.assertEqual(app.output().count("Loading GGML model: tiny"), 1, app.output()[-4000:])

    def test_caps_lock_hotkey_survives_a_restart(self):
        needs_browser(self)
        first = self.start(tiny_whisper_setup(ARGS.fixtures, onboarding_completed=False))
        self.run_page(first, "capslock")
        with open(os.path.join(first.dir, "settings.json")) as f:
            settings = json.load(f)
        self.assertEqual(settings["hotkey_combination"], ["capslock"])
        first.stop()

        # The next start, with the wizard done, restores it and CapsLock
        # pushes to talk.
        def prepare(data_dir):
            tiny_whisper_setup(ARGS.fixtures)(data_dir)
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump(dict(settings, onboarding_completed=True), f)
        again = self.start(prepare)
        self.wait_for_line(again, "Restored hotkey from settings", "Failed to restore hotkey")
        self.assertIn("Restored hotkey from settings: capslock", again.output())
        self.warmed_up(again)
        events = EventTap(again.port, again.token)
        self.addCleanup(events.close)
        self.sim(again, "key", {"key": "capslock", "down": True})
        deadline = time.time() + 30
        while not events.named("bv:recording_started"):
            self.assertLess(time.time(), deadline, "holding CapsLock started no recording\n" + again.output()[-3000:])
            time.sleep(0.05)
        self.sim(again, "key", {"key": "capslock", "down": False})

    def test_a_stored_caps_lock_restores(self):
        # Settings files written before the preset stored "capslock".
        app = self.start(self.settings_only({"hotkey_combination": ["caps_lock"]}))
        self.wait_for_line(app, "Restored hotkey from settings", "Failed to restore hotkey")
        self.assertIn("Restored hotkey from settings: caps_lock", app.output())
        self.assertNotIn("Failed to restore hotkey", app.output())

    @staticmethod
    def settings_only(settings):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"language": "en", "onboarding_completed": True, **settings}, f)
        return prepare


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", default="")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
