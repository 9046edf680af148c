"""The Performance settings page in the real GTK/WebKitGTK shell.

The settings window opens (as from the tray's Settings item) and a navigation event
turns it to the Performance page, which paints in the mapped window (written
to build/ui-shots/performance-page-gtk.png). A navigation to the warm-up
switch scrolls it into view; an XTEST click there (its place measured in
headless Chromium against the same program at the shell's page zoom) writes
`warmup_on_start` to settings.json.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import real_shell  # noqa: E402
from real_shell import RealShellCase  # noqa: E402

SETTINGS_SIZE = (900, 700)
# The GTK shell's page zoom on the 1280 px wide test screen.
PAGE_ZOOM = 0.75
WARMUP_TARGET = "performance#warmupOnStart"


class PerformancePageTest(RealShellCase):
    settings = dict(RealShellCase.settings, warmup_on_start=False)

    def measure(self, selector, event, payload):
        """The middle of `selector` in window pixels, measured in headless
        Chromium against this program with the shell's window size and zoom."""
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        ui = os.path.join(HERE, "..", "..", "ui")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        result = subprocess.run([node, os.path.join(ui, "e2e", "measure-place.mjs"), "?mode=settings&section=performance",
                                 "settings", selector, str(SETTINGS_SIZE[0]), str(SETTINGS_SIZE[1]), str(PAGE_ZOOM), event,
                                 json.dumps(payload), selector],
                                cwd=ui, env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def stored(self, key):
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            return json.load(f).get(key)

    def test_page_shows_and_the_warmup_switch_writes_its_key(self):
        # The GTK shell has no simulated tray icon: the settings window opens
        # as the tray's Settings item asks the main page to open it.
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance", timeout=60)
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.assertEqual(settings.size, SETTINGS_SIZE)
        settings = self.settle(settings, "settings")
        self.wait_until(lambda: "Settings page shown: general" in self.app.logged(), "General was never shown")
        # The page may still be subscribing when it first shows: ask again until it turns.
        def turned():
            if "Settings page shown: performance" in self.app.logged():
                return True
            self.emit("bv:navigate_settings_section", "performance", window="settings")
            time.sleep(1)
            return "Settings page shown: performance" in self.app.logged()
        self.wait_until(turned, "the Performance page was not shown", timeout=20)
        # The poller's first answer and the recommendation arrive on the page's own time.
        time.sleep(2.5)
        shot = self.shot(settings, "performance-page")
        self.assertGreater(shot.colours(), 2)
        shutil.copyfile(os.path.join(self.shots_dir, "real-performance-page.png"),
                        os.path.join(self.shots_dir, "performance-page-gtk.png"))

        # Both pages, the real window's and the measuring one, bring the row to the same place.
        self.emit("bv:navigate_settings_section", WARMUP_TARGET, window="settings")
        place = self.measure("#warmupOnStart", "bv:navigate_settings_section", WARMUP_TARGET)
        self.assertFalse(self.stored("warmup_on_start"))
        self.x.click(settings.x + place["x"], settings.y + place["y"])
        self.wait_until(lambda: self.stored("warmup_on_start") is True, "the switch did not write warmup_on_start",
                        timeout=10)
        self.shot(settings, "performance-warmup-on")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
