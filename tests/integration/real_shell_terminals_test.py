"""Dictation into real X terminals on the test desktop (scripts/with-desktop),
as a user does it: the program runs on the real Linux platform with its
default insertion settings, the terminal is clicked into focus, the default
push-to-talk keys (Ctrl+Alt) are held through XTEST while speech plays into
the virtual microphone, and a loopback stand-in for the remote recognition
server answers the words. The terminal runs a real shell whose prompt
(`read`) writes the line it gets to a file once Return is pressed.

xterm pastes neither Ctrl+V nor Ctrl+Shift+V (its paste is the PRIMARY
selection on Shift+Insert); lxterminal (VTE) pastes on Ctrl+Shift+V. An
xterm whose Shift+Insert does nothing stands for a window that takes no
paste: the text is then left on the clipboard with the failure notice, and
the log never says the insertion completed.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import App, die_with_parent, parse_args  # noqa: E402
import x_desktop  # noqa: E402

WORDS = "echo terminal words arrived"
START_TIMEOUT_S = 120
LAND_TIMEOUT_S = 60


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--shots")


ARGS, REST = parse_args(add_arguments)


class Recogniser(http.server.BaseHTTPRequestHandler):
    """POST /transcribe answers WORDS, as a remote recognition server."""

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        body = json.dumps({"text": WORDS, "language": "en"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def window_geometry(title):
    """(x, y, width, height) of the top-level window titled `title`, or None."""
    found = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    if found.returncode != 0:
        return None
    values = {}
    for line in found.stdout.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
                int(values["Height"]))
    except (KeyError, ValueError):
        return None


def clipboard_text():
    got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    return got.stdout if got.returncode == 0 else None


@unittest.skipIf(not os.environ.get("DISPLAY"), "needs the test desktop (scripts/with-desktop)")
@unittest.skipIf(x_desktop.tool_missing("xterm", "lxterminal", "xwininfo", "xclip", "paplay"),
                 "needs xterm, lxterminal, xwininfo, xclip and paplay")
class DictationIntoTerminalsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.speech = os.path.join(ARGS.fixtures, "speech-en.wav")
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recogniser)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.server.shutdown)
        url = f"http://127.0.0.1:{cls.server.server_address[1]}"

        def prepare(data_dir):
            # The user's choices only: every insertion setting stays at its default.
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "language": "en", "service": "remote-server",
                           "remote_server_url": url}, f)

        cls.app = App(ARGS.exe, {"BRIMVALE_DATA_DIR": "{dir}", "BRIMVALE_SHELL": "gtk"}, prepare)
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_for_start_up(START_TIMEOUT_S)
        cls.x = x_desktop.Display()
        cls.addClassCleanup(cls.x.close)
        cls.work = tempfile.mkdtemp(prefix="brimvale-terminals-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def open_terminal(self, name, command):
        """Starts the terminal titled `name` running a shell at a prompt that
        writes its line to a file; answers that file's path once the window
        is up and clicked into focus."""
        out = os.path.join(self.work, name + ".line")
        script = os.path.join(self.work, name + ".sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "prompt> "\nIFS= read -r line\nprintf "%s" "$line" > {out}\nsleep 120\n')
        os.chmod(script, 0o755)
        proc = subprocess.Popen([*command, script], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        deadline = time.time() + 30
        place = None
        while place is None and time.time() < deadline:
            place = window_geometry(name)
            time.sleep(0.2)
        self.assertIsNotNone(place, f"{name} never mapped")
        time.sleep(1.0)  # the shell reaches its prompt
        x, y, width, height = place
        self.x.click(x + width // 2, y + height // 2)
        time.sleep(0.5)
        return out

    def dictate(self):
        """Holds Ctrl+Alt while the speech plays into the microphone."""
        codes = [self.x.lib.XKeysymToKeycode(self.x.display, self.x.lib.XStringToKeysym(k)) for k in
                 (b"Control_L", b"Alt_L")]
        for code in codes:
            self.x.xtst.XTestFakeKeyEvent(self.x.display, code, 1, 0)
            self.x.lib.XSync(self.x.display, 0)
            time.sleep(0.05)
        try:
            time.sleep(0.6)
            subprocess.run(["paplay", "-d", "micfeed", self.speech], timeout=30, check=False)
            time.sleep(0.4)
        finally:
            for code in reversed(codes):
                self.x.xtst.XTestFakeKeyEvent(self.x.display, code, 0, 0)
                self.x.lib.XSync(self.x.display, 0)

    def log_count(self, line):
        return self.app.logged().count(line)

    def wait_log(self, line, before, what):
        deadline = time.time() + LAND_TIMEOUT_S
        while self.log_count(line) <= before:
            if time.time() > deadline:
                self.fail(f"{what}: no \"{line}\"\n{self.app.logged()[-5000:]}")
            time.sleep(0.2)

    def test_the_words_reach_the_prompt_of_each_terminal(self):
        terminals = [
            ("brimvale-xterm", ["xterm", "-T", "brimvale-xterm", "-geometry", "80x10+200+200", "-e"]),
            ("brimvale-lxterminal", ["lxterminal", "--no-remote", "-t", "brimvale-lxterminal",
                                     "--geometry=80x10", "-e"]),
        ]
        for name, command in terminals:
            with self.subTest(name):
                out = self.open_terminal(name, command)
                done_before = self.log_count("Insertion complete")
                self.dictate()
                self.wait_log("Insertion complete", done_before, name)
                time.sleep(0.5)
                self.x.key("Return")
                deadline = time.time() + 20
                while not os.path.exists(out) and time.time() < deadline:
                    time.sleep(0.2)
                self.assertTrue(os.path.exists(out), f"{name}: the prompt got no line")
                with open(out) as f:
                    line = f.read()
                self.assertIn(WORDS[1:], line.lower(), f"{name}: the prompt got {line!r}")

    def test_a_terminal_that_takes_no_paste_gets_the_notice_and_the_text_on_the_clipboard(self):
        name = "brimvale-xterm-nopaste"
        command = ["xterm", "-T", name, "-geometry", "80x10+200+200",
                   "-xrm", "XTerm*VT100.translations: #override Shift <Key>Insert: ignore()", "-e"]
        out = self.open_terminal(name, command)
        done_before = self.log_count("Insertion complete")
        failed_before = self.log_count("Text insertion failed")
        self.dictate()
        self.wait_log("Text insertion failed", failed_before, name)
        self.assertIn("did not take the paste", self.app.logged())
        time.sleep(1.0)
        self.assertEqual(self.log_count("Insertion complete"), done_before)
        self.assertIn(WORDS[1:], (clipboard_text() or "").lower())
        self.x.key("Return")
        deadline = time.time() + 10
        while not os.path.exists(out) and time.time() < deadline:
            time.sleep(0.2)
        with open(out) as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
