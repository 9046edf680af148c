"""Voice commands through the loopback bridge of the real executable.

Starts build/brimvale on the simulation with a settings.json holding three
commands, runs them with `run_voice_command`, reads what the simulated desktop
saw in /sim/state, and checks the dry run before and after a settings change.
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None


def command(cid, phrase, action_type, target):
    return {"id": cid, "enabled": True, "phrases": {"en": [phrase]},
            "action": {"type": action_type, "target": target}}


COMMANDS = [
    command("tab", "tab", "key", "Ctrl + Shift + Esc"),
    command("np", "notepad", "launch", "notepad"),
    command("web", "web", "url", "https://user:pw@example.com/a?token=1"),
]


# A record with its id given twice, as a hand edit may leave it: malformed,
# so skipped, whichever value a parser would keep.
DUPLICATE_KEY_RECORD = ('{"id": "dup", "id": "dup2", "enabled": true, "phrases": {"en": ["twice"]}, '
                        '"action": {"type": "launch", "target": "notepad"}}')


def prepare(data_dir):
    listed = ", ".join(json.dumps(c) for c in COMMANDS)
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        f.write('{"voice_commands_list": [' + listed + ", " + DUPLICATE_KEY_RECORD + "]}")


class VoiceCommandsBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, prepare=prepare)

    def state(self):
        status, _, body = bridge.request(self.port, "/sim/state", self.token)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_1_actions_reach_the_simulated_desktop(self):
        self.assertEqual(self.app.invoke("run_voice_command", {"id": "tab"}), {"ok": True, "value": None})
        self.assertEqual(self.app.invoke("run_voice_command", {"id": "np"}), {"ok": True, "value": None})
        self.assertEqual(self.app.invoke("run_voice_command", {"id": "web"}), {"ok": True, "value": None})
        state = self.state()
        self.assertEqual(state["injected"], [
            {"kind": "down", "key": "ctrl"}, {"kind": "down", "key": "shift"}, {"kind": "down", "key": "escape"},
            {"kind": "up", "key": "escape"}, {"kind": "up", "key": "shift"}, {"kind": "up", "key": "ctrl"}])
        self.assertEqual(state["spawned"], ["gnome-text-editor"])
        self.assertEqual(state["opened"], ["https://user:pw@example.com/a?token=1"])
        self.assertNotIn("pw@", self.app.output())
        self.assertEqual(self.app.invoke("run_voice_command", {"id": "nope"}),
                         {"ok": False, "error": "Command error: Voice command 'nope' not found", "code": "invalid_argument"})

    def test_1b_a_record_with_a_key_given_twice_is_skipped(self):
        for cid in ("dup", "dup2"):
            self.assertEqual(self.app.invoke("run_voice_command", {"id": cid}),
                             {"ok": False, "error": f"Command error: Voice command '{cid}' not found", "code": "invalid_argument"})
        answer = self.engine("try_voice_command_match", {"text": "Ziviz twice", "language": "en"})
        self.assertEqual(answer["value"]["outcome"], "no_match", answer)

    def test_2_dry_run_follows_a_changed_list(self):
        self.assertEqual(self.engine("try_voice_command_match", {"text": "Ziviz tap", "language": "en"}),
                         {"ok": True, "value": {"language": "en", "normalised_tail": "tap", "outcome": "no_match"}})
        self.assertEqual(self.engine("set_setting", {"key": "voice_commands_list", "value": []})["ok"], True)
        self.assertEqual(self.engine("try_voice_command_match", {"text": "Ziviz tab"}),
                         {"ok": True, "value": {"outcome": "no_match", "reason": "empty_list"}})


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
