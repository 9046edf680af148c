"""The Appearance and Audio pages in the real GTK/WebKitGTK shell under the
test desktop (scripts/with-desktop).

The settings window opens as the bar opens it and turns to a page through
the frame's navigation event. Clicks land where the page lays out its
controls in the 900 x 700 settings window on the test desktop's 1280 x 800
screen, where the shell zooms the page to 0.75 (build/ui-shots/real-*.png
show it): the "Light" theme button, the microphone test button, the start
sound's play button.

AppearanceShellTest runs on the simulated platform; MicrophoneShellTest on
the real Linux platform with the PulseAudio server of the test desktop (its
virtual microphone "mic" is fed by `paplay -d micfeed`).
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import E2E_ENV, parse_args  # noqa: E402
import real_shell  # noqa: E402
from real_shell import BAR_SIZE, RealShellCase  # noqa: E402

SETTINGS_SIZE = (900, 700)
# Points in the settings window (its page at zoom 0.75).
LIGHT_BUTTON = (615, 190)
PAGE_BACKGROUND = (885, 300)
MIC_TEST_BUTTON = (225, 219)
# The start sound's play button once a deep link to its path field has
# scrolled that row to the middle of the page's scrolling area (which ends
# above the Close button's strip).
START_SOUND_PLAY = (845, 366)
SPEECH = os.path.join(HERE, "..", "..", "build", "fixtures", "speech-en.wav")


def luminance(shot, x, y):
    r, g, b = (int(v) for v in shot.pixels[y, x, :3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


class SettingsPageCase(RealShellCase):
    def open_page(self, page, target=None):
        # The bar's page opens the settings window: wait for the bar first.
        self.open("main", size=BAR_SIZE, timeout=90)
        settings = self.open("settings", lambda: self.emit("open-settings"), size=SETTINGS_SIZE)
        self.wait_until(lambda: "Settings page shown:" in self.app.logged(), "the settings frame never showed a page")
        self.emit("bv:navigate_settings_section", page, window="settings")
        self.wait_until(lambda: f"Settings page shown: {page}" in self.app.logged(), f"{page} was not shown", timeout=10)
        if target is not None:
            self.emit("bv:navigate_settings_section", f"{page}#{target}", window="settings")
        # The page lays itself out and loads its values.
        time.sleep(1.0)
        return self.settle(settings, "settings")


class AppearanceShellTest(SettingsPageCase):
    def test_01_light_turns_the_settings_window_and_the_bar_light(self):
        bar = self.settle(self.open("main", size=BAR_SIZE, timeout=90), "main")
        bar_before = self.shot(bar, "appearance-bar-dark")
        settings = self.open_page("appearance")
        before = self.shot(settings, "appearance")
        self.assertLess(luminance(before, *PAGE_BACKGROUND), 80, "the dark page is not dark")
        self.x.click(settings.x + LIGHT_BUTTON[0], settings.y + LIGHT_BUTTON[1])
        self.wait_until(lambda: self.engine("get_setting", {"key": "theme"}).get("value") == "light",
                        "the click on Light stored nothing", timeout=10)
        self.wait_until(lambda: luminance(self.shot(settings, "appearance-light"), *PAGE_BACKGROUND) > 180,
                        "the settings window did not turn light", timeout=10)
        self.wait_until(lambda: (self.shot(bar, "appearance-bar-light").pixels != bar_before.pixels).any(),
                        "the bar's page did not follow the theme", timeout=10)


@unittest.skipIf(shutil.which("paplay") is None or shutil.which("pactl") is None, "needs paplay and pactl")
class MicrophoneShellTest(SettingsPageCase):
    @classmethod
    def setUpClass(cls):
        if subprocess.run(["pactl", "info"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("no PulseAudio server (scripts/with-desktop starts one)")
        super().setUpClass()

    @classmethod
    def start_app(cls, exe, env_extra=E2E_ENV, prepare=None, args=()):
        # The real Linux platform: the sound server's devices, not the simulated ones.
        env = {k: v for k, v in env_extra.items() if k != "BRIMVALE_PLATFORM"}
        return super().start_app(exe, env, prepare, args)

    def level_events(self):
        return [p for p in self.events.named("bv:mic_test_level") if (p or {}).get("level", 0) > 0]

    def test_01_the_virtual_microphone_is_tested(self):
        devices = self.engine("get_audio_devices")["value"]["devices"]
        names = [d["name"] for d in devices if d.get("is_input")]
        # The test desktop's source "mic" remaps the monitor of the null sink "micfeed".
        self.assertIn("Remapped Monitor of Null Output", names)
        settings = self.open_page("audio")
        self.shot(settings, "audio")
        player = subprocess.Popen(["paplay", "-d", "micfeed", SPEECH], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(player.wait)
        self.addCleanup(player.terminate)
        self.x.click(settings.x + MIC_TEST_BUTTON[0], settings.y + MIC_TEST_BUTTON[1])
        self.wait_until(lambda: self.level_events(), "no level above 0 arrived from the test", timeout=15)
        self.shot(settings, "audio-testing")
        self.x.click(settings.x + MIC_TEST_BUTTON[0], settings.y + MIC_TEST_BUTTON[1])
        self.wait_until(lambda: "Mic test streaming ended" in self.app.logged(), "Stop did not end the test",
                        timeout=10)

    def test_02_output_devices_and_the_start_cue(self):
        outputs = [d["name"] for d in self.engine("list_audio_output_devices")["value"]["devices"]]
        self.assertEqual(len([n for n in outputs if n.startswith("Null Output")]), 2, f"the two null sinks: {outputs}")
        self.assertTrue(self.engine("set_setting", {"key": "audio_feedback_start_enabled", "value": True})["ok"])
        self.emit("bv:navigate_settings_section", "general", window="settings")
        settings = self.open_page("audio", target="sound-start")
        time.sleep(1.0)
        self.shot(settings, "audio-sounds")
        self.x.click(settings.x + START_SOUND_PLAY[0], settings.y + START_SOUND_PLAY[1])
        self.wait_until(lambda: "preview_sound: type=start" in self.app.logged(), "the play button sent nothing", timeout=10)
        self.wait_until(lambda: "preview_sound: dispatching" in self.app.logged(), "the built-in cue was not played",
                        timeout=10)
        self.assertNotIn("Failed to preview sound", self.app.logged())


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
