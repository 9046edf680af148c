#!/usr/bin/env python3
"""Both data folders holding the program's data, as a user's home has them,
at real starts of the installed layout in the GTK/WebKitGTK shell under Xvfb
(run under scripts/with-desktop).

The earlier folder beside the configuration and the new one both hold
recordings: nothing moves, and the first start shows one notice, in the
interface's language, naming the folder in use and the earlier folder left
as it was. A later start shows it no more. A damaged history database is
kept aside and started over, and the start shows that once, naming the kept
file, however late the page loads. An automated run always has its
own data folder, so these starts have no test bridge: what the page shows
is read from the desktop's accessibility tree.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import die_with_parent, parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402

ARGS = None
FIRST_WORDS = {"en": "Your data was found in two folders.", "ru": "Ваши данные нашлись в двух папках."}
HISTORY_RESET_WORDS = "The history database was damaged, so the history was started over."
# How long a start may take to show its notice (the page's first load included).
SHOWN_WITHIN_S = 60
# How long a later start is watched for a notice it must not show: past the
# start-up notice and the page's own question.
WATCHED_S = 20


class Home:
    """A user's home whose earlier and new data folders both hold recordings."""

    def __init__(self, language, earlier=True):
        self.base = tempfile.mkdtemp(prefix="brimvale-two-folders-")
        self.earlier = os.path.join(self.base, "config", "Brimvale", "data")
        self.current = os.path.join(self.base, "share", "Brimvale")
        folders = ((self.earlier, "old.wav"), (self.current, "new.wav")) if earlier else ((self.current, "new.wav"),)
        for folder, name in folders:
            os.makedirs(os.path.join(folder, "recordings"))
            with open(os.path.join(folder, "recordings", name), "wb") as f:
                f.write(b"RIFF\0\0\0\0WAVE")
        config = os.path.join(self.base, "config", "Brimvale", "config")
        os.makedirs(config)
        with open(os.path.join(config, "settings.json"), "w") as f:
            f.write('{"onboarding_completed": true, "language": "%s"}' % language)
        os.makedirs(os.path.join(self.base, "home"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        self.env.update(HOME=os.path.join(self.base, "home"), XDG_CONFIG_HOME=os.path.join(self.base, "config"),
                        XDG_DATA_HOME=os.path.join(self.base, "share"), XDG_CACHE_HOME=os.path.join(self.base, "cache"))

    def files(self, folder):
        return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder) for n in names)


def notices(language, words=None):
    """The texts on the desktop that are this notice."""
    return [accessible_tree.text_of(node).strip()
            for node in accessible_tree.nodes_with_text(words or FIRST_WORDS[language])]


class BothDataFoldersTest(unittest.TestCase):
    def start(self, home):
        out = open(os.path.join(home.base, "output.log"), "ab")
        self.addCleanup(out.close)
        proc = subprocess.Popen([ARGS.exe], env=home.env, stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=die_with_parent)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.addCleanup(stop)
        return stop

    def test_the_first_start_shows_one_notice_with_both_folders_and_later_starts_none(self):
        for language in ("en", "ru"):
            with self.subTest(language):
                home = Home(language)
                self.addCleanup(shutil.rmtree, home.base, True)
                before = (home.files(home.earlier), home.files(home.current))

                stop = self.start(home)
                shown = accessible_tree.wait(lambda: notices(language), SHOWN_WITHIN_S)
                self.assertTrue(shown, "no notice was shown")
                text = shown[-1]
                self.assertIn(home.earlier, text)
                self.assertIn(home.current, text)
                # A toast and its text may both carry it: one notice is one text.
                self.assertEqual(len(set(t for t in shown if t.startswith(FIRST_WORDS[language]))), 1, shown)
                stop()
                self.assertEqual(home.files(home.earlier), before[0], "the earlier folder is left as it was")
                self.assertTrue(set(before[1]) <= set(home.files(home.current)))

                stop = self.start(home)
                began = time.time()
                while time.time() - began < WATCHED_S:
                    self.assertEqual(notices(language), [], "a later start told it again")
                    time.sleep(0.5)
                stop()

    def test_a_damaged_history_is_told_once_with_the_kept_file(self):
        home = Home("en", earlier=False)
        self.addCleanup(shutil.rmtree, home.base, True)
        with open(os.path.join(home.current, "history.db"), "wb") as f:
            f.write(b"no database at all " * 300)

        stop = self.start(home)
        shown = accessible_tree.wait(lambda: notices("en", HISTORY_RESET_WORDS), SHOWN_WITHIN_S)
        self.assertTrue(shown, "no notice was shown")
        kept = [n for n in os.listdir(home.current) if n.startswith("history.corrupt.")]
        self.assertEqual(len(kept), 1, os.listdir(home.current))
        self.assertIn(os.path.join(home.current, kept[0]), shown[-1])
        self.assertEqual(len(set(t for t in shown if t.startswith(HISTORY_RESET_WORDS))), 1, shown)
        stop()

        stop = self.start(home)
        began = time.time()
        while time.time() - began < WATCHED_S:
            self.assertEqual(notices("en", HISTORY_RESET_WORDS), [], "a later start told it again")
            time.sleep(0.5)
        stop()


if __name__ == "__main__":
    ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
