"""Dictation into real windows on the test desktop (scripts/with-desktop), as
a user does it: the program runs on the real Linux platform, the target
window is clicked into focus, the default push-to-talk keys (Ctrl+Alt) are
held through XTEST while speech plays into the virtual microphone, and a
loopback stand-in for the remote recognition server answers the text the
case chose. One program start serves every case: a case that needs another
insertion method writes it into settings.json, which the program reloads.

Targets: a GTK text view and Chromium's textarea with the default settings;
xterm and lxterminal, each running a shell whose `read` loop appends every
line it gets to a file, with every insertion method. xterm pastes neither
Ctrl+V nor Ctrl+Shift+V (its paste is the PRIMARY selection on
Shift+Insert); lxterminal (VTE) pastes on Ctrl+Shift+V. Each text must land
exactly once, and the user's clipboard (and, for xterm, the user's
selection) must be theirs again afterwards. An xterm whose Shift+Insert
does nothing stands for a window that takes no paste: the text is then left
on the clipboard with the failure notice, and the log never says the
insertion completed, also while a clipboard manager copies every new text.

The bound on typing: a 100,000-character text is pasted under the automatic
method and refused by the keyboard method, and Escape stops a running
keyboard insertion, leaving the rest of the text on the clipboard.
"""
import http.server
import json
import os
import random
import re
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

# What the recogniser answers, and what lands once the program's default
# clean-up (a capital at the start) is done with it: shell-special
# characters and every shifted symbol of the keyboard, which the key
# strategies reach through Shift or a remapped key.
WORDS = "echo it's 5 o'clock, ~/a_b-c; x=\"$HOME\" [ok]! 50% (test) #1 @me ^v `q` |&* +{} <tab> here?"
LANDED = "E" + WORDS[1:]
USER_CLIPBOARD = "the user's own clipboard text"
USER_SELECTION = "the user's own selection"
START_TIMEOUT_S = 120
LAND_TIMEOUT_S = 60
# Longer than any text the program types key by key.
OVER_TYPING_BOUND = 100_000
RELOADED = "settings.json changed externally — reloading cache"
EDITOR_HELPER = os.path.join(HERE, "..", "support", "text_view_window.py")
PAGE_TITLE = "brimvale-chromium"
# A textarea that posts what it holds whenever that changes.
PAGE = f"""<!doctype html><html><head><meta charset="utf-8"><title>{PAGE_TITLE}</title></head>
<body style="margin:0"><textarea id="t" autofocus style="width:96vw;height:90vh"></textarea>
<script>
const t = document.getElementById("t");
let last = null, n = 0;
setInterval(() => {{
  if (t.value === last) return;
  last = t.value;
  fetch("/value", {{method: "POST", body: JSON.stringify({{n: ++n, value: last}})}});
}}, 100);
</script></body></html>""".encode()


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--shots")


ARGS, REST = parse_args(add_arguments)


class Service(http.server.BaseHTTPRequestHandler):
    """POST /transcribe answers `answer`, as a remote recognition server;
    GET /page serves the textarea page, whose posts to /value keep the
    textarea's newest content in `page_value`."""

    answer = WORDS
    page_value = None
    page_seen = 0
    lock = threading.Lock()

    def reply(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.reply(PAGE, "text/html; charset=utf-8")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/value":
            posted = json.loads(body)
            with Service.lock:
                if posted["n"] > Service.page_seen:
                    Service.page_seen, Service.page_value = posted["n"], posted["value"]
            self.reply(b"{}", "application/json")
            return
        self.reply(json.dumps({"text": Service.answer, "language": "en"}).encode(), "application/json")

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


def is_active(title):
    """Whether the window manager names the window titled `title` active."""
    found = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    window = re.search(r"Window id: (0x[0-9a-fA-F]+)", found.stdout)
    active = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True)
    named = re.search(r"(0x[0-9a-fA-F]+)", active.stdout)
    return bool(window and named and int(window[1], 16) == int(named[1], 16))


def selection_text(selection="clipboard"):
    got = subprocess.run(["xclip", "-o", "-selection", selection], capture_output=True, text=True, timeout=10)
    return got.stdout if got.returncode == 0 else None


def own_selection(text, selection="clipboard"):
    """Puts `text` on `selection` as another program would: xclip keeps
    serving it until some other program takes the selection."""
    subprocess.run(["xclip", "-i", "-selection", selection], input=text, text=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    deadline = time.time() + 10
    while selection_text(selection) != text and time.time() < deadline:
        time.sleep(0.1)


def long_text(length, seed):
    """About `length` characters of words a dictation could hold (none of
    them a filler or a command word), starting with a capital so the
    clean-up leaves it as it is."""
    rng = random.Random(seed)
    words, size = ["Begin"], 5
    while size < length:
        word = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(5, 9)))
        words.append(word)
        size += len(word) + 1
    return " ".join(words)


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


@unittest.skipIf(not os.environ.get("DISPLAY"), "needs the test desktop (scripts/with-desktop)")
@unittest.skipIf(x_desktop.tool_missing("xterm", "lxterminal", "xwininfo", "xclip", "paplay"),
                 "needs xterm, lxterminal, xwininfo, xclip and paplay")
class DictationIntoWindowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.speech = os.path.join(ARGS.fixtures, "speech-en.wav")
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.server.shutdown)
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}"

        def prepare(data_dir):
            # The user's choices only: every insertion setting stays at its default.
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "language": "en", "service": "remote-server",
                           "remote_server_url": cls.url}, f)

        cls.app = App(ARGS.exe, {"BRIMVALE_DATA_DIR": "{dir}", "BRIMVALE_SHELL": "gtk"}, prepare)
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_for_start_up(START_TIMEOUT_S)
        cls.x = x_desktop.Display()
        cls.addClassCleanup(cls.x.close)
        cls.work = tempfile.mkdtemp(prefix="brimvale-terminals-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.method = None

    def setUp(self):
        Service.answer = WORDS

    # ---- the program ----

    def log(self):
        """The program's log so far (its stderr, which only grows, so an
        offset into it marks a moment)."""
        return self.app.output()

    def log_count(self, line):
        return self.log().count(line)

    def wait_log(self, line, before, what):
        deadline = time.time() + LAND_TIMEOUT_S
        while self.log_count(line) <= before:
            if time.time() > deadline:
                self.fail(f"{what}: no \"{line}\"\n{self.log()[-5000:]}")
            time.sleep(0.2)

    def use_method(self, method):
        """Writes `insert_method` (None: the default, no entry) into
        settings.json as an editor would and waits for the program to
        reload it."""
        if type(self).method == method:
            return
        path = os.path.join(self.app.dir, "settings.json")
        with open(path) as f:
            settings = json.load(f)
        settings.pop("insert_method", None)
        if method is not None:
            settings["insert_method"] = method
        before = self.log_count(RELOADED)
        # The program ignores changes for 1.5 s after its own writes to the
        # file. It stamps a write just before renaming the new file into
        # place, and the rename sets the file's change time, so 1.6 s after
        # that time any write of the program is behind the window.
        self.wait_for(lambda: time.time() - os.stat(path).st_ctime >= 1.6, "settings.json keeps changing")
        with open(path + ".edit", "w") as f:
            json.dump(settings, f)
        os.replace(path + ".edit", path)
        self.wait_log(RELOADED, before, f"insert_method {method}")
        type(self).method = method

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

    def hold_key(self, name, seconds=0.15):
        """A key held as long as a person's tap holds it."""
        code = self.x.lib.XKeysymToKeycode(self.x.display, self.x.lib.XStringToKeysym(name.encode()))
        self.x.xtst.XTestFakeKeyEvent(self.x.display, code, 1, 0)
        self.x.lib.XSync(self.x.display, 0)
        time.sleep(seconds)
        self.x.xtst.XTestFakeKeyEvent(self.x.display, code, 0, 0)
        self.x.lib.XSync(self.x.display, 0)

    def insertion_line(self, since):
        """The "Inserting into" and "Insertion complete" lines logged after
        offset `since` of the log, once the insertion ended."""
        self.wait_log("Insertion complete", self.log()[:since].count("Insertion complete"), "insertion")
        tail = self.log()[since:]
        into = re.search(r"Inserting into: [^\n]*", tail)
        done = re.search(r"Insertion complete: (\d+) chars via (\w+) in (\d+)ms", tail)
        return (into.group(0) if into else ""), done

    # ---- the windows ----

    def start_window(self, title, command, cleanup=True):
        """Starts `command`, waits for its window titled `title` and clicks
        it into focus; answers the window's (x, y, width, height)."""
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=die_with_parent)
        if cleanup:
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)
        else:
            self.addClassCleanup(proc.wait)
            self.addClassCleanup(proc.kill)
        deadline = time.time() + 60
        place = None
        while place is None and time.time() < deadline:
            place = window_geometry(title)
            time.sleep(0.2)
        self.assertIsNotNone(place, f"{title} never mapped")
        time.sleep(1.0)  # the window's program is ready for input
        self.focus(place, title)
        return place

    def focus(self, place, title=None):
        """Clicks the window's upper-left part: the program's bar and its
        notices sit at the middle of the screen, and a click there would
        make them the dictation's target. With its title, waits until the
        window manager has made it the active window, clicking again where
        the window is now if a loaded desktop placed it after it was read."""
        for _ in range(3):
            x, y, width, height = place
            self.x.click(x + min(80, width // 4), y + min(40, height // 4))
            time.sleep(0.5)
            if title is None:
                return
            deadline = time.time() + 3
            while time.time() < deadline:
                if is_active(title):
                    return
                time.sleep(0.1)
            place = window_geometry(title) or place

    def open_terminal(self, name, command, cleanup=True):
        """The terminal titled `name` running a shell that appends each line
        it reads to a file; answers (window place, that file's path)."""
        out = os.path.join(self.work, name + ".lines")
        script = os.path.join(self.work, name + ".sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nwhile printf "prompt> " && IFS= read -r line; do\n'
                    f'  printf "%s\\n" "$line" >> {out}\ndone\n')
        os.chmod(script, 0o755)
        place = self.start_window(name, [*command, script], cleanup)
        return place, out

    def open_editor(self, name):
        """A GTK text view titled `name`; answers the file that mirrors it."""
        out = os.path.join(self.work, name + ".text")
        self.start_window(name, ["/usr/bin/python3", EDITOR_HELPER, name, out])
        self.wait_for(lambda: read_file(out) == "", f"{name} shows no empty text")
        return lambda: read_file(out)

    def open_browser(self):
        """Chromium showing the textarea page; answers what it holds."""
        profile = tempfile.mkdtemp(prefix="brimvale-chromium-", dir=self.work)
        Service.page_value = None
        self.start_window(PAGE_TITLE, [
            "chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--password-store=basic", "--disable-extensions", "--disable-sync", f"--user-data-dir={profile}",
            "--window-position=40,60", "--window-size=480,300", f"--app={self.url}/page"])
        self.wait_for(lambda: Service.page_value == "", "the page never reported its textarea")
        return lambda: Service.page_value

    def wait_for(self, ready, what, timeout=LAND_TIMEOUT_S):
        deadline = time.time() + timeout
        while not ready():
            if time.time() > deadline:
                self.fail(f"{what}\n{self.log()[-3000:]}")
            time.sleep(0.1)

    def settled(self, read, quiet_s=1.5):
        """What `read()` answers once it stopped changing for `quiet_s`."""
        value, since = read(), time.time()
        while time.time() - since < quiet_s:
            time.sleep(0.1)
            now = read()
            if now != value:
                value, since = now, time.time()
        return value

    # ---- the cases ----

    def test_default_settings_land_once_in_an_editor_and_a_browser(self):
        """The default method pastes; the paste is confirmed by the target's
        own read of the clipboard, and the user's clipboard comes back."""
        targets = [("GTK text view", lambda: self.open_editor("brimvale-editor"))]
        if shutil.which("chromium"):
            targets.append(("Chromium textarea", self.open_browser))
        self.use_method(None)
        for name, open_target in targets:
            with self.subTest(name):
                read = open_target()
                own_selection(USER_CLIPBOARD)
                mark = len(self.log())
                self.dictate()
                into, done = self.insertion_line(mark)
                self.assertIn("strategy=Clipboard", into)
                self.assertEqual(self.settled(read), LANDED, name)
                self.assertEqual(selection_text(), USER_CLIPBOARD, f"{name}: the user's clipboard is not back")
                print(f"{name}: insertion took {done.group(3)} ms", flush=True)

    def test_every_method_lands_once_in_each_terminal(self):
        """Clipboard (the default), keyboard, unicode and automatic into
        xterm and lxterminal: the line arrives whole and once, through the
        strategy the method names, and the user's clipboard and selection
        are theirs again."""
        terminals = [
            ("brimvale-xterm", ["xterm", "-T", "brimvale-xterm", "-geometry", "80x10+40+60", "-e"]),
            ("brimvale-lxterminal", ["lxterminal", "--no-remote", "-t", "brimvale-lxterminal",
                                     "--geometry=80x10", "-e"]),
        ]
        methods = [(None, "Clipboard"), ("keyboard", "Keyboard"), ("unicode", "Unicode"), ("auto", "Clipboard")]
        for name, command in terminals:
            place, out = self.open_terminal(name, command)
            for method, strategy in methods:
                with self.subTest(terminal=name, method=method or "default"):
                    self.use_method(method)
                    self.focus(place, name)
                    own_selection(USER_CLIPBOARD)
                    own_selection(USER_SELECTION, "primary")
                    lines_before = (read_file(out) or "").count("\n")
                    mark = len(self.log())
                    self.dictate()
                    into, _ = self.insertion_line(mark)
                    self.assertIn("class=", into)
                    self.assertIn(f"strategy={strategy}", into)
                    time.sleep(0.5)
                    self.x.key("Return")
                    self.wait_for(lambda: (read_file(out) or "").count("\n") > lines_before,
                                  f"{name}: the prompt got no line")
                    lines = self.settled(lambda: read_file(out)).splitlines()
                    self.assertEqual(lines[lines_before:], [LANDED], f"{name}: the prompt got these lines")
                    self.assertEqual(selection_text(), USER_CLIPBOARD, f"{name}: the user's clipboard is not back")
                    self.assertEqual(selection_text("primary"), USER_SELECTION,
                                     f"{name}: the user's selection is not back")

    def start_clipboard_manager(self):
        """parcellite with its defaults, which copies every new clipboard
        text (ours too) as it appears; its files stay in the work folder."""
        home = tempfile.mkdtemp(prefix="clipboard-manager-", dir=self.work)
        manager = subprocess.Popen(["parcellite", "-n"], env=dict(os.environ, HOME=home),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.addCleanup(manager.wait)
        self.addCleanup(manager.kill)
        time.sleep(2.0)  # it watches the clipboard

    def test_a_terminal_that_takes_no_paste_gets_the_notice_and_the_text_on_the_clipboard(self):
        """Also while a clipboard manager copies the text: its read is not
        the terminal's paste."""
        self.use_method(None)
        for manager in (False, True):
            with self.subTest(clipboard_manager=manager):
                if manager and x_desktop.tool_missing("parcellite"):
                    self.skipTest("parcellite missing")
                if manager:
                    self.start_clipboard_manager()
                name = f"brimvale-xterm-nopaste-{int(manager)}"
                command = ["xterm", "-T", name, "-geometry", "80x10+40+60",
                           "-xrm", "XTerm*VT100.translations: #override Shift <Key>Insert: ignore()", "-e"]
                _, out = self.open_terminal(name, command)
                mark = len(self.log())
                self.dictate()
                self.wait_log("Text insertion failed", self.log()[:mark].count("Text insertion failed"), name)
                self.assertIn("did not take the paste", self.log()[mark:])
                time.sleep(1.0)
                self.assertNotIn("Insertion complete", self.log()[mark:])
                self.assertEqual(selection_text(), LANDED)
                self.x.key("Return")
                self.wait_for(lambda: read_file(out) is not None, f"{name}: the prompt got no line", timeout=10)
                self.assertEqual(read_file(out), "\n")

    def test_typing_has_a_bound_and_stops_on_escape(self):
        """In a GTK text view: a text over the typing bound is pasted under
        the automatic method and refused by the keyboard method (left on
        the clipboard); Escape during a long keyboard or Unicode insertion
        stops it, and exactly what was not typed yet is on the clipboard."""
        huge = long_text(OVER_TYPING_BOUND, 1)
        cases = [
            ("auto", huge, "pasted"),
            ("keyboard", huge, "refused"),
            ("keyboard", long_text(15_000, 2), "stopped"),
            ("unicode", long_text(15_000, 3), "stopped"),
        ]
        for index, (method, text, outcome) in enumerate(cases):
            with self.subTest(method=method, chars=len(text), outcome=outcome):
                self.use_method(method)
                Service.answer = text
                read = self.open_editor(f"brimvale-editor-{index}")
                own_selection(USER_CLIPBOARD)
                mark = len(self.log())
                failed_before = self.log_count("Text insertion failed")
                self.dictate()
                if outcome == "pasted":
                    _, done = self.insertion_line(mark)
                    self.assertEqual(done.group(2), "clipboard")
                    self.assertIn("over the typing bound", self.log()[mark:])
                    self.assertEqual(self.settled(read), text)
                    self.assertEqual(selection_text(), USER_CLIPBOARD)
                    continue
                if outcome == "stopped":
                    self.wait_for(lambda: len(read() or "") >= 200, "the keyboard insertion never began")
                    self.hold_key("Escape")
                self.wait_log("Text insertion failed", failed_before, outcome)
                tail = self.log()[mark:]
                self.assertNotIn("Insertion complete", tail)
                shown = self.settled(read)
                left = selection_text()
                if outcome == "refused":
                    self.assertIn("too long to type key by key", tail)
                    self.assertEqual(shown, "")
                    self.assertEqual(left, text)
                else:
                    self.assertIn("Typing stopped (Escape pressed)", tail)
                    self.assertTrue(0 < len(shown) < len(text), f"{len(shown)} of {len(text)} typed")
                    self.assertEqual(shown + left, text, "typed text and clipboard do not make the whole text")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
