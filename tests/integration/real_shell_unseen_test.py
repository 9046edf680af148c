"""The idle bar while nobody can see the screen: the program as a set-up
user starts it (no automated-run mode, the real Linux platform, no model),
on the test desktop's X server, whose screen saver the case starts.

The mic's idle glow is the shell's to step and paint: the program logs
that it breathes once the bar shows. With the screen saver on (`xset s
activate`: the screen blanks) the bar's looping animations stand still: the
program logs that the screen is unseen and that the glow holds still, its
web processes come to a stop (not a tick of CPU for QUIET_S) and then
together spend at most UNSEEN_CPU_PERCENT of one core over UNSEEN_WINDOW_S,
and the UI process's main thread (which steps the glow) at most
UNSEEN_UI_PERCENT. Once the saver stops (`xset s reset`) the program logs
that the screen is seen again and that the glow breathes, and the bar's
pixels on the screen change.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import die_with_parent, parse_args  # noqa: E402
import real_shell  # noqa: E402
import x_desktop  # noqa: E402
from real_shell import BAR_PLACE, BAR_SIZE  # noqa: E402
from real_shell_windows_test import screen_pixels  # noqa: E402

# The web processes' CPU while the screen is unseen, % of one core: a
# breathing bar costs them twenty times this, a still page nothing.
UNSEEN_CPU_PERCENT = 0.05
# The UI process's main thread then: a glow stepped on its timer costs it
# several times this.
UNSEEN_UI_PERCENT = 0.15
UNSEEN_WINDOW_S = 20.0
# The stretch without any CPU that starts the window (the script engine
# tidies up for a few seconds after the page last ran), and how soon it
# must come.
QUIET_S = 5.0
QUIET_WITHIN_S = 60
# How long the bar may take to show, and the glow to show its next step (a
# step lasts at most about 0.6 s; a loaded machine paints late).
SHOW_WITHIN_S = 90
BREATHE_SEEN_S = 15.0
LOG_WITHIN_S = 15
# A pixel of the bar "changed" by more than this many levels.
CHANGED_LEVELS = 2


def web_processes(root):
    """The pids of the WebKit web processes below `root`."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        tree.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        todo.extend(tree.get(pid, []))
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(pid)
        except OSError:
            pass
    return found


GLOW_BREATHES = "'main': the mic glow breathes"
GLOW_HOLDS = "'main': the mic glow holds still"


def cpu_ns(pid, tid=None):
    """The CPU time a process (or one of its threads) has run so far, ns (0
    once it is gone)."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat" if tid else f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0])
    except OSError:
        return 0


class UnseenBarTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs the test desktop (scripts/with-desktop)")
        if shutil.which("xset") is None:
            raise unittest.SkipTest("xset missing")
        try:
            import numpy  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-numpy missing")
        # The server's own saver stays off unless the case starts it.
        subprocess.run(["xset", "s", "off"], check=True)
        cls.addClassCleanup(subprocess.run, ["xset", "s", "reset"])
        cls.x = x_desktop.Display()
        cls.addClassCleanup(cls.x.close)
        # The pointer away from the bar: over it the page polls the pointer.
        cls.x.move(20, 20)
        cls.data_dir = tempfile.mkdtemp(prefix="brimvale-unseen-")
        cls.addClassCleanup(shutil.rmtree, cls.data_dir, True)
        with open(os.path.join(cls.data_dir, "settings.json"), "w") as f:
            json.dump({"onboarding_completed": True, "language": "en", "theme": "dark",
                       "floating_bar_x": BAR_PLACE[0], "floating_bar_y": BAR_PLACE[1]}, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        env.update({"HOME": cls.data_dir, "XDG_CONFIG_HOME": os.path.join(cls.data_dir, "config"),
                    "XDG_CACHE_HOME": os.path.join(cls.data_dir, "cache"), "BRIMVALE_DATA_DIR": cls.data_dir})
        cls.log_path = os.path.join(cls.data_dir, "output.log")
        log = open(cls.log_path, "w")
        cls.addClassCleanup(log.close)
        cls.proc = subprocess.Popen([real_shell.ARGS.exe], env=env, stdout=log, stderr=log, preexec_fn=die_with_parent)
        cls.addClassCleanup(cls.proc.wait)
        cls.addClassCleanup(cls.proc.terminate)

    def logged(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_until(self, check, what, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = check()
            if value:
                return value
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.fail(f"{what} within {timeout} s\n--- program log ---\n{self.logged()[-6000:]}")

    def bar_pixels(self):
        return screen_pixels(self.x, BAR_PLACE[0], BAR_PLACE[1], *BAR_SIZE)

    def wait_for_breathe(self, what):
        """Waits until the bar's pixels change on their own (the glow's next step)."""
        first = self.bar_pixels()

        def changed():
            now = self.bar_pixels()
            return now is not None and int(abs(now.astype(int) - first.astype(int)).max()) > CHANGED_LEVELS
        self.wait_until(changed, what, BREATHE_SEEN_S)

    def test_the_breathe_stands_still_while_the_screen_saver_runs(self):
        def bar_in_place():
            window = self.x.shown("main")
            geometry = self.x.geometry(window) if window else None
            return geometry and (geometry["x"], geometry["y"], geometry["width"], geometry["height"]) == (*BAR_PLACE, *BAR_SIZE)
        self.wait_until(bar_in_place, "the bar did not show at its place", SHOW_WITHIN_S)
        self.wait_until(lambda: GLOW_BREATHES in self.logged(), "the shell does not breathe the mic glow", LOG_WITHIN_S)
        self.wait_for_breathe("the idle glow does not breathe")

        subprocess.run(["xset", "s", "activate"], check=True)
        self.wait_until(lambda: "the screen is unseen (screen saver on" in self.logged(),
                        "the program did not log that the screen is unseen", LOG_WITHIN_S)
        self.wait_until(lambda: self.logged().rfind(GLOW_HOLDS) > self.logged().rfind(GLOW_BREATHES),
                        "the mic glow does not hold still while the screen is unseen", LOG_WITHIN_S)
        breathes_before = self.logged().count(GLOW_BREATHES)
        pids = web_processes(self.proc.pid)
        self.assertTrue(pids, "no web process of the program")

        def quiet():
            began = {pid: cpu_ns(pid) for pid in pids}
            time.sleep(QUIET_S)
            return sum(cpu_ns(pid) - began[pid] for pid in pids) == 0
        self.wait_until(quiet, "the web processes never stand still while the screen is unseen", QUIET_WITHIN_S)
        before = {pid: cpu_ns(pid) for pid in pids}
        ui_before = cpu_ns(self.proc.pid, self.proc.pid)
        began = time.monotonic()
        time.sleep(UNSEEN_WINDOW_S)
        elapsed = time.monotonic() - began
        used = sum(max(0, cpu_ns(pid) - before[pid]) for pid in pids)
        percent = 100.0 * used / 1e9 / elapsed
        ui_percent = 100.0 * max(0, cpu_ns(self.proc.pid, self.proc.pid) - ui_before) / 1e9 / elapsed
        print(f"while the screen was unseen, over {elapsed:.1f} s: web processes {percent:.3f} %,"
              f" the UI process's main thread {ui_percent:.3f} % of a core", file=sys.stderr)
        self.assertLessEqual(percent, UNSEEN_CPU_PERCENT,
                             f"the web processes spent {percent:.3f} % of a core while the screen was unseen")
        self.assertLessEqual(ui_percent, UNSEEN_UI_PERCENT,
                             f"the UI process's main thread spent {ui_percent:.3f} % of a core while the screen was unseen")

        subprocess.run(["xset", "s", "reset"], check=True)
        self.wait_until(lambda: "the screen is seen again" in self.logged(),
                        "the program did not log that the screen is seen again", LOG_WITHIN_S)
        self.wait_until(lambda: self.logged().count(GLOW_BREATHES) > breathes_before,
                        "the shell does not breathe the mic glow again once the screen is seen", LOG_WITHIN_S)
        self.wait_for_breathe("the idle glow does not breathe again once the screen is seen")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
