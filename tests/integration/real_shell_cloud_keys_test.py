"""The Recognition page's remote-server section in the real GTK/WebKitGTK
shell (see tests/support/real_shell.py), service "remote-server": settings
opened as the bar opens them and a request for the "model" section show the
section in the mapped settings window, painted; an XTEST click on "This
computer" (its place measured in headless Chromium against the same program,
laid out as the shell lays out a 900 x 700 window at the page's zoom) writes
remote_server_url to settings.json.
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
from real_shell import RealShellCase, marked_pixels  # noqa: E402
import x_desktop  # noqa: E402

SETTINGS_SIZE = (900, 700)
# The GTK shell's page zoom on the 1280 px wide test screen.
PAGE_ZOOM = 0.75
THIS_COMPUTER = "[data-remote-local]"
LOCAL_URL = "http://127.0.0.1:9000"
# The content area of the 900 x 700 window (right of the sidebar, below the page header).
CONTENT_ROWS = slice(110, 650)
CONTENT_COLUMNS = slice(190, 880)
MIN_MARKED_PIXELS = 2000
# Half the height of the address row's band, and the drawn pixels it holds at least when painted.
BAND_HALF_HEIGHT = 14
MIN_BAND_PIXELS = 150
WAIT_S = 60
# How long one click gets to show its effect before it is tried once more.
CLICK_EFFECT_S = 15


class RemoteServerRealShell(RealShellCase):
    settings = dict(RealShellCase.settings, service="remote-server", remote_server_url="")

    def measure(self, selector):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        ui = os.path.join(HERE, "..", "..", "ui")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        result = subprocess.run([node, os.path.join(ui, "e2e", "measure-place.mjs"), "?mode=settings&section=model",
                                 "settings", selector, str(SETTINGS_SIZE[0]), str(SETTINGS_SIZE[1]), str(PAGE_ZOOM), "",
                                 "null", selector],
                                cwd=ui, env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def stored_url(self):
        try:
            with open(os.path.join(self.app.dir, "settings.json")) as f:
                return json.load(f).get("remote_server_url")
        except (OSError, ValueError):
            return None  # the file is being replaced

    def test_remote_section_shows_and_this_computer_writes_the_url(self):
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=SETTINGS_SIZE)
        # The frame hears navigation requests once its start-up is done: ask until it answers.
        def shown_model():
            if "Settings page shown: model" in self.app.logged():
                return True
            self.emit("bv:navigate_settings_section", "model", window="settings")
            time.sleep(1)
            return False
        self.wait_until(shown_model, "the Recognition page was not shown")
        settings = self.settle(settings, "settings")
        path = os.path.join(self.shots_dir, "remote-server-gtk.png")
        place = self.measure(THIS_COMPUTER)
        # The band of the address row (field and "This computer") holds drawn
        # text and borders once the section is painted; the General page the
        # window may still show there is empty.
        band_rows = slice(max(place["y"] - BAND_HALF_HEIGHT, 0), place["y"] + BAND_HALF_HEIGHT)

        def painted():
            # A pointer move over the window makes sure a fresh frame is drawn.
            self.x.move(settings.x + 600, settings.y + 600 + int(time.time() * 10) % 20)
            pixels = x_desktop.screenshot(settings.xid, settings.width, settings.height, path).pixels
            return (marked_pixels(pixels[CONTENT_ROWS, CONTENT_COLUMNS]), marked_pixels(pixels[band_rows, CONTENT_COLUMNS]))
        def drawn():
            content, band = painted()
            return content > MIN_MARKED_PIXELS and band > MIN_BAND_PIXELS
        self.wait_until(drawn, "the remote-server section was not painted", timeout=WAIT_S,
                        detail=lambda: f"(content and address-row marked pixels: {painted()})")

        self.assertEqual(self.stored_url(), "")
        for attempt in (1, 2):
            self.x.click(settings.x + place["x"], settings.y + place["y"])
            deadline = time.time() + (CLICK_EFFECT_S if attempt == 1 else WAIT_S)
            while time.time() < deadline and self.stored_url() != LOCAL_URL:
                time.sleep(0.1)
            if self.stored_url() == LOCAL_URL:
                break
            print(f"retry: the click on \"This computer\" at {place} wrote nothing in {CLICK_EFFECT_S} s; clicking once more",
                  file=sys.stderr)
        self.assertEqual(self.stored_url(), LOCAL_URL, f"the click at {place} did not write remote_server_url")
        self.close_by_title_bar(settings, "settings")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
