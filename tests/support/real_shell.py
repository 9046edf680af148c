"""The program in the real GTK/WebKitGTK shell, for the real-shell suites.

RealShellCase starts build/brimvale once per test class, as a user would
meet it (the GTK shell with its WebKitGTK pages, on the simulated platform
so no sound or keyboard is needed), on the display of scripts/with-desktop
(Xvfb 1280 x 800, openbox) with a compositing manager. Its helpers find a
window by its label (GTK writes it into WM_WINDOW_ROLE), wait for it to map,
check its size and place, take its pixels and click or type through XTEST.

A test file sets `real_shell.ARGS` from `parse_args(real_shell.add_arguments)`
before `unittest.main`.
"""
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bridge_client import BridgeCase, E2E_ENV, EventTap, die_with_parent, request  # noqa: E402
import accessible_tree  # noqa: E402
import x_desktop  # noqa: E402

# Set by the test file: --exe and --shots.
ARGS = None
SCREEN = (1280, 800)
# How long a window may take to map: generous, a loaded CI machine starts
# WebKit's processes slowly.
MAP_TIMEOUT_S = 30
# How long a window may take to go away after it was asked to.
UNMAP_TIMEOUT_S = 10
BAR_PLACE = (400, 500)
BAR_SIZE = (176, 106)
# For cases that click in the settings window: the bar stays on top of every
# window, and at BAR_PLACE it covers part of the centred settings window, so a
# click meant for the page there lands on the bar. In the screen's bottom
# right corner it is clear of a 900 px wide window and of all but the corner
# of a wider one.
BAR_CLEAR_SETTINGS = {"floating_bar_x": SCREEN[0] - BAR_SIZE[0] - 4, "floating_bar_y": SCREEN[1] - BAR_SIZE[1] - 4}
# The pill's middle in the bar window on the 1280 px screen (page zoom 0.75).
PILL = (BAR_PLACE[0] + BAR_SIZE[0] // 2, BAR_PLACE[1] + 40 + 23)
# Title bar of the ordinary windows: 32 CSS pixels high, the close button the
# last 46 at the right; this point is on the button at any zoom from 0.75 up.
CLOSE_BUTTON_FROM_TOP_RIGHT = (14, 10)


class Window:
    """A mapped X window: its id and geometry when it was found."""

    def __init__(self, xid, geometry):
        self.xid = xid
        self.x, self.y = geometry["x"], geometry["y"]
        self.width, self.height = geometry["width"], geometry["height"]
        self.depth = geometry["depth"]

    @property
    def size(self):
        return (self.width, self.height)

    @property
    def place(self):
        return (self.x, self.y)

    def __repr__(self):
        return f"Window({hex(self.xid)}, {self.width}x{self.height}+{self.x}+{self.y})"


# Two shots of a page at rest agree but for a level or two at anti-aliased
# edges; taken inside a fade or a slide, they differ by tens of levels.
REST_LEVELS = 8
# A page at rest may still move in a small part of it (a progress bar's
# fill, a caret): up to this share of its pixels may change between two shots.
REST_SHARE = 0.01
# How long apart the two shots compared are: longer than one frame of a
# fade, so a fade's last steps still show as a change.
REST_STEP_S = 0.2
# Text painted at full strength stands out from the card behind it by at
# least this many levels (its three channels summed). Inside a fade-in it
# does not yet, nor in the screen's pixels that a window holds before its
# first paint.
TEXT_CONTRAST = 300


def strongest_mark(pixels):
    """How far (levels, the three channels summed) the pixel that differs
    most from the middle colour of the area is from that colour."""
    import numpy
    colours = pixels[:, :, :3].astype(int)
    if colours.size == 0:
        return 0
    middle = numpy.median(colours.reshape(-1, 3), axis=0)
    return int(numpy.abs(colours - middle).sum(axis=2).max())


def marked_pixels(rows):
    """How many visible pixels differ clearly from the middle colour of
    their row: none where a band is one colour or a plain gradient (a
    blank or white-only area), many where something is drawn on it."""
    import numpy
    colours = rows[:, :, :3].astype(int)
    middle = numpy.median(colours, axis=1, keepdims=True)
    differ = numpy.abs(colours - middle).sum(axis=2) > 60
    return int((differ & (rows[:, :, 3] > 0)).sum())


class RealShellCase(BridgeCase):
    """One running program in the GTK shell and the helpers of the cases."""

    settings = {"onboarding_completed": True, "language": "en", "theme": "dark", "service": "openai",
                "floating_bar_x": BAR_PLACE[0], "floating_bar_y": BAR_PLACE[1]}
    # A compositing manager (xcompmgr) runs for the class's program; a case
    # of the desktop without one sets this False.
    compositing = True
    # Added to the program's environment ("{dir}" is the program's folder).
    env_extra = {}

    @classmethod
    def command(cls, exe):
        """The executable and arguments that start the program (a case that
        starts it in a mount namespace of its own says how)."""
        return exe, ()

    @classmethod
    def prepare(cls, data_dir):
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump(cls.settings, f)

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs the test desktop (scripts/with-desktop)")
        missing = x_desktop.tool_missing("xcompmgr", "xprop")
        if missing:
            raise unittest.SkipTest(f"{missing} missing")
        try:
            import gi  # noqa: F401
            import numpy  # noqa: F401
        except ImportError as e:
            raise unittest.SkipTest(f"{e.name} missing (python3-gi, python3-numpy)")
        cls.shots_dir = ARGS.shots
        if cls.compositing:
            cls.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                              preexec_fn=die_with_parent)
            cls.addClassCleanup(cls.compositor.wait)
            cls.addClassCleanup(cls.compositor.terminate)
        cls.x = x_desktop.Display()
        cls.addClassCleanup(cls.x.close)
        # The updater asks a closed port on this machine: its checks fail at
        # once, offline (a case with an update server of its own names it in
        # env_extra).
        exe, args = cls.command(ARGS.exe)
        env = dict(E2E_ENV, BRIMVALE_SHELL="gtk", BRIMVALE_TEST_UPDATER_ENDPOINT="https://127.0.0.1:1/latest.json")
        env.update(cls.env_extra)
        cls.start_app(exe, env, cls.prepare, args)
        cls.events = EventTap(cls.port, cls.token)
        cls.addClassCleanup(cls.events.close)

    # Waiting.
    def wait_until(self, check, what, timeout=MAP_TIMEOUT_S, detail=None):
        deadline = time.time() + timeout
        while time.time() < deadline:
            began = time.time()
            value = check()
            if value:
                return value
            accessible_tree.pause_after(began, 0.05)
        self.fail(f"{what} within {timeout} s {detail() if detail else ''}\n--- program log ---\n"
                  f"{self.app.logged()[-6000:]}")

    def open(self, label, how=None, timeout=MAP_TIMEOUT_S, size=None):
        """Runs `how` (when given) and answers the window labelled `label`
        once it is mapped (and, with `size`, once it has that size)."""
        if how is not None:
            how()

        def shown():
            xid = self.x.shown(label)
            if xid is None:
                return None
            geometry = self.x.geometry(xid)
            if geometry is None or (size is not None and (geometry["width"], geometry["height"]) != size):
                return None
            return Window(xid, geometry)
        return self.wait_until(shown, f"the {label} window did not show", timeout,
                               detail=lambda: f"(X windows labelled {label}: "
                                              f"{[(hex(w), self.x.mapped(w), self.x.geometry(w)) for w in self.x.windows(label)]})")

    def gone(self, label, timeout=UNMAP_TIMEOUT_S):
        self.wait_until(lambda: self.x.shown(label) is None, f"the {label} window did not go away", timeout)

    def settle(self, window, label):
        """The window once its size and place have stopped changing."""
        last = None
        for _ in range(40):
            geometry = self.x.geometry(window.xid)
            if geometry is not None and geometry == last:
                return Window(window.xid, geometry)
            last = geometry
            time.sleep(0.15)
        self.fail(f"the {label} window keeps moving: {last}")

    # Checks.
    def assert_centred(self, window, tolerance=2):
        want = ((SCREEN[0] - window.width) // 2, (SCREEN[1] - window.height) // 2)
        self.assertLessEqual(abs(window.x - want[0]), tolerance, f"{window} is not centred (x {want[0]})")
        self.assertLessEqual(abs(window.y - want[1]), tolerance, f"{window} is not centred (y {want[1]})")

    def assert_on_screen(self, window):
        """For windows the window manager places: wholly on the screen."""
        self.assertTrue(0 <= window.x and window.x + window.width <= SCREEN[0] and 0 <= window.y
                        and window.y + window.height <= SCREEN[1], f"{window} is not wholly on the screen")

    # The lower part of the crash notice's "Show log" button once its window
    # has grown past its created height: the band of rows counted from the
    # window's bottom (the card's edge and arrow are below it), and the
    # marked pixels the button's label and border leave there at least.
    NOTICE_BUTTON_ROWS = (24, 12)
    NOTICE_BUTTON_MARKS = 20
    # The height the bar creates its tooltip window with; the crash notice's
    # card is taller.
    NOTICE_CREATED_HEIGHT = 90

    def grown_notice(self, window, name):
        """The crash notice's window once the page has grown it past its
        created height to fit the card, and its shot (written as `name`)
        once the whole grown card is painted, its "Show log" button too.
        Answers (Window, x_desktop.Shot)."""
        created = self.NOTICE_CREATED_HEIGHT
        grown = {}

        def grown_and_painted():
            now = self.x.geometry(window.xid)
            if now is None or now["height"] <= created:
                return False
            grown["window"] = Window(window.xid, now)
            grown["shot"] = self.shot(grown["window"], name)
            low, high = self.NOTICE_BUTTON_ROWS
            grown["marks"] = marked_pixels(grown["shot"].pixels[now["height"] - low:now["height"] - high])
            return grown["marks"] >= self.NOTICE_BUTTON_MARKS
        self.wait_until(grown_and_painted, "the grown crash notice is not painted down to its Show log button",
                        timeout=30, detail=lambda: f"(window {vars(grown['window']) if 'window' in grown else None},"
                        f" created {created} px tall; {grown.get('marks')} marked pixels in the button's rows)")
        return grown["window"], grown["shot"]

    def rested_shot(self, window, name, looks_wrong=None, still=(), timeout=30):
        """The window's shot, written to <shots>/real-<name>.png, once its page
        is at rest (a second shot REST_STEP_S later agrees with it) and shows
        its own content: `looks_wrong(shot)` answers what is wrong with a
        shot (None when nothing is). A window shows the screen under it until
        its first paint, and a page fades and slides its views in, so a shot
        taken when the window maps may hold neither. `still` (an index into
        the pixels' rows and columns) leaves out of the comparison a part that
        never rests, such as a progress bar. Answers x_desktop.Shot."""
        import numpy
        path = os.path.join(self.shots_dir, f"real-{name}.png")
        seen = {"why": "no shot taken"}
        deadline = time.time() + timeout
        while time.time() < deadline:
            began = time.time()
            now = self.x.geometry(window.xid)
            if now is None or (now["width"], now["height"]) != window.size:
                self.fail(f"the {name} window went away or changed its size to {now} before it was shown at rest"
                          f" with its own content ({seen['why']}; {path})")
            try:
                shot = x_desktop.screenshot(window.xid, window.width, window.height, path)
            except AssertionError as e:
                self.fail(f"{e}\n--- program log ---\n{self.app.logged()[-6000:]}")
            previous, seen["shot"] = seen.get("shot"), shot
            if previous is not None:
                change = numpy.abs(shot.pixels[still].astype(int) - previous.pixels[still].astype(int)).max(axis=-1)
                changed = float((change > REST_LEVELS).mean())
                if changed > REST_SHARE:
                    seen["why"] = f"{changed:.1%} of its pixels changed between two shots {REST_STEP_S} s apart"
                elif shot.colours() < 2:
                    seen["why"] = "it is blank"
                else:
                    seen["why"] = looks_wrong(shot) if looks_wrong else None
                    if seen["why"] is None:
                        return shot
            accessible_tree.pause_after(began, REST_STEP_S)
        self.fail(f"the {name} window is not shown at rest with its own content within {timeout} s: {seen['why']}"
                  f" ({path})\n--- program log ---\n{self.app.logged()[-6000:]}")

    def text_box(self, window, text):
        """(left, top, right, bottom) in `window` of the heading that reads
        `text` there (from the accessible tree), or None."""
        headings = accessible_tree.find(lambda roles, role, name: role == roles.HEADING)
        for node in headings:
            try:
                if text not in (node.get_name(), accessible_tree.text_of(node).strip()):
                    continue
            except Exception:  # a node that went away meanwhile
                continue
            x, y, width, height = accessible_tree.box(node)
            left, top = x - window.x, y - window.y
            if width > 0 and height > 0 and left >= 0 and top >= 0 and left + width <= window.width \
                    and top + height <= window.height:
                return left, top, left + width, top + height
        return None

    def text_looks_wrong(self, window, text):
        """A `looks_wrong` for rested_shot: the heading `text` is painted at
        full strength on its card."""
        def wrong(shot):
            box = self.text_box(window, text)
            if box is None:
                return f"no heading '{text}' inside the window in the accessible tree"
            left, top, right, bottom = box
            contrast = strongest_mark(shot.pixels[top:bottom, left:right])
            if contrast < TEXT_CONTRAST:
                return f"its heading '{text}' at {box} stands out by {contrast} levels, not {TEXT_CONTRAST}"
            return None
        return wrong

    def shot(self, window, name, min_colours=2):
        """Writes the window's pixels to <shots>/real-<name>.png and checks
        that the page painted something: more than one colour where it is
        not fully transparent. Answers the pixels (x_desktop.Shot). A page
        may still be painting when it maps, so this waits a little."""
        path = os.path.join(self.shots_dir, f"real-{name}.png")
        holder = {}

        def painted():
            try:
                holder["shot"] = x_desktop.screenshot(window.xid, window.width, window.height, path)
            except AssertionError as e:
                self.fail(f"{e}\n--- program log ---\n{self.app.logged()[-6000:]}")
            return holder["shot"].colours() >= min_colours
        self.wait_until(painted, f"the {name} window stays blank ({path})", timeout=15,
                        detail=lambda: f"({holder['shot'].colours()} colours)" if "shot" in holder else "")
        return holder["shot"]

    # Actions.
    def call(self, cmd, args=None, window="main"):
        answer = self.app.invoke(cmd, args, window=window)
        self.assertTrue(answer["ok"], f"{cmd}: {answer}\n{self.app.output()[-3000:]}")
        return answer["value"]

    def emit(self, event, payload=None, window="main"):
        status, _, body = request(self.port, "/emit", self.token, {"event": event, "payload": payload,
                                                                   "window": window})
        self.assertEqual(status, 200, body)

    def click_until(self, place, effect, what, attempts=3, wait_s=5):
        """Clicks `place` (x, y, or a function answering it) until `effect()`
        holds, `attempts` times at most, naming each retry in the output: the
        first click into a window sometimes only gives it the pointer's
        attention. Answers what `effect` answered."""
        for attempt in range(1, attempts + 1):
            self.x.click(*(place() if callable(place) else place))
            value = accessible_tree.wait(effect, wait_s)
            if value:
                return value
            if attempt < attempts:
                print(f"retry {attempt}: {what}: the click had no effect, clicking again", flush=True)
        self.fail(f"{what}: no effect after {attempts} clicks\n--- program log ---\n{self.app.logged()[-4000:]}")

    def close_by_title_bar(self, window, label):
        """Clicks the close button of an ordinary window's own title bar and
        waits for the window to go."""
        dx, dy = CLOSE_BUTTON_FROM_TOP_RIGHT
        self.x.click(window.x + window.width - dx, window.y + dy)
        self.gone(label)

    def event_seen(self, name, timeout=MAP_TIMEOUT_S):
        return self.wait_until(lambda: self.events.named(name), f"no {name} event", timeout)


def add_arguments(parser):
    parser.add_argument("--shots", default=os.path.join(HERE, "..", "..", "build", "ui-shots"))
