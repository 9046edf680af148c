#!/usr/bin/env python3
"""Every settings page in the real GTK/WebKitGTK shell under Xvfb (run under
scripts/with-desktop), at the window's default size: once a page is
scrolled to its end with the mouse wheel, the floating Close button at the
bottom right covers none of the page's controls. Controls and their places
come from the desktop's accessibility tree; the wheel goes through XTEST.
Writes build/ui-shots/real-settings-end-<page>.png.
"""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
from real_shell import BAR_CLEAR_SETTINGS, BAR_SIZE, RealShellCase  # noqa: E402

# Every page and sub-tab, as the navigation event names them.
PAGES = ["general", "appearance", "model", "audio", "voice_commands:commands", "voice_commands:params",
         "llm:basic", "llm:connection", "llm:modes", "llm:apps", "performance", "advanced", "history", "about"]
# Roles of the controls a person clicks or types into.
CONTROL_ROLES = ("PUSH_BUTTON", "TOGGLE_BUTTON", "CHECK_BOX", "RADIO_BUTTON", "ENTRY", "PASSWORD_TEXT", "COMBO_BOX",
                 "SLIDER", "SPIN_BUTTON", "LINK", "PAGE_TAB", "LIST_BOX", "SWITCH")
WHEEL_DOWN = 5
# Wheel clicks per round; rounds go on until nothing moves.
WHEEL_CLICKS = 25


def meets(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


class SettingsPagesInTheRealShell(RealShellCase):
    settings = dict(RealShellCase.settings, **BAR_CLEAR_SETTINGS)
    STEP_TIMEOUT_S = 60

    def controls_in(self, window):
        """(role, name, box) of every showing control inside `window`'s area."""
        Atspi = accessible_tree._atspi()
        roles = {getattr(Atspi.Role, r) for r in CONTROL_ROLES if hasattr(Atspi.Role, r)}
        showing = accessible_tree.state("SHOWING")
        found = []
        for node in accessible_tree.find(lambda _roles, role, _name: role in roles):
            try:
                if not node.get_state_set().contains(showing):
                    continue
                box = accessible_tree.box(node)
                found.append((node.get_role_name(), node.get_name(), box))
            except Exception:  # a node that went away meanwhile
                continue
        inside = (window.x, window.y, window.width, window.height)
        return [c for c in found if c[2][2] > 0 and c[2][3] > 0 and meets(c[2], inside)]

    def floating_close(self, controls, window):
        """The Close button at the bottom right of the page (not the title bar's)."""
        closes = [c for c in controls if c[0] == "push button" and c[1] == "Close"
                  and c[2][1] > window.y + window.height // 2]
        return closes[0][2] if closes else None

    def scroll_to_end(self, window):
        """Wheels over the page's content until its controls stop moving; answers them."""
        x, y = window.x + window.width * 3 // 5, window.y + window.height // 2
        last = None
        for _ in range(12):
            for _ in range(WHEEL_CLICKS):
                self.x.click(x, y, button=WHEEL_DOWN)
            # Smooth scrolling takes a moment: the boxes must hold still over two reads.
            time.sleep(0.4)
            controls = self.controls_in(window)
            places = sorted(c[2] for c in controls)
            if places == last:
                return controls
            last = places
        self.fail("the page kept moving under the wheel")

    def test_nothing_is_under_the_floating_close_button_at_the_end_of_any_page(self):
        self.open("main", size=BAR_SIZE, timeout=90)
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"))
        self.assertEqual((settings.width, settings.height), (900, 700))
        covered = {}
        for target in PAGES:
            page = target.split(":")[0]
            shown = f"Settings page shown: {page}"
            before = self.app.logged().count(shown)
            self.emit("bv:navigate_settings_section", target, window="settings")
            if page != "general" or before == 0:
                self.wait_until(lambda: self.app.logged().count(shown) > before or (before > 0 and target != page),
                                f"{target} was never shown", timeout=self.STEP_TIMEOUT_S)
            controls = self.wait_until(lambda: (lambda c: c if self.floating_close(c, settings) else None)(self.scroll_to_end(settings)),
                                       f"no floating Close button on {target}", timeout=self.STEP_TIMEOUT_S)
            close = self.floating_close(controls, settings)
            under = [f"{role} {name!r} {box}" for role, name, box in controls if box != close and meets(box, close)]
            self.shot(settings, f"settings-end-{target.replace(':', '-')}")
            if under:
                covered[target] = under
        self.assertEqual(covered, {}, "controls under the floating Close button once scrolled to the end")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
