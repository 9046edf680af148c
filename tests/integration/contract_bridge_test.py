"""Every command of the interface's contract (ui/src/lib/contract.ts) against
the real program on the simulation: ui/src/lib/contract.bridge.test.ts sends
each one valid and one invalid call through the loopback bridge and checks the
answers and failures against the contract's shapes. The program has the tiny
Whisper fixture as its model, a short recording and a text file in its data
folder; the model hub points at a closed local port, so the calls that need the
network fail at once.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, parse_args, request, tiny_whisper_setup  # noqa: E402

ARGS = None
# Nothing listens on port 9 of the loopback address.
CLOSED = "http://127.0.0.1:9"


class ContractBridgeTest(unittest.TestCase):
    def test_every_command_answers_the_contracts_shape(self):
        node = shutil.which("node")
        if node is None:
            self.skipTest("node missing")
        env = dict(E2E_ENV, BRIMVALE_TEST_HUB_BASE=CLOSED, BRIMVALE_TEST_MIRROR_BASE=CLOSED)
        app = App(ARGS.exe, env, tiny_whisper_setup(ARGS.fixtures))
        self.addCleanup(app.stop)
        # The user's own folder, outside the program's data folder.
        out = tempfile.mkdtemp(prefix="brimvale-contract-", dir=os.path.dirname(app.dir))
        self.addCleanup(shutil.rmtree, out, True)
        wav = os.path.join(out, "speech.wav")
        shutil.copyfile(os.path.join(ARGS.fixtures, "speech-en.wav"), wav)
        shutil.copyfile(os.path.join(ARGS.fixtures, "tiny-whisper.bin"), os.path.join(out, "ggml-tiny.bin"))
        with open(os.path.join(out, "words.txt"), "w") as f:
            f.write("Brimvale\n")
        app.wait_for_bridge()
        app.wait_for_start_up()
        self.dictate_one_entry(app, wav)
        ui = os.path.abspath(ARGS.ui)
        run_env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(app.port), BRIMVALE_BRIDGE_TOKEN=app.token,
                       BRIMVALE_DATA_DIR=app.dir, BRIMVALE_CONTRACT_OUT=out)
        vitest = os.path.join(ui, "node_modules", "vitest", "vitest.mjs")
        result = subprocess.run([node, vitest, "run", "src/lib/contract.bridge.test.ts"], cwd=ui, env=run_env,
                                capture_output=True, text=True, timeout=550)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.logged()[-3000:])
        # exit_app, the last call, ends the program.
        self.assertEqual(app.proc.wait(timeout=30), 0, app.output()[-3000:])

    def dictate_one_entry(self, app, wav):
        """One dictation of `wav`, so that the history's commands have entry 1 to work on."""
        started = app.start_recording_once_loaded()
        self.assertEqual(started, {"ok": True, "value": {"status": "recording"}}, app.output()[-3000:])
        status, _, body = request(app.port, "/sim/mic", app.token, {"wav": wav})
        self.assertEqual(status, 200, body)
        time.sleep(3.5)
        self.assertEqual(app.engine("stop_recording")["ok"], True, app.output()[-3000:])
        deadline = time.time() + 120
        while app.engine("get_history", {"limit": 1, "starred_only": False})["value"]["total"] == 0:
            self.assertLess(time.time(), deadline, app.output()[-3000:])
            time.sleep(0.1)


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
