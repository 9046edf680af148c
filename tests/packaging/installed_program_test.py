"""The program as a user's machine gets it: `cmake --install` into a
throwaway prefix and the Debian package built by CPack. Each installed copy
is started on the simulation from a folder outside the source and build
trees, and must answer its bridge, serve its pages and find its resources
and native libraries in the prefix alone. The desktop entry and the AppStream
metadata pass their validators; the package's Depends are the run-time part
of the Debian package list, it holds nothing outside its own paths, and
lintian finds no error in it. No ELF file of the installation, the package or
the build tree searches a library anywhere but in its own tree (no empty,
relative or foreign element in a run-time search path), and a start from a
folder holding copies of libraries the program loads maps none of them.

The package is installed with dpkg only when the test runs as root (as in
CI), and removed again at the end."""
import glob
import gzip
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
    re.compile(r"share/lintian/overrides/brimvale$"),
)
# Folders that other packages own too; a package lists them without owning them.
SHARED_FOLDERS = re.compile(r"(bin|lib|share|share/applications|share/metainfo|share/doc|share/lintian|"
                            r"share/lintian/overrides|share/icons|"
                            r"share/icons/hicolor|share/icons/hicolor/[^/]+|share/icons/hicolor/[^/]+/apps)$")


# Libraries the program loads at every start or when a model loads; copies in
# the working folder must never be the ones mapped.
DECOY_LIBRARIES = ("libvulkan.so.1", "libsodium.so.23")
SYSTEM_LIBRARY_DIRS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu")


def add_arguments(parser):
    parser.add_argument("--build", required=True)
    parser.add_argument("--deps-lib", required=True)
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


def elf_files(root):
    """Every regular file below `root` that is an ELF object."""
    out = []
    for path in tree(root):
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    out.append(path)
    return sorted(out)


def dynamic_section(path):
    # readelf words its listing in the user's language: the C locale's words are the ones read here.
    done = subprocess.run(["readelf", "--dynamic", "--wide", path], capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C"), timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"readelf --dynamic {path}: {done.stderr}")
    return done.stdout


def search_path(path):
    """The elements of the RPATH and RUNPATH of the ELF file `path`, in order."""
    out = []
    for value in re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", dynamic_section(path)):
        out += value.split(":")
    return out


def inside(path, root):
    return os.path.commonpath([path, root]) == root


def foreign_search_path_elements(path, origin_root, absolute_root=None):
    """The elements of `path`'s run-time search path the dynamic loader must
    not be sent to: empty ones (the working folder), relative ones (relative
    to the working folder), $ORIGIN ones that leave `origin_root`, and
    absolute ones, unless inside `absolute_root`."""
    bad = []
    for element in search_path(path):
        for origin in ("$ORIGIN", "${ORIGIN}"):
            if element == origin or element.startswith(origin + "/"):
                resolved = os.path.normpath(os.path.dirname(path) + element[len(origin):])
                ok = inside(resolved, origin_root)
                break
        else:
            ok = (element.startswith("/") and absolute_root is not None
                  and inside(os.path.normpath(element), absolute_root))
        if not ok:
            bad.append(f"{path}: {element!r}")
    return bad


def unstripped(path):
    """Whether the ELF file `path` still holds its symbol table or debugging data."""
    done = run("readelf", "--section-headers", "--wide", path, env=dict(os.environ, LC_ALL="C"))
    if done.returncode != 0:
        raise AssertionError(f"readelf --section-headers {path}: {done.stderr}")
    return bool(re.search(r"\]\s+\.(symtab|debug_\w+)\s", done.stdout))


def system_library(name):
    for folder in SYSTEM_LIBRARY_DIRS:
        candidate = os.path.join(folder, name)
        if os.path.exists(candidate):
            return os.path.realpath(candidate)
    raise AssertionError(f"no {name} on this system")


def decoy_folder(test):
    """A fresh working folder holding copies of the system libraries the
    program loads (DECOY_LIBRARIES), under their SONAMEs: a search path with
    an empty or relative element would map these copies."""
    folder = os.path.realpath(tempfile.mkdtemp(prefix="brimvale-cwd-"))
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    for name in DECOY_LIBRARIES:
        shutil.copyfile(system_library(name), os.path.join(folder, name))
    return folder


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def check_no_decoy_mapped(test, mapped, folder):
    """Every decoy library is mapped from the system, none from `folder`."""
    test.assertEqual(sorted(m for m in mapped if m.startswith(folder + "/")), [])
    for name in DECOY_LIBRARIES:
        test.assertIn(system_library(name), mapped)


def tree(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        out += [os.path.join(dirpath, n) for n in dirnames + filenames]
    return out


class InstalledCopy:
    """Checks shared by the copy in a throwaway prefix and the package's."""

    def check_starts_from_outside_the_trees(self, exe, prefix):
        """Starts `exe` on the simulation; the answer of "Start at login"."""
        elsewhere = decoy_folder(self)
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
            mapped = mapped_files(app.proc.pid)
            check_no_decoy_mapped(self, mapped, elsewhere)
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
        # The newest release named first is this version, of the date About's "What's New" gives it.
        release = re.search(r'<release version="([^"]+)" date="([^"]+)"', xml)
        self.assertEqual(release.group(1), ARGS.version)
        with open(os.path.join(ARGS.source, "ui", "src", "assets", "RELEASE_NOTES.md")) as f:
            notes = re.search(rf"^## \[{re.escape(ARGS.version)}\] \S+ (\S+)$", f.read(), re.M)
        self.assertEqual(release.group(2), notes.group(1))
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

    def test_every_elf_file_searches_libraries_only_inside_the_prefix(self):
        found = elf_files(self.prefix)
        libs = os.path.join(self.prefix, "lib", "brimvale")
        self.assertIn(os.path.join(self.prefix, "bin", "brimvale"), found)
        self.assertIn(os.path.join(libs, "libggml-vulkan.so"), found)
        self.assertEqual([bad for path in found for bad in foreign_search_path_elements(path, self.prefix)], [])
        # The prebuilt ggml and llama libraries search their own folder only.
        for path in glob.glob(os.path.join(libs, "lib*ggml*.so")) + glob.glob(os.path.join(libs, "libllama*.so")):
            with self.subTest(library=os.path.basename(path)):
                self.assertEqual(search_path(path), ["$ORIGIN"])


class BuildTreeTest(unittest.TestCase):
    """The executable in the build tree finds its libraries in the dependency
    prefix and nowhere else; the prefix's libraries in their own folder."""

    def test_build_executable_and_dependency_libraries_search_only_the_prefix(self):
        exe = ARGS.exe
        deps_lib = os.path.normpath(ARGS.deps_lib)
        self.assertEqual(search_path(exe), [deps_lib])
        self.assertEqual(foreign_search_path_elements(exe, ARGS.build, absolute_root=deps_lib), [])
        found = elf_files(deps_lib)
        self.assertIn(os.path.join(deps_lib, "libggml-vulkan.so"), found)
        self.assertEqual([bad for path in found for bad in foreign_search_path_elements(path, deps_lib)], [])

    def test_build_executable_maps_no_library_of_its_working_folder(self):
        folder = decoy_folder(self)
        # A chosen tiny model makes the start load ggml and its Vulkan backend.
        app = App(ARGS.exe, E2E_ENV, tiny_whisper_setup(ARGS.fixtures), cwd=folder)
        try:
            app.wait_for_bridge()
            app.wait_for_start_up()
            self.assertIn("ggml backends loaded", app.logged())
            check_no_decoy_mapped(self, mapped_files(app.proc.pid), folder)
        finally:
            app.stop()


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

    def test_lintian_finds_no_error(self):
        checked = run("lintian", "--no-tag-display-limit", self.deb, env=dict(os.environ, LC_ALL="C.UTF-8"))
        errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], checked.stdout + checked.stderr)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_every_shipped_elf_file_is_stripped_and_searches_only_its_own_folders(self):
        unpacked = tempfile.mkdtemp(prefix="brimvale-deb-files-")
        self.addCleanup(shutil.rmtree, unpacked, ignore_errors=True)
        done = run("dpkg-deb", "-x", self.deb, unpacked)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = elf_files(unpacked)
        self.assertIn(os.path.join(unpacked, "usr", "bin", "brimvale"), found)
        self.assertIn(os.path.join(unpacked, "usr", "lib", "brimvale", "libggml-vulkan.so"), found)
        self.assertEqual([os.path.relpath(p, unpacked) for p in found if unstripped(p)], [])
        self.assertEqual([bad for p in found for bad in foreign_search_path_elements(p, unpacked + "/usr")], [])
        # The documentation Debian asks for.
        doc = os.path.join(unpacked, "usr", "share", "doc", PACKAGE)
        with open(os.path.join(doc, "copyright")) as f:
            licences = f.read()
        for work in ("node-llama-cpp", "whisper.cpp", "onnxruntime", "silero-vad", "nlohmann-json3-dev"):
            self.assertIn(work, licences)
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            self.assertRegex(f.readline(), rf"^{PACKAGE} \({re.escape(ARGS.version)}\) ")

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
