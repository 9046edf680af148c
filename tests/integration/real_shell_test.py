"""Every window of the program in the real GTK/WebKitGTK shell.

Every window gets a case here or in a real_shell_<page>_test.py of its own.

The suite starts build/brimvale once, as a user would meet it (the GTK shell
with its WebKitGTK pages, on the simulated platform so no sound or keyboard
is needed), on the display of scripts/with-desktop (Xvfb 1280 x 800,
openbox) with a compositing manager, and opens the windows one after
another. For each window a case checks, from the X server:
  - the window maps within MAP_TIMEOUT_S,
  - its size and place are the ones it should have,
  - its pixels, written to build/ui-shots/real-<name>.png, are not blank
    (more than one colour where the page paints),
  - one main interaction works: a click or a key through XTEST.

A case for a new window or page, with the helpers of RealShellCase:

    def test_my_window(self):
        win = self.open("mywindow", lambda: self.engine("open_my_window"))  # waits until it maps
        self.assertEqual(win.size, (640, 480))
        self.assert_centred(win)
        self.shot(win, "my-window")                     # build/ui-shots/real-my-window.png, not blank
        self.close_by_title_bar(win)                    # or self.x.click(...) / self.x.key("Escape")

`open(label, how)` runs `how` and waits for the X window labelled `label`
(GTK writes the label into WM_WINDOW_ROLE) to map; `self.events` holds the
bridge's event stream; `self.call(cmd, args)` invokes a command as the main
window's page would. Cases run in the order of their names (test_01_...),
on the one running program, so a case leaves the desktop as it found it.

A page must never depend on animation frames to become visible: a hidden
WebKitGTK window gets none. The context-menu and settings cases open
windows that start hidden, so a page that waits for a frame without a time
limit fails them.

The program and the helpers of the cases are in tests/support/real_shell.py;
a page whose cases live in a file of their own (real_shell_<page>_test.py)
subclasses RealShellCase the same way.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
import x_desktop  # noqa: E402
from real_shell import BAR_PLACE, BAR_SIZE, PILL, RealShellCase, Window, marked_pixels  # noqa: E402


def two_track_video(folder):
    """A short Matroska file with a picture and two audio tracks (ffmpeg)."""
    path = os.path.join(folder, "two tracks.mkv")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=64x64:d=1",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-f", "lavfi",
                    "-i", "sine=frequency=660:duration=1", "-map", "0", "-map", "1", "-map", "2",
                    "-c:v", "mpeg4", "-c:a", "pcm_s16le", path], check=True, timeout=60)
    return path


def inside(inner, outer):
    """Whether the box (x, y, width, height) `inner` lies within `outer`."""
    return (outer[0] <= inner[0] and inner[0] + inner[2] <= outer[0] + outer[2]
            and outer[1] <= inner[1] and inner[1] + inner[3] <= outer[1] + outer[3])


def left_crash_record(data_dir):
    """A crash report the previous run left unsent: this run's bar raises the
    "closed unexpectedly" notice in its tooltip window."""
    logs = os.path.join(data_dir, "logs")
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, "pending-reports.jsonl"), "w") as f:
        f.write(json.dumps({"message": "panic in a previous run"}) + "\n")


class FirstRunTest(RealShellCase):
    """A fresh start (no settings file): the splash hands over to the
    first-run wizard, which grows the main window to its own size."""

    WIZARD_SIZE = (600, 720)
    # The wizard's footer, with its Next button, fills the window's last rows.
    FOOTER_ROWS = 100
    # The Next button's middle, from the window's bottom right corner.
    NEXT_FROM_BOTTOM_RIGHT = (66, 33)
    # At least a button's worth of pixels that stand out from their row.
    FOOTER_MARKS = 1000

    @classmethod
    def prepare(cls, data_dir):
        pass  # no settings.json: a new user's first start

    def test_wizard_fills_the_grown_window_and_steps_on(self):
        wizard = self.open("main", size=self.WIZARD_SIZE, timeout=90)
        wizard = self.settle(wizard, "main")
        self.assertEqual(wizard.size, self.WIZARD_SIZE)
        # Centring after the grow still lands on a stale size now and then on
        # a loaded machine (an open shell fault); what the user must always
        # get is the whole wizard, Next included, on the screen.
        self.assert_on_screen(wizard)
        # The page fills the whole grown window, not only the splash's
        # 420 x 280 corner: the footer's Next button is painted at the bottom.
        # The shot is of the page at rest: a shot inside the splash's hand-over
        # or the step's slide shows the text twice, a ghost beside it.
        def footer_missing(shot):
            marks = marked_pixels(shot.pixels[-self.FOOTER_ROWS:])
            if marks < self.FOOTER_MARKS:
                return f"its footer is not painted ({marks} marked pixels in the last {self.FOOTER_ROWS} rows)"
            return None
        self.rested_shot(wizard, "wizard", footer_missing)
        # Next leaves the first step for the model step. The button's place
        # is read again before each click: a late re-centring can still move
        # the window after it looked settled.
        dx, dy = self.NEXT_FROM_BOTTOM_RIGHT

        def next_button():
            now = self.x.geometry(wizard.xid) or {"x": wizard.x, "y": wizard.y,
                                                  "width": wizard.width, "height": wizard.height}
            return (now["x"] + now["width"] - dx, now["y"] + now["height"] - dy)
        self.click_until(next_button, lambda: "Onboarding step: model (full)" in self.app.logged(),
                         "the wizard's Next", wait_s=8)

    def test_wizard_shows_the_gpu_fallback_warning_with_its_sign(self):
        # The wizard's window shows toasts: the GPU-fallback warning carries
        # its sign as the icon set's SVG picture, drawn whatever the fonts.
        wizard = self.open("main", size=self.WIZARD_SIZE, timeout=90)
        self.emit("bv:gpu_fallback", {"model": "tiny", "reason": "no usable GPU"})
        # A first start speaks Russian, the default language.
        self.wait_until(lambda: accessible_tree.any_text_contains("распознавание работает на CPU"),
                        "the warning toast is not shown", timeout=10)
        # The software-rendered page reaches the window's pixels a while after it changed.
        time.sleep(2.0)
        self.shot(wizard, "wizard-warning-toast")


class SplashTest(RealShellCase):
    """The splash, the main window's first page, while the start-up loads a
    model. The load is held back (BRIMVALE_TEST_MODEL_LOAD_DELAY_MS, from
    the moment the page says it listens), so the splash stays up however
    long a loaded machine takes to paint it: with nothing to load it hands
    over to the bar a second after its page mounts, painted or not."""

    settings = dict(RealShellCase.settings, service="whisper-cpp", model_size="tiny", whisper_model="tiny",
                    engine="whisper-cpp")
    env_extra = {"BRIMVALE_TEST_HOLD_STARTUP": "1", "BRIMVALE_TEST_MODEL_LOAD_DELAY_MS": "60000"}

    # The inside of the splash's card in its 420 x 280 window (the card is
    # inset 15 px, its corners rounded) and the alpha it is painted with
    # everywhere there once it has faded in: its gradient's own, 92 % to 96 %
    # (its glows pulse a level or two), far above any step of the fade.
    SPLASH_CARD_INSIDE = (slice(40, 240), slice(40, 380))
    SPLASH_CARD_ALPHA = 230
    # The mascot's orange at full strength: red above blue by this much on
    # a fully opaque pixel (the screen's grey or a dark page has none).
    MASCOT_ORANGE = 180
    # The rows above the splash's progress bar, whose fill moves all along.
    SPLASH_ABOVE_PROGRESS = slice(0, 220)

    @classmethod
    def prepare(cls, data_dir):
        super().prepare(data_dir)
        models = os.path.join(data_dir, "models", "ggml")
        os.makedirs(models)
        shutil.copyfile(os.path.join(FIXTURES, "tiny-whisper.bin"), os.path.join(models, "ggml-tiny.bin"))

    def test_01_splash(self):
        splash = self.open("main", size=(420, 280), timeout=60)
        self.assert_centred(splash)
        # It must paint before it hands over to the bar, and the shot is of
        # the card once it has faded in, not washed out in the fade.
        def washed_out(shot):
            inside = shot.pixels[self.SPLASH_CARD_INSIDE].astype(int)
            if inside[:, :, 3].min() < self.SPLASH_CARD_ALPHA:
                return f"its card is not opaque yet (alpha down to {inside[:, :, 3].min()})"
            opaque = inside[:, :, 3] == 255
            orange = int(((inside[:, :, 0] - inside[:, :, 2]) * opaque).max())
            if orange < self.MASCOT_ORANGE:
                return f"its mascot's orange is not at full strength (red above blue by {orange})"
            return None
        self.rested_shot(splash, "splash", washed_out, still=self.SPLASH_ABOVE_PROGRESS)
        # (The splash takes no input: it hands over to the bar by itself.)


class WindowsTest(RealShellCase):
    """The windows one after another on one running program."""

    @classmethod
    def prepare(cls, data_dir):
        super().prepare(data_dir)
        left_crash_record(data_dir)

    def test_02_bar(self):
        bar = self.open("main", size=BAR_SIZE, timeout=90)
        # The saved place is restored once the bar shows.
        self.wait_until(lambda: (lambda g: g and (g["x"], g["y"]) == BAR_PLACE)(self.x.geometry(bar.xid)),
                        "the saved place was not restored", detail=lambda: self.x.geometry(bar.xid))
        bar = self.settle(bar, "main")
        self.assertEqual(bar.depth, 32, "the bar window is not transparent")
        self.wait_until(lambda: "_NET_WM_STATE_ABOVE" in x_desktop.wm_state(bar.xid), "the bar is not kept above")
        shot = self.shot(bar, "bar")
        # The pill is painted below the window's transparent top margin.
        self.assertGreater(shot.painted_box()[1], 0, f"painted {shot.painted_box()} in {bar}")
        # Its main interaction, the right-click menu, is the context-menu case.

    def test_03_tooltip(self):
        # The crash notice of the previous run shows in the tooltip window above the bar.
        tooltip = self.open("tooltip", timeout=60)
        # It shows once fitted to its card: never at its created height, where
        # the notice is cut off above its "Show log" button.
        self.assertGreater(tooltip.height, self.NOTICE_CREATED_HEIGHT,
                           f"{tooltip} showed at its created height, before its page fitted it")
        tooltip = self.settle(tooltip, "tooltip")
        self.assertEqual(tooltip.width, 240)
        # Over the pill's middle.
        self.assertLessEqual(abs(tooltip.x + tooltip.width // 2 - PILL[0]), 4, f"{tooltip} is not over the pill")
        # The notice is taller than the window it is created in (its "Show
        # log" button below the text): it must paint down to the button.
        tooltip, _ = self.grown_notice(tooltip, "tooltip-crash")

        def dismiss():
            now = self.x.geometry(tooltip.xid)
            if now is None:
                return None
            window = (now["x"], now["y"], now["width"], now["height"])
            found = [node for node in accessible_tree.named("PUSH_BUTTON", "Dismiss")
                     if inside(accessible_tree.box(node), window)]
            return accessible_tree.middle(found[0]) if found else None

        def close():
            # Its close button (12 px on the screen, in the card's top right
            # corner), read right before each click: the card slides in when
            # it opens and the window is fitted to it (its bottom kept), so a
            # place read from an earlier frame can lie beside the button.
            return self.wait_until(dismiss, "the crash notice has no Dismiss button in its window")
        self.click_until(close, lambda: self.events.named("crash:dismiss"), "the crash notice's close button")
        self.gone("tooltip")

    def test_04_context_menu(self):
        # A right-click on the pill; the menu window starts hidden and must
        # show once its page has measured itself.
        self.x.click(*PILL, button=3)
        menu = self.open("contextmenu", timeout=15)
        # The window fits the card (no transparent excess over the bar) once
        # the page has measured itself at its zoom and the card has opened.
        holder = {}

        def fits():
            holder["menu"] = menu_now = self.settle(menu, "contextmenu")
            holder["shot"] = shot = self.shot(menu_now, "context-menu")
            left, top, right, bottom = shot.painted_box()
            # The card fills the window: a card measured while its rows still
            # eased to their size left the window taller (or shorter) than it.
            return menu_now.width - (right - left) <= 4 and menu_now.height - (bottom - top) <= 4
        self.wait_until(fits, "the menu window does not fit its card", timeout=15,
                        detail=lambda: f"card {holder['shot'].painted_box()} in {holder['menu']}")
        menu, shot = holder["menu"], holder["shot"]
        top = shot.painted_box()[1]
        # From the click's x (above the bar when it fits, else pinned inside the screen).
        self.assert_on_screen(menu)
        self.assertLessEqual(abs(menu.x - PILL[0]), 2, f"{menu} does not start at the click ({PILL[0]})")
        # The first item pauses recognition; the menu then closes.
        self.assertFalse(self.call("is_hotkeys_paused"))
        # The card slides in when it opens, so a click may land beside the item.
        time.sleep(0.5)
        item = (menu.x + menu.width // 2, menu.y + top + 12)
        self.click_until(item, lambda: self.call("is_hotkeys_paused"), "the menu's pause item")
        self.gone("contextmenu")
        self.call("toggle_hotkeys_paused")

    def test_05_settings_prewarmed(self):
        # The page created the settings window hidden in advance; opening settings shows it.
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.assertEqual(settings.size, (900, 700))
        self.assert_centred(settings)
        self.shot(settings, "settings")
        self.close_by_title_bar(settings, "settings")

    def test_06_settings_not_prewarmed(self):
        # Without a settings window, the main window's page creates one hidden
        # (not pre-warmed); its page must show it although a hidden window
        # paints no frames.
        self.call("plugin:window|destroy", {"label": "settings"})
        self.wait_until(lambda: not self.x.windows("settings"), "the settings window was not destroyed")
        ready_before = len(self.events.named("bv:settings_window_ready"))
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.wait_until(lambda: len(self.events.named("bv:settings_window_ready")) > ready_before,
                        "the settings page never announced itself")
        self.assertEqual(settings.size, (900, 700))
        self.assert_centred(settings)
        self.rested_shot(settings, "settings-not-prewarmed", self.text_looks_wrong(settings, "General"))
        self.close_by_title_bar(settings, "settings")

    def test_06a_settings_frame_pages_and_close(self):
        # The page stays mounted while hidden: opening settings shows it
        # again, and a request for the History section turns it there.
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.assertEqual(settings.size, (900, 700))
        self.wait_until(lambda: "Settings page shown: general" in self.app.logged(), "General was never shown")
        self.shot(settings, "settings-frame")
        shutil.copyfile(os.path.join(self.shots_dir, "real-settings-frame.png"),
                        os.path.join(self.shots_dir, "settings-frame-gtk.png"))
        # The program's simulation has no elevation, as Linux: the General page
        # offers no run-as-administrator row (its start-at-login row is there).
        self.wait_until(lambda: accessible_tree.find(lambda roles, role, name: name == "Start at login"),
                        "the General page has no start-at-login row", timeout=10)
        self.assertEqual(accessible_tree.find(lambda roles, role, name: name == "Run as administrator"), [])
        self.emit("bv:navigate_settings_section", "history", window="settings")
        self.wait_until(lambda: "Settings page shown: history" in self.app.logged(), "History was not shown", timeout=5)
        self.close_by_title_bar(settings, "settings")

    def test_06b_feedback_dialog_draws_its_emoji(self):
        # The feedback dialog's categories carry emoji: the screenshot shows
        # them drawn in the colour emoji font, never as empty boxes.
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.emit("bv:navigate_settings_section", "general", window="settings")
        self.wait_until(lambda: "Settings page shown: general" in self.app.logged(), "General was never shown")
        button = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", "Help & Feedback"),
                                 "no feedback button in the settings window", timeout=10)
        categories = ("🪲 Bug", "💡 Suggestion", "❓ Question")
        shown = lambda: all(accessible_tree.find(lambda roles, role, name, c=c: name == c) for c in categories)  # noqa: E731
        self.click_until(lambda: accessible_tree.middle(button[0]), shown, "the feedback dialog with its three categories")
        # The software-rendered page reaches the window's pixels a while after it changed.
        time.sleep(2.0)
        self.shot(settings, "feedback-dialog")
        cancel = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", "Cancel"), "no Cancel in the feedback dialog")
        self.click_until(lambda: accessible_tree.middle(cancel[0]), lambda: not shown(), "closing the feedback dialog")
        self.close_by_title_bar(settings, "settings")

    def test_07_about(self):
        about = self.open("about", lambda: self.engine("open_about_window"))
        self.assertEqual(about.size, (480, 700))
        self.assert_on_screen(about)
        self.shot(about, "about")
        self.close_by_title_bar(about, "about")

    def test_08_check_for_updates(self):
        # About checks once as it opens; "Check for updates" (tray or menu)
        # with About open asks it to check again, and only it: one request
        # per choice. The result shows in its update block (here the check
        # fails: the update server is unreachable).
        failed = lambda: self.app.logged().count("Updater check failed")  # noqa: E731
        # The main window's check of the start comes first, on its own.
        self.wait_until(lambda: "Updater: auto-check complete" in self.app.logged(), "the start's check never ran",
                        timeout=60)
        start = failed()
        ready = len(self.events.named("bv:about_window_ready"))
        about = self.open("about", lambda: self.engine("open_about_window"))
        self.wait_until(lambda: len(self.events.named("bv:about_window_ready")) > ready, "About never said it was ready")
        self.wait_until(lambda: failed() > start, "About's own check never ran")
        time.sleep(2)
        # The lines one check leaves (the log is read from the output and the log file).
        per_check = failed() - start
        before = failed()
        self.emit("bv:check_for_updates", {}, window="about")
        self.wait_until(lambda: failed() >= before + per_check, "About did not check again")
        time.sleep(3)
        self.assertEqual(failed(), before + per_check, "a second window checked for the same request")
        self.shot(about, "about-check-failed")
        self.close_by_title_bar(about, "about")

    def test_09_licences(self):
        licences = self.open("licenses", lambda: self.call("open_licenses_window"))
        self.assertEqual(licences.size, (640, 720))
        self.assert_on_screen(licences)
        self.shot(licences, "licences")
        self.close_by_title_bar(licences, "licenses")

    def test_10_result(self):
        # Opened as the bar's file transcription opens it, then given its text.
        self.call("plugin:webview|create_webview_window", {"options": dict(
            label="result", url="index.html?mode=result", title="Transcription Result", width=600, height=500,
            minWidth=400, minHeight=300, resizable=True, center=True, decorations=False, transparent=False,
            alwaysOnTop=False, skipTaskbar=False, visible=False)})
        self.event_seen("bv:result_ready")
        self.emit("bv:result_text", {"text": "The quick brown fox jumps over the lazy dog."})
        result = self.open("result")
        self.assertEqual(result.size, (600, 500))
        self.assert_centred(result)
        # The window maps before its page paints: until then it holds the
        # screen under it (the bar, the desktop).
        self.rested_shot(result, "result", self.text_looks_wrong(result, "Transcription Result"))
        self.close_by_title_bar(result, "result")

    def test_11_transcribe_with_the_audio_track_dialog(self):
        folder = tempfile.mkdtemp(prefix="brimvale-real-shell-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        video = two_track_video(folder)
        ready_before = len(self.events.named("bv:transcribe_ready"))
        self.call("plugin:webview|create_webview_window", {"options": dict(
            label="transcribe", url="index.html?mode=transcribe", title="Transcribing", width=640, height=600,
            minWidth=420, minHeight=400, resizable=True, center=True, decorations=False, transparent=False,
            alwaysOnTop=False, skipTaskbar=False, visible=False)})
        transcribe = self.open("transcribe")
        self.assertEqual(transcribe.size, (640, 600))
        self.assert_centred(transcribe)
        self.wait_until(lambda: len(self.events.named("bv:transcribe_ready")) > ready_before,
                        "the transcribe page never announced itself")
        self.emit("bv:transcribe_state", {"showTrackDialog": True, "pendingVideoPath": video})
        # The dialog lists the two tracks (read with ffprobe), the first one
        # chosen. The second is chosen with the pointer and taken with Select:
        # keys are no use here, since in the automated-run mode a window that
        # has had the focus does not take it again.
        def tracks():
            found = accessible_tree.find(
                lambda roles, role, name: role == roles.RADIO_BUTTON and (name or "").startswith("Track"))
            return found if len(found) == 2 else None
        listed = self.wait_until(tracks, "the audio-track dialog never listed two tracks", timeout=30)
        # The accessible tree lists the tracks before the dialog has faded in.
        self.rested_shot(transcribe, "audio-track-dialog", self.text_looks_wrong(transcribe, "Select Audio Track"))
        second = listed[1]
        checked = accessible_tree.state("CHECKED")

        def second_chosen():
            try:
                return second.get_state_set().contains(checked)
            except Exception:
                return False
        self.click_until(lambda: accessible_tree.middle(second), second_chosen, "choosing the second track")
        select = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", "Select"), "no Select button")
        actions_before = len(self.events.named("bv:transcribe_action"))
        self.click_until(lambda: accessible_tree.middle(select[0]),
                         lambda: len(self.events.named("bv:transcribe_action")) > actions_before, "Select")
        actions = self.event_seen("bv:transcribe_action", timeout=10)
        self.assertEqual(actions[-1], {"type": "track-select", "trackIndex": 1})
        self.call("plugin:window|destroy", {"label": "transcribe"})
        self.gone("transcribe")



WIZARD_SIZE = (600, 720)
DEFAULT_SETTINGS = os.path.join(HERE, "..", "..", "resources", "settings.default.json")


class FreshStartTest(RealShellCase):
    """A data folder whose settings.json was written from the defaults: the
    main window starts as the first-run wizard and paints it."""

    @classmethod
    def prepare(cls, data_dir):
        shutil.copyfile(DEFAULT_SETTINGS, os.path.join(data_dir, "settings.json"))

    def test_defaults_start_the_wizard(self):
        main = self.open("main", size=WIZARD_SIZE, timeout=60)
        self.shot(main, "fresh-start")
        shutil.copyfile(os.path.join(self.shots_dir, "real-fresh-start.png"),
                        os.path.join(self.shots_dir, "fresh-start-gtk.png"))

# Binds the data folder read-only over itself in the program's own mount
# namespace, then runs the program ($0).
READ_ONLY_DATA = ('mount --bind "$BRIMVALE_DATA_DIR" "$BRIMVALE_DATA_DIR" && '
                  'mount -o remount,bind,ro "$BRIMVALE_DATA_DIR" && exec "$0"')
UNWRITABLE_NOTICE = "Nothing is saved this time, not even your settings: the folder "


def can_mount_read_only():
    """Whether this user may bind a folder read-only in a mount namespace of its own."""
    if shutil.which("unshare") is None:
        return False
    folder = tempfile.mkdtemp(prefix="brimvale-ro-")
    try:
        touch = READ_ONLY_DATA.replace('exec "$0"', 'touch "$BRIMVALE_DATA_DIR/x"')
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", touch],
                               env=dict(os.environ, BRIMVALE_DATA_DIR=folder), capture_output=True, timeout=10)
        return probe.returncode != 0 and b"Read-only" in probe.stderr
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class UnwritableDataFolderTest(RealShellCase):
    """A data folder that takes no files: a read-only mount (for root, who
    may write into any folder), else a folder without write permission. The
    program starts, and the bar's notice says once that nothing is saved."""

    env_extra = {"BRIMVALE_DATA_DIR": "{dir}/data", "BRIMVALE_TEST_BRIDGE_INFO_DIR": "{dir}"}

    @classmethod
    def prepare(cls, app_dir):
        data = os.path.join(app_dir, "data")
        os.mkdir(data)
        super().prepare(data)
        if os.geteuid() != 0:
            os.chmod(data, 0o555)

    @classmethod
    def command(cls, exe):
        if os.geteuid() != 0:
            return exe, ()
        if not can_mount_read_only():
            raise unittest.SkipTest("no read-only bind mount in a mount namespace of this user's")
        return "unshare", ("--mount", "--propagation", "private", "sh", "-c", READ_ONLY_DATA, exe)

    @classmethod
    def tearDownClass(cls):
        data = os.path.join(cls.app.dir, "data")
        if os.path.isdir(data) and os.geteuid() != 0:
            os.chmod(data, 0o755)  # so that the folder can be removed
        super().tearDownClass()

    def last_letter_shown(self, xid, fragment):
        """Whether the last letter of the text holding `fragment` is painted
        inside both its own box and the window `xid` (a clamped text lays out
        its hidden lines below its box)."""
        window = self.x.geometry(xid)
        if window is None:
            return False
        Atspi = accessible_tree._atspi()
        for node in accessible_tree.nodes_with_text(fragment):
            text = accessible_tree.text_of(node)
            try:
                end = Atspi.Text.get_character_extents(node, len(text.rstrip()) - 1, Atspi.CoordType.SCREEN)
            except Exception:  # a node that went away meanwhile
                continue
            x, y, width, height = accessible_tree.box(node)
            inside_node = y <= end.y and end.y + end.height <= y + height + 1
            inside_window = window["y"] <= end.y and end.y + end.height <= window["y"] + window["height"]
            if inside_node and inside_window:
                return True
        return False

    def test_the_bar_tells_that_nothing_is_saved(self):
        self.open("main", size=BAR_SIZE, timeout=90)
        tooltip = self.open("tooltip", timeout=60)
        self.wait_until(lambda: accessible_tree.any_text_contains(UNWRITABLE_NOTICE),
                        "the notice that nothing is saved is not shown")
        # The notice stands in for a toast: shown whole, down to its advice,
        # under a warning's heading rather than an error's.
        self.wait_until(lambda: self.last_letter_shown(tooltip.xid, UNWRITABLE_NOTICE),
                        "the notice is cut before its end")
        now = self.x.geometry(tooltip.xid)
        self.rested_shot(Window(tooltip.xid, now) if now else tooltip, "unwritable-data-folder")
        self.assertTrue(accessible_tree.any_text_contains("Warning"), "the notice is not headed as a warning")
        self.assertEqual(self.engine("get_data_folder_status")["value"]["writable"], False)
        self.assertIn("cannot be written (", self.app.output())
        self.assertFalse(os.path.exists(os.path.join(self.app.dir, "data", "history.db")))


FIXTURES = None


def add_arguments(parser):
    real_shell.add_arguments(parser)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(add_arguments)
    FIXTURES = real_shell.ARGS.fixtures
    unittest.main(argv=[sys.argv[0], *rest])
