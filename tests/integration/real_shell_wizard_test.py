"""The wizard's Try it step in the real GTK/WebKitGTK shell.

A set-up program (the tiny Whisper model installed and chosen) is asked for
the model set-up: the main window turns into the wizard at its Model step,
Next leads to Try it, and a dictation through the held hotkey, with the
simulated microphone playing speech, succeeds there (the step logs it). The
page is written to build/ui-shots/wizard-tryit-gtk.png.
"""
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args, request, tiny_whisper_setup  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
from real_shell import BAR_PLACE, RealShellCase  # noqa: E402

WIZARD_SIZE = (600, 720)
# The footer's Next button's middle, from the window's bottom right corner.
NEXT_FROM_BOTTOM_RIGHT = (66, 33)


class WizardTryItTest(RealShellCase):
    @classmethod
    def prepare(cls, data_dir):
        if not real_shell.ARGS.fixtures:
            raise unittest.SkipTest("no --fixtures folder given")
        tiny_whisper_setup(real_shell.ARGS.fixtures, theme="dark", floating_bar_x=BAR_PLACE[0],
                           floating_bar_y=BAR_PLACE[1])(data_dir)

    def sim(self, action, body):
        status, _, answer = request(self.port, f"/sim/{action}", self.token, body)
        self.assertEqual(status, 200, answer)

    def logged(self, line):
        return line in self.app.logged()

    def test_model_setup_leads_to_a_dictation_in_try_it(self):
        # The model set-up is asked for once the window has become the bar:
        # asked while the window still changes from the splash to the bar,
        # it left the wizard where the splash had been, partly off the screen.
        self.settle(self.open("main", size=real_shell.BAR_SIZE, timeout=90), "main")
        # The model's warm-up run at start holds the recogniser: a dictation
        # during it may wait past Try it's 30 s limit on a loaded machine.
        self.wait_until(lambda: self.logged("Background model warmup complete"), "the model never warmed up",
                        timeout=240)
        self.emit("bv:launch_model_setup", None)
        wizard = self.open("main", size=WIZARD_SIZE, timeout=60)
        wizard = self.settle(wizard, "main")
        self.wait_until(lambda: self.logged("Onboarding step: model (model)"), "the wizard is not at its Model step",
                        timeout=30)
        self.shot(wizard, "wizard-model")

        # Next, where the footer shows it (the page may still be sliding in).
        dx, dy = NEXT_FROM_BOTTOM_RIGHT

        def stepped_on():
            if self.logged("Onboarding step: tryit (model)"):
                return True
            self.x.click(wizard.x + wizard.width - dx, wizard.y + wizard.height - dy)
            time.sleep(1)
            return self.logged("Onboarding step: tryit (model)")
        self.wait_until(stepped_on, "Next did not lead to Try it", timeout=30)

        # Try it takes the hotkey once its model is ready (the step shows no
        # sign of that outside the page): the hotkey is held until the page
        # starts a recording, else let go and held again.
        speech = os.path.join(real_shell.ARGS.fixtures, "speech-en.wav")

        def hold(down):
            for key in (["ctrl", "alt"] if down else ["alt", "ctrl"]):
                self.sim("key", {"key": key, "down": down})

        def recording_started(seen):
            hold(True)
            deadline = time.time() + 3
            while time.time() < deadline:
                if len(self.events.named("bv:recording_started")) > seen:
                    return True
                time.sleep(0.05)
            hold(False)
            time.sleep(0.5)
            return False
        # On a loaded machine the recogniser can take longer than Try it's
        # 30 s limit: the step then shows its error and takes the hotkey
        # again, once the late transcription has ended.
        outcomes = []
        for _ in range(3):
            finished = len(self.events.named("bv:transcription_completed")
                           + self.events.named("bv:transcription_error"))
            before = self.app.output().count("Onboarding: practice dictation")
            seen = len(self.events.named("bv:recording_started"))
            self.wait_until(lambda: recording_started(seen), "the held hotkey started no recording in Try it",
                            timeout=120)
            self.sim("mic", {"wav": speech})
            time.sleep(3.5)
            hold(False)
            self.wait_until(lambda: self.app.output().count("Onboarding: practice dictation") > before,
                            "no practice dictation", timeout=120)
            outcomes.append([line for line in self.app.output().splitlines()
                             if "Onboarding: practice dictation" in line][-1])
            if "practice dictation succeeded" in outcomes[-1] or "took too long" not in outcomes[-1]:
                break
            self.wait_until(lambda: len(self.events.named("bv:transcription_completed")
                                        + self.events.named("bv:transcription_error")) > finished,
                            "the late transcription never ended", timeout=180)
        log = self.app.output()
        self.assertIn("Onboarding: practice dictation succeeded", log,
                      "\n".join(line for line in log.splitlines()
                                if any(w in line for w in ("Onboarding", "Hotkey", "recording", "WHISPER"))))
        # No StatusNotifier host runs on the test desktop, so there is no tray
        # icon: the step says how to reach the bar and settings instead.
        self.wait_until(lambda: accessible_tree.any_text_contains("Your desktop shows no tray icons"),
                        "Try it does not say how to reach the program without a tray", timeout=10)
        self.assertFalse(accessible_tree.any_text_contains("I live in the tray"))
        shot = self.shot(wizard, "wizard-tryit")
        shutil.copyfile(os.path.join(self.shots_dir, "real-wizard-tryit.png"),
                        os.path.join(self.shots_dir, "wizard-tryit-gtk.png"))
        self.assertGreater(shot.colours(), 2)


def add_arguments(parser):
    real_shell.add_arguments(parser)
    parser.add_argument("--fixtures", default="")


class WizardWelcomeErrorDialogTest(RealShellCase):
    """An error dialog over the wizard's Welcome step in the real window: it
    shows (build/ui-shots/real-wizard-welcome-error-dialog.png) and its own
    Close button, clicked where the accessibility tree places it, closes it:
    nothing of the step lies over the dialog."""
    settings = dict(RealShellCase.settings, onboarding_completed=False)

    def test_an_error_dialog_over_the_welcome_step_is_on_top(self):
        self.wait_until(lambda: "Onboarding step: welcome" in self.app.logged(), "the wizard is not at Welcome",
                        timeout=90)
        wizard = self.open("main", size=WIZARD_SIZE, timeout=90)
        self.emit("bv:error", {"message": "os error 2", "details": {"where": "welcome"}})
        alert = lambda: accessible_tree.find(lambda roles, role, _name: role == roles.ALERT)  # noqa: E731
        self.wait_until(alert, "the error dialog did not open", timeout=30)
        self.shot(wizard, "wizard-welcome-error-dialog")
        # The dialog grows in: its Close button lies inside its box once it has.
        def closes_inside():
            dialogs = alert()
            if not dialogs:
                return []
            return [n for n in accessible_tree.find(
                lambda roles, role, name: role == roles.PUSH_BUTTON and name == "Close")
                if self.inside(accessible_tree.box(n), accessible_tree.box(dialogs[0]))]
        closes = self.wait_until(closes_inside, "the dialog has no Close button", timeout=10)
        self.click_until(lambda: accessible_tree.middle(closes[0]), lambda: not alert(), "the dialog's Close")

    @staticmethod
    def inside(inner, outer):
        return (outer[0] <= inner[0] and inner[0] + inner[2] <= outer[0] + outer[2]
                and outer[1] <= inner[1] and inner[1] + inner[3] <= outer[1] + outer[3])


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
