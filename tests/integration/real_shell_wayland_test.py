"""Dictation on a Wayland desktop (scripts/with-wayland-desktop: sway with
Xwayland), as a user meets it: the program runs on the real Linux platform
with its windows on Xwayland, the user worked in an X11 window (xterm) and
then moved to a Wayland window (foot). A dictation started from the command
line's hand-over (`--toggle-transcription`, what a compositor binding runs)
while speech plays into the virtual microphone goes, with the default
settings, into the window that has the focus now, whole and once; nothing
reaches the xterm the user left, and the user's Wayland clipboard
(`wl-paste`) is theirs again afterwards. The tray's toggle (its menu item,
clicked over D-Bus as a tray host does), clicked right after the user went
from the xterm to foot, starts a dictation whose text lands in foot, whole
and once, and never in the xterm; clicked again it stops it.
"""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import App, die_with_parent, parse_args  # noqa: E402
import status_item  # noqa: E402
import sway_desktop  # noqa: E402
import x_desktop  # noqa: E402

WORDS = "hello from a dictation that has nowhere to go"
LANDED = "H" + WORDS[1:]
USER_CLIPBOARD = "the user's own clipboard text"
START_TIMEOUT_S = 120
DONE_TIMEOUT_S = 90
FAILED = "Text insertion failed"
START, STOP = "Start recording", "Stop recording"


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--shots")


ARGS, REST = parse_args(add_arguments)


class Recogniser(sway_desktop.Recogniser):
    words = WORDS


def focused_window():
    """(name, shell) of the window sway's tree shows focused, or None."""
    try:
        node = sway_desktop.focused_node()
    except subprocess.SubprocessError:
        return None
    return (node.get("name"), node.get("shell")) if node else None


def active_x11_window():
    """Xwayland's _NET_ACTIVE_WINDOW (0: none), or None when unreadable."""
    out = run_text(["xprop", "-root", "_NET_ACTIVE_WINDOW"]) or ""
    found = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(found.group(1), 16) if found else None


def run_text(command):
    got = subprocess.run(command, capture_output=True, text=True, timeout=10)
    return got.stdout if got.returncode == 0 else None



@unittest.skipIf(not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("DISPLAY") and os.environ.get("SWAYSOCK")),
                 "needs the Wayland test desktop (scripts/with-wayland-desktop)")
@unittest.skipIf(x_desktop.tool_missing("swaymsg", "foot", "xterm", "wl-copy", "wl-paste", "xclip", "xprop",
                                   "paplay"),
                 "needs swaymsg, foot, xterm, wl-clipboard, xclip, xprop and paplay")
class DictationWhileAWaylandWindowHasTheFocusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.speech = os.path.join(ARGS.fixtures, "speech-en.wav")
        url = sway_desktop.serve(Recogniser, cls)

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "language": "en", "service": "remote-server",
                           "remote_server_url": url}, f)

        cls.app = App(ARGS.exe, {"BRIMVALE_DATA_DIR": "{dir}", "BRIMVALE_SHELL": "gtk"}, prepare)
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_for_start_up(START_TIMEOUT_S)
        cls.x = x_desktop.Display()
        cls.addClassCleanup(cls.x.close)
        cls.work = tempfile.mkdtemp(prefix="brimvale-wayland-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def log(self):
        return self.app.output()

    def wait_for(self, ready, what, timeout=DONE_TIMEOUT_S):
        deadline = time.time() + timeout
        while not ready():
            if time.time() > deadline:
                self.fail(f"{what}\n{self.log()[-4000:]}")
            time.sleep(0.1)

    def focus(self, title):
        """Gives the window titled `title` the focus, as the user's click
        does, and waits until sway shows it focused."""
        def focused():
            if (focused_window() or ("", ""))[0] == title:
                return True
            subprocess.run(["swaymsg", f'[title="^{title}$"] focus'], capture_output=True, timeout=10, check=False)
            time.sleep(0.3)
            return False
        self.wait_for(focused, f"{title} never had the focus", 60)

    def start(self, command, title):
        """Starts a window's program and gives its window titled `title` the
        focus."""
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=die_with_parent)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.focus(title)
        time.sleep(1.0)  # its program is ready for input

    def hand_over(self, argument):
        """A second start of the program with `argument`, as a compositor's
        binding runs it: handed to the running instance, which it leaves."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        env.update(HOME=self.app.dir, XDG_CONFIG_HOME=os.path.join(self.app.dir, "config"),
                   XDG_CACHE_HOME=os.path.join(self.app.dir, "cache"), BRIMVALE_DATA_DIR=self.app.dir,
                   BRIMVALE_SHELL="gtk")
        subprocess.run([ARGS.exe, argument], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=False)

    def history_texts(self):
        db = sqlite3.connect(f"file:{os.path.join(self.app.dir, 'history.db')}?mode=ro", uri=True, timeout=10)
        try:
            return [row[0] for row in db.execute("SELECT text FROM transcriptions")]
        finally:
            db.close()

    def windows_of_the_user(self, name):
        """The X11 window the user worked in (an xterm whose shell appends
        each line it reads) and the Wayland window they moved to (a foot
        whatever reaches lands in a file), foot focused, both titled after
        `name`; answers the two files."""
        xterm_lines = os.path.join(self.work, f"{name}-xterm.lines")
        script = os.path.join(self.work, f"{name}-xterm.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nwhile IFS= read -r line; do printf "%s\\n" "$line" >> {xterm_lines}; done\n')
        os.chmod(script, 0o755)
        self.start(["xterm", "-T", f"brimvale-xterm-{name}", "-e", script], f"brimvale-xterm-{name}")
        foot_text = os.path.join(self.work, f"{name}-foot.text")
        self.start(["foot", "-T", f"brimvale-foot-{name}", "sh", "-c", f"stty -icanon -echo; cat > {foot_text}"],
                   f"brimvale-foot-{name}")
        time.sleep(2.0)
        self.focus(f"brimvale-foot-{name}")  # a window of the program may have taken it meanwhile
        self.assertEqual(focused_window(), (f"brimvale-foot-{name}", "xdg_shell"))
        return xterm_lines, foot_text

    def assert_landed_in_foot(self, tail, foot_text, kept_before):
        """The dictation's text is in foot and in the history once more than
        the `kept_before` times it was."""
        self.assertNotIn(FAILED, tail)
        self.assertNotIn("brimvale-xterm", tail)
        self.wait_for(lambda: sway_desktop.read_file(foot_text) == LANDED, f"foot holds {sway_desktop.read_file(foot_text)!r}", 30)
        self.wait_for(lambda: self.history_texts().count(LANDED) == kept_before + 1, "the text is not in the history",
                      30)

    def assert_nothing_in_the_xterm_and_foot_once(self, name, tail, xterm_lines, foot_text):
        """Nothing reached the xterm the user left, and foot holds the text once."""
        # A line typed in the xterm is sent on once the xterm gets the focus and Enter.
        self.focus(f"brimvale-xterm-{name}")
        self.x.key("Return")
        self.wait_for(lambda: sway_desktop.read_file(xterm_lines) is not None, "the xterm's shell got no line", 30)
        self.assertEqual(sway_desktop.read_file(xterm_lines), "\n", "text went into the xterm the user left")
        self.assertEqual(sway_desktop.read_file(foot_text), LANDED, "text reached the Wayland window twice")
        for line in tail.splitlines():
            if any(m in line for m in ("Inserting into", "Insertion complete")):
                print(line, flush=True)

    def speak(self):
        time.sleep(0.6)
        subprocess.run(["paplay", "-d", "micfeed", self.speech], timeout=30, check=False)
        time.sleep(0.4)

    def test_a_dictation_handed_over_from_the_command_line_goes_to_the_focused_window_and_never_to_the_one_the_user_left(self):
        xterm_lines, foot_text = self.windows_of_the_user("hand-over")

        copier = subprocess.Popen(["wl-copy", "--foreground", USER_CLIPBOARD], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.addCleanup(copier.wait)
        self.addCleanup(copier.kill)
        self.wait_for(lambda: run_text(["wl-paste", "-n"]) == USER_CLIPBOARD, "wl-copy did not set the clipboard")

        mark, kept = len(self.log()), self.history_texts().count(LANDED)
        self.hand_over("--toggle-transcription")
        self.wait_for(lambda: "Starting recording" in self.log()[mark:], "the hand-over started no recording")
        self.speak()
        self.hand_over("--toggle-transcription")
        self.wait_for(lambda: "Insertion complete" in self.log()[mark:] or FAILED in self.log()[mark:],
                      "the insertion never ended")
        tail = self.log()[mark:]
        self.assert_landed_in_foot(tail, foot_text, kept)
        # The user's clipboard for the Wayland window is theirs again.
        self.wait_for(lambda: run_text(["wl-paste", "-n"]) == USER_CLIPBOARD, "the user's clipboard did not come back",
                      30)
        self.assert_nothing_in_the_xterm_and_foot_once("hand-over", tail, xterm_lines, foot_text)

    def test_the_trays_toggle_dictates_into_the_window_focused_now_and_never_into_the_one_the_user_left(self):
        xterm_lines, foot_text = self.windows_of_the_user("tray")
        pid = self.app.proc.pid
        self.wait_for(lambda: any(label == START for label, _ in status_item.menu_labels(pid) or []),
                      "the tray's menu has no start item on the session bus", 60)
        item = status_item.find_menu(pid)
        # The user passes through the xterm to foot and clicks the tray's
        # toggle at once: the program may not have looked at the focus since
        # the xterm had it.
        sway_desktop.sway('[title="^brimvale-xterm-tray$"] focus')
        self.wait_for(lambda: active_x11_window() not in (None, 0), "the xterm never became Xwayland's active window")
        sway_desktop.sway('[title="^brimvale-foot-tray$"] focus')
        self.wait_for(lambda: focused_window() == ("brimvale-foot-tray", "xdg_shell") and active_x11_window() == 0,
                      "foot never had the focus back")
        mark, kept = len(self.log()), self.history_texts().count(LANDED)
        self.assertTrue(status_item.click(pid, START, item), "the tray's start item could not be clicked")
        self.wait_for(lambda: "Starting recording" in self.log()[mark:], "the tray's toggle started no recording")
        self.speak()
        self.wait_for(lambda: status_item.click(pid, STOP), "the tray's menu has no stop item while recording", 30)
        self.wait_for(lambda: "Insertion complete" in self.log()[mark:] or FAILED in self.log()[mark:],
                      "the insertion never ended")
        tail = self.log()[mark:]
        self.assert_landed_in_foot(tail, foot_text, kept)
        self.assert_nothing_in_the_xterm_and_foot_once("tray", tail, xterm_lines, foot_text)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
