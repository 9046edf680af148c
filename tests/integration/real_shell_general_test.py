"""The General settings page in the real GTK/WebKitGTK shell.

Unlike the other real-shell suites this one runs on the real Linux platform
(no BRIMVALE_PLATFORM=sim): the key capture and the recording hotkey read
the X keyboard, so keys typed through XTEST reach them as a user's would.

Buttons are found by their accessible names in the desktop's accessibility
tree (AT-SPI) and clicked through XTEST where they are on the screen.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
from real_shell import RealShellCase  # noqa: E402

# Long enough for the capture's 5 ms polls and 50 ms progress reports.
HOLD_S = 0.4
# The software-rendered page under Xvfb reaches the window's pixels a good
# while after it changed; screenshots of a change wait this long.
PAINT_LAG_S = 2.0
# A success toast's lifetime, with a margin.
SUCCESS_TOAST_S = 4.0
OWN_FOLDER_REFUSAL = "The program does not write into its own folders — choose another folder"


class GeneralPageRealShellTest(RealShellCase):
    settings = dict(RealShellCase.settings, hotkey_mode="hold")

    @classmethod
    def setUpClass(cls):
        real_platform = {k: v for k, v in real_shell.E2E_ENV.items() if k != "BRIMVALE_PLATFORM"}
        # The program starts in a folder of its own, where a save dialog
        # without a start folder opens (the build folder is refused).
        cls.work_dir = tempfile.mkdtemp(prefix="brimvale-general-")
        cls.addClassCleanup(shutil.rmtree, cls.work_dir, True)
        here = os.getcwd()
        os.chdir(cls.work_dir)
        try:
            with mock.patch.object(real_shell, "E2E_ENV", real_platform):
                super().setUpClass()
        finally:
            os.chdir(here)

    # The keyboard through XTEST.
    def keycode(self, name):
        x = self.x
        return x.lib.XKeysymToKeycode(x.display, x.lib.XStringToKeysym(name.encode()))

    def press(self, names, hold_s=HOLD_S, check_held=None):
        """Holds the keys of the X keysyms `names` down together, runs
        `check_held` while they are down, then releases them."""
        x = self.x
        codes = [self.keycode(n) for n in names]
        try:
            for code in codes:
                x.xtst.XTestFakeKeyEvent(x.display, code, 1, 0)
                x.lib.XSync(x.display, 0)
                time.sleep(0.03)
            time.sleep(hold_s)
            if check_held is not None:
                check_held()
        finally:
            for code in reversed(codes):
                x.xtst.XTestFakeKeyEvent(x.display, code, 0, 0)
                x.lib.XSync(x.display, 0)

    def stored(self):
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            return json.load(f)

    @staticmethod
    def accessible(match):
        """The nodes of the desktop's accessibility tree for which
        `match(role, name)` holds."""
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        found = []

        def walk(node, depth):
            if node is None or depth > 60:
                return
            try:
                role, label = node.get_role(), node.get_name()
            except Exception:  # a node that went away meanwhile
                return
            if match(Atspi.Role, role, label):
                found.append(node)
                return
            for i in range(node.get_child_count()):
                walk(node.get_child_at_index(i), depth + 1)
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            walk(desktop.get_child_at_index(i), 0)
        return found

    def buttons_named(self, name):
        """The screen rectangles (x, y, width, height) of the page's buttons
        called `name`, top to bottom."""
        from gi.repository import Atspi
        boxes = []
        for node in self.accessible(lambda roles, role, label: role == roles.PUSH_BUTTON and label == name):
            box = node.get_extents(Atspi.CoordType.SCREEN)
            boxes.append((box.x, box.y, box.width, box.height))
        return sorted(boxes, key=lambda box: box[1])

    def save_dialog_name(self):
        """The text of the name field of an open file-save dialog, or None."""
        from gi.repository import Atspi, GLib
        dialogs = self.accessible(lambda roles, role, label: role in (roles.FILE_CHOOSER, roles.DIALOG) and role != roles.ALERT)
        for dialog in dialogs:
            texts = []

            def walk(node, depth):
                if node is None or depth > 40:
                    return
                if node.get_role() == Atspi.Role.TEXT and node.get_state_set().contains(Atspi.StateType.EDITABLE):
                    texts.append(node)
                for i in range(node.get_child_count()):
                    walk(node.get_child_at_index(i), depth + 1)
            # The dialog builds its widgets while it opens: a node seen a
            # moment ago may be gone when asked for its children or text.
            # That reads as "not open yet" and the caller's wait asks again.
            try:
                walk(dialog, 0)
                for node in texts:
                    value = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
                    if value:
                        return value
            except GLib.GError:
                return None
        return None

    def click_button(self, name, index):
        """Clicks the `index`-th button called `name` (top to bottom) as a user would."""
        boxes = self.wait_until(lambda: self.buttons_named(name)[index:] and self.buttons_named(name),
                                f"no button {name!r} number {index + 1} in the accessibility tree", timeout=10)
        x, y, width, height = boxes[index]
        self.x.click(x + width // 2, y + height // 2)

    def test_01_hotkeys_capture_in_the_repeat_row_and_closing_mid_capture(self):
        # The bar's page creates the settings window hidden in advance; opening settings shows it.
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        self.event_seen("bv:settings_window_ready")
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.wait_until(lambda: "Settings page shown: general" in self.app.logged(), "General was never shown")
        self.emit("bv:navigate_settings_section", "general#hotkeys", window="settings")
        time.sleep(1.2)
        self.shot(settings, "general-hotkeys")

        # "Record combination" of the Repeat row (the next control after the switch), then Ctrl+Alt+R.
        self.click_button("Record combination", 1)
        self.wait_until(lambda: "Key capture started" in self.app.logged(), "the capture did not start",
                        detail=lambda: "\n".join(l for l in self.app.logged().splitlines() if "stuck" in l or "GeneralSettings" in l))
        time.sleep(0.3)
        held = {}

        def while_held():
            held["progress"] = self.wait_until(
                lambda: [p for p in self.events.named("hotkey-capture-progress") if p == ["Ctrl", "Alt", "R"]],
                "the held keys were not reported", timeout=5)
            time.sleep(PAINT_LAG_S)
            self.shot(settings, "general-hotkeys-capturing")
        self.press(["Control_L", "Alt_L", "r"], check_held=while_held)
        self.wait_until(lambda: self.stored().get("repeat_last_hotkey") == "Ctrl+Alt+R",
                        "Ctrl+Alt+R was not stored", detail=lambda: str(self.stored()))
        self.assertTrue(any(r.get("hotkey") == "Ctrl+Alt+R" and not r.get("cancelled")
                            for r in self.events.named("hotkey-capture-result")))
        time.sleep(PAINT_LAG_S)
        self.shot(settings, "general-hotkeys-repeat-set")

        # A second capture (Tab passes the row's clear button), ended by closing the window.
        results = len(self.events.named("hotkey-capture-result"))
        captures = self.app.logged().count("Key capture started")
        self.click_button("Record combination", 1)
        self.wait_until(lambda: self.app.logged().count("Key capture started") > captures, "the second capture did not start")
        self.close_by_title_bar(settings, "settings")
        ended = self.wait_until(lambda: self.events.named("hotkey-capture-result")[results:],
                                "closing the window did not end the capture", timeout=10)
        self.assertTrue(ended[0]["cancelled"], ended)
        self.assertEqual(self.stored().get("repeat_last_hotkey"), "Ctrl+Alt+R")

        # The recording hotkey (Ctrl+Alt, hold) works again.
        starts = len(self.events.named("hotkey-start-recording"))
        self.press(["Control_L", "Alt_L"], hold_s=0.1, check_held=lambda: self.wait_until(
            lambda: len(self.events.named("hotkey-start-recording")) > starts,
            "the recording hotkey did not start a recording", timeout=5))


    def test_02_general_page_and_the_diagnostics_save_dialog(self):
        if not self.x.shown("settings"):
            self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
            self.event_seen("bv:settings_window_ready")
            self.open("settings", lambda: self.emit("open-settings"))
        settings = self.open("settings")
        self.emit("bv:navigate_settings_section", "general", window="settings")
        time.sleep(PAINT_LAG_S)
        self.shot(settings, "general")
        # On Linux the back end does not support elevation: no run-as-administrator row.
        self.assertEqual(self.accessible(lambda roles, role, label: label == "Run as administrator"), [])

        # "Save diagnostics file" opens the GTK save dialog proposing the file name; Return saves it.
        self.click_button("Save diagnostics file", 0)
        name = self.wait_until(self.save_dialog_name, "no save dialog with a proposed name", timeout=15)
        self.assertEqual(name, "brimvale-diagnostics.md")
        self.x.key("Return")
        line = self.wait_until(lambda: [l for l in self.app.logged().splitlines() if "Diagnostics exported to " in l],
                               "the diagnostics were not saved", timeout=15,
                               detail=lambda: "\n".join(l for l in self.app.logged().splitlines() if "iagnostics" in l))
        path = line[0].split("Diagnostics exported to ", 1)[1].strip()
        self.assertEqual(path, os.path.join(self.work_dir, "brimvale-diagnostics.md"))
        self.assertTrue(os.path.getsize(path) > 100, path)
        time.sleep(PAINT_LAG_S)
        self.shot(settings, "general-diagnostics-saved")
        # The "Diagnostics saved" toast covers the title bar's close button until it goes.
        time.sleep(SUCCESS_TOAST_S)
        self.close_by_title_bar(settings, "settings")

    def test_03_escape_ends_a_hotkey_capture_and_only_a_second_escape_closes(self):
        if not self.x.shown("settings"):
            self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
            self.event_seen("bv:settings_window_ready")
            self.open("settings", lambda: self.emit("open-settings"))
        settings = self.open("settings")
        # The page hears keys only with the focus: the window may take it, and the click below gives it.
        self.call("set_window_no_activate", {"enabled": False}, window="settings")
        self.emit("bv:navigate_settings_section", "general#hotkeys", window="settings")
        self.wait_until(lambda: len(self.buttons_named("Record combination")) == 3, "the three capture buttons are not shown")
        before = self.stored().get("hotkey_combination")
        results = len(self.events.named("hotkey-capture-result"))
        captures = self.app.logged().count("Key capture started")

        # The recording hotkey's own "Record combination", then Escape as the panel says.
        self.click_button("Record combination", 0)
        self.wait_until(lambda: self.app.logged().count("Key capture started") > captures, "the capture did not start")
        self.wait_until(lambda: len(self.buttons_named("Record combination")) == 2, "the capture panel did not replace the row")
        # A press as long as a person's: the back end's capture and the page both see it.
        self.press(["Escape"], hold_s=0.15)
        ended = self.wait_until(lambda: self.events.named("hotkey-capture-result")[results:],
                                "Escape did not end the capture", timeout=10)
        self.assertTrue(ended[0]["cancelled"], ended)
        # The page took that Escape: the row is back and the window stays.
        self.wait_until(lambda: len(self.buttons_named("Record combination")) == 3, "the capture panel stayed after Escape")
        self.assertIsNotNone(self.x.shown("settings"), "Escape during the capture closed the settings window")
        self.assertEqual(self.stored().get("hotkey_combination"), before)
        self.assertFalse(accessible_tree.any_text_contains("Press the desired key combination"))
        time.sleep(PAINT_LAG_S)
        self.shot(settings, "general-hotkeys-capture-escaped")
        self.assertIsNotNone(self.x.shown("settings"), "the settings window went away after the capture's Escape")

        # Nobody handles the next Escape: the window closes.
        self.x.key("Escape")
        self.gone("settings")
        self.assertEqual(self.stored().get("hotkey_combination"), before)

    def test_04_diagnostics_saved_into_the_data_folder_are_refused_in_the_page_words(self):
        if not self.x.shown("settings"):
            self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
            self.event_seen("bv:settings_window_ready")
            self.open("settings", lambda: self.emit("open-settings"))
        settings = self.open("settings")
        self.emit("bv:navigate_settings_section", "general", window="settings")
        # The save dialog's name field takes a whole path: a file in the program's own data folder.
        target = os.path.join(self.app.dir, "brimvale-diagnostics.md")
        self.click_button("Save diagnostics file", 0)
        self.wait_until(self.save_dialog_name, "no save dialog with a proposed name", timeout=15)
        self.x.chord(["Control_L", "a"])
        self.x.type_text(target)
        self.x.key("Return")
        self.wait_until(lambda: "Save diagnostics failed" in self.app.logged(), "the save was not refused", timeout=15,
                        detail=lambda: "\n".join(l for l in self.app.logged().splitlines() if "iagnostics" in l))
        # The toast names the refusal in the page's language (English here), never the unexpected error.
        self.wait_until(lambda: accessible_tree.any_text_contains(OWN_FOLDER_REFUSAL),
                        "the toast does not name the refusal", timeout=10)
        self.assertFalse(accessible_tree.any_text_contains("Unexpected error"))
        self.assertFalse(os.path.exists(target), "a file was written into the data folder")
        time.sleep(PAINT_LAG_S)
        self.shot(settings, "general-diagnostics-own-folder-refused")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
