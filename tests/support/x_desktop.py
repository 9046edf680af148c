"""The X display of the test desktop as a user sees it: which windows are
mapped where, what they show, and pointer and keys through the XTEST
extension. Used by the real-shell suite (scripts/with-desktop).

Windows are found by their label: GTK puts a window's label into
WM_WINDOW_ROLE. Screenshots come from the window itself through GDK
(python3-gi), so a transparent window keeps its alpha.
"""
import ctypes
import ctypes.util
import os
import subprocess
import time
import unittest

X_IS_VIEWABLE = 2
XA_STRING = 31


# Keycodes the test desktop's keyboard leaves free, remapped while typing.
SPARE_KEYCODES = range(200, 250)

class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


# Ignores every X error (see Display).
_IGNORE_X_ERRORS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)


class Display:
    """One connection to the X server: windows by label, their geometry and
    state, and XTEST input."""

    def __init__(self):
        x11, xtst = ctypes.util.find_library("X11"), ctypes.util.find_library("Xtst")
        if x11 is None or xtst is None:
            raise unittest.SkipTest("libX11 or libXtst missing")
        self.lib = ctypes.CDLL(x11)
        self.xtst = ctypes.CDLL(xtst)
        lib = self.lib
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        lib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                              ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XStringToKeysym.restype = ctypes.c_ulong
        lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = lib.XOpenDisplay(None)
        if not self.display:
            raise unittest.SkipTest("no X display")
        # A window may go away between listing and reading it: ignore X errors.
        # The handler is the process's, not the connection's: one for the
        # whole run, never freed while Xlib may still call it (a handler
        # owned by a connection closed meanwhile crashed the next X error).
        lib.XSetErrorHandler(ctypes.cast(_IGNORE_X_ERRORS, ctypes.c_void_p))
        self.root = lib.XDefaultRootWindow(self.display)
        self.role_atom = lib.XInternAtom(self.display, b"WM_WINDOW_ROLE", 0)

    def close(self):
        self.lib.XCloseDisplay(self.display)

    def _children(self, window):
        root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
        if not self.lib.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        if not children:
            return []
        out = [ctypes.cast(children, ctypes.POINTER(ctypes.c_ulong))[i] for i in range(count.value)]
        self.lib.XFree(children)
        return out

    def _role(self, window):
        kind, fmt, items, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        self.lib.XGetWindowProperty(self.display, window, self.role_atom, 0, 64, 0, XA_STRING, ctypes.byref(kind),
                                    ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after), ctypes.byref(data))
        if not data:
            return None
        role = ctypes.string_at(data, items.value).decode(errors="replace")
        self.lib.XFree(data)
        return role

    def windows(self, label):
        """Every X window labelled `label` (the top-level windows and those
        the window manager put into its frames)."""
        found = []
        for top in self._children(self.root):
            for window in [top, *self._children(top)]:
                if self._role(window) == label:
                    found.append(window)
        return found

    def mapped(self, window):
        attributes = XWindowAttributes()
        if not self.lib.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            return False
        return attributes.map_state == X_IS_VIEWABLE

    def geometry(self, window):
        """{x, y, width, height, depth} of the window's inside, x and y on the
        screen; None once it is gone."""
        attributes = XWindowAttributes()
        if not self.lib.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            return None
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.lib.XTranslateCoordinates(self.display, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                       ctypes.byref(child))
        return {"x": x.value, "y": y.value, "width": attributes.width, "height": attributes.height,
                "depth": attributes.depth}

    def bounding_shape(self, window, width, height):
        """A width x height array of booleans, true inside the window's
        bounding shape; None when the window is not cut (or has no shape
        extension to read it through)."""
        import numpy
        xext = ctypes.util.find_library("Xext")
        if xext is None:
            return None
        ext = ctypes.CDLL(xext)
        ext.XShapeQueryExtents.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 10
        ext.XShapeGetRectangles.restype = ctypes.POINTER(XRectangle)
        ext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        shaped, clip_shaped = ctypes.c_int(), ctypes.c_int()
        ints = [ctypes.c_int() for _ in range(4)]
        uints = [ctypes.c_uint() for _ in range(4)]
        if not ext.XShapeQueryExtents(self.display, window, ctypes.byref(shaped), ctypes.byref(ints[0]),
                                      ctypes.byref(ints[1]), ctypes.byref(uints[0]), ctypes.byref(uints[1]),
                                      ctypes.byref(clip_shaped), ctypes.byref(ints[2]), ctypes.byref(ints[3]),
                                      ctypes.byref(uints[2]), ctypes.byref(uints[3])) or not shaped.value:
            return None
        count, ordering = ctypes.c_int(), ctypes.c_int()
        rects = ext.XShapeGetRectangles(self.display, window, 0, ctypes.byref(count), ctypes.byref(ordering))
        mask = numpy.zeros((height, width), dtype=bool)
        for i in range(count.value):
            r = rects[i]
            mask[max(r.y, 0):max(r.y + r.height, 0), max(r.x, 0):max(r.x + r.width, 0)] = True
        if rects:
            self.lib.XFree(rects)
        return mask

    def shown(self, label):
        """The mapped X window labelled `label`, or None."""
        return next((w for w in self.windows(label) if self.mapped(w)), None)

    # Input through XTEST, as a user's.
    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.lib.XSync(self.display, 0)

    def click(self, x, y, button=1):
        self.move(x, y)
        self.xtst.XTestFakeButtonEvent(self.display, button, 1, 0)
        self.lib.XSync(self.display, 0)
        self.xtst.XTestFakeButtonEvent(self.display, button, 0, 0)
        self.lib.XSync(self.display, 0)

    def key(self, name):
        """Presses and releases the key of the X keysym `name` ("Escape", "Return")."""
        code = self.lib.XKeysymToKeycode(self.display, self.lib.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.lib.XSync(self.display, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.lib.XSync(self.display, 0)

    def chord(self, names):
        """Holds the keys of the X keysyms `names` down together, then lets them go ("Control_L", "a")."""
        codes = [self.lib.XKeysymToKeycode(self.display, self.lib.XStringToKeysym(n.encode())) for n in names]
        for code in codes:
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
            self.lib.XSync(self.display, 0)
            time.sleep(0.03)
        for code in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
            self.lib.XSync(self.display, 0)

    def type_text(self, text):
        """Types `text` through XTEST: each distinct character gets a spare
        keycode remapped to its keysym, all mapped before the first key goes down."""
        self.lib.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                    ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        codes = {}
        for char in dict.fromkeys(text):
            code = SPARE_KEYCODES[len(codes)]
            syms = (ctypes.c_ulong * 2)(ord(char), ord(char))
            self.lib.XChangeKeyboardMapping(self.display, code, 2, syms, 1)
            codes[char] = code
        self.lib.XSync(self.display, 0)
        time.sleep(0.5)
        for char in text:
            self.xtst.XTestFakeKeyEvent(self.display, codes[char], 1, 0)
            self.xtst.XTestFakeKeyEvent(self.display, codes[char], 0, 0)
            self.lib.XSync(self.display, 0)
            time.sleep(0.04)


class Shot:
    """The pixels of one window as RGBA rows (a numpy array height x width x 4)."""

    def __init__(self, pixels):
        self.pixels = pixels

    def colours(self):
        """How many different colours the window's visible pixels hold."""
        import numpy
        visible = self.pixels[self.pixels[:, :, 3] > 0]
        if len(visible) == 0:
            return 0
        return len(numpy.unique(visible.view(numpy.uint32)))

    def painted_box(self):
        """(left, top, right, bottom) around the pixels that are not fully
        transparent; None when all are."""
        import numpy
        rows = numpy.where(self.pixels[:, :, 3].max(axis=1) > 0)[0]
        columns = numpy.where(self.pixels[:, :, 3].max(axis=0) > 0)[0]
        if len(rows) == 0:
            return None
        return int(columns[0]), int(rows[0]), int(columns[-1]) + 1, int(rows[-1]) + 1


def screenshot(window, width, height, path):
    """Reads the window's pixels through GDK, writes them to `path` as PNG and
    answers them as a Shot."""
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import Gdk, GdkX11  # noqa: E402
    import numpy
    display = Gdk.Display.get_default() or Gdk.Display.open(os.environ["DISPLAY"])
    # The window may go away between finding it and reading it; GDK's default
    # handler would end this process on the X error that causes, so it is
    # trapped and said as a failed read.
    display.error_trap_push()
    foreign = GdkX11.X11Window.foreign_new_for_display(display, window)
    pixbuf = Gdk.pixbuf_get_from_window(foreign, 0, 0, width, height) if foreign is not None else None
    display.flush()
    x_error = display.error_trap_pop()
    if pixbuf is None or x_error:
        raise AssertionError(f"no pixels could be read from window {hex(window)}"
                             f"{f' (X error {x_error}: the window is gone)' if x_error else ''}")
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pixbuf.savev(path, "png", [], [])
    data = numpy.frombuffer(pixbuf.get_pixels(), dtype=numpy.uint8)
    stride = pixbuf.get_rowstride()
    rows = data[: stride * (pixbuf.get_height() - 1) + pixbuf.get_width() * 4]
    pixels = numpy.lib.stride_tricks.as_strided(
        rows, shape=(pixbuf.get_height(), pixbuf.get_width(), 4), strides=(stride, 4, 1)).copy()
    # What the window shows: a pixel outside its bounding shape (a window cut
    # to its cards) shows nothing, whatever the window holds there.
    shown = shape_mask(window, pixels.shape[1], pixels.shape[0])
    if shown is not None:
        pixels[~shown, 3] = 0
    return Shot(pixels)


class XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort)]


_shape_reader = None


def shape_mask(window, width, height):
    """A width x height array of booleans, true inside the window's bounding
    shape; None when the window is not cut (or the shape cannot be read)."""
    global _shape_reader
    if _shape_reader is None:
        _shape_reader = Display()
    return _shape_reader.bounding_shape(window, width, height)


def wm_state(window):
    return subprocess.run(["xprop", "-id", hex(window), "_NET_WM_STATE"], capture_output=True, text=True,
                          timeout=10).stdout


def tool_missing(*tools):
    """The first of `tools` not on PATH, or None."""
    import shutil
    return next((t for t in tools if shutil.which(t) is None), None)

