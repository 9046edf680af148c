"""The profile commands through the loopback bridge of the real executable.

Starts build/brimvale on the simulation with a settings.json that holds two
profiles, then pins an unknown and an existing profile, watching settings.json
and the events stream.
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None

PROFILES = [
    {"id": "code", "name": "Coding", "enabled": True, "match_exes": ["editor"], "note": "kept"},
    {"id": "mail", "name": "Mail", "enabled": False},
]


def prepare(data_dir):
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump({"profiles_enabled": True, "profiles_active_id": "", "profiles_list": PROFILES}, f)


class ProfilesBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, prepare=prepare)
        cls.events = bridge.EventTap(cls.port, cls.token)
        cls.wait_for_settled_settings()

    @classmethod
    def wait_for_settled_settings(cls, quiet=1.0, timeout=20):
        """The start-up task completes settings.json with the defaults after
        the bridge is up; wait until the file has not changed for `quiet` s."""
        path = os.path.join(cls.app.dir, "settings.json")
        last, since = None, time.time()
        deadline = time.time() + timeout
        while time.time() < deadline:
            with open(path, "rb") as f:
                now = f.read()
            if now != last:
                last, since = now, time.time()
            elif time.time() - since >= quiet:
                return
            time.sleep(0.05)
        raise AssertionError("settings.json kept changing")

    def settings_bytes(self):
        with open(os.path.join(self.app.dir, "settings.json"), "rb") as f:
            return f.read()

    def wait_for(self, predicate, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return False

    def test_1_unknown_id_is_refused_and_settings_stay_byte_identical(self):
        before = self.settings_bytes()
        answer = self.engine("set_active_profile", {"id": "nope"})
        self.assertEqual(answer, {"ok": False, "error": "Command error: Unknown profile id: nope", "code": "invalid_argument"})
        time.sleep(0.3)  # a write, had there been one, would have landed by now
        self.assertEqual(self.settings_bytes(), before)
        self.assertEqual(self.events.named("bv:profile_changed"), [])

    def test_2_pinning_writes_the_id_and_emits(self):
        answer = self.engine("set_active_profile", {"id": "code"})
        pinned = {"id": "code", "name": "Coding", "source": "pinned"}
        self.assertEqual(answer, {"ok": True, "value": pinned})
        on_disk = json.loads(self.settings_bytes())
        self.assertEqual(on_disk["profiles_active_id"], "code")
        self.assertEqual(on_disk["profiles_list"][0]["note"], "kept")
        self.assertTrue(self.wait_for(lambda: self.events.named("bv:profile_changed") == [pinned]),
                        self.events.named("bv:profile_changed"))

        listed = self.engine("list_profiles")
        self.assertEqual(listed["value"]["active_id"], "code")
        effective = self.engine("get_effective_profile")
        self.assertEqual(effective["value"]["source"], "pinned")

    def test_3_capture_and_targets_on_the_simulated_desktop(self):
        self.assertEqual(self.engine("capture_foreground_exe"), {"ok": True, "value": {"exe": "editor"}})
        targets = self.engine("list_capturable_targets")["value"]
        self.assertIn({"title": "Editor", "exe": "editor", "icon": None}, targets["windows"])
        self.assertIn("editor", [p["exe"] for p in targets["processes"]])


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
