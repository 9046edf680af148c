"""The desktop portals on a Wayland desktop (scripts/with-wayland-desktop):
stand-ins for the GlobalShortcuts and RemoteDesktop portals
(fake_portals.py) own org.freedesktop.portal.Desktop on the desktop's own
session bus, and the program, on the real Linux platform, takes its hotkey
and its typing from them.

- A hold-to-talk dictation through the GlobalShortcuts portal (Activated,
  speech into the virtual microphone, Deactivated) lands in a native Wayland
  terminal (foot) whole and once.
- With the virtual keyboard hidden (an automated run's knob), typing goes
  through the RemoteDesktop portal: the keysyms sent are the text's, and the
  restore token answered is stored and handed back at the next start, so the
  desktop does not ask again.
- While the portal gives the hotkey, the same press read from the keys over
  an Xwayland window (xterm) counts no second time; a cancel hotkey with a
  modifier comes through the portal too.
- A portal that answers an error or never answers: the next path is taken
  within seconds, and the program answers meanwhile.
- A permission dialog left open past a request's wait: that text goes the
  clipboard way (never typed late), the next one types through the session
  the user granted meanwhile.
"""
import json
import os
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
import sway_desktop  # noqa: E402
from bridge_client import App, die_with_parent, parse_args  # noqa: E402

WAIT_S = 60
# The portal's requests are bounded to a few seconds each; the fallback
# must come well within this.
FALLBACK_WAIT_S = 30
WORDS = "typed through the portal"
HOLD_S = 3.0


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True)


ARGS, REST = parse_args(add_arguments)


class Recogniser(sway_desktop.Recogniser):
    """Answers WORDS; counts its requests."""

    words = WORDS
    count = 0

    def received(self, body):
        Recogniser.count += 1



def keysym_table():
    """keysym -> character, from the keysym names' header (its comments name
    each keysym's code point)."""
    table = {}
    header = "/usr/include/xkbcommon/xkbcommon-keysyms.h"
    with open(header) as f:
        for line in f:
            match = re.match(r"#define XKB_KEY_\w+\s+(0x[0-9a-fA-F]+)\s+/\*[ (]*U\+([0-9A-Fa-f]{4,6})", line)
            if match:
                table.setdefault(int(match.group(1), 16), chr(int(match.group(2), 16)))
    return table


def text_of(keysyms):
    """What a window types for `keysyms`: Return is a line feed, 0x01000000
    + a code point that code point, the others by the header's table."""
    table = keysym_table()
    out = []
    for sym in keysyms:
        if sym == 0xFF0D:
            out.append("\n")
        elif sym >= 0x01000000:
            out.append(chr(sym - 0x01000000))
        else:
            out.append(table.get(sym, f"<{sym:#x}>"))
    return "".join(out)


@unittest.skipIf(not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("SWAYSOCK")),
                 "needs the Wayland test desktop (scripts/with-wayland-desktop)")
@unittest.skipIf(any(shutil.which(t) is None for t in ("swaymsg", "foot", "paplay", "xterm", "wtype", "wl-paste")),
                 "needs swaymsg, foot, paplay, xterm, wtype and wl-paste")
class WaylandPortalsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.url = sway_desktop.serve(Recogniser, cls)
        cls.work = tempfile.mkdtemp(prefix="brimvale-portals-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    # ---- helpers ----

    def wait_for(self, ready, what, timeout=WAIT_S, log=None):
        deadline = time.time() + timeout
        while not ready():
            if time.time() > deadline:
                self.fail(f"{what}\n--- program log ---\n{(log() if log else '')[-6000:]}")
            time.sleep(0.05)

    def start_portals(self, shortcuts="ok", remote_desktop="ok", remote_dialog_s=0):
        """The stand-in portals (those of an earlier sub-case stopped first:
        one process owns the name); answers the reader of the calls they
        log."""
        if getattr(self, "portals", None) is not None:
            self.portals.kill()
            self.portals.wait()
        log = tempfile.mktemp(prefix="portal-", suffix=".jsonl", dir=self.work)
        open(log, "w").close()
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_portals.py"), "--log", log,
                                 "--shortcuts", shortcuts, "--remote-desktop", remote_desktop,
                                 "--remote-dialog-s", str(remote_dialog_s)],
                                preexec_fn=die_with_parent)
        self.portals = proc
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)

        def calls(portal=None, call=None):
            with open(log) as f:
                entries = [json.loads(line) for line in f if line.strip()]
            return [e for e in entries if (portal is None or e["portal"] == portal) and (call is None or e["call"] == call)]
        self.wait_for(lambda: calls("fake", "ready") or proc.poll() is not None, "the stand-in portals did not start")
        self.assertIsNone(proc.poll(), "the stand-in portals ended")
        return calls

    def start_app(self, extra_env=None, files=None, dictating=False, **settings):
        """The program with the test bridge; `dictating`: as a user starts
        it (no automated-run mode, whose dictations type nowhere), without
        the bridge."""
        values = {"onboarding_completed": True, "language": "en", "service": "remote-server",
                  "remote_server_url": self.url, "hotkey_mode": "hold"}
        values.update(settings)

        def prepare(folder):
            with open(os.path.join(folder, "settings.json"), "w") as f:
                json.dump(values, f)
            for name, content in (files or {}).items():
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "w") as f:
                    f.write(content)
        env = {"BRIMVALE_DATA_DIR": "{dir}", "XDG_STATE_HOME": "{dir}/state"}
        if dictating:
            env["BRIMVALE_SHELL"] = "gtk"
        else:
            env.update({"BRIMVALE_E2E": "1", "BRIMVALE_IPC_BRIDGE": "1"})
        env.update(extra_env or {})
        previous = getattr(self, "running", None)
        if previous is not None:
            previous.stop()
            self.running = None
        app = App(ARGS.exe, env, prepare)
        self.addCleanup(app.stop)
        if dictating:
            app.wait_for_start_up(WAIT_S)
        else:
            app.wait_for_bridge()
        return app

    def open_text_sink(self):
        out = tempfile.mktemp(prefix="sink-", suffix=".txt", dir=self.work)
        sink = subprocess.Popen(["foot", "--app-id=brimvale-sink", "sh", "-c", f"stty -icanon -echo && exec cat > {out}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.addCleanup(sink.wait)
        self.addCleanup(sink.kill)
        self.wait_for(lambda: os.path.exists(out) and sway_desktop.focused_app_id() == "brimvale-sink",
                      "foot did not open with the focus")
        return out

    def speak(self):
        done = threading.Event()
        speech = os.path.join(ARGS.fixtures, "speech-en.wav")

        def play():
            while not done.is_set():
                subprocess.run(["paplay", "-d", "micfeed", speech], timeout=30, check=False)
        thread = threading.Thread(target=play, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(done.set)

    @staticmethod
    def control(method, shortcut_id):
        import dbus
        bus = dbus.SessionBus()
        try:
            portal = bus.get_object("org.freedesktop.portal.Desktop", "/org/brimvale/FakePortal")
            return bool(portal.get_dbus_method(method, "org.brimvale.FakePortal")(shortcut_id))
        finally:
            bus.close()

    def stop_at_end_of_subcase(self, app):
        """One instance runs at a time: an earlier sub-case's, failed or
        not, is stopped before the next starts."""
        previous = getattr(self, "running", None)
        if previous is not None:
            previous.stop()
        self.running = app

    def hotkey_path(self, app):
        answer = app.engine("get_system_info")
        self.assertTrue(answer["ok"], answer)
        return answer["value"]["hotkey_path"]

    # ---- the GlobalShortcuts portal ----

    def test_a_hold_through_the_shortcuts_portal_lands_in_foot_whole_and_once(self):
        calls = self.start_portals()
        # sway gives the focus to every X11 window that maps, the bar shown
        # at the recording's start too; the user's window must keep it.
        sway_desktop.sway('no_focus [class="Brimvale"]')
        # Typed (the clipboard into a native window is not this case's).
        app = self.start_app(dictating=True, hotkey_combination=["ctrl", "alt", "b"], insert_method="auto")
        bound_line = 'Hotkey through the GlobalShortcuts portal (version 2): dictation trigger "Ctrl+Alt+B"'
        self.wait_for(lambda: bound_line in app.output(), "the portal's shortcuts were not bound", log=app.output)
        bound = calls("shortcuts", "BindShortcuts")
        self.assertEqual(len(bound), 1, bound)
        triggers = {shortcut_id: props.get("preferred_trigger") for shortcut_id, props in bound[0]["shortcuts"]}
        self.assertEqual(triggers, {"dictation": "CTRL+ALT+b", "shortcut:Ctrl+Shift+W": "CTRL+SHIFT+w"})

        out = self.open_text_sink()
        self.speak()
        before = Recogniser.count
        self.assertTrue(self.control("Press", "dictation"))
        self.wait_for(lambda: "Binding (Hold): starting recording" in app.output(), "Activated started no recording",
                      log=app.output)
        time.sleep(HOLD_S)  # the user holds the keys while speaking
        self.assertTrue(self.control("Release", "dictation"))
        self.wait_for(lambda: "Binding (Hold): stopping recording (release" in app.output(),
                      "Deactivated stopped no recording", log=app.output)

        self.wait_for(lambda: "Text inserted" in app.output(), "the insertion did not end", log=app.output)
        self.assertIn("Text inserted: 24 chars via unicode", app.output())
        self.assertIn("typing through the Wayland virtual keyboard", app.output())

        def received():
            with open(out, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        # The sentence arrives capitalised, as every dictation's does.
        spoken = WORDS[0].upper() + WORDS[1:]
        self.wait_for(lambda: len(received()) >= len(spoken), "the dictation did not reach foot", log=app.output)
        self.assertEqual(received(), spoken)
        self.assertEqual(Recogniser.count, before + 1)
        self.assertEqual(app.output().count("Binding (Hold): starting recording"), 1)
        self.assertEqual(app.output().count("Text inserted"), 1)

    def test_the_pages_are_told_the_assigned_trigger_and_version_2_opens_the_desktops_configuration(self):
        calls = self.start_portals()
        app = self.start_app(hotkey_combination=["ctrl", "alt", "b"])
        self.wait_for(lambda: "Hotkey through the GlobalShortcuts portal" in app.output(),
                      "the portal's shortcuts were not bound", log=app.output)
        # No input devices here: the page says Escape needs them.
        self.assertEqual(self.hotkey_path(app), {"path": "portal", "trigger": "Ctrl+Alt+B", "configurable": True,
                                                 "input_devices": False})
        self.assertEqual(app.invoke("configure_desktop_shortcuts"), {"ok": True, "value": None})
        self.wait_for(lambda: calls("shortcuts", "ConfigureShortcuts"), "ConfigureShortcuts was not called",
                      log=app.output)
        # A hotkey changed on the page is bound again with its keys.
        self.assertEqual(app.invoke("update_recording_hotkey", {"hotkey": "ctrl+alt+n"}), {"ok": True, "value": None})
        self.wait_for(lambda: len(calls("shortcuts", "BindShortcuts")) == 2, "the new hotkey was not bound",
                      log=app.output)
        rebound = dict((i, p.get("preferred_trigger")) for i, p in calls("shortcuts", "BindShortcuts")[1]["shortcuts"])
        self.assertEqual(rebound["dictation"], "CTRL+ALT+n")
        self.wait_for(lambda: self.hotkey_path(app)["trigger"] == "Ctrl+Alt+N", "the page was not told the new trigger",
                      log=app.output)

    def test_a_press_over_an_xwayland_window_counts_once_and_the_cancel_comes_through_the_portal(self):
        # Toggle: a press counted twice (the portal's Activated and the same
        # keys read from Xwayland's keymap) would stop what it started.
        calls = self.start_portals()
        sway_desktop.sway('no_focus [class="Brimvale"]')
        app = self.start_app(dictating=True, hotkey_combination=["ctrl", "alt", "b"], hotkey_mode="toggle",
                             cancel_hotkey="Ctrl+Alt+X")
        self.wait_for(lambda: "The dictation hotkey comes from the desktop's portal" in app.output(),
                      "the poller did not leave the hotkey to the portal", log=app.output)
        bound = calls("shortcuts", "BindShortcuts")[-1]
        triggers = {shortcut_id: props.get("preferred_trigger") for shortcut_id, props in bound["shortcuts"]}
        self.assertEqual(triggers.get("cancel"), "CTRL+ALT+x")
        self.assertIn("The cancel hotkey goes through the GlobalShortcuts portal too", app.output())

        xterm = subprocess.Popen(["xterm", "-T", "brimvale-xterm", "-e", "sh", "-c", "exec cat > /dev/null"],
                                 preexec_fn=die_with_parent)
        self.addCleanup(xterm.wait)
        self.addCleanup(xterm.kill)
        self.wait_for(lambda: sway_desktop.focused_app_id() == "XTerm", "xterm did not open with the focus")

        # The keys go down in the xterm (the compositor hands them to
        # Xwayland, whose keymap then reads them down) and the desktop
        # delivers the same press through the portal.
        held = subprocess.Popen(["wtype", "-M", "ctrl", "-M", "alt", "-P", "b", "-s", str(int(HOLD_S * 1000)),
                                 "-p", "b", "-m", "alt", "-m", "ctrl"], preexec_fn=die_with_parent)
        self.addCleanup(held.kill)
        self.assertTrue(self.control("Press", "dictation"))
        self.wait_for(lambda: "Binding (Toggle): starting recording" in app.output(), "Activated started no recording",
                      log=app.output)
        self.assertEqual(held.wait(timeout=WAIT_S), 0)
        self.assertTrue(self.control("Release", "dictation"))
        # Escape, which the portal does not deliver, is read from the keys and
        # stops the toggle recording: by then the poller has read the
        # hotkey's keys too.
        subprocess.run(["wtype", "-P", "Escape", "-s", "300", "-p", "Escape"], check=True, timeout=30)
        self.wait_for(lambda: "Hotkey (Toggle): stopping recording" in app.output(), "Escape stopped no recording",
                      log=app.output)
        self.assertNotIn("Hotkey (Toggle): starting recording", app.output())
        self.assertNotIn("Binding (Toggle): stopping recording", app.output())
        self.assertEqual(app.output().count("starting recording"), 1)

        # The cancel hotkey through the portal ends the next recording.
        self.assertTrue(self.control("Press", "dictation"))
        self.wait_for(lambda: app.output().count("Binding (Toggle): starting recording") == 2,
                      "the second Activated started no recording", log=app.output)
        self.assertTrue(self.control("Press", "cancel"))
        self.wait_for(lambda: "Binding: cancelling recording (the cancel hotkey)" in app.output(),
                      "the portal's cancel cancelled nothing", log=app.output)

    # ---- the RemoteDesktop portal ----

    def test_typing_through_the_remote_desktop_portal_sends_the_texts_keysyms_and_keeps_the_permission(self):
        calls = self.start_portals()
        hidden = {"BRIMVALE_TEST_NO_VIRTUAL_KEYBOARD": "1"}
        text = "Привет, мир!\n€ $HOME `ls` 'a' \"b\" \\ | & ;"
        kept = {}  # the state folder's token file, carried to the next start
        token_file = "remote_desktop_restore_token"
        for start in (1, 2):
            with self.subTest(start=start):
                app = self.start_app(hidden, files=kept)
                self.stop_at_end_of_subcase(app)
                self.open_text_sink()
                sent_before = len(calls("remote", "NotifyKeyboardKeysym"))
                answer = app.invoke("insert_text", {"text": text, "method": "unicode"})
                self.assertEqual(answer, {"ok": True, "value": {"chars_inserted": len(text), "method_used": "unicode"}},
                                 app.output()[-4000:])
                sent = calls("remote", "NotifyKeyboardKeysym")[sent_before:]
                self.assertEqual(text_of([e["keysym"] for e in sent if e["state"] == 1]), text)
                self.assertEqual([e["state"] for e in sent], [1, 0] * len(text))
                self.assertIn("typing through the RemoteDesktop portal", app.output())
                self.assertNotIn("typing through the Wayland virtual keyboard", app.output())
                started = calls("remote", "Start")
                self.assertEqual(len(started), start)
                selected = calls("remote", "SelectDevices")[-1]["options"]
                self.assertEqual(selected.get("types"), 1)
                self.assertEqual(selected.get("persist_mode"), 2)
                with open(os.path.join(app.dir, "state", "brimvale", token_file)) as f:
                    stored = f.read().strip()
                kept = {os.path.join("state", "brimvale", token_file): stored + "\n"}
                self.assertEqual(stored, started[-1]["restore_token"])
                if start == 1:
                    self.assertNotIn("restore_token", selected)
                    self.assertTrue(started[-1]["asked_user"])
                else:
                    # The token of the first start, handed back: not asked again.
                    self.assertEqual(selected.get("restore_token"), started[0]["restore_token"])
                    self.assertFalse(started[-1]["asked_user"])
                self.assertNotIn(started[-1]["restore_token"], app.logged())

    def test_a_dialog_left_open_sends_that_text_the_clipboard_way_and_the_next_types_through_the_granted_session(self):
        dialog_s = 8
        calls = self.start_portals(remote_dialog_s=dialog_s)
        app = self.start_app({"BRIMVALE_TEST_NO_VIRTUAL_KEYBOARD": "1"})
        self.open_text_sink()
        answers = {}
        inserting = threading.Thread(
            target=lambda: answers.update(first=app.invoke("insert_text", {"text": "first text", "method": "unicode"})))
        inserting.start()
        self.addCleanup(inserting.join)
        # The program answers while the dialog is open.
        self.wait_for(lambda: "waiting up to 120 s for the user's answer" in app.output(), "Start was not answered",
                      log=app.output)
        self.assertIn(self.hotkey_path(app)["path"], ("portal", "compositor_bindings"))
        inserting.join(WAIT_S)
        first = answers.get("first")
        # Not typed by the portal: the clipboard way took it (no window
        # here reads its paste, so the answer is that failure).
        self.assertIn("error", json.dumps(first), first)
        self.assertIn("the desktop's dialog is still open", app.output())
        self.assertEqual(calls("remote", "StartAnswered"), [])
        self.assertEqual(calls("remote", "NotifyKeyboardKeysym"), [])
        pasted = subprocess.run(["wl-paste", "-n"], capture_output=True, text=True, timeout=30)
        self.assertEqual(pasted.stdout, "first text")

        # The user allows; the dialog's text is never typed late.
        self.wait_for(lambda: "the user allowed typing" in app.output(), "the granted session was not kept",
                      dialog_s + FALLBACK_WAIT_S, log=app.output)
        self.assertEqual(calls("remote", "NotifyKeyboardKeysym"), [])
        second = app.invoke("insert_text", {"text": "second", "method": "unicode"})
        self.assertEqual(second, {"ok": True, "value": {"chars_inserted": 6, "method_used": "unicode"}},
                         app.output()[-4000:])
        sent = calls("remote", "NotifyKeyboardKeysym")
        self.assertEqual(text_of([e["keysym"] for e in sent if e["state"] == 1]), "second")
        self.assertEqual(len(calls("remote", "Start")), 1)
        self.assertNotIn("RemoteDesktop portal typing unavailable", app.output())

    # ---- portals that fail ----

    def test_a_portal_that_fails_or_never_answers_leaves_the_next_path_within_seconds(self):
        for behaviour in ("error", "silent", "cancel"):
            with self.subTest(portal=behaviour):
                calls = self.start_portals(shortcuts=behaviour, remote_desktop=behaviour)
                app = self.start_app({"BRIMVALE_TEST_NO_VIRTUAL_KEYBOARD": "1"},
                                     hotkey_combination=["ctrl", "alt", "b"])
                self.stop_at_end_of_subcase(app)
                self.wait_for(lambda: calls("shortcuts", "CreateSession"), "the shortcuts portal was not asked",
                              log=app.output)
                asked = time.time()
                # The program answers while the portal keeps it waiting.
                self.assertEqual(self.hotkey_path(app)["path"], "compositor_bindings")
                self.wait_for(lambda: "GlobalShortcuts portal unavailable" in app.output(),
                              "the hotkey did not give the portal up", FALLBACK_WAIT_S, log=app.output)
                self.assertEqual(self.hotkey_path(app), {"path": "compositor_bindings", "trigger": "",
                                                         "configurable": False, "input_devices": False})
                # The X11 grabs stay for the Xwayland windows.
                self.assertIn("shortcuts grabbed on the Xwayland display", app.output())
                given_up_s = time.time() - asked

                # The text that the portal would have typed is refused, not
                # lost: the dictation's notice and history take it.
                self.open_text_sink()
                answer = app.invoke("insert_text", {"text": "never typed", "method": "unicode"})
                self.assertIn("error", json.dumps(answer), answer)
                self.assertIn("RemoteDesktop portal typing unavailable", app.output())
                # Later texts go to the next path at once.
                again = app.invoke("insert_text", {"text": "never typed", "method": "unicode"})
                self.assertIn("error", json.dumps(again), again)
                self.assertEqual(len(calls("remote", "CreateSession")), 1)
                print(f"{behaviour}: the hotkey gave the portal up {given_up_s:.1f} s after it was asked",
                      file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
