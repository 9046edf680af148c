#!/usr/bin/env python3
"""A user's first start in the real GTK/WebKitGTK shell under Xvfb (run under
scripts/with-desktop), on a desktop without a keyring service.

A fresh home without a model and an update check without a network are the
ordinary first day: the log holds no WARN or ERROR line for them, and no
keyring notice is sent while no API key exists. A key kept in the settings
file (the keyring being unavailable) is what the notice is for: it is sent.
"""
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
from real_shell import RealShellCase  # noqa: E402

KEYRING_NOTICE = "OS keyring unavailable"
# A line the program logs at WARN or ERROR (its own level column; GTK's
# "Gtk-WARNING" on stderr is not one).
ALARM = re.compile(r"(^|[\s│|\[])(WARN|ERROR)([\s│|\]]|$)")


# The automated run's own bridge warns that it listens: not a user's start.
BRIDGE_NOTICE = "IPC test bridge listening"


def alarms(log):
    return [line for line in log.splitlines() if ALARM.search(line[:60]) and BRIDGE_NOTICE not in line]


class FreshFirstStartOfflineTest(RealShellCase):
    env_extra = {"BRIMVALE_TEST_NO_KEYRING": "1"}
    maxDiff = None

    # A fresh home: the settings a first start begins with (the wizard not
    # yet done) and no model.
    settings = {"language": "en"}

    def test_1_no_model_and_no_network_write_no_warning_and_no_keyring_notice_shows(self):
        self.wait_until(lambda: "Engine ready, splash dismissed" in self.app.logged(), "the start never ended",
                        timeout=120)
        self.wait_until(lambda: "Background model warmup skipped" in self.app.logged(),
                        "the warm-up without a model was not told", timeout=60)
        # An update check without a network (the updater asks a closed port).
        self.open("about", lambda: self.engine("open_about_window"), timeout=60)
        self.wait_until(lambda: "Updater check failed" in self.app.logged(), "About's check never ended", timeout=60)
        self.assertEqual(alarms(self.app.logged()), [])
        # The start-up sends the keyring notice before "Engine ready".
        self.assertEqual(self.events.named("bv:keyring_unavailable"), [])
        self.assertFalse(accessible_tree.any_text_contains(KEYRING_NOTICE))


class KeyInTheSettingsFileTest(RealShellCase):
    env_extra = {"BRIMVALE_TEST_NO_KEYRING": "1"}
    settings = dict(RealShellCase.settings, openai_api_key="sk-kept-in-the-settings-file-1234")

    def test_1_the_keyring_notice_is_sent(self):
        # The start-up sends it once (the bar words it; its page's reaction
        # has cases of its own).
        self.event_seen("bv:keyring_unavailable", timeout=120)
        self.wait_until(lambda: "Engine ready, splash dismissed" in self.app.logged(), "the start never ended",
                        timeout=120)
        self.assertEqual(len(self.events.named("bv:keyring_unavailable")), 1)


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
