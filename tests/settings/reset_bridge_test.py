"""Resetting all settings through the loopback bridge of the real executable.

Starts build/brimvale on the simulation with a settings.json that differs
from the defaults, asks reset_settings, and compares both get_settings and
the file with resources/settings.default.json key for key.
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
DEFAULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "settings.default.json")
EVENT_TIMEOUT_S = 10


class ResetSettingsBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"theme": "light", "window_opacity": 40, "hotkey_combination": ["alt", "v"],
                           "voice_commands_list": [], "onboarding_completed": True}, f)
        cls.start_app(ARGS.exe, prepare=prepare)
        # The start-up's one-time migrations write settings.json too.
        cls.app.wait_for_start_up()

    def test_reset_restores_every_default(self):
        with open(DEFAULTS) as f:
            defaults = json.load(f)
        before = self.engine("get_settings")
        self.assertEqual((before["value"]["theme"], before["value"]["window_opacity"]), ("light", 40), before)

        tap = bridge.EventTap(self.port, self.token)
        self.addCleanup(tap.close)
        self.assertEqual(self.engine("reset_settings"), {"ok": True, "value": {"status": "ok"}})
        deadline = time.time() + EVENT_TIMEOUT_S
        while {"key": "*"} not in tap.named("bv:settings_changed") and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn({"key": "*"}, tap.named("bv:settings_changed"))

        answered = self.engine("get_settings")["value"]
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            stored = json.load(f)
        for name, settings in (("get_settings", answered), ("settings.json", stored)):
            with self.subTest(name):
                self.assertEqual(sorted(set(defaults) - set(settings)), [], "missing keys")
                self.assertEqual(sorted(set(settings) - set(defaults)), [], "extra keys")
                differing = {k: (settings[k], defaults[k]) for k in defaults if settings[k] != defaults[k]}
                self.assertEqual(differing, {})


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0], *rest])
