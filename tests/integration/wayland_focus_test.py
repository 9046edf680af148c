"""On a Wayland desktop (scripts/with-wayland-desktop: sway on its headless
backend with Xwayland), no window of the program takes the focus from the
user's native Wayland window through a start: sway focuses every new managed
X11 window whatever it asks, so the splash (the main window, which becomes
the bar) and the notice must be windows sway does not manage. The program
starts with the crash notice a previous run left, in the real GTK shell on
the simulated platform; sway's tree is read over and over on a thread from
before the start until the splash has turned into the bar and the notice
shows.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import App, E2E_ENV, die_with_parent, parse_args  # noqa: E402
import x_desktop  # noqa: E402

ARGS = None
WAIT_S = 90
# The main window's size once the splash has turned into the bar.
BAR_SIZE = (176, 106)
KEEPER = "brimvale-focus-keeper"


def focused():
    """(app_id or X11 class, name) of the node sway has focused, or None."""
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True, timeout=30,
                                     check=True).stdout)

    def walk(node):
        if node.get("focused"):
            return (node.get("app_id") or (node.get("window_properties") or {}).get("class"), node.get("name"))
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            found = walk(child)
            if found:
                return found
        return None
    return walk(tree)


@unittest.skipIf(not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("SWAYSOCK")),
                 "needs the Wayland test desktop (scripts/with-wayland-desktop)")
@unittest.skipIf(any(shutil.which(t) is None for t in ("swaymsg", "foot")), "needs swaymsg and foot")
class WaylandFocusTest(unittest.TestCase):
    def keeper(self):
        """foot, once sway has given it the focus."""
        sink = subprocess.Popen(["foot", f"--app-id={KEEPER}", "cat"], preexec_fn=die_with_parent)
        self.addCleanup(sink.wait)
        self.addCleanup(sink.terminate)
        deadline = time.time() + WAIT_S
        while time.time() < deadline and (focused() or (None,))[0] != KEEPER:
            time.sleep(0.05)
        self.assertEqual((focused() or (None,))[0], KEEPER, "foot did not open with the focus")

    def test_the_wizard_is_a_window_sway_manages_and_focuses(self):
        # The splash that turns into the wizard becomes a window sway manages:
        # the user types into it (sway gives the keys only to such a window).
        self.keeper()

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": False, "language": "en"}, f)
        app = App(ARGS.exe, dict(E2E_ENV, BRIMVALE_SHELL="gtk"), prepare)
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        deadline = time.time() + WAIT_S
        while time.time() < deadline and (focused() or (None,))[0] != "Brimvale":
            time.sleep(0.05)
        self.assertEqual((focused() or (None,))[0], "Brimvale", f"the wizard never had the focus\n{app.logged()[-3000:]}")

    def test_the_users_window_keeps_the_focus_through_a_start(self):
        self.keeper()

        seen = []
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                now = focused()
                if now and (not seen or seen[-1] != now):
                    seen.append(now)
                stop.wait(0.05)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "language": "en"}, f)
            logs = os.path.join(data_dir, "logs")
            os.makedirs(logs, exist_ok=True)
            with open(os.path.join(logs, "pending-reports.jsonl"), "w") as f:
                f.write(json.dumps({"message": "panic in a previous run"}) + "\n")
        app = App(ARGS.exe, dict(E2E_ENV, BRIMVALE_SHELL="gtk"), prepare)
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        x = x_desktop.Display()
        self.addCleanup(x.close)
        def bar_and_notice():
            main = x.shown("main")
            geometry = x.geometry(main) if main else None
            return (geometry is not None and (geometry["width"], geometry["height"]) == BAR_SIZE
                    and x.shown("tooltip") is not None)
        deadline = time.time() + WAIT_S
        while time.time() < deadline and not bar_and_notice():
            time.sleep(0.05)
        stop.set()
        watcher.join()
        self.assertTrue(bar_and_notice(), app.logged()[-3000:])
        # Nothing but foot had the focus: not the splash, the bar or the
        # notice (the program's one window without a title).
        self.assertEqual([s for s in seen if s[0] != KEEPER], [], f"a window of the program took the focus: {seen}")


if __name__ == "__main__":
    ARGS, rest = parse_args()
    unittest.main(argv=[sys.argv[0], *rest])
