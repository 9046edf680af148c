"""The in-app local model block in the real GTK/WebKitGTK settings window.

With provider "local" and the tiny GGUF fixture in place as the catalogue's
Qwen2.5 1.5B file, settings open as the bar opens them and a navigation
request for "llm:connection" shows the block in the mapped window, painted
(build/ui-shots/local-llm-gtk.png); an XTEST click on the row's "Use" (its
place measured in headless Chromium against the same program, laid out as
the shell lays out the 900 x 700 window at the page's zoom) writes
llm_local_model to settings.json and the model's load sends bv:llm_loading.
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
QWEN = "qwen2.5-1.5b-instruct"
QWEN_FILE = "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf"
USE = f'[data-installed-row="{QWEN}"] [data-action="activate-row"]'
# The content area of the 900 x 700 window (right of the sidebar, below the page header).
CONTENT_ROWS = slice(110, 650)
CONTENT_COLUMNS = slice(190, 880)
MIN_MARKED_PIXELS = 2000
# A loaded machine: every wait is generous.
WAIT_S = 60
# Window pixels added to the measured place of "Use", one click each until one takes effect.
CLICK_OFFSETS = (0, 0, 6, 12, 18, -6)
CLICK_WAIT_S = 10


class LocalLlmRealShell(RealShellCase):
    settings = dict(RealShellCase.settings, llm_provider="local")

    @classmethod
    def prepare(cls, data_dir):
        llm = os.path.join(data_dir, "models", "ggml", "llm")
        os.makedirs(llm)
        shutil.copyfile(os.path.join(FIXTURES, "tiny-llm.gguf"), os.path.join(llm, QWEN_FILE))
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump(cls.settings, f)

    def settings_file(self):
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            return json.load(f)

    def measure(self, selector):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        ui = os.path.join(HERE, "..", "..", "ui")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        result = subprocess.run([node, os.path.join(ui, "e2e", "measure-place.mjs"), "?mode=settings&section=llm",
                                 "settings", selector, str(SETTINGS_SIZE[0]), str(SETTINGS_SIZE[1]), str(PAGE_ZOOM),
                                 "bv:navigate_settings_section", json.dumps("llm:connection"), '[data-page="llm"]'],
                                cwd=ui, env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def test_block_shows_and_use_loads_the_model(self):
        # The GTK shell has no simulated tray: settings open as the bar opens
        # them, once the bar's page created the settings window in advance.
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=SETTINGS_SIZE)

        # The frame hears navigation requests once its start-up is done: ask until it answers.
        def shown_tab():
            if "LLM page tab shown: connection" in self.app.logged():
                return True
            self.emit("bv:navigate_settings_section", "llm:connection", window="settings")
            time.sleep(1)
            return False
        self.wait_until(shown_tab, "the AI model tab was not shown", timeout=WAIT_S)
        settings = self.settle(settings, "settings")

        path = os.path.join(self.shots_dir, "real-local-llm-painted.png")

        def content():
            # A pointer move over the window makes sure a fresh frame is drawn.
            self.x.move(settings.x + 600, settings.y + 400 + int(time.time() * 10) % 20)
            shot = x_desktop.screenshot(settings.xid, settings.width, settings.height, path)
            return marked_pixels(shot.pixels[CONTENT_ROWS, CONTENT_COLUMNS])
        self.wait_until(lambda: content() > MIN_MARKED_PIXELS, "the block was not painted", timeout=WAIT_S,
                        detail=lambda: f"({content()} marked pixels)")

        place = self.measure(USE)
        self.shot(settings, "local-llm", min_colours=20)
        shutil.copyfile(os.path.join(self.shots_dir, "real-local-llm.png"), os.path.join(self.shots_dir, "local-llm-gtk.png"))
        loading = len(self.events.named("bv:llm_loading"))

        def used():
            return self.settings_file().get("llm_local_model") == QWEN
        # WebKitGTK sets text a few pixels taller than Chromium, so the row can
        # lie a little lower than measured: a click that has no effect is
        # repeated (the first may only focus the window), then tried lower
        # down the button, each retry named.
        for attempt, dy in enumerate(CLICK_OFFSETS):
            if attempt:
                print(f"retry {attempt}: click on Use at {place} moved by {dy} px", flush=True)
            self.x.click(settings.x + place["x"], settings.y + place["y"] + dy)
            deadline = time.time() + CLICK_WAIT_S
            while not used() and time.time() < deadline:
                time.sleep(0.1)
            if used():
                break
        self.assertTrue(used(), f"no click on Use near {place} wrote llm_local_model: "
                                f"{self.settings_file().get('llm_local_model')!r}")
        self.wait_until(lambda: len(self.events.named("bv:llm_loading")) > loading, "no bv:llm_loading after Use",
                        timeout=WAIT_S)
        self.close_by_title_bar(settings, "settings")


FIXTURES = None


def add_arguments(parser):
    real_shell.add_arguments(parser)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    args, rest = parse_args(add_arguments)
    real_shell.ARGS = args
    FIXTURES = args.fixtures
    unittest.main(argv=[sys.argv[0], *rest])
