"""A dictation with an ONNX recogniser (the scripted Parakeet TDT graphs) and
silence removal by the Silero voice-activity model, in a home folder of its
own: the ONNX Runtime the program ships leaves nothing in that home (no
device id, no event queue under the cache folder) and no process looks up a
name or connects anywhere but this machine. A preloaded library writes down
every look-up, connection and datagram the process makes."""
import ipaddress
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, EventTap, parse_args  # noqa: E402

ARGS = None
# The program's own folder in the XDG cache folder.
OWN_CACHE_FOLDER = "Brimvale"
# Names that stand for this machine.
LOCAL_NAMES = {"localhost"}


def is_local(address):
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


def remote_contacts(log_path):
    """The look-ups of a name that is not this machine's and the connections
    and datagrams to an address outside it, as the preloaded library wrote
    them."""
    if not os.path.exists(log_path):
        return []
    out = []
    with open(log_path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "lookup":
                name = parts[1] if len(parts) > 1 else ""
                if name not in LOCAL_NAMES and not is_local(name):
                    out.append(line.strip())
            elif parts[0] in ("connect", "sendto") and len(parts) > 1 and not is_local(parts[1]):
                out.append(line.strip())
    return out


def everything_under(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(found)


class RuntimeOfflineTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.watch = os.path.join(tempfile.mkdtemp(prefix="net-watch-"), "contacts.log")
        model = os.path.join(ARGS.fixtures, "parakeet-tdt")

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"service": "parakeet", "parakeet_model": "parakeet-tdt-test",
                           "custom_model_path": model, "ort_accelerator": "cpu",
                           "vad_enabled": True, "onboarding_completed": True}, f)

        cls.start_app(ARGS.exe, dict(E2E_ENV, LD_PRELOAD=ARGS.net_watch, NET_WATCH_LOG=cls.watch), prepare)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(os.path.dirname(cls.watch), ignore_errors=True)

    def test_a_dictation_with_onnx_models_looks_up_nothing_and_leaves_nothing_in_the_home(self):
        tap = EventTap(self.port, self.token, timeout=60)
        self.addCleanup(tap.close)
        self.dictate(os.path.join(ARGS.fixtures, "speech-en.wav"))
        deadline = time.time() + 90
        while time.time() < deadline and not tap.named("bv:transcription_completed") \
                and not tap.named("bv:transcription_error"):
            time.sleep(0.1)
        self.assertEqual(len(tap.named("bv:transcription_completed")), 1, self.app.output()[-4000:])
        self.assertIn("Silero VAD model loaded", self.app.logged(), "the voice-activity model ran")

        # The process ends as a user's would; what it left is then final.
        self.app.proc.terminate()
        self.app.proc.wait(timeout=30)
        home = self.app.dir
        cache = os.path.join(home, "cache")
        strays = [name for name in (os.listdir(cache) if os.path.isdir(cache) else []) if name != OWN_CACHE_FOLDER]
        self.assertEqual(strays, [], f"the cache folder holds {everything_under(cache)}")
        left = [p for p in everything_under(home)
                if os.path.basename(p) in ("deviceid", "onnxruntime.db", ".onnxruntime") or p.startswith(".cache")]
        self.assertEqual(left, [])
        with open(self.watch) as f:
            self.assertIn(f"loaded {self.app.proc.pid}\n", f.read(), "the library watched the program")
        self.assertEqual(remote_contacts(self.watch), [])


def add_arguments(parser):
    parser.add_argument("--fixtures", required=True, help="folder of the generated test fixtures")
    parser.add_argument("--net-watch", required=True, help="the preloaded library that writes down name look-ups")


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
