#!/usr/bin/env python3
"""A user's first start in the real GTK/WebKitGTK shell under Xvfb (run under
scripts/with-desktop), on a desktop without a keyring service.

A fresh home without a model and an update check without a network are the
ordinary first day: the log holds no WARN or ERROR line for them, and no
keyring notice is sent while no API key exists. A key kept in the settings
file (the keyring being unavailable) is what the notice is for: it is sent.

The wizard of a fresh home on the real platform, offline: its proposal, its
"Change model" list and the catalogue badge one and the same model as
recommended, in English and in Russian; the download that fails names the
models folder, and its "Copy path" puts the folder's path on the clipboard
(read with xclip).
"""
import os
import re
import subprocess
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
import x_desktop  # noqa: E402
from real_shell import RealShellCase  # noqa: E402

KEYRING_NOTICE = "OS keyring unavailable"
# A line the program logs at WARN or ERROR (its own level column; GTK's
# "Gtk-WARNING" on stderr is not one).
ALARM = re.compile(r"(^|[\s│|\[])(WARN|ERROR)([\s│|\]]|$)")


# The automated run's own bridge warns that it listens: not a user's start.
BRIDGE_NOTICE = "IPC test bridge listening"


def alarms(log):
    return [line for line in log.splitlines() if ALARM.search(line[:60]) and BRIDGE_NOTICE not in line]


class FreshFirstStartOfflineTest(RealShellCase):
    env_extra = {"BRIMVALE_TEST_NO_KEYRING": "1"}
    maxDiff = None

    # A fresh home: the settings a first start begins with (the wizard not
    # yet done) and no model.
    settings = {"language": "en"}

    def test_1_no_model_and_no_network_write_no_warning_and_no_keyring_notice_shows(self):
        self.wait_until(lambda: "Engine ready, splash dismissed" in self.app.logged(), "the start never ended",
                        timeout=120)
        self.wait_until(lambda: "Background model warmup skipped" in self.app.logged(),
                        "the warm-up without a model was not told", timeout=60)
        # An update check without a network (the updater asks a closed port).
        self.open("about", lambda: self.engine("open_about_window"), timeout=60)
        self.wait_until(lambda: "Updater check failed" in self.app.logged(), "About's check never ended", timeout=60)
        self.assertEqual(alarms(self.app.logged()), [])
        # The start-up sends the keyring notice before "Engine ready".
        self.assertEqual(self.events.named("bv:keyring_unavailable"), [])
        self.assertFalse(accessible_tree.any_text_contains(KEYRING_NOTICE))


class KeyInTheSettingsFileTest(RealShellCase):
    env_extra = {"BRIMVALE_TEST_NO_KEYRING": "1"}
    settings = dict(RealShellCase.settings, openai_api_key="sk-kept-in-the-settings-file-1234")

    def test_1_the_keyring_notice_is_sent(self):
        # The start-up sends it once (the bar words it; its page's reaction
        # has cases of its own).
        self.event_seen("bv:keyring_unavailable", timeout=120)
        self.wait_until(lambda: "Engine ready, splash dismissed" in self.app.logged(), "the start never ended",
                        timeout=120)
        self.assertEqual(len(self.events.named("bv:keyring_unavailable")), 1)


WIZARD_SIZE = (600, 720)
# The footer's Next button's middle, from the window's bottom right corner.
NEXT_FROM_BOTTOM_RIGHT = (66, 33)
# Nothing answers on this port: every download fails at once, as offline.
OFFLINE = "https://127.0.0.1:1"
# The words each check reads, in each language: the wizard's Model step
# title, the badge, the "Change model" button, the catalogue's title, its
# tab of all engines and its tab of the built-in list, the error dialog's
# "Copy path" and its title.
WORDS = {
    "en": {"title": "Choose Transcription Model", "badge": "Recommended", "change": "Change model",
           "catalogue": "Models", "all": "All", "built_in": "Recommended", "copy_path": "Copy path",
           "failure": "Model download error"},
    "ru": {"title": "Выберите модель распознавания", "badge": "Рекомендуется", "change": "Сменить модель",
           "catalogue": "Модели", "all": "Все", "built_in": "Рекомендуемые", "copy_path": "Скопировать путь"},
}
# The wizard and the catalogue name a model each in their own way: the
# catalogue's name of each model the wizard may propose.
CATALOGUE_NAME = {
    "Tiny": "Tiny", "Base": "Base", "Small": "Small", "Medium": "Medium", "Large V3": "Large V3",
    "Large V3 Turbo": "Large V3 Turbo", "GigaAM v3 (Русский)": "GigaAM v3 E2E CTC INT8 (Russian)",
    "GigaAM v3 FP32 (Русский)": "GigaAM v3 E2E CTC FP32 (Russian)",
}


def badged(nodes, badge, models):
    """Which of `models` (names) the nodes (the wizard's list entries, the
    catalogue's cards, named by the text they show) badge with `badge`:
    the badge follows the model's name."""
    names = []
    for node in nodes:
        try:
            shown = node.get_name() or ""
        except Exception:  # a node that went away meanwhile
            continue
        names += [model for model in models if shown.startswith(f"{model} {badge}")]
    return names


class OfflineWizardTest(RealShellCase):
    """A fresh home on the real platform (its clipboard is the desktop's),
    offline and without a keyring, at the wizard."""
    settings = {"language": "en", "onboarding_completed": False}
    env_extra = {"BRIMVALE_TEST_NO_KEYRING": "1", "BRIMVALE_TEST_HUB_BASE": OFFLINE,
                 "BRIMVALE_TEST_MIRROR_BASE": OFFLINE}

    @classmethod
    def setUpClass(cls):
        if x_desktop.tool_missing("xclip"):
            raise unittest.SkipTest("xclip missing")
        real_platform = {k: v for k, v in real_shell.E2E_ENV.items() if k != "BRIMVALE_PLATFORM"}
        with mock.patch.object(real_shell, "E2E_ENV", real_platform):
            super().setUpClass()

    def button(self, *names):
        """The wizard's button (or toggle) called one of `names`, or None."""
        found = accessible_tree.find(lambda roles, role, name: role in (roles.PUSH_BUTTON, roles.TOGGLE_BUTTON)
                                     and name in names)
        return found[0] if found else None

    def model_step(self, language):
        """The wizard at its Model step in `language`, chosen as a user
        chooses it: on the Welcome step (reached with Back), whose language
        pill makes the wizard choose its model again. Answers its window."""
        self.wait_until(lambda: "Onboarding step: " in self.app.logged(), "the wizard did not start", timeout=90)
        wizard = self.settle(self.open("main", size=WIZARD_SIZE, timeout=90), "main")
        pill = language.upper()

        def at_welcome():
            if self.button(pill):
                return True
            back = self.button("Back", "Назад")
            if back is not None:
                self.x.click(*accessible_tree.middle(back))
            return accessible_tree.wait(lambda: self.button(pill), 2)
        self.wait_until(at_welcome, "Back did not lead to the Welcome step", timeout=60)
        title = WORDS[language]["title"]
        self.click_until(lambda: accessible_tree.middle(self.button(pill)),
                         lambda: accessible_tree.has_state(self.button(pill), "PRESSED")
                         or accessible_tree.has_state(self.button(pill), "CHECKED"), f"the {pill} pill")
        self.addCleanup(self.engine, "set_setting", {"key": "language", "value": "en"})
        dx, dy = NEXT_FROM_BOTTOM_RIGHT
        self.click_until((wizard.x + wizard.width - dx, wizard.y + wizard.height - dy),
                         lambda: accessible_tree.named("HEADING", title), f"Next to the Model step in {language}",
                         wait_s=10)
        return wizard

    def proposal(self, badge):
        """The wizard's proposed model's name, once a badge line `badge`
        follows it on the step."""
        def read():
            for node in accessible_tree.nodes_with_text(badge):
                lines = [line.strip() for line in accessible_tree.text_of(node).splitlines()]
                names = [lines[i - 1] for i in range(1, len(lines)) if lines[i] == badge]
                if names:
                    return names
            return None
        names = self.wait_until(read, f"the wizard's proposal carries no {badge!r} badge", timeout=15)
        self.assertEqual(len(names), 1, names)
        return names[0]

    def test_1_the_wizard_its_list_and_the_catalogue_recommend_one_model_in_both_languages(self):
        for language in ("en", "ru"):
            words = WORDS[language]
            wizard = self.model_step(language)
            proposed = self.proposal(words["badge"])
            self.assertIn(proposed, CATALOGUE_NAME)
            if not accessible_tree.find(lambda roles, role, name: role == roles.LIST_BOX and name == words["change"]):
                change = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", words["change"]),
                                         f"no {words['change']!r} button")[0]
                self.click_until(lambda: accessible_tree.middle(change), lambda: accessible_tree.find(
                    lambda roles, role, name: role == roles.LIST_BOX and name == words["change"]), words["change"])
            options = accessible_tree.find(lambda roles, role, name: role == roles.LIST_ITEM)
            self.assertEqual(badged(options, words["badge"], CATALOGUE_NAME), [proposed],
                             f"the list's entries: {accessible_tree.texts_under(options[0].get_parent()) if options else []}")
            self.rested_shot(wizard, f"wizard-model-list-{language}")

            # The catalogue, on its built-in list of all engines; its window
            # lies over the wizard's and goes before the wizard is used again.
            settings = self.settle(self.open("settings", lambda: self.emit("open-settings"), timeout=60), "settings")
            self.addCleanup(self.close_settings)
            catalogue = lambda: accessible_tree.named("DIALOG", words["catalogue"])  # noqa: E731
            self.show_model_page()
            self.wait_until(lambda: catalogue() or self.emit("bv:show_download_dialog", None, window="main"),
                            "the catalogue did not open", timeout=30)
            for tab in (words["all"], words["built_in"]):
                self.select_tab(tab)
            cards = lambda: badged(accessible_tree.find(lambda roles, role, name: role == roles.PUSH_BUTTON),  # noqa: E731
                                   words["badge"], CATALOGUE_NAME.values())
            self.wait_until(lambda: cards() == [CATALOGUE_NAME[proposed]],
                            f"the catalogue does not badge {CATALOGUE_NAME[proposed]!r} alone", timeout=15,
                            detail=lambda: str(cards()))
            self.rested_shot(settings, f"catalogue-recommended-{language}")
            self.close_settings()

    def close_settings(self):
        if self.x.shown("settings") is not None:
            self.call("plugin:window|close", {"label": "settings"})
            self.gone("settings")

    def select_tab(self, name):
        """Clicks the catalogue's tab called `name` until it is the selected one."""
        selected = lambda: [tab for tab in accessible_tree.named("PAGE_TAB", name)  # noqa: E731
                            if accessible_tree.has_state(tab, "SELECTED")]
        if selected():
            return
        tab = self.wait_until(lambda: accessible_tree.named("PAGE_TAB", name), f"the catalogue has no {name!r} tab")[0]
        self.click_until(lambda: accessible_tree.middle(tab), selected, f"the catalogue's {name!r} tab")

    def show_model_page(self):
        """Asks the settings window for the Recognition page until the page
        it last logged as shown is that one."""
        def on_model():
            shown = re.findall(r"Settings page shown: (\w+)", self.app.logged())
            return bool(shown) and shown[-1] == "model"

        def answered():
            if on_model():
                return True
            self.emit("bv:navigate_settings_section", "model", window="settings")
            return accessible_tree.wait(on_model, 1)
        self.wait_until(answered, "the Recognition page was not shown")

    def clipboard(self):
        result = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True, timeout=5)
        return result.stdout if result.returncode == 0 else None

    def test_2_the_failed_download_names_the_models_folder_and_copies_its_path(self):
        words = WORDS["en"]
        wizard = self.model_step("en")
        folder = os.path.join(self.app.dir, "models", "ggml")
        alert = lambda: accessible_tree.find(lambda roles, role, _name: role == roles.ALERT)  # noqa: E731
        dx, dy = NEXT_FROM_BOTTOM_RIGHT
        # Next starts the download of the proposed model, which fails at once.
        self.click_until((wizard.x + wizard.width - dx, wizard.y + wizard.height - dy), alert,
                         "Next at the Model step", wait_s=15)
        self.wait_until(lambda: accessible_tree.any_text_contains(folder), f"the failure does not name {folder}",
                        timeout=10)
        # The shot once the dialog's title is painted at full strength.
        self.rested_shot(wizard, "wizard-download-failed-offline", self.text_looks_wrong(wizard, words["failure"]))
        copy = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", words["copy_path"]),
                               f"the failure has no {words['copy_path']!r} button", timeout=10)[0]
        self.click_until(lambda: accessible_tree.middle(copy), lambda: self.clipboard() == folder, words["copy_path"])


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(real_shell.add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
