"""The idle bar while nobody can see the screen, on the real Linux platform
(the X server's screen saver, as the user's desktop runs it).

With the screen saver on (`xset s activate`: the screen blanks) the bar's
looping animations stand still: the program logs that the screen is
unseen, and its web processes together spend at most UNSEEN_CPU_PERCENT of
one core over UNSEEN_WINDOW_S. Once the saver stops (`xset s reset`) the
program logs that the screen is seen again and the mic's glow breathes
again: the bar's pixels on the screen change.
"""
import os
import subprocess
import sys
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import real_shell  # noqa: E402
from real_shell import BAR_PLACE, BAR_SIZE, RealShellCase  # noqa: E402
from real_shell_windows_test import screen_pixels  # noqa: E402

# The web processes' CPU while the screen is unseen, % of one core: a
# breathing bar costs them over ten times this, a still page next to nothing.
UNSEEN_CPU_PERCENT = 0.05
UNSEEN_WINDOW_S = 20.0
# How long the glow may take to show a change of its step (a step lasts at
# most about 0.6 s; a loaded machine paints late).
BREATHE_SEEN_S = 15.0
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


def cpu_ns(pid):
    """The CPU time a process has run so far, ns (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0])
    except OSError:
        return 0


class UnseenBarTest(RealShellCase):
    compositing = False

    @classmethod
    def setUpClass(cls):
        if subprocess.run(["xset", "q"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("xset missing or the display refuses it")
        real_platform = {k: v for k, v in real_shell.E2E_ENV.items() if k != "BRIMVALE_PLATFORM"}
        with mock.patch.object(real_shell, "E2E_ENV", real_platform):
            super().setUpClass()
        # The server's own saver stays off unless the case starts it.
        subprocess.run(["xset", "s", "off"], check=True)
        cls.addClassCleanup(subprocess.run, ["xset", "s", "reset"])

    def bar_pixels(self):
        return screen_pixels(self.x, BAR_PLACE[0], BAR_PLACE[1], *BAR_SIZE)

    def wait_for_breathe(self, what):
        """Waits until the bar's pixels change on their own (the glow's next step)."""
        first = self.wait_until(self.bar_pixels, "the bar's pixels cannot be read")

        def changed():
            now = self.bar_pixels()
            return now is not None and int(abs(now.astype(int) - first.astype(int)).max()) > CHANGED_LEVELS
        self.wait_until(changed, what, timeout=BREATHE_SEEN_S)

    def wait_for_log(self, text):
        self.wait_until(lambda: text in self.app.logged(), f"the program did not log '{text}'")

    def test_the_breathe_stands_still_while_the_screen_saver_runs(self):
        bar = self.open("main", timeout=90, size=BAR_SIZE)
        self.wait_until(lambda: self.settle(bar, "main").place == BAR_PLACE, "the bar is not at its saved place")
        self.x.move(20, 20)
        self.wait_for_breathe("the idle glow does not breathe")

        subprocess.run(["xset", "s", "activate"], check=True)
        self.wait_for_log("the screen is unseen (screen saver on")
        pids = web_processes(self.app.proc.pid)
        self.assertTrue(pids, "no web process of the program")
        before = {pid: cpu_ns(pid) for pid in pids}
        began = time.monotonic()
        time.sleep(UNSEEN_WINDOW_S)
        elapsed = time.monotonic() - began
        used = sum(max(0, cpu_ns(pid) - before[pid]) for pid in pids)
        percent = 100.0 * used / 1e9 / elapsed
        self.assertLessEqual(percent, UNSEEN_CPU_PERCENT,
                             f"the web processes spent {percent:.3f} % of a core while the screen was unseen")

        subprocess.run(["xset", "s", "reset"], check=True)
        self.wait_for_log("the screen is seen again")
        self.wait_for_breathe("the idle glow does not breathe again once the screen is seen")


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
