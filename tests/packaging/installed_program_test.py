"""The program as a user's machine gets it: `cmake --install` into a
throwaway prefix and the Debian package built by CPack. Each installed copy
is started on the simulation from a folder outside the source and build
trees, and must answer its bridge, serve its pages and find its resources
and native libraries in the prefix alone. The desktop entry and the AppStream
metadata pass their validators; the package's Depends are the run-time part
of the Debian package list, and it holds nothing outside its own paths.

The package is installed with dpkg only when the test runs as root (as in
CI), and removed again at the end."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, parse_args, request, tiny_whisper_setup  # noqa: E402

ARGS = None
APP_ID = "app.brimvale.Brimvale"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
PACKAGE = "brimvale"
# The files of an installation, relative to the prefix.
OWN_PATHS = (
    re.compile(r"bin/brimvale$"),
    re.compile(r"lib/brimvale(/[^/]+\.so(\.\d+)*)?$"),
    re.compile(r"share/brimvale(/.*)?$"),
    re.compile(r"share/applications/brimvale\.desktop$"),
    re.compile(r"share/icons/hicolor/(\d+x\d+|scalable)/apps/brimvale\.(png|svg)$"),
    re.compile(r"share/metainfo/" + re.escape(APP_ID) + r"\.metainfo\.xml$"),
    re.compile(r"share/doc/brimvale(/.*)?$"),
)
# Folders that other packages own too; a package lists them without owning them.
SHARED_FOLDERS = re.compile(r"(bin|lib|share|share/applications|share/metainfo|share/doc|share/icons|"
                            r"share/icons/hicolor|share/icons/hicolor/[^/]+|share/icons/hicolor/[^/]+/apps)$")


def add_arguments(parser):
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--fixtures", required=True)


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)


def runtime_packages():
    """The run-time part of scripts/deps/debian-packages.txt, in order."""
    names, inside = [], False
    with open(os.path.join(ARGS.source, "scripts", "deps", "debian-packages.txt")) as f:
        for line in f:
            if line.startswith("# --- run time"):
                inside = True
                continue
            name = line.split("#", 1)[0].strip()
            if inside and name:
                names.append(name)
    return names


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is no PNG")
    return struct.unpack(">II", head[16:24])


def strays(prefix, paths):
    """Paths (relative to `prefix`) that belong to no part of the installation."""
    out = []
    for path in paths:
        rel = os.path.relpath(path, prefix)
        if rel == "." or SHARED_FOLDERS.fullmatch(rel):
            continue
        if not any(p.fullmatch(rel) for p in OWN_PATHS):
            out.append(path)
    return out


def tree(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        out += [os.path.join(dirpath, n) for n in dirnames + filenames]
    return out


class InstalledCopy:
    """Checks shared by the copy in a throwaway prefix and the package's."""

    def check_starts_from_outside_the_trees(self, exe, prefix):
        """Starts `exe` on the simulation; the answer of "Start at login"."""
        elsewhere = tempfile.mkdtemp(prefix="brimvale-cwd-")
        self.addCleanup(shutil.rmtree, elsewhere, ignore_errors=True)
        # A chosen tiny model makes the start load ggml and its backends.
        app = App(exe, E2E_ENV, tiny_whisper_setup(ARGS.fixtures), cwd=elsewhere)
        try:
            app.wait_for_bridge()
            # The interface, embedded in the executable.
            status, headers, page = request(app.port, "/", app.token)
            self.assertEqual(status, 200)
            self.assertIn("text/html", headers.get("Content-Type", ""))
            self.assertIn(b"<script", page)
            # The resources: the licences file, and the defaults merged into settings.json.
            licences = app.invoke("get_third_party_licenses")
            self.assertTrue(licences["ok"], licences)
            self.assertIn("whisper.cpp", licences["value"])
            with open(os.path.join(app.dir, "settings.json")) as f:
                settings = json.load(f)
            with open(os.path.join(ARGS.source, "resources", "settings.default.json")) as f:
                defaults = json.load(f)
            self.assertEqual(sorted(set(defaults) - set(settings)), [])
            # The native libraries, from the prefix's private folder.
            app.wait_for_start_up()
            libs = os.path.join(prefix, "lib", "brimvale")
            self.assertIn(f"ggml backends loaded from {libs} ", app.logged())
            with open(f"/proc/{app.proc.pid}/maps") as f:
                mapped = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
            ours = sorted(m for m in mapped if re.search(r"/lib(ggml|llama|onnxruntime)", m))
            self.assertTrue(ours)
            self.assertEqual([m for m in ours if not m.startswith(libs + "/")], [])
            for tree_root in (ARGS.source, ARGS.build):
                self.assertEqual([m for m in mapped if m.startswith(os.path.realpath(tree_root) + "/")], [])
            # "Start at login" names the installed executable.
            status = app.invoke("set_autostart", {"enabled": True})
            return status
        finally:
            app.stop()

    def check_metadata(self, prefix):
        share = os.path.join(prefix, "share")
        desktop = os.path.join(share, "applications", "brimvale.desktop")
        checked = run("desktop-file-validate", desktop)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        metainfo = os.path.join(share, "metainfo", f"{APP_ID}.metainfo.xml")
        checked = run("appstreamcli", "validate", "--no-net", metainfo)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        with open(metainfo) as f:
            xml = f.read()
        # The newest release named first is this version.
        self.assertEqual(re.search(r'<release version="([^"]+)"', xml).group(1), ARGS.version)
        self.assertIn('<launchable type="desktop-id">brimvale.desktop</launchable>', xml)
        with open(desktop) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["Icon"], "brimvale")
        for size in ICON_SIZES:
            with self.subTest(size=size):
                icon = os.path.join(share, "icons", "hicolor", f"{size}x{size}", "apps", "brimvale.png")
                self.assertEqual(png_size(icon), (size, size))
        self.assertTrue(os.path.isfile(os.path.join(share, "icons", "hicolor", "scalable", "apps", "brimvale.svg")))


class CmakeInstallTest(InstalledCopy, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="brimvale-install-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.prefix = os.path.join(cls.root, "usr")
        done = run("cmake", "--install", ARGS.build, "--prefix", cls.prefix)
        if done.returncode != 0:
            raise AssertionError(done.stdout + done.stderr)

    def test_installed_program_runs_from_the_prefix_alone(self):
        exe = os.path.join(self.prefix, "bin", "brimvale")
        dynamic = run("readelf", "-d", exe).stdout
        self.assertRegex(dynamic, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib/brimvale\]")
        self.assertEqual(strays(self.prefix, tree(self.prefix)), [])
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "brimvale", "models", "sherpa",
                                                    "silero_vad.onnx")))
        self.check_starts_from_outside_the_trees(exe, self.prefix)

    def test_desktop_entry_icons_and_metadata_pass_their_validators(self):
        self.check_metadata(self.prefix)


class DebianPackageTest(InstalledCopy, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="brimvale-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.out, ignore_errors=True)
        built = run("cpack", "-G", "DEB", "-B", cls.out, "--config", os.path.join(ARGS.build, "CPackConfig.cmake"))
        if built.returncode != 0:
            raise AssertionError(built.stdout + built.stderr)
        cls.deb = os.path.join(cls.out, f"{PACKAGE}_{ARGS.version}_amd64.deb")
        if not os.path.isfile(cls.deb):
            raise AssertionError(f"no {cls.deb}: {os.listdir(cls.out)}")

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_depends_are_the_run_time_packages_and_files_stay_in_their_paths(self):
        self.assertEqual([d.strip() for d in self.field("Depends").split(",")], runtime_packages())
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), ARGS.version)
        listing = run("dpkg-deb", "--contents", self.deb).stdout.splitlines()
        paths = ["/" + line.split()[5].lstrip("./").rstrip("/") for line in listing]
        self.assertIn("/usr/bin/brimvale", paths)
        self.assertEqual(strays("/usr", paths), [])
        # No maintainer scripts: installing writes nothing but the files.
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", self.deb], capture_output=True, check=True).stdout
        members = subprocess.run(["tar", "-t"], input=control, capture_output=True, check=True).stdout.decode()
        self.assertEqual(sorted(m.lstrip("./") for m in members.split() if m.strip("./")), ["control", "md5sums"])

    def test_installed_package_starts_and_owns_only_its_paths(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root (CI runs as root)")
        if run("dpkg-query", "-W", PACKAGE).returncode == 0:
            self.skipTest(f"a {PACKAGE} package is installed on this machine already; it is left alone")
        self.addCleanup(lambda: dpkg("--remove", PACKAGE))
        done = dpkg("-i", self.deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        owned = [p for p in run("dpkg", "-L", PACKAGE).stdout.splitlines() if p.strip()]
        self.assertIn("/usr/bin/brimvale", owned)
        self.assertEqual(strays("/usr", [p for p in owned if p != "/."]), [])
        self.check_metadata("/usr")
        status = self.check_starts_from_outside_the_trees("/usr/bin/brimvale", "/usr")
        self.assertTrue(status["ok"], status)
        self.assertEqual(status["value"], {"enabled": True, "exe_path": "/usr/bin/brimvale"})


def dpkg(*args):
    """dpkg, waiting while another package run holds its lock."""
    deadline = time.time() + 300
    while True:
        done = run("dpkg", *args)
        if done.returncode == 0 or "lock" not in done.stderr or time.time() > deadline:
            return done
        time.sleep(2)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
