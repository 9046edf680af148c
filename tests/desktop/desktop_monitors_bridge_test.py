"""The hang watchdog, the display, fullscreen and process monitors and the
administrator mode through the real executable on the simulation.

Each class starts its own executable over the loopback bridge, as the
interface does, and drives the simulated desktop with /sim actions.
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None

UNRESPONSIVE_6S = ("[HangWatchdog] UI thread unresponsive for 6s — capturing minidump, then auto-recovering "
                   "(app is deadlocked)")
RECOVERING = "[HangWatchdog] auto-recovering — terminating the hung process"


def wait_until(condition, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class BridgeActions(bridge.BridgeCase):
    def sim(self, action, body):
        status, _, answer = bridge.request(self.port, "/sim/" + action, self.token, body)
        self.assertEqual(status, 200, answer)
        return json.loads(answer)["value"]


class DiagnosticHangTest(BridgeActions):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, env_extra={**bridge.E2E_ENV, "BV_HANG_DUMP_SECS": "5"})

    def test_a_long_block_is_dumped_once_and_the_process_lives_on(self):
        self.assertEqual(self.sim("ui_block", {"ms": 12000, "mark": "get_autostart"}), {"queued": True})
        self.assertTrue(wait_until(lambda: "UI thread responsive again after" in self.app.logged(), 60),
                        self.app.logged())
        logged = self.app.logged()
        self.assertIn(UNRESPONSIVE_6S, logged)
        self.assertIn("[HangWatchdog] main thread was executing 'get_autostart' (running ", logged)
        # One episode, one dump (stderr alone: the log file holds the same lines).
        self.assertEqual(self.app.output().count(UNRESPONSIVE_6S), 1, logged)
        self.assertIn("[HangWatchdog] minidump written: ", logged)
        dumps = [f for _, _, files in os.walk(self.app.dir) for f in files
                 if f.startswith("hang-dump-") and f.endswith(".dmp")]
        self.assertEqual(len(dumps), 1, dumps)
        self.assertNotIn(RECOVERING, logged)
        self.assertIsNone(self.app.proc.poll())
        # The UI thread answers commands again.
        self.assertTrue(self.app.invoke("get_autostart")["ok"])


class NormalHangTest(BridgeActions):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def test_a_hang_past_the_threshold_ends_the_process_with_code_0(self):
        self.assertEqual(self.sim("ui_block", {"ms": 15000, "mark": "set_autostart"}), {"queued": True})
        try:
            code = self.app.proc.wait(timeout=60)
        except Exception:
            self.fail(self.app.logged())
        self.assertEqual(code, 0)
        logged = self.app.logged()
        self.assertIn("[HangWatchdog] UI thread unresponsive for 8s", logged)
        self.assertIn("[HangWatchdog] main thread was executing 'set_autostart' (running ", logged)
        self.assertIn(RECOVERING, logged)


class MonitorsTest(BridgeActions):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def test_display_changes_are_debounced_and_devices_counted_apart(self):
        tap = bridge.EventTap(self.port, self.token)
        try:
            self.assertEqual(self.sim("display", {"kind": "display"}), {"watched": True})
            time.sleep(0.3)
            self.sim("display", {"kind": "display"})
            self.sim("display", {"kind": "device", "event": "connected"})
            self.assertTrue(wait_until(lambda: tap.named("device-changed"), 20))
            time.sleep(0.5)
            self.assertEqual(tap.named("display-config-changed"), [{"detected": True}])
            self.assertEqual(tap.named("device-changed"), [{"event": "connected"}])
        finally:
            tap.close()
        self.assertIn("[DisplayMonitor] Display configuration changed, triggering warmup check", self.app.logged())

    def test_a_fullscreen_window_on_the_bar_monitor_is_reported(self):
        tap = bridge.EventTap(self.port, self.token)
        try:
            self.sim("window", {"title": "Game", "class": "game", "fullscreen": True, "focus": True})
            self.assertTrue(wait_until(lambda: tap.named("bv:fullscreen_changed") == [True], 20),
                            tap.named("bv:fullscreen_changed"))
            self.sim("window", {"title": "Game", "minimised": True})
            self.assertTrue(wait_until(lambda: tap.named("bv:fullscreen_changed") == [True, False], 20),
                            tap.named("bv:fullscreen_changed"))
        finally:
            tap.close()

    def test_a_watched_program_unloads_the_model(self):
        tap = bridge.EventTap(self.port, self.token)
        try:
            self.sim("process", {"exe": "/opt/games/game", "running": True})
            self.assertEqual(self.app.invoke("start_process_monitor", {"targetProcesses": ["GAME"]}),
                             {"ok": True, "value": None})
            self.assertTrue(wait_until(lambda: tap.named("process_detected"), 30), self.app.logged())
            self.assertEqual(tap.named("process_detected"), [{"action": "model_unloaded", "process_name": "game"}])
            self.assertEqual(tap.named("bv:model_unloaded"), [{}])
            names = tap.names()
            self.assertLess(names.index("bv:model_unloaded"), names.index("process_detected"))
        finally:
            tap.close()
            self.app.invoke("stop_process_monitor")
        self.assertIn("Target process detected: game", self.app.logged())

    def test_run_as_admin_with_the_prompt_cancelled(self):
        self.assertEqual(self.engine("set_run_as_admin", {}),
                         {"ok": False, "error": "Command error: Missing 'enabled' boolean parameter", "code": "invalid_argument"})
        # The program's simulation starts without elevation, as Linux: turning the mode on is refused.
        self.assertEqual(self.engine("set_run_as_admin", {"enabled": True}),
                         {"ok": False, "error": "Command error: Run as administrator is not supported on this system",
                          "code": "unsupported"})
        self.assertFalse(self.engine("get_run_as_admin_status")["value"]["supported"])
        self.sim("elevation", {"supported": True, "answer": "cancel"})
        self.assertEqual(self.engine("set_run_as_admin", {"enabled": True}),
                         # A refused prompt is the user's choice: cancelled, which the page answers with no error.
                         {"ok": False, "error": "Command error: Запуск от администратора отменён в UAC.", "code": "cancelled"})
        settings = [os.path.join(root, f) for root, _, files in os.walk(self.app.dir) for f in files
                    if f == "settings.json"]
        self.assertEqual(len(settings), 1, settings)
        with open(settings[0]) as f:
            self.assertIs(json.load(f)["run_as_admin"], False)
        status = self.engine("get_run_as_admin_status")
        self.assertTrue(status["ok"], status)
        self.assertEqual({k: status["value"][k] for k in ("elevated", "enabled", "supported")},
                         {"elevated": False, "enabled": False, "supported": True})


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0], *rest])
