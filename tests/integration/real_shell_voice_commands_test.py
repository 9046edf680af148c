"""The voice-commands settings page in the real GTK/WebKitGTK shell.

The settings window opens on the page, paints (build/ui-shots/
real-voice-commands.png), and a new command made by hand through XTEST
input (Add, a Russian phrase typed into the chip input and Return, the
target F5, Save) lands in settings.json. The tester takes typed text (the
"Would fire" line, the test mode on while its field has the focus), and
"Import" opens the webview's own file chooser, which Escape closes without
a change. Controls below the list are found in the accessibility tree.
"""
import ctypes
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import real_shell  # noqa: E402
from bridge_client import parse_args  # noqa: E402
from real_shell import RealShellCase  # noqa: E402
import accessible_tree  # noqa: E402

DEFAULTS = os.path.join(HERE, "..", "..", "resources", "settings.default.json")
# The accent colour of the primary buttons (dark theme), and how far a pixel
# may be from it (a hovered button is a little darker).
ACCENT = (59, 130, 246)
ACCENT_TOLERANCE = 80
# Keys of the editor from its phrases' Russian entry: English entry, type, target.
TABS_TO_TARGET = 3
# From the target field: suggestions chevron, Record, Advanced, Cancel, Save.
TABS_TO_SAVE = 5
PHRASE = "новая команда"
# Keycodes the test desktop's keyboard leaves free, remapped while typing.
SPARE_KEYCODES = range(200, 250)
NEW_ID = "новая-команда"
TESTER_FIELD = "Test command"
TESTER_PHRASE = "Ziviz new line"
WOULD_FIRE = "Would fire:"
# The software-rendered page under Xvfb reaches the window's pixels a good
# while after it changed; screenshots of a change wait this long.
PAINT_LAG_S = 2.0
# A loaded machine: every wait that ends a step may take this long.
STEP_TIMEOUT_S = 60


def accent_boxes(pixels):
    """Bounding boxes (x0, y0, x1, y1) of the accent-coloured areas, found
    as runs of rows that hold accent pixels in overlapping column spans."""
    import numpy
    rgb = pixels[:, :, :3].astype(int)
    mask = (numpy.abs(rgb - numpy.array(ACCENT)).sum(axis=2) < ACCENT_TOLERANCE) & (pixels[:, :, 3] > 0)
    boxes = []
    for y in range(mask.shape[0]):
        xs = numpy.flatnonzero(mask[y])
        if xs.size == 0:
            continue
        # Split the row into runs separated by gaps wider than 8 pixels.
        runs, start = [], xs[0]
        for a, b in zip(xs, xs[1:]):
            if b - a > 8:
                runs.append((start, a))
                start = b
        runs.append((start, xs[-1]))
        for x0, x1 in runs:
            for box in boxes:
                if box[3] >= y - 1 and box[0] <= x1 and x0 <= box[2]:
                    box[0], box[2], box[3] = min(box[0], x0), max(box[2], x1), y
                    break
            else:
                boxes.append([x0, y, x1, y])
    return [tuple(int(v) for v in b) for b in boxes]


class VoiceCommandsShell(RealShellCase):
    """The program with the default settings and the helpers of the cases."""

    @classmethod
    def prepare(cls, data_dir):
        with open(DEFAULTS) as f:
            settings = json.load(f)
        settings.update(cls.settings)
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump(settings, f)

    def stored_list(self):
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            return json.load(f).get("voice_commands_list", [])

    def type_text(self, text):
        """Types `text` through XTEST: each distinct character gets a spare
        keycode remapped to its keysym (Unicode for non-ASCII, so Cyrillic
        needs no layout), all mapped before the first key goes down."""
        lib, xtst, display = self.x.lib, self.x.xtst, self.x.display
        lib.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        codes = {}
        for char in dict.fromkeys(text):
            code = SPARE_KEYCODES[len(codes)]
            keysym = 0x01000000 | ord(char) if ord(char) > 0x7F else ord(char)
            syms = (ctypes.c_ulong * 2)(keysym, keysym)
            lib.XChangeKeyboardMapping(display, code, 2, syms, 1)
            codes[char] = code
        lib.XSync(display, 0)
        time.sleep(0.5)
        for char in text:
            xtst.XTestFakeKeyEvent(display, codes[char], 1, 0)
            xtst.XTestFakeKeyEvent(display, codes[char], 0, 0)
            lib.XSync(display, 0)
            time.sleep(0.04)

    def press(self, name, times=1):
        for _ in range(times):
            self.x.key(name)
            time.sleep(0.1)

    def open_page(self):
        """The settings window on the voice-commands page."""
        if not self.x.windows("settings"):
            self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.wait_until(lambda: "Settings page shown:" in self.app.logged(), "no settings page was shown")

        # The frame subscribes to navigation once its start-up reads are done: ask until it turns.
        def turned():
            if "Settings page shown: voice_commands" in self.app.logged():
                return True
            self.emit("bv:navigate_settings_section", "voice_commands", window="settings")
            time.sleep(0.5)
            return False
        self.wait_until(turned, "the voice-commands page was not shown", timeout=20)
        return settings

    def add_button(self, settings, name):
        """Where "Add" is: the small accent button at the right of the
        commands card (the active tab is wide, the row switches sit at the
        left, the frame's Close button at the bottom); waits for it to paint."""
        self.x.move(settings.x + 20, settings.y + settings.height - 60)

        def found():
            shot = self.shot(settings, name)
            boxes = [b for b in accent_boxes(shot.pixels)
                     if b[2] - b[0] < 120 and 8 < b[3] - b[1] < 40 and b[0] > settings.width * 0.6
                     and b[3] < settings.height - 120]
            return min(boxes, key=lambda b: b[1]) if boxes else None
        return self.wait_until(found, "the commands card with its Add button did not paint", timeout=20)

    def changed_share(self, settings, before):
        """The share of the window's pixels that differ from `before`."""
        import numpy
        now = self.shot(settings, "voice-commands-editor").pixels[:, :, :3].astype(int)
        return float((numpy.abs(now - before).sum(axis=2) > 30).mean())

    def open_editor(self, settings, add):
        """Clicks "Add" until the editor's backdrop covers the page: on a
        loaded machine the first click may only focus the window."""
        x0, y0, x1, y1 = add
        before = self.shot(settings, "voice-commands").pixels[:, :, :3].astype(int)
        for attempt in range(3):
            if attempt:
                print(f"the editor did not open: clicking Add again (attempt {attempt + 1})", flush=True)
            self.x.click(settings.x + (x0 + x1) // 2, settings.y + (y0 + y1) // 2)
            deadline = time.time() + 15
            while time.time() < deadline:
                if self.changed_share(settings, before) > 0.3:
                    time.sleep(0.5)  # the card takes the focus once it has opened
                    return
                time.sleep(0.3)
        self.fail("the command editor did not open")

    def fill_and_save(self):
        # The dialog takes the focus on its card; Tab twice reaches the Russian phrases.
        self.press("Tab", 2)
        self.type_text(PHRASE)
        self.press("Return")
        self.press("Tab", TABS_TO_TARGET)
        self.type_text("F5")
        self.press("Tab", TABS_TO_SAVE)
        self.press("Return")


class VoiceCommandsRealShellTest(VoiceCommandsShell):
    def test_1_the_page_maps_and_a_command_is_added_by_hand(self):
        settings = self.open_page()
        add = self.add_button(settings, "voice-commands")
        before = len(self.stored_list())

        def saved():
            try:
                commands = self.stored_list()
            except (OSError, ValueError):
                return False
            return len(commands) == before + 1 and any(c.get("id") == NEW_ID for c in commands)

        # Keys typed while a loaded machine is still laying out the editor can
        # go astray: then the editor is closed with Escape and filled again.
        for attempt in range(3):
            if attempt:
                print(f"the new command was not saved: closing the editor and filling it again "
                      f"(attempt {attempt + 1})", flush=True)
                self.press("Escape")
                time.sleep(1)
                self.assertEqual(len(self.stored_list()), before, "a failed attempt saved something")
            self.open_editor(settings, add)
            self.fill_and_save()
            deadline = time.time() + 30
            while time.time() < deadline and not saved():
                time.sleep(0.2)
            if saved():
                break
        self.assertTrue(saved(), f"the new command did not reach settings.json "
                                 f"(ids: {[c.get('id') for c in self.stored_list()][-3:]})\n{self.app.logged()[-4000:]}")
        added = next(c for c in self.stored_list() if c["id"] == NEW_ID)
        self.assertEqual(added["phrases"]["ru"], [PHRASE])
        self.assertEqual(added["action"], {"type": "key", "target": "F5"})
        self.assertEqual(before + 1, 26)
        self.close_by_title_bar(settings, "settings")


class VoiceCommandsTesterRealShellTest(VoiceCommandsShell):
    """A program of its own: in the automated-run mode a window refuses the
    focus once it has had it, so typed keys reach only a settings window
    shown for the first time."""

    def stored_test_mode(self):
        try:
            with open(os.path.join(self.app.dir, "settings.json")) as f:
                return json.load(f).get("voice_commands_test_mode")
        except (OSError, ValueError):
            return None

    def field_of_tester(self):
        return self.wait_until(lambda: accessible_tree.named("ENTRY", TESTER_FIELD), "no tester field in the accessibility tree",
                               timeout=STEP_TIMEOUT_S)[0]

    def click_node(self, node, what):
        """Scrolls the node into view and clicks its middle once it is on the window."""
        accessible_tree.scroll_into_view(node)

        def placed():
            x, y, width, height = accessible_tree.box(node)
            return (x + width // 2, y + height // 2) if width > 0 and height > 0 and 0 < y < real_shell.SCREEN[1] else None
        x, y = self.wait_until(placed, f"the {what} was not scrolled into view", timeout=STEP_TIMEOUT_S,
                               detail=lambda: str(accessible_tree.box(node)))
        self.x.click(x, y)

    def test_tester_takes_typed_text_and_import_opens_the_file_chooser(self):
        settings = self.open_page()
        settings = self.settle(settings, "settings")
        field = self.field_of_tester()
        self.click_node(field, "tester field")
        if not accessible_tree.wait(lambda: self.stored_test_mode() is True, 10):
            print("retry: the first click on the tester field did not focus it; clicking again", flush=True)
            self.click_node(field, "tester field")
        self.wait_until(lambda: self.stored_test_mode() is True,
                        "focus in the tester field did not write voice_commands_test_mode true", timeout=STEP_TIMEOUT_S)

        self.type_text(TESTER_PHRASE)
        if not accessible_tree.wait(lambda: accessible_tree.text_of(field) == TESTER_PHRASE, 10):
            print(f"retry: the tester field held {accessible_tree.text_of(field)!r}; typing again", flush=True)
            self.press("End")
            for _ in range(len(accessible_tree.text_of(field))):
                self.x.key("BackSpace")
            self.type_text(TESTER_PHRASE)
        self.wait_until(lambda: accessible_tree.text_of(field) == TESTER_PHRASE, "the typed phrase did not reach the tester field",
                        timeout=STEP_TIMEOUT_S, detail=lambda: repr(accessible_tree.text_of(field)))
        self.wait_until(lambda: accessible_tree.any_text_contains(WOULD_FIRE), "the tester did not show the Would fire line",
                        timeout=STEP_TIMEOUT_S)
        self.assertTrue(accessible_tree.any_text_contains("Press Enter"), "the matched command's summary is missing")
        # The field still has the focus: the test mode stays on.
        self.assertIs(self.stored_test_mode(), True)
        time.sleep(PAINT_LAG_S)
        self.shot(settings, "voice-commands-tester", min_colours=20)

        # "Import" opens the webview's own file chooser; Escape closes it and nothing changes.
        before = self.stored_list()
        button = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", "Import"), "no Import button in the accessibility tree",
                                 timeout=STEP_TIMEOUT_S)[0]
        self.click_node(button, "Import button")
        if not accessible_tree.wait(accessible_tree.file_choosers, 15):
            print("retry: no file chooser after the first click on Import; clicking again", flush=True)
            self.click_node(button, "Import button")
        chooser = self.wait_until(accessible_tree.file_choosers, "Import opened no file chooser", timeout=STEP_TIMEOUT_S)[0]
        self.assertGreater(accessible_tree.box(chooser)[2], 0, "the file chooser is not mapped")
        # The field lost the focus to the button: the test mode is off again.
        self.wait_until(lambda: self.stored_test_mode() is False, "leaving the tester field did not end the test mode",
                        timeout=STEP_TIMEOUT_S)
        self.x.key("Escape")
        if not accessible_tree.wait(lambda: not accessible_tree.file_choosers(), 10):
            print("retry: the file chooser stayed after Escape; pressing it again", flush=True)
            self.x.key("Escape")
        self.wait_until(lambda: not accessible_tree.file_choosers(), "Escape did not close the file chooser",
                        timeout=STEP_TIMEOUT_S)
        time.sleep(PAINT_LAG_S)
        self.assertEqual(self.stored_list(), before)
        self.assertFalse(accessible_tree.any_text_contains("They will be added to your current list"),
                         "a cancelled chooser asked to import")
        self.close_by_title_bar(settings, "settings")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
