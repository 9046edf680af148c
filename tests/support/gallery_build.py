"""The interface's test-only gallery (ui/gallery: the style gallery and the
component harness pages) in a folder, for checks that serve it through
BRIMVALE_TEST_UI_DIR: the folder the main build made (BRIMVALE_UI_GALLERY_DIR,
shared by suites that run side by side, so only read), else a build of the
case's own."""
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_TIMEOUT_S = 180
SHARED_ENV = "BRIMVALE_UI_GALLERY_DIR"


def gallery_for(case_class, ui_dir):
    """The gallery's folder for the test class: the shared one where the
    main build made it, else one built here that the class's cleanup
    removes; skips the class when node or the interface's packages are
    missing."""
    shared = os.environ.get(SHARED_ENV)
    if shared:
        shared = os.path.abspath(shared)
        if not os.path.exists(os.path.join(shared, "index.html")):
            raise AssertionError(f"no built gallery in {shared} ({SHARED_ENV})")
        return shared
    out = build_gallery(ui_dir)
    case_class.addClassCleanup(shutil.rmtree, out, True)
    return out


def build_gallery(ui_dir):
    """The folder holding the built gallery (removed by the caller); skips
    the test when node or the interface's packages are missing."""
    ui_dir = os.path.abspath(ui_dir)
    node = shutil.which("node")
    vite = os.path.join(ui_dir, "node_modules", "vite", "bin", "vite.js")
    if node is None or not os.path.exists(vite):
        raise unittest.SkipTest("node or the interface's packages missing")
    out = tempfile.mkdtemp(prefix="brimvale-gallery-")
    # Vite's command line refuses a second build of the same configuration
    # while one runs; each build here writes a folder of its own, so suites
    # that run side by side may build at the same time.
    # The configuration loads as it is, so nothing is written into ui/ (a
    # read-only checkout works).
    result = subprocess.run([node, vite, "build", "--config", "vite.gallery.config.js", "--configLoader", "native",
                             "--logLevel", "warn", "--bypass-lock"],
                            cwd=ui_dir, env=dict(os.environ, BRIMVALE_GALLERY_OUT_DIR=out), capture_output=True,
                            text=True, timeout=BUILD_TIMEOUT_S)
    if result.returncode != 0 or not os.path.exists(os.path.join(out, "index.html")):
        shutil.rmtree(out, ignore_errors=True)
        raise AssertionError(f"gallery build failed:\n{result.stdout}{result.stderr}")
    return out
