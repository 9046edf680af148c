"""The Text enhancement page in the real GTK/WebKitGTK settings window.

Settings opens as the bar opens it, a navigation request shows the
page's "AI model" tab (build/ui-shots/llm-page-gtk.png), and an XTEST click
on the "AI text processing" switch writes llm_auto_postprocess to
settings.json. The switch's place is the one the browser suite
(ui/e2e/llm-page.e2e.mjs) measures in headless Chromium at 900 x 700.

On the real Linux platform (no BRIMVALE_PLATFORM=sim) a small GTK window
the test opens shows in the Per-app tab's "Pick from running" under
"Windows" with its program name, and a click there adds the name as a chip.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import real_shell  # noqa: E402
from bridge_client import parse_args  # noqa: E402
from real_shell import RealShellCase  # noqa: E402
import accessible_tree  # noqa: E402

# The middle of the "AI text processing" switch in CSS pixels from the
# window's top left, as llm-page.e2e.mjs measures it in headless Chromium.
# The settings window is 900 x 700 on the screen, and on the test desktop's
# 1280 px wide screen its page is zoomed to 0.75 (the adaptive zoom's floor),
# so the page lays out on 1200 x 933 CSS pixels: that is where it is measured.
SWITCH_AT = (373, 150)
PAGE_ZOOM = 0.75
# The page under the new section paints a moment after it is shown.
REPAINT_S = 1.5


class LlmPageRealShellTest(RealShellCase):
    settings = dict(RealShellCase.settings, llm_provider="ollama", llm_model="", llm_auto_postprocess=False)

    def settings_file(self):
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            return json.load(f)

    def test_ai_model_tab_and_the_switch(self):
        # The main window's page creates the settings window hidden in advance.
        # Under the GTK shell the tray is the desktop's (no simulated icon
        # answers /sim/tray), so settings opens as the bar opens it.
        self.wait_until(lambda: "Settings page shown:" in self.app.logged(), "the settings page was never made ready")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=(900, 700))
        self.emit("bv:navigate_settings_section", "llm:connection", window="settings")
        self.wait_until(lambda: "Settings page shown: llm" in self.app.logged(), "the llm page was not shown", timeout=30)
        self.wait_until(lambda: "LLM page tab shown: connection" in self.app.logged(), "the AI model tab was not shown",
                        timeout=30)
        settings = self.settle(settings, "settings")
        time.sleep(REPAINT_S)

        zoom = PAGE_ZOOM
        self.x.click(settings.x + round(SWITCH_AT[0] * zoom), settings.y + round(SWITCH_AT[1] * zoom))
        self.wait_until(lambda: self.settings_file().get("llm_auto_postprocess") is True,
                        "the click on the switch did not write llm_auto_postprocess", timeout=30,
                        detail=lambda: f"(zoom {zoom}, window {settings})")
        self.shot(settings, "llm-page", min_colours=20)
        shutil.copyfile(os.path.join(self.shots_dir, "real-llm-page.png"),
                        os.path.join(self.shots_dir, "llm-page-gtk.png"))
        self.close_by_title_bar(settings, "settings")

    def test_per_app_tab(self):
        self.wait_until(lambda: "Settings page shown:" in self.app.logged(), "the settings page was never made ready")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=(900, 700))
        self.emit("bv:navigate_settings_section", "llm:apps", window="settings")
        self.wait_until(lambda: "LLM page tab shown: apps" in self.app.logged(), "the Per-app tab was not shown", timeout=30)
        settings = self.settle(settings, "settings")
        time.sleep(REPAINT_S)
        self.shot(settings, "profiles", min_colours=20)
        self.close_by_title_bar(settings, "settings")


# A window with a known title, in a program of its own (python3 with GTK):
# the real platform lists it among the windows with that program's name.
PROBE_TITLE = "Picker probe 4711"
PROBE_ROLE = "brimvale-picker-probe"
PROBE = f"""
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title={PROBE_TITLE!r})
window.set_role({PROBE_ROLE!r})
window.set_default_size(240, 120)
window.move(20, 20)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""
# A loaded machine: every wait that ends a step may take this long.
STEP_TIMEOUT_S = 60


class ProfilesPickerRealPlatformTest(RealShellCase):
    # The new profile's "Pick from running" can lie where the bar usually sits.
    settings = dict(RealShellCase.settings, **real_shell.BAR_CLEAR_SETTINGS)

    @classmethod
    def setUpClass(cls):
        real_platform = {k: v for k, v in real_shell.E2E_ENV.items() if k != "BRIMVALE_PLATFORM"}
        with mock.patch.object(real_shell, "E2E_ENV", real_platform):
            super().setUpClass()

    def start_probe(self):
        probe = subprocess.Popen(["/usr/bin/python3", "-c", PROBE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(probe.wait, 10)
        self.addCleanup(probe.terminate)
        self.wait_until(lambda: self.x.shown(PROBE_ROLE), "the probe window did not show", timeout=STEP_TIMEOUT_S)
        return os.path.basename(os.readlink(f"/proc/{probe.pid}/exe")).lower()

    def click_button(self, name, what):
        """Clicks the page's button called `name` once it is in view."""
        node = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", name), f"no {what} button in the accessibility tree",
                               timeout=STEP_TIMEOUT_S)[0]
        self.click_node(node, what)
        return node

    def click_node(self, node, what):
        """Scrolls the node into view and clicks its middle once it holds still on the screen."""
        accessible_tree.scroll_into_view(node)
        last = [None]

        def placed():
            x, y, width, height = accessible_tree.box(node)
            here = (x + width // 2, y + height // 2) if width > 0 and height > 0 and 0 < y < real_shell.SCREEN[1] else None
            still = here is not None and here == last[0]
            last[0] = here
            time.sleep(0.25)
            return here if still else None
        x, y = self.wait_until(placed, f"the {what} was not scrolled into view", timeout=STEP_TIMEOUT_S,
                               detail=lambda: str(accessible_tree.box(node)))
        self.x.click(x, y)

    @staticmethod
    def windows_tab():
        return accessible_tree.find(lambda roles, role, label: role == roles.PAGE_TAB and (label or "").startswith("Windows ("))

    def probe_rows(self):
        return accessible_tree.find(lambda roles, role, label: role == roles.PUSH_BUTTON and PROBE_TITLE in (label or ""))

    def test_pick_from_running_lists_a_real_window_and_adds_its_program(self):
        exe = self.start_probe()
        self.wait_until(lambda: "Settings page shown:" in self.app.logged(), "the settings page was never made ready")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=(900, 700))

        def turned():
            if "LLM page tab shown: apps" in self.app.logged():
                return True
            self.emit("bv:navigate_settings_section", "llm:apps", window="settings")
            time.sleep(1)
            return False
        self.wait_until(turned, "the Per-app tab was not shown", timeout=STEP_TIMEOUT_S)
        settings = self.settle(settings, "settings")

        self.click_button("Add profile", "Add profile")
        if not accessible_tree.wait(lambda: accessible_tree.named("PUSH_BUTTON", "Pick from running"), 15):
            print("retry: Add profile did not open the form; clicking again", flush=True)
            self.click_button("Add profile", "Add profile")
        pick = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", "Pick from running"),
                               "the new profile's form did not open", timeout=STEP_TIMEOUT_S)
        # The form lays out (and its fields take their places) a moment after it shows.
        time.sleep(1.0)
        self.click_node(pick[0], "Pick from running")
        # The page logs when its picker is open and again once it has listed
        # the running programs. A click that opened nothing is clicked again
        # (with no picker open it cannot land on the picker's backdrop and
        # close it); an open picker is waited for, however slowly its list
        # and its tabs reach the accessibility tree on a loaded machine.
        if not accessible_tree.wait(lambda: "Profile picker opened" in self.app.logged(), 15, step=0.2):
            print("retry: the picker did not open after the first click; clicking again", flush=True)
            self.click_node(accessible_tree.named("PUSH_BUTTON", "Pick from running")[0], "Pick from running")
        self.wait_until(lambda: "Profile picker opened" in self.app.logged(), "the picker did not open",
                        timeout=STEP_TIMEOUT_S)
        self.wait_until(lambda: "Profile picker listed " in self.app.logged(),
                        "the picker did not list the running programs", timeout=STEP_TIMEOUT_S)
        self.wait_until(self.windows_tab, "the picker's Windows tab did not reach the accessibility tree",
                        timeout=STEP_TIMEOUT_S)
        row = self.wait_until(self.probe_rows, "the picker did not list the probe window", timeout=STEP_TIMEOUT_S)[0]
        self.assertIn(exe, row.get_name(), "the probe's row does not name its program")
        # The Windows tab is the one shown.
        self.assertTrue(self.windows_tab()[0].get_state_set().contains(accessible_tree.state("SELECTED")),
                        "the probe is not listed under Windows")
        time.sleep(1.5)
        self.shot(settings, "profiles-picker", min_colours=20)

        self.click_node(row, "probe's row")
        if not accessible_tree.wait(lambda: any("Added" in (n.get_name() or "") for n in self.probe_rows()), 10):
            print("retry: the click on the probe's row added nothing; clicking again", flush=True)
            self.click_node(self.probe_rows()[0], "probe's row")
        self.wait_until(lambda: any("Added" in (n.get_name() or "") for n in self.probe_rows()),
                        "the probe's row was not marked Added", timeout=STEP_TIMEOUT_S)
        # The picker's own "Close", below the window's title bar (which has one too).
        close = self.wait_until(lambda: [n for n in accessible_tree.named("PUSH_BUTTON", "Close")
                                         if accessible_tree.box(n)[1] > settings.y + 40], "no Close button in the picker",
                                timeout=STEP_TIMEOUT_S)[-1]
        self.click_node(close, "picker's Close")
        self.wait_until(lambda: not self.probe_rows(), "the picker did not close", timeout=STEP_TIMEOUT_S)
        self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", f"Remove {exe}"),
                        f"no chip {exe!r} in the profile's programs", timeout=STEP_TIMEOUT_S)
        self.close_by_title_bar(settings, "settings")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
