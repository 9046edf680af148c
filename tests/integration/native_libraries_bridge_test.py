"""The GPU and inference libraries stay out of the process until something
needs them. A start without a model loads neither ggml's backends nor any
Vulkan driver (the drivers alone cost tens of MB of resident memory); the
first GPU list asks the Vulkan loader (which unloads its drivers again)
and the first model load loads ggml's backends. The GPU list is the real one (BRIMVALE_TEST_REAL_GPU), so
the Vulkan loader is the one a user's machine runs; everything else is
simulated. What a process has loaded is read from /proc/<pid>/maps."""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, parse_args, tiny_whisper_setup  # noqa: E402

ARGS = None
ENV = dict(E2E_ENV, BRIMVALE_TEST_REAL_GPU="1")
# The library files of ggml's backends; the CPU backend's file names the
# processor level it was built for (libggml-cpu-haswell.so, ...).
GGML_BACKENDS = ("/libggml-vulkan.so", "/libggml-cpu-")
# Installed Vulkan drivers (Mesa's are libvulkan_<name>.so); the loader itself
# is libvulkan.so.1, linked into the program and mapped from the start.
VULKAN_DRIVER = "/libvulkan_"


def mapped_files(pid):
    """The files mapped into the process."""
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def matching(files, needles):
    return sorted(f for f in files if any(n in f for n in needles))


def write_settings(**settings):
    """A `prepare` for App: a set-up user's settings.json and no model."""
    def prepare(data_dir):
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump({"onboarding_completed": True, "language": "en", **settings}, f)
    return prepare


class NativeLibrariesLoadAtFirstUseTest(unittest.TestCase):
    def test_start_without_a_model_loads_no_backend_and_no_driver_until_a_gpu_is_listed(self):
        app = App(ARGS.exe, ENV, write_settings())
        try:
            app.wait_for_bridge()
            app.wait_for_start_up()
            at_start = mapped_files(app.proc.pid)
            self.assertEqual(matching(at_start, GGML_BACKENDS), [], app.output())
            self.assertEqual(matching(at_start, (VULKAN_DRIVER,)), [], app.output())

            listed = app.engine("list_gpus")
            self.assertTrue(listed["ok"], listed)
            self.assertEqual(set(listed["value"]), {"gpus", "configured", "configured_present",
                                                    "pinned_vulkan_index", "gpu_restart_pending"})
            # Listing GPUs asks the Vulkan loader, not ggml.
            self.assertEqual(matching(mapped_files(app.proc.pid), GGML_BACKENDS), [])
        finally:
            app.stop()

    def test_first_model_load_loads_the_ggml_backends(self):
        app = App(ARGS.exe, ENV, tiny_whisper_setup(ARGS.fixtures))
        try:
            app.wait_for_bridge()
            app.wait_for_start_up()
            self.assertIn("ggml backends loaded", app.logged())
            loaded = matching(mapped_files(app.proc.pid), GGML_BACKENDS)
            self.assertTrue(any("/libggml-cpu-" in f for f in loaded), f"{loaded}\n{app.output()[-4000:]}")
        finally:
            app.stop()


class PosixRegexTest(unittest.TestCase):
    def test_the_c_library_is_found_before_oniguruma(self):
        """Oniguruma, which the program links for the Parakeet tokenizer, also
        exports regcomp/regexec/regfree with a regex_t of its own. The dynamic
        linker answers a symbol from the first library that has it in the
        order the executable lists them, so the C library must come first or
        the audio, Kerberos and WebKit libraries that call regcomp get
        Oniguruma's functions with their own regex_t."""
        # readelf words its listing in the user's language: the C locale's words are the ones read here.
        dynamic = subprocess.run(["readelf", "-d", ARGS.exe], capture_output=True, text=True, check=True,
                                 env=dict(os.environ, LC_ALL="C")).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        self.assertIn("libc.so.6", needed)
        if "libonig.so.5" not in needed:
            self.skipTest("not linked with Oniguruma")
        self.assertLess(needed.index("libc.so.6"), needed.index("libonig.so.5"), needed)


if __name__ == "__main__":
    ARGS, rest = parse_args(lambda p: p.add_argument("--fixtures", required=True))
    unittest.main(argv=[sys.argv[0], *rest])
