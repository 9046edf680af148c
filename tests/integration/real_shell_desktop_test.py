"""The floating bar and its pop-up windows over an application window, on the
desktop with a compositing manager (xcompmgr) and without one.

An application window of one known colour lies under the bar. Read from the
screen (the root window: what the user sees), each case checks:
  - every pixel of the bar window's rectangle away from the pill shows the
    application's colour (without a compositing manager the bar's window is
    cut to its pill; with one, the pill's drop shadow is allowed next to it);
  - the notice tooltip (the crash notice) keeps the size it is given (not a
    web view's 200 px), ends above the pill, centred over it where its
    arrow points, and shows the application's colour around its card;
  - the context menu is shown whole (every pixel its card paints reaches the
    screen: no pixel of the bar over it) and clear of the pill;
  - the close button "x" is absent until the pointer is over the bar.
Screen reads wait until the pixels match (the page reports what it paints
once its transitions end, and the shell cuts the window then); no fixed sleep.
"""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import die_with_parent, parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
from real_shell import BAR_PLACE, BAR_SIZE, RealShellCase  # noqa: E402

# The application window's colour and place: wide around the bar.
BACKDROP_RGB = (30, 144, 255)
BACKDROP = (BAR_PLACE[0] - 240, BAR_PLACE[1] - 460, BAR_SIZE[0] + 480, BAR_SIZE[1] + 480)
# Pixels next to the pill its drop shadow may darken when a compositing
# manager shows it.
SHADOW_PX = 14
# A screen pixel "shows the application's colour" within this many levels.
SAME_COLOUR = 6

APPLICATION = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
x, y, w, h, r, g, b = map(int, sys.argv[1:8])
window = Gtk.Window(title="backdrop")
window.set_role("backdrop")
window.set_decorated(False)
window.set_default_size(w, h)
window.move(x, y)
css = Gtk.CssProvider()
css.load_from_data(f"window {{ background-color: rgb({r}, {g}, {b}); }}".encode())
window.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""


def screen_pixels(x, y, width, height):
    """The screen's pixels in the rectangle (RGB rows, numpy)."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    import numpy
    pixbuf = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height)
    data = numpy.frombuffer(pixbuf.get_pixels(), dtype=numpy.uint8)
    channels, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
    rows = data[: stride * (height - 1) + width * channels]
    pixels = numpy.lib.stride_tricks.as_strided(rows, shape=(height, width, channels),
                                                strides=(stride, channels, 1))
    return pixels[:, :, :3].astype(int).copy()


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


def off_colour(pixels, mask):
    """How many pixels under `mask` differ from the application's colour."""
    import numpy
    differ = numpy.abs(pixels - numpy.array(BACKDROP_RGB)).max(axis=2) > SAME_COLOUR
    return int((differ & mask).sum())


def left_crash_record(data_dir):
    logs = os.path.join(data_dir, "logs")
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, "pending-reports.jsonl"), "w") as f:
        f.write(json.dumps({"message": "panic in a previous run"}) + "\n")


class BarOnTheDesktop:
    """The cases; mixed into one class per desktop kind."""

    @classmethod
    def prepare(cls, data_dir):
        RealShellCase.prepare.__func__(cls, data_dir)
        left_crash_record(data_dir)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.application = subprocess.Popen([sys.executable, "-c", APPLICATION, *map(str, (*BACKDROP, *BACKDROP_RGB))],
                                           preexec_fn=die_with_parent)
        cls.addClassCleanup(cls.application.wait)
        cls.addClassCleanup(cls.application.terminate)

    def kind(self):
        return "composited" if self.compositing else "plain"

    def pill_box(self):
        """(x, y, width, height) of the pill on the screen, from the page's accessible tree."""
        found = accessible_tree.find(lambda roles, role, name: name == "Recording controls")
        return accessible_tree.box(found[0]) if found else None

    def close_button_shown(self):
        return bool(accessible_tree.named("PUSH_BUTTON", "Close"))

    def setUp(self):
        self.open("backdrop")
        bar = self.open("main", timeout=90, size=BAR_SIZE)
        self.wait_until(lambda: self.settle(bar, "main").place == BAR_PLACE, "the bar is not at its saved place")
        self.bar = self.settle(bar, "main")
        # The pointer away from the bar and its pop-ups.
        self.x.move(BACKDROP[0] + 20, BACKDROP[1] + BACKDROP[3] - 20)

    def around_pill_mask(self, window, pill, margin):
        import numpy
        mask = numpy.ones((window[3], window[2]), dtype=bool)
        left, top = pill[0] - window[0] - margin, pill[1] - window[1] - margin
        mask[max(top, 0):max(top + pill[3] + 2 * margin, 0), max(left, 0):max(left + pill[2] + 2 * margin, 0)] = False
        return mask

    def test_2_the_bar_shows_the_application_around_its_pill_and_its_x_only_under_the_pointer(self):
        pill = self.wait_until(self.pill_box, "the pill is not in the accessible tree")
        rect = (self.bar.x, self.bar.y, self.bar.width, self.bar.height)
        margin = SHADOW_PX if self.compositing else 0
        mask = self.around_pill_mask(rect, pill, margin)
        holder = {}

        def clear_around_pill():
            holder["pixels"] = screen_pixels(*rect)
            return off_colour(holder["pixels"], mask) == 0
        self.wait_until(clear_around_pill, f"the bar's window hides the application around its pill {pill}",
                        timeout=30, detail=lambda: f"({off_colour(holder['pixels'], mask)} pixels off colour)")
        save_png(holder["pixels"], os.path.join(self.shots_dir, f"real-desktop-bar-{self.kind()}.png"))
        # The pill itself is painted (not the application's colour).
        inside = ~self.around_pill_mask(rect, (pill[0] + 6, pill[1] + 6, pill[2] - 12, pill[3] - 12), 0)
        self.assertEqual(off_colour(holder["pixels"], inside), int(inside.sum()), "the pill is not painted")

        self.assertFalse(self.close_button_shown(), "the x shows while the pointer is away from the bar")
        middle = (pill[0] + pill[2] // 2, pill[1] + pill[3] // 2)
        wiggle = iter(range(10**6))

        def x_shown():
            self.x.move(middle[0] + next(wiggle) % 3, middle[1])
            return self.close_button_shown()
        self.wait_until(x_shown, "the x does not show with the pointer over the bar", timeout=20)
        self.x.move(BACKDROP[0] + 20, BACKDROP[1] + BACKDROP[3] - 20)
        self.wait_until(lambda: not self.close_button_shown(), "the x stays after the pointer left", timeout=20)

    def test_1_the_notice_tooltip_sits_above_the_pill_at_its_own_size(self):
        pill = self.wait_until(self.pill_box, "the pill is not in the accessible tree")
        tip = self.settle(self.open("tooltip", timeout=60), "tooltip")
        # Its own size (240 x 90, then fitted to the card), not the 200 px a
        # web view asks for; the card, taller than 90 px, is painted whole.
        tip, own = self.grown_notice(tip, f"desktop-tooltip-{self.kind()}")
        self.assertEqual(tip.width, 240, f"{tip}")
        self.assertLess(tip.height, 140, f"{tip}")
        self.assertIsNotNone(own.painted_box())
        # Above the pill, its middle (where its arrow is) over the pill's middle.
        self.assertLessEqual(tip.y + tip.height, pill[1], f"{tip} reaches down over the pill {pill}")
        self.assertLessEqual(abs(tip.x + tip.width // 2 - (pill[0] + pill[2] // 2)), 4,
                             f"{tip} is not centred over the pill {pill}")
        if not self.compositing:
            # Around the card the application shows, not black.
            rect = (tip.x, tip.y, tip.width, tip.height)
            transparent = own.pixels[:, :, 3] == 0
            holder = {}

            def clear_around_card():
                holder["pixels"] = screen_pixels(*rect)
                return off_colour(holder["pixels"], transparent) == 0
            self.wait_until(clear_around_card, "the tooltip's window hides the application around its card",
                            timeout=30, detail=lambda: f"({off_colour(holder['pixels'], transparent)} pixels)")

    def test_3_the_context_menu_is_shown_whole_and_clear_of_the_pill(self):
        pill = self.wait_until(self.pill_box, "the pill is not in the accessible tree")
        middle = (pill[0] + pill[2] // 4, pill[1] + pill[3] // 2)
        menu = self.open("contextmenu", lambda: self.x.click(*middle, button=3), timeout=30)
        menu = self.settle(menu, "contextmenu")
        overlap_x = min(menu.x + menu.width, pill[0] + pill[2]) - max(menu.x, pill[0])
        overlap_y = min(menu.y + menu.height, pill[1] + pill[3]) - max(menu.y, pill[1])
        self.assertFalse(overlap_x > 0 and overlap_y > 0, f"the menu {menu} overlaps the pill {pill}")
        import numpy
        holder = {}

        def whole():
            # The card slides in: its own pixels and the screen's are read together,
            # once the card covers most of its window.
            own = self.shot(menu, f"desktop-menu-{self.kind()}")
            holder["opaque"] = opaque = own.pixels[:, :, 3] == 255
            holder["screen"] = screen_pixels(menu.x, menu.y, menu.width, menu.height)
            differ = numpy.abs(holder["screen"] - own.pixels[:, :, :3].astype(int)).max(axis=2) > SAME_COLOUR
            holder["hidden"] = int((differ & opaque).sum())
            # The card fills its window from top to bottom: none of its rows
            # are left unpainted after the window is fitted to it.
            holder["painted"] = own.painted_box()
            whole_height = holder["painted"] is not None and holder["painted"][1] <= 2 \
                and holder["painted"][3] >= menu.height - 2
            return holder["hidden"] == 0 and whole_height and int(opaque.sum()) > menu.width * menu.height // 2
        try:
            self.wait_until(whole, f"part of the menu {menu} is hidden", timeout=30,
                            detail=lambda: f"({holder['hidden']} of its {int(holder['opaque'].sum())} pixels hidden;"
                            f" painted {holder['painted']} of {menu.width} x {menu.height})")
        finally:
            if "screen" in holder:
                save_png(holder["screen"], os.path.join(self.shots_dir, f"real-desktop-menu-screen-{self.kind()}.png"))
        # Closed as its page closes it (an automated run gives it no focus for Escape).
        self.call("plugin:window|close", {"label": "contextmenu"})
        self.gone("contextmenu")


class WithACompositingManagerTest(BarOnTheDesktop, RealShellCase):
    compositing = True


class WithoutACompositingManagerTest(BarOnTheDesktop, RealShellCase):
    compositing = False


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
