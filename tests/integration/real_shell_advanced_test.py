#!/usr/bin/env python3
"""The Advanced settings page in the real GTK/WebKitGTK shell under Xvfb
(run under scripts/with-desktop): the settings window opened as the bar
opens it and turned to `advanced` maps and paints (build/ui-shots/
real-advanced.png), and its live log viewer shows a new back-end log line
(a settings export's) without any reload, which proves the `log://log`
bridge in WebKitGTK.
"""
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import real_shell  # noqa: E402
from real_shell import BAR_SIZE, RealShellCase  # noqa: E402


def changed_rows(before, after):
    """How many pixel rows differ between two shots of the same window."""
    import numpy
    return int(numpy.any(before.pixels != after.pixels, axis=(1, 2)).sum())


class AdvancedPageInTheRealShell(RealShellCase):
    def test_advanced_page_shows_live_log_lines(self):
        # The bar's page answers "open-settings" once it shows.
        self.open("main", size=BAR_SIZE, timeout=90)
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"))
        # The page subscribes to the navigation events only once it has
        # loaded: the request is repeated until the page turns.
        def shown():
            self.emit("bv:navigate_settings_section", "advanced#advancedLogs", window="settings")
            return "Settings page shown: advanced" in self.app.logged()
        self.wait_until(shown, "Advanced was never shown")
        # The deep link scrolls the viewer into view and flashes it for 1.7 s.
        time.sleep(2.5)
        before = self.shot(settings, "advanced")
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "exported.json")
            self.engine("export_settings", {"path": target})
            self.wait_until(lambda: "Settings exported to" in self.app.logged(), "the export was not logged")
            holder = {}

            def line_shown():
                holder["after"] = self.shot(settings, "advanced-log-line")
                return changed_rows(before, holder["after"]) > 0
            self.wait_until(line_shown, "the log viewer did not change after the export's log line", timeout=10)
        self.close_by_title_bar(settings, "settings")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
