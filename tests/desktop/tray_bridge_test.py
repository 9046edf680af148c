"""The tray icon, its menu and the windows the back end opens, through the
real executable on the simulation: GET /sim/state shows the tray and the
windows, POST /sim/tray clicks them."""
import base64
import http.client
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None


def wait_until(condition, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


def light_english(folder):
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump({"onboarding_completed": True, "language": "en", "theme": "light"}, f)


class TrayBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.start_app(ARGS.exe, prepare=light_english)
        cls.events = bridge.EventTap(cls.port, cls.token)
        cls.addClassCleanup(cls.events.close)

    def state(self):
        status, _, body = bridge.request(self.port, "/sim/state", self.token)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def tray(self):
        return wait_until(lambda: self.state()["tray"], 60)

    def click(self, body):
        status, _, answer = bridge.request(self.port, "/sim/tray", self.token, body)
        self.assertEqual(status, 200, answer)

    def window(self, label):
        return wait_until(lambda: next((w for w in self.state()["shell_windows"] if w["label"] == label), None))

    def settings_file(self):
        path = os.path.join(self.app.dir, "settings.json")
        with open(path) as f:
            return json.load(f)

    def submenu(self, title):
        return next((e for e in self.tray()["menu"] if e.get("label") == title and "items" in e), None)

    def test_a_the_tray_shows_the_awake_picture_the_tooltip_and_the_menu(self):
        tray = self.tray()
        self.assertEqual(tray["tooltip"], "Brimvale")
        self.assertEqual(tray["icon"], "awake")
        self.assertEqual(len(base64.b64decode(tray["icon_rgba_b64"])), 16384)
        self.assertEqual(tray["menu"][0], {"id": "toggle_bar", "label": "Show / Hide", "enabled": True})
        self.assertIn({"separator": True}, tray["menu"])
        self.assertEqual(tray["menu"][-1], {"id": "quit", "label": "Exit", "enabled": True})
        translate = self.submenu("Translate to")
        self.assertEqual(translate["items"][0], {"id": "set_translate:", "label": "● Off", "enabled": True})

    def test_b_set_translate_writes_the_setting_and_tells_the_interface(self):
        self.click({"item": "set_translate:German"})
        self.assertTrue(wait_until(lambda: self.events.named("settings-changed-externally")), self.app.logged())
        self.assertEqual(self.events.named("settings-changed-externally")[-1], None)
        self.assertEqual(self.settings_file()["translate_target_language"], "German")

    def test_c_set_mic_writes_announces_and_marks_the_device(self):
        name = self.state()["devices"][0]["name"]
        self.click({"item": "set_mic:" + name})
        self.assertTrue(wait_until(lambda: name in self.events.named("bv:input_device_changed")), self.app.logged())
        self.assertEqual(self.settings_file()["input_device"], name)
        self.assertTrue(wait_until(lambda: {"id": "set_mic:" + name, "label": "● " + name, "enabled": True}
                                   in self.submenu("Microphone")["items"]), self.tray())

    def test_d_switch_model_only_tells_the_interface(self):
        self.click({"item": "switch_model:tiny"})
        self.assertTrue(wait_until(lambda: {"model_id": "tiny"} in self.events.named("bv:tray_switch_model")))

    def test_e_pause_hotkeys_shows_in_the_tooltip(self):
        self.click({"item": "pause_hotkeys"})
        self.assertTrue(wait_until(lambda: self.tray()["tooltip"] == "Brimvale [⏸ Recognition paused]"), self.tray())
        self.click({"item": "pause_hotkeys"})
        self.assertTrue(wait_until(lambda: self.tray()["tooltip"] == "Brimvale"), self.tray())

    def test_f_check_updates_opens_about_which_checks_by_itself(self):
        self.click({"item": "check_updates"})
        about = self.window("about")
        self.assertIsNotNone(about, self.app.logged())
        self.assertEqual((about["width"], about["height"], about["resizable"]), (480, 700, False))
        self.assertEqual(about["background"], [248, 250, 252, 255])
        self.assertFalse(about["focus"])
        # A new About window asks the update server as it opens: the tray
        # sends no second request for the same click.
        time.sleep(0.3)
        self.assertEqual(self.events.named("bv:check_for_updates"), [])
        # With About already open, the click asks that window to check.
        self.click({"item": "check_updates"})
        self.assertTrue(wait_until(lambda: self.events.named("bv:check_for_updates") == [{}]))

    def test_g_settings_window_has_its_sizes(self):
        self.click({"item": "settings"})
        settings = self.window("settings")
        self.assertIsNotNone(settings, self.app.logged())
        self.assertEqual((settings["width"], settings["height"], settings["min_width"], settings["min_height"],
                          settings["resizable"], settings["visible"], settings["decorations"]),
                         (900, 700, 600, 400, True, False, False))

    def test_h_a_middle_click_quits(self):
        status, _, answer = bridge.request(self.port, "/sim/tray", self.token, {"icon": "sideways"})
        self.assertEqual(status, 400, answer)
        # The click ends the program at once, so its answer may be cut short.
        try:
            self.click({"icon": "middle"})
        except (http.client.IncompleteRead, ConnectionError):
            pass
        self.assertEqual(self.app.proc.wait(timeout=30), 0)
        self.assertIn("Force exit via tray middle-click", self.app.logged())


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0], *rest])
