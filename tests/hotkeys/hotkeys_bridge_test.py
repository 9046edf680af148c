"""The hotkey commands through the loopback bridge on the simulation.

Starts build/brimvale with the simulated platform (the first-run wizard done,
so push-to-talk acts, and a cloud service, so no local model is needed), holds
keys on the simulated keyboard and watches the events: pausing and disabling
the hotkeys must reach the push-to-talk poller, and the hotkey update and
capture commands must reach the hotkey module.
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
READY_LINE = "Engine ready, splash dismissed"
# Longer than the poller needs to see a press (5 ms polls) and to count a
# release (40 polls), with room for a loaded machine.
HOLD_S = 0.6


class HotkeysBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"onboarding_completed": True, "service": "openai", "hotkey_mode": "hold"}, f)

        # The recordings here are silence; should one ever reach the cloud
        # recogniser, it talks to a closed loopback port, never the internet.
        env = dict(bridge.E2E_ENV, BRIMVALE_TEST_OPENAI_ORIGIN="http://127.0.0.1:9")
        cls.start_app(ARGS.exe, env, prepare)
        deadline = time.time() + 30
        while time.time() < deadline and READY_LINE not in cls.app.output():
            time.sleep(0.05)
        if READY_LINE not in cls.app.output():
            raise AssertionError("the engine never became ready:\n" + cls.app.output())

    def setUp(self):
        self.tap = bridge.EventTap(self.port, self.token)
        self.addCleanup(self.tap.close)

    def key(self, name, down):
        status, _, body = bridge.request(self.port, "/sim/key", self.token, {"key": name, "down": down})
        self.assertEqual(status, 200, body)

    def invoke(self, cmd, args=None):
        return self.app.invoke(cmd, args)

    def wait_for(self, predicate, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()

    def status(self):
        return self.engine("get_recording_status")["value"]["status"]

    def wait_idle(self):
        self.assertTrue(self.wait_for(lambda: self.status() == "idle", 30), self.app.output()[-3000:])

    def hold(self, keys):
        """Holds `keys` together for HOLD_S, then lets them go."""
        for k in keys:
            self.key(k, True)
        time.sleep(HOLD_S)
        for k in reversed(keys):
            self.key(k, False)

    def assert_hold_does_nothing(self, keys):
        self.hold(keys)
        time.sleep(HOLD_S)
        self.assertEqual(self.tap.names("hotkey-"), [])
        self.assertEqual(self.tap.named("bv:recording_started"), [])
        self.assertEqual(self.status(), "idle")

    def assert_hold_records(self, keys):
        for k in keys:
            self.key(k, True)
        self.assertTrue(self.wait_for(lambda: "hotkey-start-recording" in self.tap.names("hotkey-")),
                        self.app.output()[-3000:])
        self.assertTrue(self.wait_for(lambda: self.tap.named("bv:recording_started")), self.app.output()[-3000:])
        time.sleep(HOLD_S)
        for k in reversed(keys):
            self.key(k, False)
        self.assertTrue(self.wait_for(lambda: "hotkey-stop-recording" in self.tap.names("hotkey-")))
        self.wait_idle()

    def reset_tap(self):
        self.tap.close()
        self.tap = bridge.EventTap(self.port, self.token)
        self.addCleanup(self.tap.close)

    def test_pause_and_enable_setting_reach_push_to_talk(self):
        self.assertEqual(self.invoke("toggle_hotkeys_paused"), {"ok": True, "value": True})
        self.assertEqual(self.invoke("is_hotkeys_paused"), {"ok": True, "value": True})
        self.assert_hold_does_nothing(["ctrl", "alt"])
        self.assertEqual(self.invoke("toggle_hotkeys_paused"), {"ok": True, "value": False})
        self.assert_hold_records(["ctrl", "alt"])

        self.reset_tap()
        self.assertTrue(self.engine("set_setting", {"key": "hotkeys_enabled", "value": False})["ok"])
        self.assert_hold_does_nothing(["ctrl", "alt"])
        self.assertTrue(self.engine("set_setting", {"key": "hotkeys_enabled", "value": True})["ok"])
        self.assert_hold_records(["ctrl", "alt"])

    def test_hotkey_update_changes_what_push_to_talk_reacts_to(self):
        self.assertEqual(self.invoke("update_recording_hotkey", {"hotkey": "f9"}),
                         {"ok": False, "error": "Command error: Hotkey must contain at least one modifier "
                                                "(Ctrl, Alt, Shift, Win, or CapsLock)", "code": "invalid_argument",
                          "reason": "hotkey_needs_modifier"})
        self.assertEqual(self.invoke("update_recording_hotkey", {"hotkey": "ctrl+shift"}), {"ok": True, "value": None})
        try:
            self.assert_hold_does_nothing(["ctrl", "alt"])
            self.assert_hold_records(["ctrl", "shift"])
        finally:
            self.invoke("update_recording_hotkey", {"hotkey": "ctrl+alt"})

    def test_key_capture_reports_the_pressed_combination(self):
        self.assertEqual(self.invoke("start_key_capture"), {"ok": True, "value": None})
        self.assertEqual(self.invoke("start_key_capture"),
                         {"ok": False, "error": "Command error: Key capture already active", "code": "invalid_argument"})
        # The capture thread first waits (up to 2 s) for keys still down when
        # it began, so keys pressed before it read the keyboard once count as
        # those: they stay down until the capture reports them in progress.
        self.key("ctrl", True)
        self.key("a", True)
        self.assertTrue(self.wait_for(lambda: ["Ctrl", "A"] in self.tap.named("hotkey-capture-progress")),
                        self.app.output()[-3000:])
        self.key("a", False)
        self.key("ctrl", False)
        self.assertTrue(self.wait_for(lambda: self.tap.named("hotkey-capture-result")), self.app.output()[-3000:])
        self.assertEqual(self.tap.named("hotkey-capture-result"),
                         [{"keys": ["Ctrl", "A"], "hotkey": "Ctrl+A", "cancelled": False}])
        # The capture kept push-to-talk quiet and arms it again when it ends.
        self.assertEqual(self.tap.names("hotkey-start"), [])
        self.assertTrue(self.wait_for(lambda: self.invoke("is_hotkeys_paused")["value"] is False))


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest)
