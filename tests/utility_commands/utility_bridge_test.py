"""The device, status and utility commands through the real executable.

Starts the executable on the simulation with the loopback bridge in a
throwaway data folder and asks it over HTTP, as the interface does.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ARGS = None
START_TIMEOUT_S = 30


def request(port, path, token, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(), method="POST")
    req.add_header("Authorization", f"Bearer {token}")
    req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read())
    except urllib.error.HTTPError as err:
        raise AssertionError(f"HTTP {err.code}: {err.read()!r}")


class App:
    """The executable in its own data folder, on the simulation, with the bridge open."""

    def __init__(self, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="brimvale-uc-")
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        env.update({
            "HOME": self.dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "BRIMVALE_E2E": "1",
            "BRIMVALE_DATA_DIR": self.dir,
            "BRIMVALE_PLATFORM": "sim",
            "BRIMVALE_IPC_BRIDGE": "1",
        })
        self.log = open(os.path.join(self.dir, "stderr.log"), "w+")
        self.proc = subprocess.Popen([ARGS.exe, *extra_args], env=env, stdout=self.log, stderr=self.log)
        bridge = self._wait_for_bridge()
        self.port, self.token = bridge["port"], bridge["token"]

    def _wait_for_bridge(self):
        path = os.path.join(self.dir, "ipc-bridge.json")
        deadline = time.time() + START_TIMEOUT_S
        while time.time() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    return json.load(f)
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no ipc-bridge.json; exit={self.proc.poll()} log:\n{self.output()}")

    def invoke(self, cmd, args=None):
        return request(self.port, "/invoke", self.token, {"cmd": cmd, "args": args or {}})

    def engine(self, command, params=None):
        return self.invoke("engine_command", {"command": command, "params": params if params is not None else {}})

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class UtilityCommandsBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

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
        self.assertEqual(set(info["voice_commands"]), {
            "enabled", "prefix_ru", "prefix_en", "audit_log_enabled", "command_count", "total_fires",
            "top_commands", "audit_log_size_kb_today"})

    def test_status_commands(self):
        self.assertEqual(self.app.engine("has_retry_audio"), {"ok": True, "value": {"available": False}})
        self.assertEqual(self.app.engine("cancel_llm_postprocess"), {"ok": True, "value": {"cancelled": True}})
        self.assertEqual(self.app.engine("report_frontend_error", None), {"ok": True, "value": {"ok": True}})
        self.assertEqual(self.app.engine("get_run_as_admin_status"), {"ok": True, "value": {
            "enabled": False, "elevated": False, "supported": True, "justRelaunched": False}})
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


class RelaunchedBridgeTest(unittest.TestCase):
    """A start with "--wait-pid 0" (no previous process to wait for) counts as a relaunch."""

    @classmethod
    def setUpClass(cls):
        cls.app = App(["--wait-pid", "0"])

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_just_relaunched_is_reported_once(self):
        first = self.app.engine("get_run_as_admin_status")
        second = self.app.engine("get_run_as_admin_status")
        self.assertEqual(first["value"]["justRelaunched"], True, first)
        self.assertEqual(second["value"]["justRelaunched"], False, second)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
