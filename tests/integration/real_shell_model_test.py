"""The Recognition page in the real GTK/WebKitGTK shell (see
tests/support/real_shell.py), with the tiny Whisper fixture installed as
"tiny" and selected: settings opened as the bar opens them and a request for the "model"
section show the page in the mapped settings window, painted; an XTEST click
on "Deactivate" (its place measured in headless Chromium against the same
program, laid out as the shell lays out a 900 x 700 window at the page's
zoom) unloads the model; the catalogue asked for while the window is hidden
shows with it, and a click on a card's star writes the favourite.

With the fixture installed as "tiny" and as "base", "Compare models" shows on
the page; XTEST clicks on it and on "Run comparison (2)" (found in the
accessibility tree) start a run whose progress line the window then shows.

Run benchmark on the Performance page, pressed while a model change still
loads, shows the refusal's own wording; once the load ended the same button
starts a run.
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args, tiny_whisper_setup  # noqa: E402
import real_shell  # noqa: E402
from real_shell import RealShellCase, marked_pixels  # noqa: E402
import accessible_tree  # noqa: E402
import x_desktop  # noqa: E402

SETTINGS_SIZE = (900, 700)
# The GTK shell's page zoom on the 1280 px wide test screen.
PAGE_ZOOM = 0.75
DEACTIVATE = '[data-action="deactivate-model"]'
# The deep link that brings the Activate/Deactivate row to the middle of the page.
ACTIVATION_ROW = "model#model-activation"
MODEL_LOAD_TIMEOUT_S = 240
# The content area of the 900 x 700 window (right of the sidebar, below the page header).
CONTENT_ROWS = slice(110, 650)
CONTENT_COLUMNS = slice(190, 880)
MIN_MARKED_PIXELS = 2000
# How many pixels the catalogue dialog changes at least (about 3 % of the window).
MIN_CHANGED_PIXELS = 20_000
CATALOGUE_CLOSE = '[data-action="close-catalog"]'
TINY_STAR = '[data-model-card="tiny"] [data-action="favorite"]'

# How long a navigation request may go unanswered before it is asked again.
NAVIGATION_ANSWER_S = 1
# The catalogue dialog's accessible name (its title).
CATALOGUE_TITLE = "Models"


def show_section(case, section):
    """Asks the settings window for `section` until it logs that the page is
    shown: the frame hears navigation requests once its start-up is done."""
    shown = f"Settings page shown: {section}"

    def answered():
        if shown in case.app.logged():
            return True
        case.emit("bv:navigate_settings_section", section, window="settings")
        return accessible_tree.wait(lambda: shown in case.app.logged(), NAVIGATION_ANSWER_S, step=0.05)
    case.wait_until(answered, f"the {section} page was not shown")


def at_rest_with(min_colours):
    """A `looks_wrong` for rested_shot: the shot holds `min_colours` colours at least."""
    def wrong(shot):
        colours = shot.colours()
        return None if colours >= min_colours else f"it holds {colours} colours, not {min_colours}"
    return wrong


def catalogue_shown(shown):
    """A `looks_wrong` for rested_shot: the catalogue dialog is in the
    accessibility tree when `shown`, and absent when not."""
    def wrong(_shot):
        present = bool(accessible_tree.named("DIALOG", CATALOGUE_TITLE))
        if present == shown:
            return None
        return "the catalogue is not shown" if shown else "the catalogue is still shown"
    return wrong


class RecognitionPageRealShell(RealShellCase):
    settings = dict(RealShellCase.settings, service="whisper-cpp", model_size="tiny", engine="whisper-cpp")

    @classmethod
    def prepare(cls, data_dir):
        tiny_whisper_setup(FIXTURES)(data_dir)
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump(cls.settings, f)

    def measure(self, selector, event, payload, ready, *more):
        """The middle of `selector` in the window (and, with `more`
        selectors, the list of every one's middle), measured on one page."""
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        ui = os.path.join(HERE, "..", "..", "ui")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        result = subprocess.run([node, os.path.join(ui, "e2e", "measure-place.mjs"), "?mode=settings&section=model",
                                 "settings", selector, str(SETTINGS_SIZE[0]), str(SETTINGS_SIZE[1]), str(PAGE_ZOOM), event,
                                 json.dumps(payload), ready, *more],
                                cwd=ui, env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def test_1_recognition_page_shows_and_deactivate_unloads(self):
        # The GTK shell has no simulated tray: settings open as the bar opens
        # them, once the bar's page created the settings window in advance.
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=SETTINGS_SIZE)
        show_section(self, "model")
        self.wait_until(lambda: self.events.named("bv:model_loaded"), "tiny never loaded", timeout=MODEL_LOAD_TIMEOUT_S)
        settings = self.settle(settings, "settings")
        # The page's cards fill the content area, where a page not drawn yet is a plain gradient.
        path = os.path.join(self.shots_dir, "real-recognition-page.png")
        def content():
            # A pointer move over the window makes sure a fresh frame is drawn.
            self.x.move(settings.x + 600, settings.y + 400 + int(time.time() * 10) % 20)
            return marked_pixels(x_desktop.screenshot(settings.xid, settings.width, settings.height, path).pixels[CONTENT_ROWS, CONTENT_COLUMNS])
        self.wait_until(lambda: content() > MIN_MARKED_PIXELS, "the Recognition page's content was not painted", timeout=20,
                        detail=lambda: f"({content()} marked pixels)")
        shutil.copyfile(os.path.join(self.shots_dir, "real-recognition-page.png"),
                        os.path.join(self.shots_dir, "recognition-page-gtk.png"))

        # Both pages, the real window's and the measuring one, bring the row to the same place.
        self.emit("bv:navigate_settings_section", ACTIVATION_ROW, window="settings")
        place = self.measure(DEACTIVATE, "bv:navigate_settings_section", ACTIVATION_ROW, DEACTIVATE)
        unloaded = len(self.events.named("bv:model_unloaded"))
        self.x.click(settings.x + place["x"], settings.y + place["y"])
        self.wait_until(lambda: len(self.events.named("bv:model_unloaded")) > unloaded,
                        f"no bv:model_unloaded after the click at {place}", timeout=20)

        self.close_by_title_bar(settings, "settings")

    def test_2_catalogue_in_the_prewarmed_window_and_a_favourite(self):
        # Asked for while the window is hidden: it shows as soon as the window does.
        self.emit("bv:show_download_dialog", None, window="main")
        time.sleep(1)
        settings = self.open("settings", lambda: self.emit("open-settings"), size=SETTINGS_SIZE)
        settings = self.settle(settings, "settings")
        with_dialog = self.rested_shot(settings, "model-catalogue", catalogue_shown(True))
        shutil.copyfile(os.path.join(self.shots_dir, "real-model-catalogue.png"),
                        os.path.join(self.shots_dir, "model-catalogue-gtk.png"))
        # The list is sorted by popularity: "Base" lies below the fold of the window at
        # the shell's zoom, "Tiny" (second) is in view; its star is clicked.
        # The close button's place is measured with the star's: the dialog's
        # header does not move with the list.
        place, close = self.measure(TINY_STAR, "bv:show_download_dialog", None,
                                    '[data-page="model"][data-initialising="false"]', CATALOGUE_CLOSE)
        self.x.click(settings.x + place["x"], settings.y + place["y"])
        stored = os.path.join(self.app.dir, "settings.json")

        def favourites():
            with open(stored) as f:
                return json.load(f).get("favorite_model_ids")
        self.wait_until(lambda: favourites() == ["tiny"], f"the star at {place} did not write the favourite", timeout=10,
                        detail=lambda: str(favourites()))
        # Without the dialog the same window looks clearly different: the shot above showed it.
        self.x.click(settings.x + close["x"], settings.y + close["y"])
        without = self.rested_shot(settings, "model-catalogue-closed", catalogue_shown(False))
        changed = int((abs(with_dialog.pixels[:, :, :3].astype(int) - without.pixels[:, :, :3].astype(int)).sum(axis=2) > 60).sum())
        self.assertGreater(changed, MIN_CHANGED_PIXELS, "the catalogue did not show when the window did")
        self.close_by_title_bar(settings, "settings")


class CompareAndBenchRealShell(RealShellCase):
    """The two runs of the Performance machinery over one program start with
    "tiny" and "base" installed: Compare models from XTEST clicks, and Run
    benchmark pressed while a model change still loads. Each load is held by
    BRIMVALE_TEST_MODEL_LOAD_DELAY_MS, which the comparison only waits out;
    each case counts the events it waits for from its own start."""
    settings = dict(RealShellCase.settings, service="whisper-cpp", model_size="base", whisper_model="base", engine="whisper-cpp")
    # A loaded machine: every wait that ends a step may take this long.
    STEP_TIMEOUT_S = 60
    LOAD_DELAY_MS = 4000
    REFUSAL = "The model is still loading — try again once it is ready"
    RUN = "Run benchmark"

    @classmethod
    def setUpClass(cls):
        env = dict(real_shell.E2E_ENV, BRIMVALE_TEST_MODEL_LOAD_DELAY_MS=str(cls.LOAD_DELAY_MS))
        with mock.patch.object(real_shell, "E2E_ENV", env):
            super().setUpClass()

    def ended_since(self, ready):
        """Waits for a bv:perf_test_ready after the first `ready` of them."""
        self.wait_until(lambda: len(self.events.named("bv:perf_test_ready")) > ready, "no bv:perf_test_ready event",
                        timeout=240)

    @classmethod
    def prepare(cls, data_dir):
        models = os.path.join(data_dir, "models", "ggml")
        os.makedirs(models)
        for name in ("tiny", "base"):
            shutil.copyfile(os.path.join(FIXTURES, "tiny-whisper.bin"), os.path.join(models, f"ggml-{name}.bin"))
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump(cls.settings, f)

    def click_button(self, name):
        """Clicks the page's button called `name` once it is in view and holds still."""
        node = self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", name), f"no {name!r} button in the accessibility tree",
                               timeout=self.STEP_TIMEOUT_S)[0]
        accessible_tree.scroll_into_view(node)
        last = [None]

        def placed():
            x, y, width, height = accessible_tree.box(node)
            here = (x + width // 2, y + height // 2) if width > 0 and height > 0 and 0 < y < real_shell.SCREEN[1] else None
            still = here is not None and here == last[0]
            last[0] = here
            time.sleep(0.25)
            return here if still else None
        x, y = self.wait_until(placed, f"{name!r} was not scrolled into view", timeout=self.STEP_TIMEOUT_S)
        self.x.click(x, y)

    def test_compare_models_runs_from_xtest_clicks(self):
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=SETTINGS_SIZE)

        show_section(self, "model")
        self.wait_until(lambda: self.events.named("bv:model_loaded"), "base never loaded", timeout=MODEL_LOAD_TIMEOUT_S)
        settings = self.settle(settings, "settings")

        self.click_button("Compare models")
        if not accessible_tree.wait(lambda: accessible_tree.named("PUSH_BUTTON", "Run comparison (2)"), 15):
            print("retry: the picker did not open after the first click on Compare models; clicking again", flush=True)
            self.click_button("Compare models")
        self.wait_until(lambda: accessible_tree.named("PUSH_BUTTON", "Run comparison (2)"),
                        "the picker did not open with both models picked", timeout=self.STEP_TIMEOUT_S)
        self.rested_shot(settings, "compare-models", at_rest_with(20))
        shutil.copyfile(os.path.join(self.shots_dir, "real-compare-models.png"), os.path.join(self.shots_dir, "compare-models-gtk.png"))

        progress = len(self.events.named("bv:perf_test_progress"))
        ready = len(self.events.named("bv:perf_test_ready"))
        self.click_button("Run comparison (2)")
        if not accessible_tree.wait(lambda: len(self.events.named("bv:perf_test_progress")) > progress, 15):
            print("retry: no run after the first click on Run comparison (2); clicking again", flush=True)
            self.click_button("Run comparison (2)")
        self.wait_until(lambda: len(self.events.named("bv:perf_test_progress")) > progress, "no bv:perf_test_progress event",
                        timeout=self.STEP_TIMEOUT_S)
        self.wait_until(lambda: accessible_tree.any_text_contains("Testing "), "the window did not show the progress line",
                        timeout=self.STEP_TIMEOUT_S)
        self.rested_shot(settings, "compare-models-running", at_rest_with(20))
        # Escape ends the run; the model comes back before the window closes.
        self.x.key("Escape")
        self.ended_since(ready)
        self.close_by_title_bar(settings, "settings")

    def run_button_place(self):
        """The middle of Run benchmark on the screen, read when it holds still."""
        return self.wait_until(lambda: self.still_place(self.RUN), f"no {self.RUN!r} button in view",
                               timeout=self.STEP_TIMEOUT_S)

    def still_place(self, name):
        nodes = accessible_tree.named("PUSH_BUTTON", name)
        if not nodes:
            return None
        accessible_tree.scroll_into_view(nodes[0])
        first = accessible_tree.middle(nodes[0])
        time.sleep(0.25)
        second = accessible_tree.middle(nodes[0])
        return second if first == second and 0 < second[1] < real_shell.SCREEN[1] else None

    def run_enabled(self):
        nodes = accessible_tree.named("PUSH_BUTTON", self.RUN)
        return bool(nodes) and nodes[0].get_state_set().contains(accessible_tree.state("ENABLED"))

    def test_run_benchmark_while_the_new_model_loads(self):
        """Run benchmark on the Performance page pressed while a model change
        still loads: the page shows the refusal's own wording, and once the
        load ended the same button starts a run."""
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=SETTINGS_SIZE)

        show_section(self, "performance")
        self.wait_until(lambda: self.events.named("bv:model_loaded"), "base never loaded", timeout=MODEL_LOAD_TIMEOUT_S)
        settings = self.settle(settings, "settings")
        self.wait_until(self.run_enabled, "Run benchmark is not enabled after the start-up load", timeout=self.STEP_TIMEOUT_S)

        # The model changes (as the tray's model switch loads another one)
        # and Run is pressed at once, before the page's status poll has seen
        # the load. Should the poll win that race, the button is disabled and
        # the click does nothing: the next change tries again.
        refused = False
        for attempt, model in enumerate(["tiny", "base", "tiny"]):
            loaded = len(self.events.named("bv:model_loaded"))
            loading = len(self.events.named("bv:model_loading"))
            place = self.run_button_place()
            change = threading.Thread(target=self.app.engine, args=("load_model", {"model_id": model}), daemon=True)
            change.start()
            self.wait_until(lambda: len(self.events.named("bv:model_loading")) > loading, "the model change did not start",
                            timeout=self.STEP_TIMEOUT_S)
            self.x.click(*place)
            refused = accessible_tree.wait(lambda: accessible_tree.any_text_contains(self.REFUSAL), 10)
            self.wait_until(lambda: len(self.events.named("bv:model_loaded")) > loaded, f"{model} never loaded",
                            timeout=MODEL_LOAD_TIMEOUT_S)
            change.join(timeout=self.STEP_TIMEOUT_S)
            if refused:
                break
            print(f"retry {attempt + 1}: the page knew of the load before the click; changing the model again", flush=True)
        self.assertTrue(refused, "the refusal's wording was never shown\n" + self.app.logged()[-4000:])
        self.assertFalse(accessible_tree.any_text_contains("Unexpected error"))
        self.rested_shot(settings, "performance-bench-refused-while-loading", at_rest_with(20))

        # The refusal left no run behind: Run is enabled again and starts one.
        self.wait_until(self.run_enabled, "Run benchmark stayed disabled after the load", timeout=self.STEP_TIMEOUT_S)
        progress = len(self.events.named("bv:perf_test_progress"))
        ready = len(self.events.named("bv:perf_test_ready"))
        self.x.click(*self.run_button_place())
        self.wait_until(lambda: len(self.events.named("bv:perf_test_progress")) > progress,
                        "Run benchmark did not start a run after the refusal", timeout=self.STEP_TIMEOUT_S)
        self.assertFalse(accessible_tree.any_text_contains(self.REFUSAL), "the refusal stayed on the page during the run")
        self.x.key("Escape")
        self.ended_since(ready)
        self.close_by_title_bar(settings, "settings")


FIXTURES = None


def add_arguments(parser):
    real_shell.add_arguments(parser)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(add_arguments)
    FIXTURES = real_shell.ARGS.fixtures
    unittest.main(argv=[sys.argv[0], *rest])
