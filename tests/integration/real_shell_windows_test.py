"""The program's transparent windows as the screen shows them, on the desktop
with a compositing manager (xcompmgr) and without one.

The screen (the root window: what the user sees) is read every 0.1 s on a
thread of its own while a window maps and paints; the desktop's background
is one known colour, so a pixel of pure black in a window's rectangle is a
pixel the window showed unpainted. Checked:
  - with a compositing manager and without, every read of the context menu
    from its map on, at its first open and its second, shows either nothing
    (the screen as it was before the right-click) or the whole menu (the
    menu's last read, once it stands still): never an empty card or a menu
    missing items;
  - without a compositing manager, no read of the splash (from the program's
    start), of the context menu's first open, of the bar hidden and shown
    again, of a notice's tooltip or of the wizard (Run wizard from Settings)
    holds black over more
    than 1 % of the window;
  - the wizard closed with its x leaves the bar at its saved place, also when
    that place is the default one;
  - with a compositing manager and without, the bar's pixels within 2.5 s after a
    dictation ends (a loopback stand-in for the recognition server answers)
    are those of the idle bar before it: no timer chip or red x left over;
    and after a menu item is chosen and the pointer has left, no x on it.
"""
import http.server
import json
import ctypes
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
import x_desktop  # noqa: E402
from real_shell import BAR_PLACE, BAR_SIZE, SCREEN, RealShellCase  # noqa: E402

BACKDROP_RGB = (30, 144, 255)
# A screen pixel no painted part of our windows has: every channel at most this.
BLACK_LEVEL = 4
# The share of a window's rectangle that may read black.
BLACK_SHARE = 0.01
SAMPLE_S = 0.1
# A read of the menu shows nothing, or the whole menu, when at most this share
# of its pixels differs from the screen before the menu or from the whole
# menu: one item's label missing of the fifteen, or an empty card, is many
# times more.
MENU_SHARE = 0.001
WIZARD_SIZE = (600, 720)
SPLASH_SIZE = (420, 280)
DEFAULT_BAR_PLACE = ((SCREEN[0] - BAR_SIZE[0]) // 2, (SCREEN[1] - BAR_SIZE[1]) // 2)
# A place on the screen clear of the bar, its pop-ups and the centred windows.
AWAY = (20, SCREEN[1] - 20)
# Two reads of the bar at rest agree but for a level or two at anti-aliased
# edges: a pixel that differs by more was painted differently.
BAR_LEVELS = 24
# The share of the bar's pixels that may differ from the idle bar's (the
# mic's idle animation): a left-over 12 px x or the timer chip are several
# times more.
BAR_SHARE = 0.002
# How soon after a dictation's end the bar must look idle again (the stale
# chip and x stayed 3 to 8 s).
SETTLE_WITHIN_S = 2.5
WORDS = "windows stay clean"


def add_arguments(parser):
    real_shell.add_arguments(parser)
    parser.add_argument("--fixtures", required=True)


class Recogniser(http.server.BaseHTTPRequestHandler):
    """POST /transcribe answers WORDS, as a remote recognition server."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = json.dumps({"text": WORDS, "language": "en"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class ScreenWatch:
    """Reads the screen's pixels in the rectangle of the window labelled
    `label` every SAMPLE_S on a thread with an X connection of its own, while
    the window is mapped. Each read is kept as (time, (x, y, width, height),
    black share, painted); the pixels of the blackest read of each size are
    kept too (a numpy array of RGB rows)."""

    def __init__(self, label, keep=False):
        self.label = label
        # Every read's pixels, when kept: (time, rect, pixels).
        self.keep = keep
        self.frames = []
        self.x = x_desktop.Display()
        self.x.lib.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                         ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.reads = []
        self.worst = {}
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def screen(self, x, y, width, height):
        return screen_pixels(self.x, x, y, width, height)

    def run(self):
        while self.running:
            began = time.time()
            window = self.x.shown(self.label)
            geometry = self.x.geometry(window) if window else None
            pixels = None
            if geometry:
                rect = (geometry["x"], geometry["y"], geometry["width"], geometry["height"])
                pixels = self.screen(*rect)
            if pixels is not None:
                share = black_share(pixels)
                with self.lock:
                    self.reads.append((began, rect, share, painted(pixels)))
                    size = rect[2:]
                    if size not in self.worst or share > self.worst[size][0]:
                        self.worst[size] = (share, began, rect, pixels)
                    if self.keep:
                        self.frames.append((began, rect, pixels))
            time.sleep(max(0.0, SAMPLE_S - (time.time() - began)))

    def stop(self):
        if not self.running:
            return
        self.running = False
        self.thread.join()
        self.x.close()

    def since(self, moment, size=None):
        with self.lock:
            return [r for r in self.reads if r[0] >= moment and (size is None or r[1][2:] == size)]


def screen_pixels(x, left, top, width, height):
    """The screen's pixels (what the user sees) in the rectangle, read over
    the X connection `x` (an x_desktop.Display): RGB rows, or None."""
    import numpy
    x.lib.XGetImage.restype = ctypes.POINTER(XImage)
    x.lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x0, y0 = max(left, 0), max(top, 0)
    x1, y1 = min(left + width, SCREEN[0]), min(top + height, SCREEN[1])
    if x1 <= x0 or y1 <= y0:
        return None
    image = x.lib.XGetImage(x.display, x.root, x0, y0, x1 - x0, y1 - y0, 0xFFFFFFFF, 2)
    if not image:
        return None
    img = image.contents
    data = numpy.frombuffer(ctypes.string_at(img.data, img.bytes_per_line * img.height), dtype=numpy.uint8)
    rows = data.reshape(img.height, img.bytes_per_line)[:, :img.width * 4].reshape(img.height, img.width, 4)
    pixels = numpy.ascontiguousarray(rows[:, :, 2::-1])  # B, G, R, unused -> R, G, B
    x.lib.XFree(img.data)
    x.lib.XFree(image)
    return pixels


def differing_share(pixels, reference):
    import numpy
    change = numpy.abs(pixels.astype(int) - reference.astype(int)).max(axis=2)
    return float((change > BAR_LEVELS).mean())


def paint_desktop(rgb):
    """Gives the root window (the desktop behind every window) the colour."""
    x = x_desktop.Display()
    x.lib.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x.lib.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.lib.XSetWindowBackground(x.display, x.root, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
    x.lib.XClearWindow(x.display, x.root)
    x.lib.XSync(x.display, 0)
    x.close()


def black_share(pixels):
    return float((pixels.max(axis=2) <= BLACK_LEVEL).mean())


def painted(pixels):
    """Whether the window's rectangle shows a page: many colours."""
    import numpy
    sample = pixels[::3, ::3].reshape(-1, 3)
    return len(numpy.unique(sample, axis=0)) > 40


def save_png(pixels, path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
    import numpy
    rgb = numpy.ascontiguousarray(pixels.astype(numpy.uint8))
    height, width = rgb.shape[:2]
    pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(rgb.tobytes()), GdkPixbuf.Colorspace.RGB, False, 8,
                                             width, height, width * 3)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pixbuf.savev(path, "png", [], [])


class WindowsCase:
    """One program over the coloured desktop and the helpers of the cases;
    mixed into one class per desktop kind."""

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs the test desktop (scripts/with-desktop)")
        cls.recogniser = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recogniser)
        threading.Thread(target=cls.recogniser.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.recogniser.server_close)
        cls.addClassCleanup(cls.recogniser.shutdown)
        cls.settings = dict(RealShellCase.settings, service="remote-server",
                            remote_server_url=f"http://127.0.0.1:{cls.recogniser.server_address[1]}")
        paint_desktop(BACKDROP_RGB)
        cls.addClassCleanup(paint_desktop, (0, 0, 0))
        if not cls.compositing:
            # Watched from before the program starts: its splash is its first window.
            cls.start_watch = ScreenWatch("main")
            cls.addClassCleanup(cls.start_watch.stop)
        super().setUpClass()

    def kind(self):
        return "composited" if self.compositing else "plain"

    def bar(self, place=BAR_PLACE):
        """The bar window once it stands still (at `place` unless None)."""
        bar = self.open("main", timeout=90, size=BAR_SIZE)
        if place is not None:
            self.wait_until(lambda: self.settle(bar, "main").place == place, f"the bar is not at {place}",
                            detail=lambda: f"({self.x.geometry(bar.xid)})")
        return self.settle(bar, "main")

    def pill(self):
        found = self.wait_until(lambda: accessible_tree.find(lambda roles, role, name: name == "Recording controls"),
                                "the pill is not in the accessible tree")
        return accessible_tree.box(found[0])

    def assert_never_black(self, watch, since, size, name, timeout=30):
        """Waits until the watched window shows its page at `size`, then checks
        that no read of it at that size from `since` on (its map) held black
        over more than BLACK_SHARE of it."""
        def shown_painted():
            reads = watch.since(since, size)
            return len(reads) >= 3 and all(r[3] for r in reads[-3:])
        self.wait_until(shown_painted, f"the {name} window never showed painted", timeout=timeout,
                        detail=lambda: f"({len(watch.since(since, size))} reads at {size})")
        self.assert_reads_not_black(watch, since, size, name)

    def assert_reads_not_black(self, watch, since, size, name):
        reads = watch.since(since, size)
        self.assertTrue(reads, f"the {name} window was never read at {size}")
        worst = max(reads, key=lambda r: r[2])
        if worst[2] > BLACK_SHARE:
            path = os.path.join(self.shots_dir, f"real-black-{name}-{self.kind()}.png")
            save_png(watch.worst[size][3], path)
            self.fail(f"a read of the {name} window {worst[1]}, {worst[0] - reads[0][0]:.1f} s after it first showed,"
                      f" is {worst[2]:.1%} black ({len(reads)} reads; {path})")

    def skip_wizard(self):
        """Closes the wizard with its x (and, without a model, its "Exit
        without a model")."""
        confirm_text = "Exit without a model"

        def button(name):
            found = accessible_tree.named("PUSH_BUTTON", name)
            return accessible_tree.middle(found[0]) if found else AWAY

        def a_bar():
            window = self.x.shown("main")
            geometry = self.x.geometry(window) if window else None
            return geometry is not None and (geometry["width"], geometry["height"]) == BAR_SIZE
        self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", "Skip setup"), "no x on the wizard")
        self.click_until(lambda: button("Skip setup"),
                         lambda: accessible_tree.named("PUSH_BUTTON", confirm_text) or a_bar(), "the wizard's x")
        if not a_bar():
            self.click_until(lambda: button(confirm_text), a_bar, confirm_text, wait_s=10)

    def open_menu(self, then_to=None):
        pill = self.pill()
        self.x.click(pill[0] + pill[2] // 4, pill[1] + pill[3] // 2, button=3)
        if then_to is not None:
            self.x.move(*then_to)
        return self.open("contextmenu", timeout=30)

    def check_the_menu_shows_nothing_or_all_of_it(self):
        """Right-clicks the pill, and does so again once the menu has closed:
        each read of the menu's rectangle from its map on, 10 a second, is
        the screen before the click or the menu as it finally stands."""
        self.bar()
        for opening in ("first", "second"):
            with self.subTest(opening=opening):
                self.x.move(*AWAY)
                before = screen_pixels(self.x, 0, 0, *SCREEN)
                watch = ScreenWatch("contextmenu", keep=True)
                self.addCleanup(watch.stop)
                menu = self.settle(self.open_menu(then_to=AWAY), "contextmenu")
                self.wait_until(lambda: accessible_tree.named("MENU_ITEM", "Exit"), "no Exit in the menu")
                self.assert_never_black(watch, 0, menu.size, "menu")
                # Two reads that agree after the items are all there: the whole menu.
                self.wait_until(lambda: self.menu_at_rest(watch, menu), "the menu never stood still")
                watch.stop()
                self.call("plugin:window|close", {"label": "contextmenu"})
                self.gone("contextmenu")
                self.assert_nothing_or_whole(watch, before, f"menu-{opening}")

    @staticmethod
    def menu_at_rest(watch, menu):
        frames = [f for f in watch.frames[-2:] if f[1] == (menu.x, menu.y, menu.width, menu.height)]
        return len(frames) == 2 and differing_share(frames[0][2], frames[1][2]) == 0

    def assert_nothing_or_whole(self, watch, before, name):
        whole = watch.frames[-1]
        x, y, width, height = whole[1]
        for moment, rect, pixels in watch.frames:
            if rect != whole[1]:
                self.fail(f"the {name} window was read at {rect}, not at its place {whole[1]}")
            nothing = differing_share(pixels, before[y:y + height, x:x + width])
            missing = differing_share(pixels, whole[2])
            if min(nothing, missing) > MENU_SHARE:
                path = os.path.join(self.shots_dir, f"real-part-{name}-{self.kind()}.png")
                save_png(pixels, path)
                save_png(whole[2], os.path.join(self.shots_dir, f"real-whole-{name}-{self.kind()}.png"))
                self.fail(f"a read of the {name} {moment - watch.frames[0][0]:.1f} s after it mapped is neither"
                          f" nothing ({nothing:.2%} differs) nor the whole menu ({missing:.2%} differs);"
                          f" {len(watch.frames)} reads ({path})")

    def bar_at_rest(self, bar, name, reference=None, timeout=30):
        """The screen's pixels of the bar once two reads REST_STEP_S apart
        agree (and, with `reference`, once they match it), written to
        <shots>/real-<name>-<kind>.png. Answers the pixels; fails with the
        last read written when they never match."""
        seen = {}

        def rested():
            first = screen_pixels(self.x, bar.x, bar.y, bar.width, bar.height)
            time.sleep(real_shell.REST_STEP_S)
            second = screen_pixels(self.x, bar.x, bar.y, bar.width, bar.height)
            seen["pixels"] = second
            if first is None or second is None or not painted(second) or differing_share(second, first) > BAR_SHARE:
                return None
            if reference is not None:
                seen["share"] = differing_share(second, reference)
                if seen["share"] > BAR_SHARE:
                    return None
            return [second]
        found = accessible_tree.wait(rested, timeout, step=0.05)
        path = os.path.join(self.shots_dir, f"real-{name}-{self.kind()}.png")
        if seen.get("pixels") is not None:
            save_png(seen["pixels"], path)
        if found is None:
            self.fail(f"the bar ({name}) is not at rest as the idle bar within {timeout} s:"
                      f" {seen.get('share', 1.0):.2%} of its pixels differ ({path})")
        return found[0]

    def check_the_bar_after_a_dictation_is_the_idle_bar(self):
        bar = self.bar()
        self.x.move(*AWAY)
        idle = self.bar_at_rest(bar, "bar-idle")
        # The automated run holds the insertion back: a dictation ends with its history entry.
        done_before = self.app.logged().count("History: inserted entry")
        # Long enough for the timer chip to count a second.
        self.dictate(os.path.join(real_shell.ARGS.fixtures, "speech-en.wav"), seconds=2.5)
        self.wait_until(lambda: self.app.logged().count("History: inserted entry") > done_before,
                        "the dictation never ended", timeout=60)
        # The bar's page is idle once its cancel x (recording, processing) is gone.
        self.wait_until(lambda: not accessible_tree.named("PUSH_BUTTON", "Cancel"), "the bar never turned idle")
        # The idle bar again, with no chip or red x left over, soon after the
        # end: a read equal to the idle bar within SETTLE_WITHIN_S (a loaded
        # machine draws the page's idle frame late; stale pixels stay).
        deadline = time.time() + SETTLE_WITHIN_S
        while True:
            after = screen_pixels(self.x, bar.x, bar.y, bar.width, bar.height)
            share = differing_share(after, idle)
            if share <= BAR_SHARE:
                return
            if time.time() >= deadline:
                break
            time.sleep(SAMPLE_S)
        path = os.path.join(self.shots_dir, f"real-bar-after-dictation-{self.kind()}.png")
        save_png(after, path)
        self.fail(f"{SETTLE_WITHIN_S} s after the dictation {share:.2%} of the bar's pixels still differ from the"
                  f" idle bar's ({path})")

    def check_no_x_after_a_menu_item(self):
        bar = self.bar()
        self.x.move(*AWAY)
        idle = self.bar_at_rest(bar, "bar-idle")
        self.settle(self.open_menu(), "contextmenu")
        item = self.wait_until(lambda: accessible_tree.named("MENU_ITEM", "Settings"), "no Settings in the menu")
        self.click_until(lambda: accessible_tree.middle(item[0]), lambda: self.x.shown("settings"),
                         "the menu's Settings", wait_s=15)
        self.gone("contextmenu")
        self.x.move(*AWAY)
        # The right press on the pill's handle opened the menu and moved nothing.
        self.assertEqual(self.settle(bar, "main").place, bar.place)
        # The settings window covers the bar's place.
        self.call("plugin:window|close", {"label": "settings"})
        self.gone("settings")
        self.bar_at_rest(bar, "bar-after-menu", reference=idle)

    def check_the_bar_after_a_notice_over_it_is_the_idle_bar(self):
        # The notice's window over the pill going makes the bar's page paint
        # whole again: at its window-opacity setting (the default, 80 %), a
        # page painted in parts had grown opaque, and painted whole its
        # controls showed dimmed until the next change.
        bar = self.bar()
        self.x.move(*AWAY)
        idle = self.bar_at_rest(bar, "bar-idle")
        self.emit("bv:transcription_completed", {"cancelled": True, "reason": "too_short"})
        self.settle(self.open("tooltip", timeout=30), "tooltip")
        self.gone("tooltip", timeout=15)
        self.bar_at_rest(bar, "bar-after-notice", reference=idle)


class WithoutACompositingManagerTest(WindowsCase, RealShellCase):
    compositing = False

    def test_1_the_splash_never_shows_black(self):
        self.bar()
        self.start_watch.stop()
        self.assert_reads_not_black(self.start_watch, 0, SPLASH_SIZE, "splash")

    def test_2_the_menu_shows_nothing_or_all_of_it_and_never_black(self):
        # The pointer goes on at once, as a user's does: left on the pill's
        # handle it brings up the handle's own tooltip (the desktop's, dark)
        # over the bar, inside the menu window's rectangle.
        self.check_the_menu_shows_nothing_or_all_of_it()

    def test_3_the_bar_after_a_dictation_is_the_idle_bar(self):
        self.check_the_bar_after_a_dictation_is_the_idle_bar()

    def test_4_no_x_on_the_bar_after_a_menu_item(self):
        self.check_no_x_after_a_menu_item()

    def test_5_the_bar_shown_again_never_shows_black(self):
        bar = self.bar()
        self.x.move(*AWAY)
        self.call("plugin:window|hide")
        self.gone("main")
        watch = ScreenWatch("main")
        self.addCleanup(watch.stop)
        since = time.time()
        self.call("plugin:window|show")
        shown = self.settle(self.open("main", size=BAR_SIZE), "main")
        self.assert_never_black(watch, since, bar.size, "bar")
        self.assertEqual(shown.place, bar.place, "the bar shown again left its place")

    def test_6_the_notice_tooltip_never_shows_black(self):
        self.bar()
        self.x.move(*AWAY)
        watch = ScreenWatch("tooltip")
        self.addCleanup(watch.stop)
        since = time.time()
        # A notice the bar words itself (a dictation too short), shown in the tooltip.
        self.emit("bv:transcription_completed", {"cancelled": True, "reason": "too_short"})
        tip = self.settle(self.open("tooltip", timeout=30), "tooltip")
        self.assert_never_black(watch, since, tip.size, "tooltip")
        self.gone("tooltip", timeout=15)

    def test_7_the_bar_after_a_notice_over_it_is_the_idle_bar(self):
        self.check_the_bar_after_a_notice_over_it_is_the_idle_bar()

    def test_8_the_wizard_never_shows_black(self):
        self.bar()
        self.x.move(*AWAY)
        watch = ScreenWatch("main")
        self.addCleanup(watch.stop)
        since = time.time()
        self.assertTrue(self.engine("set_setting", {"key": "onboarding_completed", "value": False})["ok"])
        self.emit("bv:rerun_onboarding")
        self.open("main", size=WIZARD_SIZE, timeout=60)
        self.assert_never_black(watch, since, WIZARD_SIZE, "wizard")
        # The last case of its class: the wizard is left open.


class WithACompositingManagerTest(WindowsCase, RealShellCase):
    compositing = True

    def saved_place(self):
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            settings = json.load(f)
        return settings.get("floating_bar_x"), settings.get("floating_bar_y")

    def test_0_the_menu_shows_nothing_or_all_of_it(self):
        self.check_the_menu_shows_nothing_or_all_of_it()

    def test_1_the_bar_after_a_dictation_is_the_idle_bar(self):
        self.check_the_bar_after_a_dictation_is_the_idle_bar()

    def test_2_no_x_on_the_bar_after_a_menu_item(self):
        self.check_no_x_after_a_menu_item()

    def test_2b_the_bar_after_a_notice_over_it_is_the_idle_bar(self):
        self.check_the_bar_after_a_notice_over_it_is_the_idle_bar()

    def test_3_the_wizard_closed_with_its_x_leaves_the_bar_at_its_place(self):
        # The second place is the default one, where the bar is centred: the
        # place a hidden window reports before it is shown.
        for place in (BAR_PLACE, DEFAULT_BAR_PLACE):
            with self.subTest(place=place):
                self.bar(None)
                if place == DEFAULT_BAR_PLACE:
                    self.call("plugin:window|center")
                self.wait_until(lambda: self.saved_place() == place, f"the bar's place is not saved as {place}",
                                detail=lambda: f"({self.saved_place()})")
                self.assertTrue(self.engine("set_setting", {"key": "onboarding_completed", "value": False})["ok"])
                self.emit("bv:rerun_onboarding")
                wizard = self.settle(self.open("main", size=WIZARD_SIZE, timeout=60), "main")
                self.assertNotEqual(wizard.place, place)
                self.skip_wizard()
                self.bar(place)


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
