"""The History page in the real GTK/WebKitGTK shell (see real_shell_test.py),
on the simulated platform with the tiny Whisper model: the settings window
opened on History shows a dictation made meanwhile and paints
(build/ui-shots/real-history.png, real-history-stats.png with the
statistics); the entry's "Copy text" puts its text on the X clipboard, and
"Play audio" loads the WAV in WebKitGTK, draws its waveform and plays it;
"Clear all history" asks first (real-history-confirm.png), Cancel keeps the
entry and the dialog's own button empties the history."""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args, tiny_whisper_setup  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
import x_desktop  # noqa: E402
from real_shell import RealShellCase  # noqa: E402

# How long the dictation's transcription may take on a loaded machine.
TRANSCRIPTION_TIMEOUT_S = 120
# The middle of an entry's first action button from the box's left border
# and from the end of that border's straight part (page zoom 0.75).
COPY_FROM_LEFT = 21
COPY_FROM_BOTTOM = 13
# How long WebKit's media pipeline may take to load the WAV: in the run's
# fresh home its GStreamer plug-in registry is built first, which is slow on
# a loaded machine.
MEDIA_TIMEOUT_S = 90
# How long "Copied!" shows, with a margin.
COPIED_FLASH_S = 2.5
# From one action button to the next.
ACTION_STEP = 24
# The player's play button from the entry box's left border and bottom, and
# the upper rows of its waveform above that bottom.
PLAY_FROM_LEFT = 26
PLAY_FROM_BOTTOM = 55
WAVE_FROM_BOTTOM = (44, 36)
# The confirmation dialog's question.
CLEAR_QUESTION = "Delete all transcription history?"
# A box's border differs this much (sum of R, G and B) from its neighbour.
BORDER_CONTRAST = 12


def lowest_box(shot, min_height=45, max_height=400):
    """(x, top, bottom) of the left border of the lowest bordered box in the
    middle of the window (the sidebar's full-height edge is too tall to
    count), or None."""
    import numpy
    gray = shot.pixels[:, :, :3].astype(int).sum(axis=2)
    height, width = gray.shape
    edge = numpy.abs(gray[:, 1:] - gray[:, :-1]) > BORDER_CONTRAST
    best = None
    for x in range(width // 5, width * 3 // 5):
        column = edge[:, x]
        y = 0
        while y < height:
            if not column[y]:
                y += 1
                continue
            top = y
            while y < height and column[y]:
                y += 1
            if min_height <= y - top <= max_height and (best is None or y > best[2] + 2
                                                         or (abs(y - best[2]) <= 2 and x < best[0])):
                best = (x, top, y)
    return best


class HistoryPageTest(RealShellCase):
    # The entry's buttons can lie where the bar usually sits.
    settings = dict(RealShellCase.settings, **real_shell.BAR_CLEAR_SETTINGS)

    @classmethod
    def prepare(cls, data_dir):
        tiny_whisper_setup(real_shell.ARGS.fixtures, **{k: v for k, v in cls.settings.items()
                                                        if k not in ("service",)})(data_dir)

    def clipboard(self):
        result = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True, timeout=5)
        return result.stdout if result.returncode == 0 else None

    def test_history_page_with_a_dictation(self):
        if x_desktop.tool_missing("xclip"):
            self.skipTest("xclip missing")
        # Early in the start the main page may not listen yet: the request repeats.
        asked = []

        def ask_for_settings():
            if len(asked) % 20 == 0:
                self.emit("open-settings")
            asked.append(1)
            return self.x.shown("settings")
        self.wait_until(ask_for_settings, "the settings window did not show")
        settings = self.open("settings")
        navigations = []

        def show_history():
            if len(navigations) % 20 == 0:
                self.emit("bv:navigate_settings_section", "history", window="settings")
            navigations.append(1)
            return "Settings page shown: history" in self.app.logged()
        self.wait_until(show_history, "the History page did not show")
        settings = self.settle(settings, "settings")
        empty = lowest_box(self.shot(settings, "history-empty"))

        # The dictation reaches the open page (and its statistics) by itself.
        self.dictate(os.path.join(real_shell.ARGS.fixtures, "speech-en.wav"))
        entries = self.wait_until(lambda: self.engine("get_history", {"limit": 50})["value"]["entries"],
                                  "the dictation was not stored", TRANSCRIPTION_TIMEOUT_S)
        text = entries[0]["text"]
        self.assertTrue(text.strip(), entries)
        # The entry is the lowest bordered box of the page once it has come
        # and the page has stopped moving; "Copy text" is the first button of
        # its bottom row.
        seen = []

        def steady_box():
            seen.append(lowest_box(self.shot(settings, "history")))
            last = seen[-1]
            return last if len(seen) > 2 and last is not None and last != empty and last == seen[-2] == seen[-3] else None
        left, _, bottom = self.wait_until(steady_box, "no entry box on the History page", timeout=30)
        copy = (settings.x + left + COPY_FROM_LEFT, settings.y + bottom - COPY_FROM_BOTTOM)
        clicks = []

        def copied():
            # The first click may only give the window the focus: it repeats every 2 s.
            if len(clicks) % 40 == 0:
                self.x.click(*copy)
            clicks.append(1)
            return self.clipboard() == text
        self.wait_until(copied, f"the clipboard does not hold {text!r}", timeout=10,
                        detail=lambda: f"(clipboard {self.clipboard()!r})")
        self.shot(settings, "history-stats")
        # "Copied!" widens the copy button for 2 s; the buttons after it move back then.
        time.sleep(COPIED_FLASH_S)

        # "Play audio" (the entry's fifth button) opens the player under the
        # entry; its play button sits at the player's top left.
        self.x.click(settings.x + left + COPY_FROM_LEFT + 4 * ACTION_STEP, settings.y + bottom - COPY_FROM_BOTTOM)
        self.wait_until(lambda: "History audio ready" in self.app.logged(), "the recording did not load in WebKitGTK",
                        timeout=MEDIA_TIMEOUT_S, detail=lambda: (self.shot(settings, "history-player-debug") and "") + "\n".join(
                            line for line in self.app.logged().splitlines() if "History audio" in line or "audio" in line.lower())[-3000:])
        seen.clear()
        left, _, bottom = self.wait_until(steady_box, "no entry box after opening the player", timeout=15)
        # Loud bars reach the upper rows of the waveform; silence draws only its middle line.
        self.wait_until(lambda: real_shell.marked_pixels(self.shot(settings, "history-player").pixels[
            bottom - WAVE_FROM_BOTTOM[0]:bottom - WAVE_FROM_BOTTOM[1], left + 10:left + 400]) > 50,
            "the waveform is not drawn", timeout=MEDIA_TIMEOUT_S)
        self.x.click(settings.x + left + PLAY_FROM_LEFT, settings.y + bottom - PLAY_FROM_BOTTOM)
        self.wait_until(lambda: "History audio playing" in self.app.logged(), "the recording does not play in WebKitGTK",
                        timeout=15)

        # "Clear all history" asks first: Cancel keeps the entry, the
        # dialog's own "Clear all history" empties the history.
        def clear_buttons():
            return accessible_tree.named("PUSH_BUTTON", "Clear all history")

        def dialog_open():
            return accessible_tree.any_text_contains(CLEAR_QUESTION)
        toolbar = self.wait_until(clear_buttons, "no Clear all history button")[0]
        accessible_tree.scroll_into_view(toolbar)
        self.click_until(lambda: accessible_tree.middle(toolbar), dialog_open, "Clear all history (toolbar)")
        self.shot(settings, "history-confirm")
        cancel = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", "Cancel"), "no Cancel in the dialog")[0]
        self.click_until(lambda: accessible_tree.middle(cancel), lambda: not dialog_open(), "Cancel")
        self.assertEqual(len(self.engine("get_history", {"limit": 50})["value"]["entries"]), len(entries))

        self.click_until(lambda: accessible_tree.middle(toolbar), dialog_open, "Clear all history (toolbar, again)")
        toolbar_place = accessible_tree.box(toolbar)
        confirm = self.wait_until(lambda: [b for b in clear_buttons() if accessible_tree.box(b) != toolbar_place],
                                  "the dialog has no Clear all history button")[0]
        self.click_until(lambda: accessible_tree.middle(confirm),
                         lambda: not self.engine("get_history", {"limit": 50})["value"]["entries"],
                         "Clear all history (dialog)")
        self.close_by_title_bar(settings, "settings")


def add_arguments(parser):
    real_shell.add_arguments(parser)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
