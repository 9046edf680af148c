"""The focused window and the bar's place on a Wayland desktop
(scripts/with-wayland-desktop: sway on its headless backend with Xwayland),
on the real Linux platform:

- a focused native foot is the target and is known as a terminal, so its
  paste convention (Ctrl+Shift+V) is the one the insertion uses;
- text typed while foot is too busy to read it arrives once it reads again:
  the seat has the program's virtual keyboard from the start, not only from
  the first text on;
- an xterm (an Xwayland window) is known by its class and takes its
  Shift+Insert paste, also right after text was typed into foot through the
  virtual keyboard (whose keymap uploads must leave Xwayland's keymap whole);
- the bar stands where the settings saved it, as sway's tree shows it,
  floating and kept on every workspace;
- the bar, a window no window manager handles there, moves with the pointer
  while its grip is dragged (a virtual pointer, the seat having none), and
  the place it is let go at is saved and is where it stands after a restart.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import App, die_with_parent, parse_args  # noqa: E402
import x_desktop  # noqa: E402
from virtual_pointer import PRESSED, RELEASED, VirtualPointer  # noqa: E402

WAIT_S = 60
BAR_PLACE = (210, 130)
# The output's size (scripts/with-wayland-desktop).
SCREEN = (1280, 800)
# The grip at the pill's left end, in the bar window, and the pointer's way
# while it is held there, in steps.
GRIP = (62, 76)
DRAG = (100, 80)
DRAG_STEPS = 10
STEP_S = 0.1
# How long a press waits for the bar to start following the pointer before
# it is let go and tried again (the bar may not take a press yet).
PRESS_WAIT_S = 5

ARGS, REST = parse_args()


def tree():
    return json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True, timeout=30,
                                     check=True).stdout)


def nodes(node=None):
    """Every window node of sway's tree."""
    node = tree() if node is None else node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        if child.get("type") in ("con", "floating_con") and (child.get("app_id") or child.get("window")):
            yield child
        yield from nodes(child)


def focused_name():
    return next((n.get("name") for n in nodes() if n.get("focused")), None)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return None


@unittest.skipIf(not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("DISPLAY") and os.environ.get("SWAYSOCK")),
                 "needs the Wayland test desktop (scripts/with-wayland-desktop)")
@unittest.skipIf(any(shutil.which(t) is None for t in ("swaymsg", "foot", "xterm", "wtype")),
                 "needs swaymsg, foot, xterm and wtype")
class WaylandWindowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="brimvale-wayland-windows-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def wait_for(self, ready, what, timeout=WAIT_S, log=None):
        """`what` may be a function, asked when the wait fails."""
        deadline = time.time() + timeout
        while not ready():
            if time.time() > deadline:
                what = what() if callable(what) else what
                self.fail(f"{what}\n--- program log ---\n{(log() if log else '')[-5000:]}")
            time.sleep(0.05)

    def bridged_app(self):
        """An instance with the test bridge on the real platform."""
        app = App(ARGS.exe, {"BRIMVALE_E2E": "1", "BRIMVALE_IPC_BRIDGE": "1", "BRIMVALE_DATA_DIR": "{dir}"})
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        # sway focuses each managed X11 window as it maps: the bar is in
        # sway's tree before the case gives the focus to its own windows.
        self.wait_for(lambda: self.bar_node() is not None, "the bar never mapped", log=app.output)
        return app

    def bar_node(self):
        """sway's node of the program's bar (the X11 window labelled "main":
        sway may read its role before the program sets it)."""
        if not hasattr(self, "x"):
            self.x = x_desktop.Display()
            self.addCleanup(self.x.close)
        xid = self.x.shown("main")
        return next((node for node in nodes() if xid and node.get("window") == xid), None)

    def open_window(self, command, title, log=None):
        """Starts a window's program; waits until sway shows its window
        titled `title` focused (asking sway to focus it meanwhile)."""
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=die_with_parent)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.focus(title, log)
        return proc

    def focus(self, title, log=None):
        def focused():
            if focused_name() == title:
                return True
            subprocess.run(["swaymsg", f'[title="^{title}$"] focus'], capture_output=True, timeout=10, check=False)
            time.sleep(0.2)
            return focused_name() == title
        self.wait_for(focused, f"{title} never had the focus", log=log)

    def sink(self, program, title):
        """A terminal titled `title` whose shell copies what reaches it to a
        file, without echo; answers the file."""
        out = os.path.join(self.work, f"{title}.txt")
        shell = ["sh", "-c", f"stty -icanon -echo && exec cat > {out}"]
        command = ["foot", "-T", title, *shell] if program == "foot" else ["xterm", "-T", title, "-e", *shell]
        self.terminals = {**getattr(self, "terminals", {}), title: self.open_window(command, title)}
        self.wait_for(lambda: read(out) is not None, f"{title}'s shell did not start")
        return out

    def target(self, app, title):
        """The program's dictation target once it follows the window titled
        `title`, focused now."""
        def named():
            hwnd = app.invoke("get_target_window_hwnd")["value"]
            return hwnd if hwnd and app.invoke("get_window_title", {"hwnd": hwnd})["value"] == title else None
        self.wait_for(lambda: named() is not None, f"the target never became {title}", log=app.output)
        return named()

    def test_a_focused_foot_is_the_target_and_a_terminal(self):
        app = self.bridged_app()
        foot = self.sink("foot", "brimvale-foot")
        hwnd = self.target(app, "brimvale-foot")
        mark = len(app.output())
        pasted = "echo through the paste"
        answer = app.invoke("insert_text", {"text": pasted, "targetHwnd": hwnd})
        self.assertEqual(answer, {"ok": True, "value": {"chars_inserted": len(pasted), "method_used": "clipboard"}},
                         app.output()[mark:])
        self.wait_for(lambda: read(foot) == pasted, "foot did not get the paste", log=app.output)
        lines = [line for line in app.output()[mark:].splitlines() if "Inserting into:" in line]
        self.assertEqual(len(lines), 1, app.output()[mark:])
        self.assertRegex(lines[0], r'class="foot", title="brimvale-foot", terminal=true, strategy=Clipboard')
        # sway tells the focused window: the pages that follow it say nothing.
        info = app.engine("get_system_info")["value"]
        self.assertIs(info["desktop_session"]["focused_window_known"], True)
        self.assertIn("the focused Wayland window comes from the compositor's toplevel list", app.output())

    def test_text_typed_while_foot_is_busy_reaches_it_when_it_catches_up(self):
        # The test desktop's seat has no keyboard but the program's virtual
        # one: made only when the text is typed, the compositor would
        # announce it to a foot too busy to take it in, and drop the keys.
        app = self.bridged_app()
        self.wait_for(lambda: "typing through the Wayland virtual keyboard" in app.output(),
                      "the virtual keyboard was not made at the start", log=app.output)
        foot = self.sink("foot", "brimvale-foot")
        hwnd = self.target(app, "brimvale-foot")
        busy = self.terminals["brimvale-foot"]
        os.kill(busy.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, busy.pid, signal.SIGCONT)
        typed = "typed while foot was busy"
        answer = app.invoke("insert_text", {"text": typed, "method": "unicode", "targetHwnd": hwnd})
        os.kill(busy.pid, signal.SIGCONT)
        self.assertEqual(answer, {"ok": True, "value": {"chars_inserted": len(typed), "method_used": "unicode"}})
        self.wait_for(lambda: read(foot) == typed, lambda: f"foot got {read(foot)!r}", log=app.output)

    def test_an_xterm_takes_its_paste_also_after_typing_into_foot(self):
        app = self.bridged_app()
        foot = self.sink("foot", "brimvale-foot")
        # A key typed as the test desktop types them (wtype uploads a keymap
        # of only its own keys, which the seat then reports as its keymap).
        subprocess.run(["wtype", "w"], timeout=30, check=True)
        typed = "typed into foot"
        foot_hwnd = self.target(app, "brimvale-foot")
        self.assertEqual(app.invoke("insert_text", {"text": typed, "method": "unicode", "targetHwnd": foot_hwnd}),
                         {"ok": True, "value": {"chars_inserted": len(typed), "method_used": "unicode"}})
        self.wait_for(lambda: (read(foot) or "").endswith(typed), "foot did not get the typed text", log=app.output)

        xterm = self.sink("xterm", "brimvale-xterm")
        hwnd = self.target(app, "brimvale-xterm")
        pasted = "pasted into xterm $HOME"
        mark = len(app.output())
        answer = app.invoke("insert_text", {"text": pasted, "targetHwnd": hwnd})
        self.assertEqual(answer, {"ok": True, "value": {"chars_inserted": len(pasted), "method_used": "clipboard"}},
                         app.output()[mark:])
        self.assertRegex(app.output()[mark:], r'class="XTerm", title="brimvale-xterm", terminal=true, strategy=Clipboard')
        self.wait_for(lambda: read(xterm) == pasted, "the xterm did not get the paste", log=app.output)

    def app_with_settings(self, settings):
        """The program on the real platform with `settings` saved."""
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump(settings, f)
        app = App(ARGS.exe, {"BRIMVALE_DATA_DIR": "{dir}", "BRIMVALE_SHELL": "gtk"}, prepare)
        self.addCleanup(app.stop)
        return app

    def bar_place(self):
        """Where the bar stands: sway's node when sway manages it, else (a
        window no window manager handles) its X11 place."""
        node = self.bar_node()
        if node is not None:
            return (node["rect"]["x"], node["rect"]["y"])
        xid = self.x.shown("main")
        geometry = self.x.geometry(xid) if xid else None
        return (geometry["x"], geometry["y"]) if geometry else None

    def test_the_bar_stands_at_its_saved_place(self):
        app = self.app_with_settings({"onboarding_completed": True, "language": "en",
                                      "floating_bar_x": BAR_PLACE[0], "floating_bar_y": BAR_PLACE[1]})
        bar = self.bar_node
        where = self.bar_place
        self.wait_for(lambda: where() == BAR_PLACE,
                      lambda: f"the bar never stood at {BAR_PLACE}: {where()}\nsway's windows: {list(nodes())}",
                      120, log=app.output)
        node = bar()
        if node is not None:
            # Managed by sway: placed through its IPC, floating, on every workspace.
            self.assertEqual(node["type"], "floating_con")
            self.assertTrue(node.get("sticky"), node)
            self.wait_for(lambda: re.search(r"window main placed at 210,130 through sway", app.output()),
                          "the placement was not logged", log=app.output)

    def test_the_unmanaged_bar_moves_with_the_pointer_and_keeps_the_place_it_is_let_go_at(self):
        settings = {"onboarding_completed": True, "language": "en",
                    "floating_bar_x": BAR_PLACE[0], "floating_bar_y": BAR_PLACE[1]}
        app = self.app_with_settings(settings)
        self.wait_for(lambda: self.bar_place() == BAR_PLACE, lambda: f"the bar never stood at {BAR_PLACE}",
                      120, log=app.output)
        # No window manager handles the bar here: none would move it.
        self.assertIsNone(self.bar_node(), "sway manages the bar")
        pointer = VirtualPointer(SCREEN)
        self.addCleanup(pointer.close)
        grip = (BAR_PLACE[0] + GRIP[0], BAR_PLACE[1] + GRIP[1])
        following = f"window main follows the pointer from {BAR_PLACE[0]},{BAR_PLACE[1]}"

        def pressed_on_the_grip():
            pointer.move_to(*grip)
            pointer.button(PRESSED)
            deadline = time.time() + PRESS_WAIT_S
            while time.time() < deadline:
                if following in app.output():
                    return True
                time.sleep(0.05)
            pointer.button(RELEASED)
            return False
        self.wait_for(pressed_on_the_grip, "a press on the bar's grip never started a move", log=app.output)
        # The hand moves at a hand's pace: the compositor knows an unmanaged
        # window's place only once it has moved, and a pointer outside the
        # place it knows is outside the window.
        for step in range(1, DRAG_STEPS + 1):
            pointer.move_to(grip[0] + DRAG[0] * step // DRAG_STEPS, grip[1] + DRAG[1] * step // DRAG_STEPS)
            time.sleep(STEP_S)
        pointer.button(RELEASED)
        moved = (BAR_PLACE[0] + DRAG[0], BAR_PLACE[1] + DRAG[1])
        self.wait_for(lambda: f"window main moved with the pointer to {moved[0]},{moved[1]}" in app.output(),
                      "the move did not end where the pointer was let go", log=app.output)
        self.wait_for(lambda: self.bar_place() == moved, lambda: f"the bar stands at {self.bar_place()}",
                      log=app.output)

        def saved():
            try:
                with open(os.path.join(app.dir, "settings.json")) as f:
                    stored = json.load(f)
            except (OSError, ValueError):
                return None
            return (stored.get("floating_bar_x"), stored.get("floating_bar_y"))
        self.wait_for(lambda: saved() == moved, lambda: f"the saved place is {saved()}", log=app.output)
        # A restart with the saved settings puts the bar where it was let go.
        with open(os.path.join(app.dir, "settings.json")) as f:
            kept = json.load(f)
        app.stop()
        again = self.app_with_settings(kept)
        self.wait_for(lambda: self.bar_place() == moved, lambda: f"after a restart the bar stands at {self.bar_place()}",
                      120, log=again.output)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
