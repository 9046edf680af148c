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
"""
import os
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
from real_shell import BAR_SIZE, RealShellCase  # noqa: E402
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


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
