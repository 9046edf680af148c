#!/usr/bin/env python3
"""The windows after a language switch, the update server's requests, and
where the web engine keeps its files, in the real GTK/WebKitGTK shell under
Xvfb (run under scripts/with-desktop).

A language chosen while the program runs reaches every window at once: a
notice the bar shows and the settings window's X title change with it, both
ways. The update server (a loopback HTTPS stand-in that counts requests,
with the waits shortened by the automated-run knobs) is asked once at start
and never by the settings window made hidden in advance, however many
checking rounds go by; opening the About window asks once more.

In Russian, the tray's menu (read over D-Bus as a tray host reads it) words
every item of the bar's menu (opened with a right click) as the bar does,
and its translation list names the same languages in Russian; no label of
the catalogue's filter row is cut short at the settings window's size.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
import status_item  # noqa: E402
from real_shell import BAR_SIZE, PILL, RealShellCase  # noqa: E402
from updater_bridge_test import UpdateServer, make_test_ca  # noqa: E402

TOO_SHORT = {"en": "Too short — hold the key a moment longer",
             "ru": "Слишком коротко — удерживайте клавишу чуть дольше"}
SETTINGS_TITLE = {"en": "Brimvale - Settings", "ru": "Brimvale - Настройки"}
# The checking rounds come this often in the run: twelve minutes of a
# user's run hold two of the default's 6-hour rounds; here a hundred and
# fifty of them go by in a few seconds.
CHECK_DELAY_MS = 1500
RECHECK_MS = 50
# The rounds that must go by without a second request, each read from the
# line the main window logs when a round finds the last check recent, and
# how long they may take on a loaded machine.
QUIET_ROUNDS = 150
QUIET_ROUNDS_TIMEOUT_S = 60
# The rounds after the About window's check, and how long they may take.
ROUNDS_AFTER_ABOUT = 12
ROUND_SKIPPED = "Updater: skipping auto-check (last check < 24h ago)"
CHECK_ANSWERED = "Updater: no update available"
# How long "at once" may take: the event's way to each page and a repaint.
AT_ONCE_S = 3

# The Russian texts the cases look for: the bar's translation item, the
# catalogue's title.
TRANSLATE_RU = "Переводить на"
CATALOGUE_RU = "Модели"
# Ink at least this far (levels, the three channels summed) from a control's
# middle colour is text; an ellipsis ends a cut label in a dot this small,
# low in the text's line (none of the filter labels ends in a full stop).
INK_LEVELS = 120
DOT_PX = 3
# The part of a drop-down's box right of its label: the chevron and padding.
DROPDOWN_CHEVRON_PX = 20


def ink_runs(pixels):
    """The runs of columns holding text ink: (first, last, top, bottom) each."""
    import numpy
    colours = pixels[:, :, :3].astype(int)
    middle = numpy.median(colours.reshape(-1, 3), axis=0)
    ink = numpy.abs(colours - middle).sum(axis=2) > INK_LEVELS
    runs, start = [], None
    for x, on in enumerate(list(ink.any(axis=0)) + [False]):
        if on and start is None:
            start = x
        elif not on and start is not None:
            rows = numpy.nonzero(ink[:, start:x].any(axis=1))[0]
            runs.append((start, x - 1, int(rows.min()), int(rows.max())))
            start = None
    return runs


def ends_in_ellipsis(pixels):
    """Whether the text painted in `pixels` ends in a small dot low in its line."""
    runs = ink_runs(pixels)
    if len(runs) < 2:
        return False
    top, bottom = min(r[2] for r in runs), max(r[3] for r in runs)
    first, last, dot_top, dot_bottom = runs[-1]
    return last - first < DOT_PX and dot_bottom - dot_top < DOT_PX and dot_top >= (top + bottom) / 2


def x_title(xid):
    """The window's _NET_WM_NAME (UTF-8), as a window manager shows it."""
    # xprop writes a UTF-8 title as it is only under a UTF-8 locale.
    out = subprocess.run(["xprop", "-id", hex(xid), "_NET_WM_NAME"], capture_output=True, text=True, timeout=10,
                         env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    return out.split("=", 1)[1].strip().strip('"') if "=" in out else ""


class LanguageUpdatesAndWebDataTest(RealShellCase):
    @classmethod
    def setUpClass(cls):
        cls.ca_dir = tempfile.mkdtemp(prefix="brimvale-ca-")
        cls.addClassCleanup(shutil.rmtree, cls.ca_dir, True)
        ca = make_test_ca(cls.ca_dir)
        cls.server = UpdateServer(cls.ca_dir)
        cls.addClassCleanup(cls.server.close)
        # An older version than the program's: every check succeeds and offers nothing.
        cls.server.manifest("0.0.1")
        cls.env_extra = {
            "BRIMVALE_TEST_UPDATER_ENDPOINT": f"{cls.server.origin}/dl/latest.json",
            "BRIMVALE_TEST_UPDATER_CA": ca,
            "BRIMVALE_TEST_UPDATER_CHECK_DELAY_MS": str(CHECK_DELAY_MS),
            "BRIMVALE_TEST_UPDATER_RECHECK_MS": str(RECHECK_MS),
        }
        super().setUpClass()

    def manifest_requests(self):
        return [path for path in self.server.seen if path.endswith("latest.json")]

    def wait_for_rounds(self, rounds, timeout):
        """Waits until `rounds` more checking rounds have gone by."""
        before = self.app.logged().count(ROUND_SKIPPED)
        self.wait_until(lambda: self.app.logged().count(ROUND_SKIPPED) >= before + rounds,
                        f"{rounds} checking rounds did not go by", timeout=timeout,
                        detail=lambda: f"({self.app.logged().count(ROUND_SKIPPED) - before} did)")

    def switch_language(self, language):
        self.engine("set_setting", {"key": "language", "value": language})

    def test_1_update_server_asked_once_at_start_and_never_by_the_window_made_in_advance(self):
        self.open("main", size=BAR_SIZE, timeout=90)
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        self.wait_until(lambda: self.manifest_requests(), "the start's check never came", timeout=60,
                        detail=lambda: str(self.server.seen))
        # A hundred and fifty checking rounds, the window made in advance
        # and a visible opening of the settings window: no second request.
        self.open("settings", lambda: self.emit("open-settings"))
        self.wait_until(lambda: "Settings page shown: general" in self.app.logged(), "General was never shown")
        self.wait_for_rounds(QUIET_ROUNDS, QUIET_ROUNDS_TIMEOUT_S)
        self.assertEqual(len(self.manifest_requests()), 1, self.server.seen)
        # Opening About asks once more, once: its check is answered and the
        # rounds go on without another request.
        answered = self.app.logged().count(CHECK_ANSWERED)
        self.open("about", lambda: self.engine("open_about_window"))
        self.wait_until(lambda: len(self.manifest_requests()) == 2, "opening About did not check", timeout=30)
        self.wait_until(lambda: self.app.logged().count(CHECK_ANSWERED) > answered, "About's check was not answered",
                        timeout=30)
        self.wait_for_rounds(ROUNDS_AFTER_ABOUT, QUIET_ROUNDS_TIMEOUT_S)
        self.assertEqual(len(self.manifest_requests()), 2, self.server.seen)

    def test_2_a_language_switch_reaches_a_bar_notice_and_the_settings_title_at_once(self):
        self.open("main", size=BAR_SIZE, timeout=90)
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.wait_until(lambda: x_title(settings.xid) == SETTINGS_TITLE["en"], "the settings window's title",
                        detail=lambda: x_title(settings.xid))
        for language, before in (("ru", "en"), ("en", "ru")):
            # A notice the bar words itself (a dictation too short), shown in the tooltip.
            self.emit("bv:transcription_completed", {"cancelled": True, "reason": "too_short"})
            self.open("tooltip", timeout=30)
            self.wait_until(lambda: accessible_tree.any_text_contains(TOO_SHORT[before]),
                            f"the notice in {before} is not shown")
            self.switch_language(language)
            self.wait_until(lambda: accessible_tree.any_text_contains(TOO_SHORT[language]),
                            f"the shown notice did not change to {language}", timeout=AT_ONCE_S)
            self.wait_until(lambda: x_title(settings.xid) == SETTINGS_TITLE[language],
                            f"the settings window's title did not change to {language}", timeout=AT_ONCE_S,
                            detail=lambda: x_title(settings.xid))
            self.gone("tooltip", timeout=15)

    def test_3_the_main_window_has_a_title_and_the_web_engine_keeps_its_files_in_ours(self):
        main = self.open("main", size=BAR_SIZE, timeout=90)
        self.assertEqual(x_title(main.xid), "Brimvale")
        home = self.app.dir
        self.assertTrue(os.path.isdir(os.path.join(home, "webview")), os.listdir(home))
        for beside in (os.path.join(home, ".local", "share", "brimvale"), os.path.join(home, "cache", "brimvale")):
            self.assertFalse(os.path.exists(beside), f"{beside} was made")
        self.assertNotIn("migrated 1 files from legacy location", self.app.output())

    def close_if_shown(self, label):
        if self.x.shown(label) is not None:
            self.call("plugin:window|close", {"label": label})
            self.gone(label)

    def test_4_in_russian_the_tray_words_the_bars_menu_alike_and_the_filter_labels_are_whole(self):
        self.open("main", size=BAR_SIZE, timeout=90)
        self.switch_language("ru")
        self.addCleanup(self.switch_language, "en")
        tray = self.wait_until(lambda: (lambda m: m if m and any(label == TRANSLATE_RU for label, _ in m) else None)(
            status_item.menu_labels(self.app.proc.pid)), "the tray's menu is not in Russian on the session bus", timeout=30)
        # The bar's menu, opened as a user opens it; its translation list
        # opens on a click on its item.
        def right_click_opens():
            self.x.click(*PILL, button=3)
            return accessible_tree.wait(lambda: self.x.shown("contextmenu"), 10)
        self.wait_until(right_click_opens, "the bar's menu did not open on a right click", timeout=40)
        self.addCleanup(self.close_if_shown, "contextmenu")
        def items(role):
            """The names of the menu entries of `role`, read as the tree is
            walked (an entry that goes away meanwhile is not asked again)."""
            names = []

            def match(roles, r, name):
                if r == getattr(roles, role) and name:
                    names.append(name)
                    return True
                return False
            accessible_tree.find(match)
            return names
        bar = self.wait_until(lambda: items("MENU_ITEM") if TRANSLATE_RU in items("MENU_ITEM") else None,
                              "the bar's menu has no Russian translation item", timeout=15)
        tray_labels = [label for label, _ in tray] + [child for _, children in tray for child in children]
        self.assertEqual([item for item in bar if item not in tray_labels], [], f"bar {bar}, tray {tray}")
        translate = accessible_tree.named("MENU_ITEM", TRANSLATE_RU)[0]
        targets = self.click_until(lambda: accessible_tree.middle(translate), lambda: items("RADIO_MENU_ITEM"),
                                   "the bar's translation item")
        self.assertEqual(dict(tray)[TRANSLATE_RU], targets)
        self.assertTrue(all(re.search("[а-яё]", name, re.I) for name in targets), targets)

        # The catalogue at the settings window's own size: every label of
        # its filter row is painted whole, with no ellipsis at its end.
        settings = self.settle(self.open("settings", lambda: self.emit("open-settings")), "settings")
        self.addCleanup(self.close_if_shown, "settings")

        def catalogue():
            if accessible_tree.named("DIALOG", CATALOGUE_RU):
                return True
            self.emit("bv:navigate_settings_section", "model", window="settings")
            self.emit("bv:show_download_dialog", None)
            return accessible_tree.wait(lambda: accessible_tree.named("DIALOG", CATALOGUE_RU), 1)
        self.wait_until(catalogue, "the catalogue did not open", timeout=60)
        def filters():
            """(name, role name, box) of the settings window's drop-downs and toggles."""
            found = []
            for node in accessible_tree.find(lambda roles, role, name: role in (roles.COMBO_BOX, roles.TOGGLE_BUTTON)
                                             and bool(name)):
                try:
                    found.append((node.get_name(), node.get_role_name(), accessible_tree.box(node)))
                except Exception:  # a node that went away meanwhile
                    continue
            return [f for f in found if settings.x <= f[2][0] < settings.x + settings.width]
        self.wait_until(lambda: len(filters()) >= 5, "the catalogue's filter row is not there")
        shot = self.rested_shot(settings, "catalogue-filters-ru")
        cut = []
        for name, role, (x, y, width, height) in filters():
            right = DROPDOWN_CHEVRON_PX if role == "combo box" else 2
            label = shot.pixels[y - settings.y + 3:y - settings.y + height - 3, x - settings.x + 2:x - settings.x + width - right]
            if ends_in_ellipsis(label):
                cut.append(name)
        self.assertEqual(cut, [], "labels of the filter row are cut")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
