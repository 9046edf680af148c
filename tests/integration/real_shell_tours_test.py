#!/usr/bin/env python3
"""The guided tours in the real GTK/WebKitGTK shell under Xvfb (run under
scripts/with-desktop): a settings window created through the bridge as the
main window's page with `section=model&action=tour` maps and runs the
Recognition tour (build/ui-shots/tour-gtk.png); given the keyboard, Escape
skips the tour and leaves the window mapped, and a tour started again with
bv:start_section_tour ends completed with Right, Right and Enter.
"""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import real_shell  # noqa: E402
from real_shell import BAR_SIZE, RealShellCase  # noqa: E402


class ToursInTheRealShell(RealShellCase):
    def test_tour_keys_in_webkitgtk(self):
        self.open("main", size=BAR_SIZE, timeout=90)
        # A window the test makes itself: the one the bar made in advance goes first.
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        self.call("plugin:window|destroy", {"label": "settings"})
        self.wait_until(lambda: not self.x.windows("settings"), "the settings window was not destroyed")
        logged = lambda text: self.app.logged().count(text)  # noqa: E731
        started = logged("Tour started: model")
        self.call("plugin:webview|create_webview_window", {"options": dict(
            label="settings", url="index.html?mode=settings&section=model&action=tour", title="Settings",
            width=900, height=700, center=True, decorations=False, transparent=False, visible=True)})
        settings = self.open("settings")
        self.wait_until(lambda: logged("Tour started: model") > started, "the URL's tour never started")
        self.shot(settings, "tour-gtk")
        os.replace(os.path.join(self.shots_dir, "real-tour-gtk.png"), os.path.join(self.shots_dir, "tour-gtk.png"))

        # The keyboard: the window may take the focus, and a click in its middle (the card, or the dim layer) gives it.
        self.call("set_window_no_activate", {"enabled": False}, window="settings")
        self.x.click(settings.x + settings.width // 2, settings.y + settings.height // 2)
        time.sleep(0.5)
        skipped = logged("Tour ended: model (skipped)")
        # One press each: a second Escape after the tour would close the window.
        self.x.key("Escape")
        self.wait_until(lambda: logged("Tour ended: model (skipped)") > skipped, "Escape did not skip the tour",
                        timeout=15)
        time.sleep(0.5)
        self.assertTrue(any(self.x.mapped(w) for w in self.x.windows("settings")),
                        "Escape during the tour closed the settings window")

        completed = logged("Tour ended: model (completed)")
        self.emit("bv:start_section_tour", "model")
        self.wait_until(lambda: logged("Tour started: model") > started + 1, "bv:start_section_tour did not start it")
        self.x.key("Right")
        self.x.key("Right")
        # The last step looks for its target for up to a second (longer on a
        # loaded machine) before the card takes the focus, and Enter counts
        # only on the card: it is pressed again until the tour has ended. The
        # focus then goes back to the page's body, where Enter does nothing.
        def enter_completes():
            self.x.key("Return")
            time.sleep(0.5)
            return logged("Tour ended: model (completed)") > completed
        self.wait_until(enter_completes, "Right, Right and Enter did not complete the tour", timeout=20)
        self.close_by_title_bar(settings, "settings")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
