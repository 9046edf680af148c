"""The program on a Hyprland session, on the real Linux platform, with a
stand-in Hyprland: its request socket answers the window list from a table
(the program's own Xwayland windows as the X server shows them, beside
native ones), and its event socket tells the changes. It runs on the Wayland test
desktop (scripts/with-wayland-desktop) with sway's socket hidden from the
program, so only the stand-in's IPC names the windows.

- Hyprland's IPC is chosen at start; the focused native window is the
  program's target, with its class and title, and follows an
  `activewindowv2` event to the next one;
- a window of ours kept above is placed where the program moves it
  through `movewindowpixel exact`, floating and pinned, found in the list
  by its process, title and size.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import App, parse_args  # noqa: E402
import x_desktop  # noqa: E402

WAIT_S = 60
PLACE = (210, 130)
FOOT = {"address": "0x5a1", "class": "foot", "title": "a native foot", "xwayland": False}
EDITOR = {"address": "0x5a2", "class": "org.gnome.TextEditor", "title": "notes", "xwayland": False}
# The addresses the stand-in gives the program's windows, by label.
OWN_ADDRESSES = {"main": "0x77aa", "about": "0x77ab"}

ARGS, REST = parse_args()


class FakeHyprland:
    """Hyprland's two sockets in `directory`. `own_windows` answers the
    program's windows as entries of the list."""

    def __init__(self, directory, own_windows):
        self.dir = directory
        self.own_windows = own_windows
        self.lock = threading.Lock()
        self.requests = []
        self.active = FOOT["address"]
        self.listeners = []
        os.makedirs(directory, exist_ok=True)
        self.request_socket = self.listen(".socket.sock")
        self.event_socket = self.listen(".socket2.sock")
        threading.Thread(target=self.serve_requests, daemon=True).start()
        threading.Thread(target=self.serve_events, daemon=True).start()

    def listen(self, name):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(os.path.join(self.dir, name))
        s.listen(16)
        return s

    def close(self):
        for s in [self.request_socket, self.event_socket, *self.listeners]:
            s.close()

    def clients(self):
        with self.lock:
            natives = [dict(FOOT, pid=os.getpid()), dict(EDITOR, pid=os.getpid())]
        return natives + self.own_windows()

    def answer(self, request):
        if request == "j/version":
            return json.dumps({"tag": "v0.41.2-stand-in"})
        if request == "j/clients":
            return json.dumps(self.clients())
        if request == "j/activewindow":
            with self.lock:
                return json.dumps({"address": self.active} if self.active else {})
        if request == "j/monitors":
            return json.dumps([{"id": 0, "x": 0, "y": 0, "width": 1280, "height": 720, "scale": 1}])
        if request.startswith("dispatch "):
            return "ok"
        return "unknown request"

    def serve_requests(self):
        while True:
            try:
                conn, _ = self.request_socket.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                try:
                    request = conn.recv(65536).decode()
                    with self.lock:
                        self.requests.append(request)
                    conn.sendall(self.answer(request).encode())
                except OSError:
                    pass

    def serve_events(self):
        while True:
            try:
                conn, _ = self.event_socket.accept()
            except OSError:
                return
            with self.lock:
                self.listeners.append(conn)

    def focus(self, window):
        with self.lock:
            self.active = window["address"]
            for conn in self.listeners:
                try:
                    conn.sendall(f"activewindow>>{window['class']},{window['title']}\n"
                                 f"activewindowv2>>{window['address'][2:]}\n".encode())
                except OSError:
                    pass

    def dispatched(self):
        with self.lock:
            return [r[len("dispatch "):] for r in self.requests if r.startswith("dispatch ")]


def title_of(xid):
    """The window's title as Hyprland lists it: empty when it has none;
    None once the window is gone."""
    shown = subprocess.run(["xprop", "-id", str(xid), "_NET_WM_NAME"], capture_output=True, text=True, timeout=10)
    if shown.returncode != 0:
        return None
    found = re.search(r'= "(.*)"$', shown.stdout.strip())
    return found.group(1) if found else ""


@unittest.skipIf(not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("DISPLAY")),
                 "needs the Wayland test desktop (scripts/with-wayland-desktop)")
@unittest.skipIf(shutil.which("xprop") is None, "needs xprop")
class OnHyprlandTest(unittest.TestCase):
    def wait_for(self, ready, what, timeout=WAIT_S):
        deadline = time.time() + timeout
        while not ready():
            if time.time() > deadline:
                what = what() if callable(what) else what
                self.fail(f"{what}\n--- program log ---\n{self.app.output()[-8000:]}")
            time.sleep(0.05)

    def setUp(self):
        self.x = x_desktop.Display()
        self.addCleanup(self.x.close)
        runtime = os.environ.get("XDG_RUNTIME_DIR") or tempfile.gettempdir()
        self.signature = f"brimvale-stand-in-{os.getpid()}"
        directory = os.path.join(runtime, "hypr", self.signature)
        self.addCleanup(shutil.rmtree, directory, True)
        self.hypr = FakeHyprland(directory, self.own_windows)
        self.addCleanup(self.hypr.close)
        self.app = None

    def own_windows(self):
        """The program's windows as Hyprland lists Xwayland ones: their
        process, title and size as the X server shows them."""
        if self.app is None:
            return []
        out = []
        for label, address in OWN_ADDRESSES.items():
            xid = self.x.shown(label)
            geometry = self.x.geometry(xid) if xid else None
            title = title_of(xid) if xid else None
            if not geometry or title is None:
                continue
            out.append({"address": address, "class": "Brimvale", "title": title, "pid": self.app.proc.pid,
                        "xwayland": True, "floating": False, "pinned": False, "mapped": True, "hidden": False,
                        "at": [geometry["x"], geometry["y"]], "size": [geometry["width"], geometry["height"]],
                        "monitor": 0, "fullscreen": 0})
        return out

    def test_the_windows_come_from_hyprlands_ipc_and_ours_are_placed_through_it(self):
        # sway's socket hidden: the program sees a Hyprland session.
        self.app = App(ARGS.exe, {"BRIMVALE_E2E": "1", "BRIMVALE_IPC_BRIDGE": "1", "BRIMVALE_DATA_DIR": "{dir}",
                                  "SWAYSOCK": "", "HYPRLAND_INSTANCE_SIGNATURE": self.signature})
        self.addCleanup(self.app.stop)
        self.app.wait_for_bridge()

        # The focused native window is the target, by its class and title.
        def target_title():
            hwnd = self.app.invoke("get_target_window_hwnd")["value"]
            return self.app.invoke("get_window_title", {"hwnd": hwnd})["value"] if hwnd else None
        self.wait_for(lambda: target_title() == FOOT["title"], lambda: f"the target is {target_title()!r}")
        self.wait_for(lambda: "the focused Wayland window comes from Hyprland's IPC at" in self.app.output(),
                      "Hyprland's IPC was not chosen")
        info = self.app.engine("get_system_info")["value"]
        self.assertIs(info["desktop_session"]["focused_window_known"], True)
        # The focus moves; the event brings the new one.
        self.hypr.focus(EDITOR)
        self.wait_for(lambda: target_title() == EDITOR["title"], lambda: f"the target is {target_title()!r}")

        # A window of ours the compositor manages, kept above, moved: found
        # by its process, title and size, then floating, moved and pinned,
        # in that order.
        created = self.app.invoke("plugin:webview|create_webview_window", {"options": {
            "label": "about", "width": 420, "height": 280, "decorations": False, "visible": True,
            "alwaysOnTop": True, "focus": True}}, window="main")
        self.assertTrue(created.get("ok"), created)
        self.addCleanup(self.app.invoke, "plugin:window|destroy", {"label": "about"}, window="main")
        self.wait_for(lambda: self.x.shown("about") is not None, "the window never mapped")
        moved = self.app.invoke("plugin:window|set_position", {"label": "about", "value": {
            "x": PLACE[0], "y": PLACE[1], "unit": "physical"}}, window="main")
        self.assertTrue(moved.get("ok"), moved)
        address = OWN_ADDRESSES["about"]
        place = [f"togglefloating address:{address}",
                 f"movewindowpixel exact {PLACE[0]} {PLACE[1]},address:{address}", f"pin address:{address}"]

        def placed():
            sent = self.hypr.dispatched()
            return all(p in sent for p in place) and [sent.index(p) for p in place] == sorted(
                sent.index(p) for p in place)
        self.wait_for(placed, lambda: f"the window was not placed through the IPC: {self.hypr.requests}\n{self.hypr.clients()}")
        self.wait_for(lambda: re.search(rf"window about placed at {PLACE[0]},{PLACE[1]} through Hyprland's IPC, "
                                        "kept on every workspace", self.app.output()), "the placement was not logged")
        self.assertNotIn("window list is lost", self.app.output())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST])
