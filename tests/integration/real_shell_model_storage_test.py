"""The Recognition page's model storage in the real GTK/WebKitGTK shell (see
tests/support/real_shell.py), with the local models folder on: the page
shows in the mapped settings window, painted; an XTEST click on "Browse" of
the storage path opens the GTK folder chooser (a new window on the X
server); the folder typed there and Enter write `local_models_path`. A
system folder typed into the field then is refused: the reason in the page's
words at the field, the field back at the stored folder.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import parse_args, tiny_whisper_setup  # noqa: E402
import accessible_tree  # noqa: E402
import real_shell  # noqa: E402
from real_shell import RealShellCase, marked_pixels  # noqa: E402
import x_desktop  # noqa: E402

SETTINGS_SIZE = (900, 700)
# The GTK shell's page zoom on the 1280 px wide test screen.
PAGE_ZOOM = 0.75
BROWSE = '[data-action="browse-storage"]'
SYSTEM_FOLDER_REFUSAL = "The file-system root and system folders cannot be used — choose a folder of your own"
# The deep link that brings the storage path to the middle of the page.
STORAGE_ROW = "model#model-storage-path"
CONTENT_ROWS = slice(110, 650)
CONTENT_COLUMNS = slice(190, 880)
MIN_MARKED_PIXELS = 2000
WAIT_S = 60


class ModelStorageRealShell(RealShellCase):
    settings = dict(RealShellCase.settings, service="whisper-cpp", model_size="tiny", engine="whisper-cpp",
                    local_models_enabled=True)

    @classmethod
    def prepare(cls, data_dir):
        tiny_whisper_setup(FIXTURES)(data_dir)
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump(cls.settings, f)

    def stored(self, key):
        with open(os.path.join(self.app.dir, "settings.json")) as f:
            return json.load(f).get(key)

    def measure(self, selector, event, payload, ready):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        ui = os.path.join(HERE, "..", "..", "ui")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token)
        result = subprocess.run([node, os.path.join(ui, "e2e", "measure-place.mjs"), "?mode=settings&section=model",
                                 "settings", selector, str(SETTINGS_SIZE[0]), str(SETTINGS_SIZE[1]), str(PAGE_ZOOM), event,
                                 json.dumps(payload), ready],
                                cwd=ui, env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def top_windows(self):
        """The mapped top-level X windows (the window manager's frames)."""
        return {w for w in self.x._children(self.x.root) if self.x.mapped(w)}

    def test_browse_opens_the_folder_chooser_and_the_choice_is_written(self):
        self.wait_until(lambda: self.x.windows("settings"), "no settings window was created in advance")
        settings = self.open("settings", lambda: self.emit("open-settings"), size=SETTINGS_SIZE)

        # The frame hears navigation requests once its start-up is done: ask until it answers.
        def shown_model():
            if "Settings page shown: model" in self.app.logged():
                return True
            self.emit("bv:navigate_settings_section", STORAGE_ROW, window="settings")
            time.sleep(1)
            return False
        self.wait_until(shown_model, "the Recognition page was not shown", timeout=WAIT_S)
        settings = self.settle(settings, "settings")
        path = os.path.join(self.shots_dir, "real-model-storage.png")

        def content():
            # A pointer move over the window makes sure a fresh frame is drawn.
            self.x.move(settings.x + 600, settings.y + 400 + int(time.time() * 10) % 20)
            return marked_pixels(x_desktop.screenshot(settings.xid, settings.width, settings.height, path).pixels[CONTENT_ROWS, CONTENT_COLUMNS])
        self.wait_until(lambda: content() > MIN_MARKED_PIXELS, "the page's content was not painted", timeout=WAIT_S,
                        detail=lambda: f"({content()} marked pixels)")

        # Both pages, the real window's and the measuring one, bring the row to the same place.
        self.emit("bv:navigate_settings_section", STORAGE_ROW, window="settings")
        place = self.measure(BROWSE, "bv:navigate_settings_section", STORAGE_ROW, BROWSE)
        time.sleep(1.5)
        content()
        shutil.copyfile(path, os.path.join(self.shots_dir, "model-storage-gtk.png"))

        before = self.top_windows()
        chooser = set()
        for attempt in range(2):
            if attempt:
                print("retry: a second click on Browse, the first opened no window", flush=True)
            self.x.click(settings.x + place["x"], settings.y + place["y"])
            deadline = time.time() + WAIT_S / 2
            while time.time() < deadline and not chooser:
                chooser = self.top_windows() - before
                time.sleep(0.1)
            if chooser:
                break
        self.assertTrue(chooser, f"no folder chooser appeared after clicks at {place}\n{self.app.logged()[-4000:]}")

        folder = os.path.join(self.app.dir, "picked-models")
        os.makedirs(folder)
        time.sleep(1)
        self.x.type_text(folder)
        time.sleep(0.5)
        self.x.key("Return")
        for attempt in range(3):
            deadline = time.time() + WAIT_S / 3
            while time.time() < deadline and self.stored("local_models_path") != folder:
                time.sleep(0.1)
            if self.stored("local_models_path") == folder or not (self.top_windows() & chooser):
                break
            # The chooser may take the first Enter to move into the folder; the next one chooses it.
            print(f"retry: Enter again in the folder chooser (attempt {attempt + 2})", flush=True)
            self.x.key("Return")
        self.assertEqual(self.stored("local_models_path"), folder, self.app.logged()[-4000:])
        self.wait_until(lambda: not (self.top_windows() & chooser), "the folder chooser did not close", timeout=WAIT_S)

        # A system folder typed into the field is refused: the page words the
        # reason at the field, in its language, and the field shows the stored
        # folder again; the setting keeps it.
        # The field hears keys only with the focus: the window may take it, and the click below gives it.
        self.call("set_window_no_activate", {"enabled": False}, window="settings")
        entries = lambda: [accessible_tree.text_of(n) for n in accessible_tree.find(lambda roles, role, _n: role == roles.ENTRY)]

        def stored_field():
            nodes = [n for n in accessible_tree.find(lambda roles, role, _n: role == roles.ENTRY)
                     if accessible_tree.text_of(n) == folder]
            return nodes[0] if nodes else None

        def field_place():
            # The field that shows the stored folder, read right before the click.
            node = stored_field()
            if node is None:
                return None
            accessible_tree.scroll_into_view(node)
            x, y, width, height = accessible_tree.box(node)
            return (x + width // 2, y + height // 2) if width > 0 and 0 < y < real_shell.SCREEN[1] else None

        def focused_field():
            node = stored_field()
            return node if node is not None and accessible_tree.has_state(node, "FOCUSED") else None
        # Keys go to the window that holds the focus, and the window manager
        # hands it over after the click (late on a loaded machine): the keys
        # go out once the field has it, and the text once all of it is selected.
        field = self.click_until(lambda: self.wait_until(field_place, "the storage field with the stored folder is not shown",
                                                         timeout=WAIT_S, detail=lambda: repr(entries())),
                                 focused_field, "the storage field")
        selected = lambda: accessible_tree.selection(field) == (0, len(folder))  # noqa: E731
        for attempt in range(1, 4):
            self.x.chord(["Control_L", "a"])
            if accessible_tree.wait(selected, 5):
                break
            print(f"retry {attempt}: Ctrl+A selected nothing in the storage field, pressing it again", flush=True)
        self.assertTrue(selected(), f"Ctrl+A did not select the stored folder: {accessible_tree.selection(field)}")
        self.x.type_text("/usr")
        time.sleep(1.0)
        content()
        shutil.copyfile(path, os.path.join(self.shots_dir, "model-storage-typed-gtk.png"))
        self.wait_until(lambda: accessible_tree.any_text_contains(SYSTEM_FOLDER_REFUSAL),
                        "the refusal's reason is not shown at the field", timeout=WAIT_S)
        self.assertFalse(accessible_tree.any_text_contains("Unexpected error"))
        self.assertFalse(accessible_tree.any_text_contains("is the file-system root or a system folder"),
                         "the back end's English reason reached the page")
        self.wait_until(lambda: folder in entries() and "/usr" not in entries(),
                        "the field did not return to the stored folder", timeout=WAIT_S, detail=lambda: repr(entries()))
        self.assertEqual(self.stored("local_models_path"), folder)
        time.sleep(1.5)
        content()
        shutil.copyfile(path, os.path.join(self.shots_dir, "model-storage-refused-gtk.png"))
        self.close_by_title_bar(settings, "settings")


FIXTURES = None


def add_arguments(parser):
    real_shell.add_arguments(parser)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    real_shell.ARGS, rest = parse_args(add_arguments)
    FIXTURES = real_shell.ARGS.fixtures
    unittest.main(argv=[sys.argv[0], *rest])
