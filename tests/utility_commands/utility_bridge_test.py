"""The device, status and utility commands through the real executable.

Starts the executable on the simulation with the loopback bridge in a
throwaway data folder and asks it over HTTP, as the interface does.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None


class UtilityCommandsBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe)

    def test_audio_devices_list_the_simulated_default_microphone(self):
        for command in ("get_audio_devices", "refresh_audio_devices"):
            answer = self.app.engine(command)
            self.assertEqual(answer, {"ok": True, "value": {
                "devices": [{"name": "Simulated Microphone", "index": 0, "is_input": True, "is_output": False,
                             "is_default": True, "sample_rate": 48000, "channels": 1}],
                "default_device": "Simulated Microphone"}}, self.app.output())

    def test_audio_level_is_zero_while_idle(self):
        self.assertEqual(self.app.engine("get_audio_level"),
                         {"ok": True, "value": {"level": 0.0, "is_recording": False}})

    def test_system_info_describes_the_simulated_machine(self):
        answer = self.app.engine("get_system_info")
        self.assertTrue(answer["ok"], answer)
        info = answer["value"]
        self.assertEqual(info["platform"], "linux")
        self.assertEqual(info["platform_version"], "Simulated Linux 1.0")
        self.assertEqual(info["app_version"], "0.1.0")
        self.assertEqual(info["ram_total_mb"], 16384)
        self.assertEqual(info["ram_percent"], 50)
        self.assertEqual(info["cpu_count"], 8)
        self.assertEqual(info["disk_free_gb"], 100.0)
        self.assertEqual(info["engine"], "whisper-cpp")
        self.assertIn(info["gpu_available"], (True, False))
        # The simulated notification area shows the tray icon.
        self.assertIs(info["tray_icon_shown"], True)
        self.assertEqual(set(info["voice_commands"]), {
            "enabled", "prefix_ru", "prefix_en", "audit_log_enabled", "command_count", "total_fires",
            "top_commands", "audit_log_size_kb_today"})

    def test_status_commands(self):
        self.assertEqual(self.app.engine("has_retry_audio"), {"ok": True, "value": {"available": False}})
        self.assertEqual(self.app.engine("cancel_llm_postprocess"), {"ok": True, "value": {"cancelled": True}})
        self.assertEqual(self.app.engine("report_frontend_error", None), {"ok": True, "value": {"ok": True}})
        self.assertEqual(self.app.engine("get_run_as_admin_status"), {"ok": True, "value": {
            "enabled": False, "elevated": False, "supported": False, "justRelaunched": False}})
        status = self.app.engine("get_autostart_status")
        self.assertEqual(status, {"ok": True, "value": {"enabled": False, "exe_path": None}})

    def test_shell_bodies(self):
        answer = self.app.invoke("trigger_display_change_handler")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["warmup_performed"], False)
        self.assertIn("[DISPLAY] Display change event triggered from frontend", self.app.output())
        self.assertEqual(self.app.invoke("improve_last_transcript"), {"ok": True, "value": False})
        self.assertEqual(self.app.invoke("start_process_monitor", {"targetProcesses": []}), {"ok": True, "value": None})
        self.assertEqual(self.app.invoke("start_process_monitor", {"targetProcesses": ["game.exe"]}),
                         {"ok": True, "value": None})
        self.assertEqual(self.app.invoke("stop_process_monitor"), {"ok": True, "value": None})


class RelaunchedBridgeTest(bridge.BridgeCase):
    """A start with "--wait-pid 0" (no previous process to wait for) counts as a relaunch."""

    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, args=["--wait-pid", "0"])

    def test_just_relaunched_is_reported_once(self):
        first = self.app.engine("get_run_as_admin_status")
        second = self.app.engine("get_run_as_admin_status")
        self.assertEqual(first["value"]["justRelaunched"], True, first)
        self.assertEqual(second["value"]["justRelaunched"], False, second)


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
