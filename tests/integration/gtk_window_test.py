"""Windows that pages create in the GTK shell, seen from the X server.

Runs build/brimvale with the GTK shell on the simulated platform (an
automated run with BRIMVALE_SHELL=gtk) on the display of the test session
(Xvfb 1280 x 800 with openbox, see scripts/with-desktop) and a compositing
manager started here, creates windows through the bridge as the page of
"main" would, and reads what the X server and the window manager were told:
size, place, depth, frame, icon, _NET_WM_STATE, where the pointer's
events go and what the window manager is asked to do with the pointer.
The settings components' harness page (the test-only gallery, served
through BRIMVALE_TEST_UI_DIR) runs in a window of its own and is typed into
through XTest.
"""
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import struct
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, die_with_parent, parse_args  # noqa: E402
from gallery_build import gallery_for  # noqa: E402

ARGS = None
SCREEN = (1280, 800)
WINDOW_TIMEOUT_S = 20


class Xlib:
    """The few libX11 calls the checks need."""

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        self.lib.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XFree.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        self.lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.lib.XPending.argtypes = [ctypes.c_void_p]
        self.lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.lib.XGetImage.restype = ctypes.POINTER(XImage)
        self.lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.display = self.lib.XOpenDisplay(None)
        if not self.display:
            raise unittest.SkipTest("no X display")
        self.root = self.lib.XDefaultRootWindow(self.display)

    def close(self):
        self.lib.XCloseDisplay(self.display)

    def cardinals(self, window, name, count):
        """The first `count` 32-bit values of a property and how many bytes
        follow them."""
        atom = self.lib.XInternAtom(self.display, name.encode(), 0)
        kind, fmt, items, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        self.lib.XGetWindowProperty(self.display, window, atom, 0, count, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                    ctypes.byref(items), ctypes.byref(after), ctypes.byref(data))
        if not data:
            return [], 0
        values = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))  # Xlib hands 32-bit items out as longs
        out = [values[i] for i in range(items.value)]
        self.lib.XFree(data)
        return out, after.value

    def parent(self, window):
        root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
        self.lib.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                            ctypes.byref(count))
        if children:
            self.lib.XFree(children)
        return parent.value

    def top_level(self, window):
        """The child of the root window that holds `window` (its frame)."""
        while True:
            parent = self.parent(window)
            if parent in (0, self.root):
                return window
            window = parent

    def rgb_rows(self, window, width, height):
        """The window's pixels as rows of R, G, B bytes (ZPixmap, 32 bits a
        pixel, least significant byte first: B, G, R, unused)."""
        image = self.lib.XGetImage(self.display, window, 0, 0, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        img = image.contents
        if img.bits_per_pixel != 32:
            raise unittest.SkipTest(f"{img.bits_per_pixel} bits a pixel")
        data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        rows = []
        for y in range(img.height):
            line = data[y * img.bytes_per_line:y * img.bytes_per_line + img.width * 4]
            row = bytearray(img.width * 3)
            row[0::3], row[1::3], row[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(row))
        self.lib.XFree(img.data)
        self.lib.XFree(image)
        return rows

    def top_level_under_pointer(self, x, y):
        self.lib.XWarpPointer(self.display, 0, self.root, 0, 0, 0, 0, x, y)
        self.lib.XSync(self.display, 0)
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        ints = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        self.lib.XQueryPointer(self.display, self.root, ctypes.byref(root), ctypes.byref(child),
                               *[ctypes.byref(i) for i in ints], ctypes.byref(mask))
        return child.value


class XImage(ctypes.Structure):
    """The leading fields of Xlib's XImage (the rest is left alone)."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


ALL_PLANES = 0xFFFFFFFFFFFFFFFF
Z_PIXMAP = 2


def write_png(path, rows):
    """Writes RGB rows as an 8-bit PNG file."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", len(rows[0]) // 3, len(rows), 8, 2, 0, 0, 0)
    pixels = zlib.compress(b"".join(b"\x00" + row for row in rows))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b""))


class ClientMessage(ctypes.Structure):
    """XClientMessageEvent with 32-bit data (which Xlib hands out as longs)."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", ClientMessage), ("pad", ctypes.c_long * 24)]


X_CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
# _NET_WM_MOVERESIZE's direction "move" and source "a normal application".
NET_WM_MOVERESIZE_MOVE = 8
NET_WM_SOURCE_APPLICATION = 1


class RootMessages:
    """Client messages sent to the root window, which is how a program asks
    the window manager for something (here: to move a window with the
    pointer). Seen by selecting SubstructureNotify on the root, as a pager
    would."""

    def __init__(self, x, name):
        self.x = x
        self.type = x.lib.XInternAtom(x.display, name.encode(), 0)
        x.lib.XSelectInput(x.display, x.root, SUBSTRUCTURE_NOTIFY_MASK)
        x.lib.XSync(x.display, 0)

    def close(self):
        self.x.lib.XSelectInput(self.x.display, self.x.root, 0)
        self.x.lib.XSync(self.x.display, 0)
        event = XEvent()
        while self.x.lib.XPending(self.x.display):
            self.x.lib.XNextEvent(self.x.display, ctypes.byref(event))

    def next(self, timeout):
        """(window, data) of the next such message, or None."""
        event = XEvent()
        deadline = time.time() + timeout
        while time.time() < deadline:
            while self.x.lib.XPending(self.x.display):
                self.x.lib.XNextEvent(self.x.display, ctypes.byref(event))
                if event.type == X_CLIENT_MESSAGE and event.client.message_type == self.type:
                    return event.client.window, list(event.client.data)
            time.sleep(0.02)
        return None


def x_tool(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=10).stdout


def client_window(role):
    """The X window GTK made for the window labelled `role` (GTK puts the
    label into WM_WINDOW_ROLE)."""
    for line in x_tool("xwininfo", "-root", "-tree").splitlines():
        match = re.match(r"\s*(0x[0-9a-f]+) ", line)
        if match and f'WM_WINDOW_ROLE(STRING) = "{role}"' in x_tool("xprop", "-id", match.group(1),
                                                                     "WM_WINDOW_ROLE"):
            return int(match.group(1), 16)
    return None


def geometry(window):
    info = x_tool("xwininfo", "-id", hex(window))
    field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))  # noqa: E731
    return {"x": field("Absolute upper-left X"), "y": field("Absolute upper-left Y"), "width": field("Width"),
            "height": field("Height"), "depth": field("Depth"), "mapped": "IsViewable" in info}


def desktop_entry_window_class():
    """StartupWMClass of the installed desktop entry."""
    entry = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "linux",
                         "brimvale.desktop")
    with open(entry) as f:
        return next(line.split("=", 1)[1].strip() for line in f if line.startswith("StartupWMClass="))


def wm_state(window):
    return x_tool("xprop", "-id", hex(window), "_NET_WM_STATE")


class GtkWindowTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs the test desktop (scripts/with-desktop)")
        for tool in ("xwininfo", "xprop", "xcompmgr"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} missing")
        cls.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          preexec_fn=die_with_parent)
        cls.addClassCleanup(cls.compositor.wait)
        cls.addClassCleanup(cls.compositor.terminate)
        cls.x = Xlib()
        cls.addClassCleanup(cls.x.close)
        # Started under another name (a link, as a launcher or a packager
        # might make): the windows' class must not follow that name.
        links = tempfile.mkdtemp(prefix="brimvale-link-")
        cls.addClassCleanup(shutil.rmtree, links, ignore_errors=True)
        link = os.path.join(links, "dictation")
        os.symlink(os.path.abspath(ARGS.exe), link)
        cls.start_app(link, dict(E2E_ENV, BRIMVALE_SHELL="gtk"))

    def call(self, cmd, args=None):
        answer = self.app.invoke(cmd, args, window="main")
        self.assertTrue(answer["ok"], f"{cmd}: {answer}\n{self.app.output()}")
        return answer["value"]

    def create(self, label, **options):
        self.call("plugin:webview|create_webview_window", {"options": dict(label=label, **options)})
        deadline = time.time() + WINDOW_TIMEOUT_S
        while time.time() < deadline:
            window = client_window(label)
            if window is not None:
                return window
            time.sleep(0.1)
        self.fail(f"no X window for {label}\n{self.app.output()}")

    def wait_until(self, check, what):
        deadline = time.time() + WINDOW_TIMEOUT_S
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.1)
        self.fail(what)

    def test_transparent_undecorated_window_from_a_page(self):
        window = self.create("result", width=600, height=500, center=True, decorations=False, transparent=True,
                             visible=False, shadow=False)
        self.call("plugin:window|show", {"label": "result"})
        self.wait_until(lambda: geometry(window)["mapped"], "the window was not shown")
        self.assertEqual(geometry(window), {"x": (SCREEN[0] - 600) // 2, "y": (SCREEN[1] - 500) // 2, "width": 600,
                                            "height": 500, "depth": 32, "mapped": True})
        # No frame: the window manager was told by the Motif hints and drew none.
        self.assertIn("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0",
                      x_tool("xprop", "-id", hex(window), "_NET_FRAME_EXTENTS"))
        # One 256 x 256 icon: width, height, then 256 x 256 pixels of 4 bytes.
        self.assertEqual(self.x.cardinals(window, "_NET_WM_ICON", 2), ([256, 256], 256 * 256 * 4))
        # The class that the desktop entry names, so that menus and docks tie
        # the window to the entry.
        self.assertEqual(x_tool("xprop", "-id", hex(window), "WM_CLASS").strip(),
                         f'WM_CLASS(STRING) = "brimvale", "{desktop_entry_window_class()}"')
        self.assertEqual(self.call("plugin:window|inner_size", {"label": "result"}), {"width": 600, "height": 500})
        # In an automated run the window's own page keeps it below the others
        # once it has mounted; wait for that before stacking it from here.
        self.wait_until(lambda: "_NET_WM_STATE_BELOW" in wm_state(window), "the page did not keep its window below")

        self.call("plugin:window|set_always_on_top", {"label": "result", "value": True})
        self.wait_until(lambda: "_NET_WM_STATE_ABOVE" in wm_state(window), "not kept above")
        self.call("plugin:window|set_skip_taskbar", {"label": "result", "value": True})
        self.wait_until(lambda: "_NET_WM_STATE_SKIP_TASKBAR" in wm_state(window), "still in the taskbar")
        self.call("plugin:window|set_always_on_top", {"label": "result", "value": False})
        self.wait_until(lambda: "_NET_WM_STATE_ABOVE" not in wm_state(window), "still kept above")

    def test_windows_get_exactly_the_size_they_are_created_with(self):
        # A web view's natural height is 200 px: a fixed window must not take it.
        for label, resizable in (("licenses", False), ("about", True)):
            with self.subTest(resizable=resizable):
                window = self.create(label, width=240, height=90, x=60, y=60, resizable=resizable,
                                     decorations=False, transparent=True, visible=True, focus=False)
                self.wait_until(lambda: geometry(window)["mapped"], f"the {label} window was not shown")
                self.wait_until(lambda: (geometry(window)["width"], geometry(window)["height"]) == (240, 90),
                                f"the {label} window is not 240 x 90: {geometry(window)}")
                self.assertEqual(self.call("plugin:window|inner_size", {"label": label}), {"width": 240, "height": 90})
                self.call("plugin:window|destroy", {"label": label})
                self.wait_until(lambda: client_window(label) is None, f"the {label} window stays")

    def test_a_hidden_window_moves_where_asked_also_to_the_place_it_reports(self):
        # The main window's way from the wizard back to the bar: large and
        # placed, shown, shrunk, hidden, moved (or centred), shown. A window
        # created centred is centred only when it first shows: hidden, it
        # reports the place it was hidden at, and a move or a centring from
        # there is made when it shows again.
        centred = ((SCREEN[0] - 176) // 2, (SCREEN[1] - 106) // 2)
        for label, how in (("licenses", "centre"), ("about", "the reported place"), ("result", (300, 300))):
            with self.subTest(move=how):
                window = self.create(label, width=420, height=280, center=True, decorations=False, transparent=True,
                                     visible=False, resizable=False, focus=False)
                # A failed case still frees its label for the next one.
                self.addCleanup(self.app.invoke, "plugin:window|destroy", {"label": label}, window="main")
                self.call("plugin:window|set_resizable", {"label": label, "value": True})
                self.call("plugin:window|set_size", {"label": label, "value": {"width": 600, "height": 720}})
                self.call("plugin:window|set_position", {"label": label, "value": {"x": 500, "y": 40,
                                                                                   "unit": "physical"}})
                self.call("plugin:window|show", {"label": label})
                self.wait_until(lambda: (geometry(window)["mapped"], geometry(window)["x"], geometry(window)["y"])
                                == (True, 500, 40), f"the {label} window is not at 500, 40: {geometry(window)}")
                self.call("plugin:window|set_resizable", {"label": label, "value": False})
                self.call("plugin:window|set_size", {"label": label, "value": {"width": 176, "height": 106}})
                self.wait_until(lambda: (geometry(window)["width"], geometry(window)["height"]) == (176, 106),
                                f"the {label} window did not shrink: {geometry(window)}")
                self.call("plugin:window|hide", {"label": label})
                self.wait_until(lambda: not geometry(window)["mapped"], f"the {label} window stays shown")
                reported = self.call("plugin:window|outer_position", {"label": label})
                self.assertEqual((reported["x"], reported["y"]), (500, 40), "the hidden window reports another place")
                if how == "centre":
                    self.call("plugin:window|center", {"label": label})
                    want = centred
                else:
                    want = how if how != "the reported place" else (500, 40)
                    self.call("plugin:window|set_position", {"label": label, "value": {
                        "x": want[0], "y": want[1], "unit": "physical"}})
                self.call("plugin:window|show", {"label": label})
                self.wait_until(lambda: (geometry(window)["mapped"], geometry(window)["x"], geometry(window)["y"])
                                == (True, *want), f"the {label} window is not at {want}: {geometry(window)}")
                self.call("plugin:window|destroy", {"label": label})
                self.wait_until(lambda: client_window(label) is None, f"the {label} window stays")

    def test_clicks_go_through_a_window_that_ignores_the_cursor(self):
        below = self.create("transcribe", width=400, height=300, x=100, y=100, decorations=False, visible=True)
        above = self.create("tooltip", width=200, height=150, x=150, y=150, decorations=False, visible=True,
                            alwaysOnTop=True, focus=False)
        self.wait_until(lambda: geometry(below)["mapped"] and geometry(above)["mapped"], "windows not shown")
        inside = (200, 200)
        # Mapped is not yet placed and stacked: the window manager raises the
        # always-on-top window and moves both frames after the map.
        self.wait_until(lambda: self.x.top_level_under_pointer(*inside) == self.x.top_level(above),
                        "the window above does not take the pointer")
        self.call("plugin:window|set_ignore_cursor_events", {"label": "tooltip", "value": True})
        self.wait_until(lambda: self.x.top_level_under_pointer(*inside) == self.x.top_level(below),
                        "the pointer still lands on the click-through window")
        self.call("plugin:window|set_ignore_cursor_events", {"label": "tooltip", "value": False})
        self.wait_until(lambda: self.x.top_level_under_pointer(*inside) == self.x.top_level(above),
                        "the window stays click-through")


class XTest:
    """Pointer moves as a user's, through the XTEST extension."""

    def __init__(self, x):
        self.x = x
        self.lib = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.lib.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.lib.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    def move(self, px, py):
        self.lib.XTestFakeMotionEvent(self.x.display, -1, px, py, 0)
        self.x.lib.XSync(self.x.display, 0)

    def button(self, down):
        self.lib.XTestFakeButtonEvent(self.x.display, 1, 1 if down else 0, 0)
        self.x.lib.XSync(self.x.display, 0)

    def click(self, px, py):
        self.move(px, py)
        time.sleep(0.1)
        self.button(True)
        self.button(False)

    def key(self, name):
        """Presses and releases the key of the keysym `name` ("a", "Return", "BackSpace")."""
        self.x.lib.XStringToKeysym.restype = ctypes.c_ulong
        self.x.lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        code = self.x.lib.XKeysymToKeycode(self.x.display, self.x.lib.XStringToKeysym(name.encode()))
        self.lib.XTestFakeKeyEvent(self.x.display, code, 1, 0)
        self.lib.XTestFakeKeyEvent(self.x.display, code, 0, 0)
        self.x.lib.XSync(self.x.display, 0)


BAR_SIZE = (176, 106)
BAR_PLACE = (400, 500)


class BarWindowTest(BridgeCase):
    """The main window as the floating bar, with its real page in the webview."""

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs the test desktop (scripts/with-desktop)")
        for tool in ("xwininfo", "xprop", "xcompmgr"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} missing")
        if ctypes.util.find_library("Xtst") is None:
            raise unittest.SkipTest("libXtst missing")
        cls.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          preexec_fn=die_with_parent)
        cls.addClassCleanup(cls.compositor.wait)
        cls.addClassCleanup(cls.compositor.terminate)
        cls.x = Xlib()
        cls.addClassCleanup(cls.x.close)
        cls.xtest = XTest(cls.x)

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "service": "openai", "hotkey_combination": ["ctrl", "alt", "space"],
                           "floating_bar_x": BAR_PLACE[0], "floating_bar_y": BAR_PLACE[1]}, f)

        cls.start_app(ARGS.exe, dict(E2E_ENV, BRIMVALE_SHELL="gtk"), prepare)

    def wait_until(self, check, what, timeout=WINDOW_TIMEOUT_S, detail=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.1)
        self.fail(f"{what} ({detail() if detail else ''})\n{self.app.output()}")

    def bar(self):
        holder = {}

        def shown():
            holder["window"] = client_window("main")
            if holder["window"] is None:
                return False
            g = geometry(holder["window"])
            return g["mapped"] and (g["width"], g["height"]) == BAR_SIZE
        self.wait_until(shown, "the bar window never showed at its size", timeout=60,
                        detail=lambda: holder.get("window") and geometry(holder["window"]))
        return holder["window"]

    def test_bar_window_and_its_click_through_margin(self):
        bar = self.bar()
        self.wait_until(lambda: "_NET_WM_STATE_ABOVE" in wm_state(bar), "the bar is not kept above")
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", wm_state(bar))
        self.wait_until(lambda: (geometry(bar)["x"], geometry(bar)["y"]) == BAR_PLACE, "the saved place was not restored")
        self.assertEqual(geometry(bar)["depth"], 32)

        # The pill takes the pointer; over the transparent margin the pointer reaches the window below.
        self.call_window("plugin:webview|create_webview_window", {"options": dict(
            label="transcribe", width=500, height=400, x=BAR_PLACE[0] - 100, y=BAR_PLACE[1] - 100,
            decorations=False, visible=True)})
        self.wait_until(lambda: client_window("transcribe") is not None, "no window below")
        below = client_window("transcribe")
        self.wait_until(lambda: geometry(below)["mapped"], "the window below is not shown")
        margin = (BAR_PLACE[0] + 4, BAR_PLACE[1] + 4)
        pill = (BAR_PLACE[0] + BAR_SIZE[0] // 2, BAR_PLACE[1] + 40 + 23)
        self.xtest.move(*pill)
        self.wait_until(lambda: self.x.top_level_under_pointer(*pill) == self.x.top_level(bar), "the pill does not take the pointer")
        for step in range(1, 6):
            self.xtest.move(pill[0] - (pill[0] - margin[0]) * step // 5, pill[1] - (pill[1] - margin[1]) * step // 5)
            time.sleep(0.05)
        # The page lets the pointer through when it sees it move over the
        # margin; on a loaded machine the page may still be loading when the
        # pointer first gets there, so the pointer keeps moving inside the
        # margin until the window below has it.
        wiggle = iter(range(10**6))

        def passes_through():
            if self.x.top_level_under_pointer(*margin) == self.x.top_level(below):
                return True
            self.xtest.move(margin[0] + next(wiggle) % 2, margin[1])
            self.xtest.move(*margin)
            return False
        self.wait_until(passes_through, "a click in the margin does not reach the window below", timeout=60)
        # Back over the pill the window takes the pointer again.
        self.xtest.move(*pill)
        self.wait_until(lambda: self.x.top_level_under_pointer(*pill) == self.x.top_level(bar),
                        "the pill does not take the pointer back")

    def test_drag_on_the_handle_moves_the_bar_and_saves_its_place(self):
        bar = self.bar()
        self.wait_until(lambda: geometry(bar)["x"] >= 0, "the bar has no place")
        start = geometry(bar)
        # On the 1280 px screen the page is zoomed to 0.75: the handle, first
        # in the pill, is about 64 px from the window's left, on the pill's
        # middle row.
        handle = (start["x"] + 64, start["y"] + 76)
        shift = (-230, -180)
        self.xtest.move(*handle)
        time.sleep(0.3)
        requests = RootMessages(self.x, "_NET_WM_MOVERESIZE")
        try:
            # The shell asks the window manager to move the window from where
            # the left button went down. On a loaded machine the bar's page
            # may still be loading and miss the first press: press again
            # until a minute has gone.
            deadline = time.time() + 60
            while True:
                self.xtest.button(True)
                request = requests.next(5)
                if request is not None or time.time() > deadline:
                    break
                print("the press on the handle asked for no move within 5 s: pressing again", flush=True)
                self.xtest.button(False)
                time.sleep(1)
            try:
                self.assertIsNotNone(request, f"the press on the handle asked for no move\n{self.app.output()}")
                window, (x, y, direction, button, source) = request
                self.assertEqual((window, x, y, direction, button, source),
                                 (bar, handle[0], handle[1], NET_WM_MOVERESIZE_MOVE, 1, NET_WM_SOURCE_APPLICATION))
                # ... which then follows the pointer until the button is released.
                for step in range(1, 11):
                    time.sleep(0.05)
                    self.xtest.move(handle[0] + shift[0] * step // 10, handle[1] + shift[1] * step // 10)
                moved = (start["x"] + shift[0], start["y"] + shift[1])
                self.wait_until(lambda: (geometry(bar)["x"], geometry(bar)["y"]) == moved,
                                "the bar is not where the pointer took it", detail=lambda: geometry(bar))
            finally:
                self.xtest.button(False)
        finally:
            requests.close()

        def saved():
            with open(os.path.join(self.app.dir, "settings.json")) as f:
                settings = json.load(f)
            return (settings.get("floating_bar_x"), settings.get("floating_bar_y")) == moved
        self.wait_until(saved, "the new place did not reach settings.json",
                        detail=lambda: open(os.path.join(self.app.dir, "settings.json")).read())

    def call_window(self, cmd, args):
        answer = self.app.invoke(cmd, args, window="main")
        self.assertTrue(answer["ok"], f"{cmd}: {answer}\n{self.app.output()}")
        return answer["value"]


HARNESS_SIZE = (900, 700)
AUTOGROW_LOG = re.compile(r"autogrow: (\d+)px scroll=(auto|hidden)")


class SettingsHarnessWindowTest(BridgeCase):
    """The settings components' harness page in a GTK window: the built
    gallery served through BRIMVALE_TEST_UI_DIR, the window created as the
    main window's page would create the settings window."""

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs the test desktop (scripts/with-desktop)")
        for tool in ("xwininfo", "xprop"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} missing")
        if ctypes.util.find_library("Xtst") is None:
            raise unittest.SkipTest("libXtst missing")
        cls.gallery = gallery_for(cls, ARGS.ui)
        cls.x = Xlib()
        cls.addClassCleanup(cls.x.close)
        cls.xtest = XTest(cls.x)
        cls.start_app(ARGS.exe, dict(E2E_ENV, BRIMVALE_SHELL="gtk", BRIMVALE_TEST_UI_DIR=cls.gallery))

    def wait_until(self, check, what, timeout=WINDOW_TIMEOUT_S):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.1)
        self.fail(f"{what}\n{self.app.logged()[-3000:]}")

    def heights(self):
        return [(int(h), scroll) for h, scroll in AUTOGROW_LOG.findall(self.app.logged())]

    def test_harness_window_paints_and_its_text_area_grows_and_shrinks(self):
        answer = self.app.invoke("plugin:webview|create_webview_window", {"options": dict(
            label="settings", url="index.html?page=settings", width=HARNESS_SIZE[0], height=HARNESS_SIZE[1],
            visible=True)}, window="main")
        self.assertTrue(answer["ok"], answer)
        holder = {}

        def mapped():
            holder["window"] = holder.get("window") or client_window("settings")
            return holder["window"] is not None and geometry(holder["window"])["mapped"]
        self.wait_until(mapped, "the harness window did not map")
        window = holder["window"]
        g = geometry(window)
        self.assertEqual((g["width"], g["height"]), HARNESS_SIZE)

        # Painted: the page's background, text and controls give many colours.
        shots = os.path.join(os.path.dirname(os.path.abspath(ARGS.exe)), "ui-shots")
        os.makedirs(shots, exist_ok=True)
        colours = {}

        def painted():
            rows = self.x.rgb_rows(window, *HARNESS_SIZE)
            colours["count"] = len({row[i:i + 3] for row in rows[::7] for i in range(0, len(row), 21)}) if rows else 0
            colours["rows"] = rows
            return colours["count"] > 8
        self.wait_until(painted, "the harness window stays blank")
        write_png(os.path.join(shots, "settings-components-gtk.png"), colours["rows"])

        # A click into the text area at 20, 20, then 20 typed lines: 240 px and scrolling.
        self.xtest.click(g["x"] + 40, g["y"] + 40)
        time.sleep(0.3)
        for line in range(20):
            if line:
                self.xtest.key("Return")
            self.xtest.key("a")
            time.sleep(0.02)
        self.wait_until(lambda: (240, "auto") in self.heights(), "no 240 px scrolling area in the log")
        logged = len(self.heights())
        # Back to three lines: shorter than 240 px, no scroll bar.
        for _ in range(17 * 2):
            self.xtest.key("BackSpace")
            time.sleep(0.02)
        self.wait_until(lambda: any(h < 240 and s == "hidden" for h, s in self.heights()[logged:]),
                        "the area did not shrink below 240 px")


def add_arguments(parser):
    parser.add_argument("--ui", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
