"""The program on a Wayland desktop (scripts/with-wayland-desktop: sway on its
headless backend with Xwayland), as a user of sway meets it: the real Linux
platform, GDK_BACKEND=wayland in the environment (many users set it for the
whole session), a native Wayland terminal (foot) with the focus, and the
compositor's own key bindings for push-to-talk.

sway runs the command of a binding as the compositor's user, and the running
instance takes a later launch only from its own user (scripts/with-wayland-
desktop runs sway as a user of its own when started by root): the bound
command writes its flag into the compositor's folder, and the case runs the
later launch with that flag at once, as the binding would have.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave
import io

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import sway_desktop  # noqa: E402
from bridge_client import App, die_with_parent, parse_args  # noqa: E402

START_TIMEOUT_S = 120
WAIT_S = 60
WORDS = "typed on a wayland desktop"
# Two holds of the bound keys. The recording starts once the press's later
# launch has handed it over and the microphone opened (about a second on a
# loaded machine), so the shorter one is long enough to hold speech.
SHORT_HOLD_S = 3.0
LONG_HOLD_S = 6.0
# The keys bound to push-to-talk in sway for the case.
BOUND_KEYS = "Ctrl+Alt+b"


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True)


ARGS, REST = parse_args(add_arguments)


class Recogniser(sway_desktop.Recogniser):
    """Answers WORDS and keeps the length in seconds of every recording it
    was sent."""

    words = WORDS
    lengths = []
    lock = threading.Lock()

    def received(self, body):
        start = body.find(b"RIFF")
        length = None
        if start >= 0:
            with wave.open(io.BytesIO(body[start:])) as recording:
                length = recording.getnframes() / recording.getframerate()
        with Recogniser.lock:
            Recogniser.lengths.append(length)



@unittest.skipIf(not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("SWAYSOCK")),
                 "needs the Wayland test desktop (scripts/with-wayland-desktop)")
@unittest.skipIf(any(shutil.which(t) is None for t in ("swaymsg", "wtype", "foot", "paplay")),
                 "needs swaymsg, wtype, foot and paplay")
class WaylandSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        url = sway_desktop.serve(Recogniser, cls)

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "language": "en", "service": "remote-server",
                           "remote_server_url": url, "hotkey_mode": "hold"}, f)

        cls.env_extra = {"BRIMVALE_DATA_DIR": "{dir}", "BRIMVALE_SHELL": "gtk", "GDK_BACKEND": "wayland"}
        cls.app = App(ARGS.exe, cls.env_extra, prepare)
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_for_start_up(START_TIMEOUT_S)
        cls.work = tempfile.mkdtemp(prefix="brimvale-wayland-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def log(self):
        return self.app.output()

    def wait_for(self, ready, what, timeout=WAIT_S):
        deadline = time.time() + timeout
        while not ready():
            if time.time() > deadline:
                self.fail(f"{what}\n--- program log ---\n{self.log()[-5000:]}")
            time.sleep(0.05)

    def test_gdk_backend_without_x11_is_overridden_for_the_program_alone(self):
        log = self.log()
        self.assertIn("GDK_BACKEND=wayland leaves out X11: set to x11 for this process", log)
        self.assertRegex(log, r"Desktop session: Wayland \(sway\), WAYLAND_DISPLAY=wayland-\d+, Xwayland on :\d+")
        self.assertIn("shortcuts grabbed on the Xwayland display", log)
        self.assertNotIn("global shortcuts on X11 display", log)

    def test_the_start_says_where_the_hotkey_reads_the_keys_and_what_the_user_can_do(self):
        nodes = glob.glob("/dev/input/event*")
        if any(os.access(n, os.R_OK) for n in nodes):
            expected = "Hotkey keys: read from the input devices"
        elif nodes:
            expected = "join the `input` group (sudo usermod -aG input $USER)"
        else:
            expected = "this system offers no input devices to read (/dev/input holds none)"
        self.assertIn(expected, self.log())

    def test_without_xwayland_the_start_says_it_is_needed(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        data = tempfile.mkdtemp(prefix="data-", dir=self.work)
        env.update(HOME=data, BRIMVALE_DATA_DIR=data, BRIMVALE_SHELL="gtk", GDK_BACKEND="wayland")
        ended = subprocess.run([ARGS.exe], env=env, capture_output=True, text=True, timeout=120)
        self.assertNotEqual(ended.returncode, 0)
        self.assertIn("this Wayland session has no Xwayland (DISPLAY is not set)", ended.stderr)
        self.assertIn("sudo apt install xwayland", ended.stderr)

    # ---- the compositor's bindings ----

    def relay_bindings(self):
        """Binds BOUND_KEYS in sway as the hotkey page shows it (the press
        starts, the release stops) and runs the later launch for each flag
        the bound command writes; answers the list of (flag, time the
        launch ended) it fills."""
        flags = os.path.join(os.environ["SWAY_RUNTIME_DIR"], "binding-flags")
        open(flags, "w").close()
        os.chmod(flags, 0o666)
        sway_desktop.sway(f"bindsym --no-repeat {BOUND_KEYS} exec echo --start-transcription >> {flags}")
        sway_desktop.sway(f"bindsym --release {BOUND_KEYS} exec echo --stop-transcription >> {flags}")
        self.addCleanup(sway_desktop.sway, f"unbindsym --release {BOUND_KEYS}")
        self.addCleanup(sway_desktop.sway, f"unbindsym {BOUND_KEYS}")
        handed = []
        stop = threading.Event()
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        env.update(HOME=self.app.dir, XDG_CONFIG_HOME=os.path.join(self.app.dir, "config"),
                   XDG_CACHE_HOME=os.path.join(self.app.dir, "cache"))
        env.update({k: v.replace("{dir}", self.app.dir) for k, v in self.env_extra.items()})

        def relay():
            seen = 0
            while not stop.is_set():
                with open(flags) as f:
                    lines = f.read().split()
                for flag in lines[seen:]:
                    later = subprocess.run([ARGS.exe, flag], env=env, capture_output=True, text=True, timeout=60)
                    handed.append((flag, time.time(), later.returncode, later.stdout + later.stderr))
                seen = len(lines)
                time.sleep(0.02)
        thread = threading.Thread(target=relay, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        return handed

    def open_text_sink(self):
        """foot, a native Wayland terminal, with the focus, copying what is
        typed into it to a file."""
        out = os.path.join(self.work, "sink.txt")
        sink = subprocess.Popen(["foot", "--app-id=brimvale-sink", "sh", "-c", f"stty -icanon -echo && exec cat > {out}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.addCleanup(sink.wait)
        self.addCleanup(sink.kill)
        self.wait_for(lambda: os.path.exists(out) and sway_desktop.focused_app_id() == "brimvale-sink",
                      "foot did not open with the focus")
        return out

    def speak(self):
        """Speech into the microphone, again and again until the answered
        event is set."""
        done = threading.Event()
        speech = os.path.join(ARGS.fixtures, "speech-en.wav")

        def play():
            while not done.is_set():
                subprocess.run(["paplay", "-d", "micfeed", speech], timeout=30, check=False)
        thread = threading.Thread(target=play, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(done.set)

    def hold(self, seconds):
        """wtype presses BOUND_KEYS, holds them `seconds`, lets them go."""
        subprocess.run(["wtype", "-M", "ctrl", "-M", "alt", "-P", "b", "-s", str(int(seconds * 1000)), "-p", "b",
                        "-m", "alt", "-m", "ctrl"], timeout=seconds + 30, check=True)

    def test_a_sway_binding_press_and_release_give_hold_to_talk(self):
        """The recording runs from the press to the release: a longer hold
        sends a longer recording to the recogniser."""
        handed = self.relay_bindings()
        self.open_text_sink()
        self.speak()
        lengths = {}
        for seconds in (SHORT_HOLD_S, LONG_HOLD_S):
            with self.subTest(hold_s=seconds):
                before = len(Recogniser.lengths)
                handed_before = len(handed)
                started_before = self.log().count("Binding (Hold): starting recording")
                self.hold(seconds)
                self.wait_for(lambda: len(handed) >= handed_before + 2, "the binding did not run twice")
                for flag, _, code, output in handed[handed_before:]:
                    self.assertEqual(code, 0, f"{flag}: {output}")
                self.assertEqual([h[0] for h in handed[handed_before:]],
                                 ["--start-transcription", "--stop-transcription"])
                self.wait_for(lambda: len(Recogniser.lengths) > before, "no recording reached the recogniser")
                self.assertEqual(self.log().count("Binding (Hold): starting recording"), started_before + 1)
                lengths[seconds] = Recogniser.lengths[before]
                self.assertIsNotNone(lengths[seconds], "the recogniser got no WAV")
                # The recording cannot be longer than the hold and the two
                # hand-overs around it.
                self.assertLess(lengths[seconds], seconds + 3.0, lengths)
        self.assertGreater(lengths[LONG_HOLD_S] - lengths[SHORT_HOLD_S], (LONG_HOLD_S - SHORT_HOLD_S) / 2,
                           f"the recordings' lengths {lengths}")
        self.assertIn("CLI: --stop-transcription received", self.log())

    # ---- text into the focused native window ----

    def test_unicode_text_reaches_a_native_window_through_the_virtual_keyboard(self):
        """Typed text arrives whole in foot whatever its characters: the
        layout has none of the Cyrillic ones, the shell-special ones arrive
        as themselves and the line break as Enter."""
        # An instance of its own with the test bridge, on the real platform.
        app = App(ARGS.exe, {"BRIMVALE_E2E": "1", "BRIMVALE_IPC_BRIDGE": "1", "BRIMVALE_DATA_DIR": "{dir}"})
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        out = self.open_text_sink()
        text = "Привет, мир!\n€→✓ $HOME `ls` 'a' \"b\" \\ | & ; < > * ~ # %"
        answer = app.invoke("insert_text", {"text": text, "method": "unicode"})
        self.assertEqual(answer, {"ok": True, "value": {"chars_inserted": len(text), "method_used": "unicode"}})

        def received():
            with open(out, "rb") as f:
                return f.read()
        self.wait_for(lambda: len(received()) >= len(text.encode()), "foot's sink did not get the whole text", 30)
        self.assertEqual(received().decode("utf-8", errors="replace"), text)
        self.assertIn("typing through the Wayland virtual keyboard", app.output())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
