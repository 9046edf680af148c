"""The clipboard method on a Wayland desktop (scripts/with-wayland-desktop:
sway with Xwayland), on the real Linux platform: the text
goes on the compositor's clipboard, the paste keys go through the virtual
keyboard into the native window that has the focus, and the user's
clipboard comes back afterwards in every type it held.

- Into a native foot terminal (`stty -icanon -echo; cat > file`) the text
  lands whole and once, and `wl-paste` gives the same types and bytes after
  as before, for a text and for a binary clipboard.
- Into a native window that never reads a paste (foot with its paste keys
  unbound) the dictation is reported as not inserted, the failure notice
  shows, and the text is then on the Wayland clipboard, as the notice says;
  the same while a clipboard manager reads every new clipboard at once (its
  read is no paste).
"""
import json
import os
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
import sway_desktop  # noqa: E402
import x_desktop  # noqa: E402

WAIT_S = 60
START_TIMEOUT_S = 120
WORDS = "a dictation that nobody pastes"
LANDED = "A" + WORDS[1:]
FAILED = "Text insertion failed"
# What the restored clipboard carries on top of the user's types: the mark
# that keeps it out of clipboard managers' history, as on X11.
HIDDEN_HINT = "x-kde-passwordManagerHint"


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True)


ARGS, REST = parse_args(add_arguments)


class Recogniser(sway_desktop.Recogniser):
    words = WORDS



def paste(*args):
    """wl-paste's answer as bytes, None when it fails (an empty clipboard)."""
    got = subprocess.run(["wl-paste", *args], capture_output=True, timeout=10)
    return got.stdout if got.returncode == 0 else None


def clipboard_types():
    listed = paste("--list-types")
    return None if listed is None else sorted(set(listed.decode().split()) - {HIDDEN_HINT})


def clipboard_content():
    """Every type the clipboard offers with its bytes."""
    return {t: paste("--no-newline", "--type", t) for t in clipboard_types() or []}


NEEDS_DESKTOP = unittest.skipIf(
    not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("DISPLAY") and os.environ.get("SWAYSOCK")),
    "needs the Wayland test desktop (scripts/with-wayland-desktop)")
NEEDS_TOOLS = unittest.skipIf(x_desktop.tool_missing("swaymsg", "foot", "wl-copy", "wl-paste", "paplay"),
                              "needs swaymsg, foot, wl-clipboard and paplay")


def settings_writer(**settings):
    def prepare(data_dir):
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump({"onboarding_completed": True, "language": "en", "logging_level": "DEBUG", **settings}, f)
    return prepare


class Helpers:
    def log(self):
        return self.app.output()

    def wait_for(self, ready, what, timeout=WAIT_S):
        deadline = time.time() + timeout
        while not ready():
            if time.time() > deadline:
                self.fail(f"{what}\n--- program log ---\n{self.log()[-5000:]}")
            time.sleep(0.05)

    def own_clipboard(self, data, mime=None):
        """The user copies `data` (bytes) in a program that keeps serving it."""
        command = ["wl-copy", "--foreground"] + (["--type", mime] if mime else [])
        copier = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        copier.stdin.write(data)
        copier.stdin.close()
        self.addCleanup(copier.wait)
        self.addCleanup(copier.kill)
        self.wait_for(lambda: paste("--no-newline") == data if not mime else paste("--type", mime) == data,
                      "wl-copy did not set the clipboard")

    def open_sink(self, name, *overrides):
        """foot with the focus (its configuration changed by `overrides`),
        writing what reaches it into a file."""
        out = os.path.join(self.work, f"{name}.txt")
        options = [f"--override={o}" for o in overrides]
        sink = subprocess.Popen(["foot", f"--app-id={name}", *options, "sh", "-c",
                                 f"stty -icanon -echo && exec cat > {out}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.addCleanup(sink.wait)
        self.addCleanup(sink.kill)

        def focused():
            if os.path.exists(out) and sway_desktop.focused_app_id() == name:
                return True
            subprocess.run(["swaymsg", f'[app_id="^{name}$"] focus'], capture_output=True, timeout=10, check=False)
            time.sleep(0.2)
            return False
        self.wait_for(focused, "foot did not open with the focus")
        return out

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
        if not os.path.exists(os.path.join(self.app.dir, "history.db")):
            return []
        db = sqlite3.connect(f"file:{os.path.join(self.app.dir, 'history.db')}?mode=ro", uri=True, timeout=10)
        try:
            return [row[0] for row in db.execute("SELECT text FROM transcriptions")]
        finally:
            db.close()



@NEEDS_DESKTOP
@NEEDS_TOOLS
class PasteIntoANativeWindowTest(Helpers, unittest.TestCase):
    """The insert_text command through the test bridge, on the real platform.
    The program's pages map as managed X11 windows while it starts, and sway
    focuses each new one: here they are kept from taking the sink's focus,
    as only the paste is looked at."""

    @classmethod
    def setUpClass(cls):
        sway_desktop.sway('no_focus [class="^Brimvale$"]')
        cls.app = App(ARGS.exe, {"BRIMVALE_E2E": "1", "BRIMVALE_IPC_BRIDGE": "1", "BRIMVALE_DATA_DIR": "{dir}"},
                      settings_writer())
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_for_bridge()
        cls.work = tempfile.mkdtemp(prefix="brimvale-wlclip-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def test_the_paste_lands_once_in_a_native_terminal_and_the_users_clipboard_comes_back(self):
        text = "Вставка через буфер: $HOME `ls` 'a' \"b\" € ✓"
        end = " ⏹"
        users = [
            ("text", "the user's own text, with ünïcode".encode(), None),
            ("binary", bytes(range(256)) * 64, "image/png"),
        ]
        for name, data, mime in users:
            with self.subTest(clipboard=name):
                out = self.open_sink(f"brimvale-sink-{name}")
                self.own_clipboard(data, mime)
                before = clipboard_content()
                self.assertTrue(before, "the user's clipboard reads as empty")

                def received():
                    with open(out, "rb") as f:
                        return f.read().decode("utf-8", errors="replace")

                answer = self.app.invoke("insert_text", {"text": text, "method": "clipboard"})
                # A mark typed after the paste: once it is there, a second
                # paste would have arrived before it.
                marked = self.app.invoke("insert_text", {"text": end, "method": "unicode"})
                self.assertTrue(marked.get("ok"), marked)
                self.wait_for(lambda: received().endswith(end), "foot's sink did not get the mark", 30)
                self.assertEqual(answer, {"ok": True, "value": {"chars_inserted": len(text), "method_used": "clipboard"}},
                                 f"foot got {received()!r}\n{self.log()[-3000:]}")
                self.wait_for(lambda: received().endswith(end), "foot's sink did not get the text and the mark", 30)
                self.assertEqual(received(), text + end)
                self.assertEqual(clipboard_content(), before)
                if mime:
                    self.assertEqual(paste("--type", mime), data)



@NEEDS_DESKTOP
@NEEDS_TOOLS
class APasteNobodyTakesTest(Helpers, unittest.TestCase):
    """A dictation handed over from the command line, as a compositor's
    binding runs it, with the clipboard method in the settings."""

    @classmethod
    def setUpClass(cls):
        url = sway_desktop.serve(Recogniser, cls)
        sway_desktop.sway('no_focus [class="^Brimvale$"]')  # as above
        cls.app = App(ARGS.exe, {"BRIMVALE_DATA_DIR": "{dir}", "BRIMVALE_SHELL": "gtk"},
                      settings_writer(service="remote-server", remote_server_url=url, insert_method="clipboard"))
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_for_start_up(START_TIMEOUT_S)
        cls.x = x_desktop.Display()
        cls.addClassCleanup(cls.x.close)

    def dictate_into_a_window_that_never_pastes(self):
        """A dictation while a native window that never reads a paste has
        the focus: foot with its paste keys unbound, so Shift+Insert and
        Ctrl+V reach its shell as keys. Answers the sink's file and the log
        from the dictation's start."""
        sink = self.open_sink("brimvale-no-paste", "key-bindings.primary-paste=none",
                              "key-bindings.clipboard-paste=none")
        self.own_clipboard(b"the user's clipboard before the dictation")
        self.rows_before = self.history_texts().count(LANDED)

        mark = len(self.log())
        # A hand-over while the program is still starting is not taken: it
        # is handed over again until a recording starts.
        for _ in range(10):
            self.hand_over("--toggle-transcription")
            deadline = time.time() + 10
            while time.time() < deadline and "Starting recording" not in self.log()[mark:]:
                time.sleep(0.05)
            if "Starting recording" in self.log()[mark:]:
                break
        self.assertIn("Starting recording", self.log()[mark:], "the hand-over started no recording")
        subprocess.run(["paplay", "-d", "micfeed", os.path.join(ARGS.fixtures, "speech-en.wav")], timeout=30,
                       check=False)
        self.hand_over("--toggle-transcription")
        self.wait_for(lambda: FAILED in self.log()[mark:], "the insertion was not reported as failed", 90)
        return sink, mark

    def assert_reported_as_not_taken(self, sink, mark):
        self.wait_for(lambda: paste("--no-newline") == LANDED.encode(), "the text is not on the Wayland clipboard", 30)
        tail = self.log()[mark:]
        self.assertIn("did not take the paste", tail)
        self.assertNotIn("Insertion complete", tail)
        self.assertNotIn("Clipboard fallback failed", tail)
        # The paste keys reached the window, which took them as keys: the
        # compositor names it (its application id is no terminal's), so
        # they are Ctrl+V.
        with open(sink, "rb") as f:
            self.assertIn(b"\x16", f.read(), "Ctrl+V did not reach the window")
        self.assertEqual(sway_desktop.focused_app_id(), "brimvale-no-paste")
        # The notice: the bar shows its warnings in the tooltip window.
        self.wait_for(lambda: self.x.shown("tooltip") is not None, "no notice was shown", 30)
        self.wait_for(lambda: self.history_texts().count(LANDED) > self.rows_before, "the text is not in the history",
                      30)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="brimvale-wlclip-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_a_paste_nobody_takes_is_reported_and_leaves_the_text_on_the_clipboard(self):
        self.assert_reported_as_not_taken(*self.dictate_into_a_window_that_never_pastes())

    def test_a_clipboard_managers_read_is_not_taken_for_the_paste(self):
        # A clipboard manager: it reads every new clipboard at once, through
        # the same clipboard-control protocol, and keeps what it read.
        kept = os.path.join(self.work, "manager.txt")
        self.own_clipboard(b"copied before the manager started")
        manager = subprocess.Popen(["wl-paste", "--no-newline", "--watch", "sh", "-c",
                                    f"cat >> {kept}; printf '\\n--\\n' >> {kept}"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.addCleanup(manager.wait)
        self.addCleanup(manager.kill)
        # Ready once it has read the clipboard as it is now.
        def read_as_it_is():
            if not os.path.exists(kept):
                return False
            with open(kept, "rb") as f:
                return b"copied before the manager started" in f.read()
        self.wait_for(read_as_it_is, "the clipboard manager read nothing")

        sink, mark = self.dictate_into_a_window_that_never_pastes()
        self.assert_reported_as_not_taken(sink, mark)
        with open(kept, encoding="utf-8", errors="replace") as f:
            self.assertIn(LANDED, f.read(), "the clipboard manager never read the dictation's paste")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
