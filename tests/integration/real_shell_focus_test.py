"""The keyboard stays with the user's window, and the tray's menu opens for a
host that asks for it over D-Bus, in the real GTK shell on the test desktop
(scripts/with-desktop: Xvfb, openbox, a session bus).

  - An xterm has the focus before the program starts. Throughout the start
    (the splash), the crash notice a previous run left, and a dictation
    to its end, the desktop's active window
    (_NET_ACTIVE_WINDOW, read over and over on a thread) is that xterm and
    nothing else.
  - A StatusNotifier host without D-Bus menus calls the item's
    ContextMenu(x, y): the call is answered and the tray menu maps at the
    pointer.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import die_with_parent, parse_args  # noqa: E402
import real_shell  # noqa: E402
from real_shell import RealShellCase  # noqa: E402

XTERM_TITLE = "bv-focus-keeper"
ITEM_PATH_PREFIX = "/org/ayatana/NotificationItem/"


def xprop(*args):
    result = subprocess.run(["xprop", *args], capture_output=True, text=True, timeout=10)
    return result.stdout if result.returncode == 0 else ""


def active_window():
    """The id of the window the desktop calls active, or None."""
    match = re.search(r"window id # (0x[0-9a-f]+)", xprop("-root", "_NET_ACTIVE_WINDOW"))
    return int(match.group(1), 16) if match else None


def window_title(xid):
    match = re.search(r'WM_NAME\(\w+\) = "(.*)"', xprop("-id", hex(xid), "WM_NAME"))
    return match.group(1) if match else None


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=20)


class FocusWatch:
    """Reads the active window on a thread until stopped; keeps every id
    seen, in order, with its title."""

    def __init__(self):
        self.seen = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            xid = active_window()
            if xid and (not self.seen or self.seen[-1][0] != xid):
                self.seen.append((xid, window_title(xid)))
            self.stopped.wait(0.05)

    def stop(self):
        self.stopped.set()
        self.thread.join()


class FocusAndTrayMenuTest(RealShellCase):
    @classmethod
    def prepare(cls, data_dir):
        RealShellCase.prepare.__func__(cls, data_dir)
        # A crash record of an earlier run: the start shows its notice.
        logs = os.path.join(data_dir, "logs")
        os.makedirs(logs, exist_ok=True)
        with open(os.path.join(logs, "pending-reports.jsonl"), "w") as f:
            f.write(json.dumps({"message": "panic in a previous run"}) + "\n")

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs the test desktop (scripts/with-desktop)")
        if real_shell.x_desktop.tool_missing("xterm", "xprop", "gdbus"):
            raise unittest.SkipTest("xterm, xprop or gdbus missing")
        cls.xterm = subprocess.Popen(["xterm", "-title", XTERM_TITLE, "-e", "cat"], preexec_fn=die_with_parent)
        cls.addClassCleanup(cls.xterm.wait)
        cls.addClassCleanup(cls.xterm.terminate)
        deadline = time.time() + 60
        while time.time() < deadline and not (active_window() and window_title(active_window()) == XTERM_TITLE):
            time.sleep(0.05)
        cls.keeper = active_window()
        if window_title(cls.keeper) != XTERM_TITLE:
            raise AssertionError("the xterm did not take the focus")
        # Watched from before the program starts.
        cls.watch = FocusWatch()
        cls.addClassCleanup(cls.watch.stop)
        super().setUpClass()

    def test_1_the_user_window_keeps_the_focus_through_the_splash_notices_and_a_dictation(self):
        self.open("main", timeout=90)
        self.open("tooltip", timeout=60)  # the crash notice
        # A dictation (the cloud service without a key): its end shows
        # whatever it tells, a notice or the settings window.
        started = self.app.start_recording_once_loaded()
        self.assertEqual(started, {"ok": True, "value": {"status": "recording"}}, self.app.output())
        self.wait_until(lambda: self.engine("stop_recording").get("ok"), "the recording did not stop", timeout=30)
        ends = ("bv:transcription_error", "bv:transcription_completed", "bv:recording_cancelled", "bv:model_missing")
        self.wait_until(lambda: any(self.events.named(name) for name in ends), "the dictation did not end", timeout=60)
        others = [(hex(xid), title) for xid, title in self.watch.seen if xid != self.keeper]
        self.assertEqual(others, [], "another window took the focus from the xterm")
        self.assertEqual(active_window(), self.keeper)

    def item(self):
        """(bus name, object path) of this program's tray item."""
        names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.ListNames").stdout
        for name in re.findall(r"'(:[0-9.]+)'", names):
            pid = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                        "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
            if re.search(rf"\b{self.app.proc.pid}\b", pid):
                tree = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path",
                                       ITEM_PATH_PREFIX.rstrip("/")], capture_output=True, text=True,
                                      timeout=20).stdout
                node = re.search(r"node (\w+) ", tree)
                if node:
                    return name, ITEM_PATH_PREFIX + node.group(1)
        return None

    def tray_menus(self):
        """This program's mapped pop-up menu windows."""
        menus = []
        for top in self.x._children(self.x.root):
            if not self.x.mapped(top):
                continue
            props = xprop("-id", hex(top), "_NET_WM_WINDOW_TYPE", "_NET_WM_PID")
            if "POPUP_MENU" in props and re.search(rf"_NET_WM_PID\(CARDINAL\) = {self.app.proc.pid}\b", props):
                menus.append(top)
        return menus

    def test_2_a_context_menu_call_opens_the_tray_menu_at_the_pointer(self):
        item = self.wait_until(self.item, "the tray item is not on the session bus", timeout=60)
        self.assertEqual(self.tray_menus(), [])
        self.x.move(600, 300)
        called = gdbus("--dest", item[0], "--object-path", item[1], "--method",
                       "org.kde.StatusNotifierItem.ContextMenu", "600", "300")
        self.assertEqual(called.returncode, 0, called.stderr)
        menu = self.wait_until(self.tray_menus, "the tray menu did not map", timeout=30)[0]
        geometry = self.x.geometry(menu)
        self.assertLessEqual(abs(geometry["x"] - 600), 40, geometry)
        self.assertLessEqual(abs(geometry["y"] - 300), 40, geometry)
        self.x.key("Escape")
        self.wait_until(lambda: not self.tray_menus(), "the tray menu did not close on Escape", timeout=20)


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
