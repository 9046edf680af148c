"""The in-app local model block against the real program on the simulation.

Starts build/brimvale with provider "local" (English, set up) and its model
hub pointed at a fake HTTPS hub on 127.0.0.1 whose certificate is signed by a
throwaway test CA (BRIMVALE_TEST_HUB_BASE, BRIMVALE_TEST_CA_FILE). The hub
sends the "tiny" Whisper model (the fixture, its digest given through
BRIMVALE_TEST_MODEL_DIGESTS) slowly, answers every search with no results and
records every path it is asked for. Then:
  - ui/e2e/local-llm-bridge.e2e.mjs in headless Chromium: the block's rows,
    "Use", the own file, deletion, the catalogue dialog and the hub search;
  - a cancel for another download leaves a running Whisper download alone,
    and one by its id or without an id cancels it;
  - a hub file name with "#" reaches the hub percent-encoded.
"""
import hashlib
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, EventTap, parse_args  # noqa: E402
from updater_bridge_test import make_test_ca  # noqa: E402

ARGS = None
TINY_PATH = "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin"
# About 2.5 MB a second: the 15 MB fixture runs for seconds, long enough to cancel.
CHUNK = 256 * 1024
CHUNK_PAUSE_S = 0.1
WAIT_S = 60
# A catalogue file name of the local LLM: another download than the Whisper one.
OTHER_TASK = "Qwen_Qwen3-4B-Q4_K_M.gguf"


class SlowHub:
    """HTTPS on 127.0.0.1 with a test CA: the tiny Whisper model slowly, an
    empty search, 404 for the rest; every path asked for is recorded."""

    def __init__(self, model):
        self.dir = tempfile.mkdtemp(prefix="brimvale-llm-hub-")
        self.ca = make_test_ca(self.dir)
        with open(model, "rb") as f:
            self.body = f.read()
        self.digests = os.path.join(self.dir, "digests.json")
        with open(self.digests, "w") as f:
            json.dump({"tiny": hashlib.sha256(self.body).hexdigest()}, f)
        self.seen = []
        self.lock = threading.Lock()
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with hub.lock:
                    hub.seen.append(self.path)
                path = urllib.parse.urlsplit(self.path).path
                if path == "/api/models":
                    return self.send(200, b"[]", "application/json")
                if path != TINY_PATH:
                    return self.send(404, b"not found", "text/plain")
                start = 0
                ranged = self.headers.get("Range", "")
                if ranged.startswith("bytes="):
                    start = int(ranged[6:].split("-")[0])
                self.send_response(206 if start else 200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(hub.body) - start))
                self.send_header("ETag", '"tiny"')
                if start:
                    self.send_header("Content-Range", f"bytes {start}-{len(hub.body) - 1}/{len(hub.body)}")
                self.end_headers()
                try:
                    for at in range(start, len(hub.body), CHUNK):
                        self.wfile.write(hub.body[at:at + CHUNK])
                        time.sleep(CHUNK_PAUSE_S)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass  # a cancelled download hangs up

            def send(self, status, data, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *_):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def env(self):
        return {"BRIMVALE_TEST_HUB_BASE": self.origin, "BRIMVALE_TEST_MIRROR_BASE": self.origin + "/mirror",
                "BRIMVALE_TEST_CA_FILE": self.ca, "BRIMVALE_TEST_MODEL_DIGESTS": self.digests}

    def paths(self):
        with self.lock:
            return list(self.seen)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


class LocalLlmPageBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = SlowHub(os.path.join(ARGS.fixtures, "tiny-whisper.bin"))
        cls.addClassCleanup(cls.hub.close)

        def prepare(data_dir):
            os.makedirs(os.path.join(data_dir, "models", "ggml", "llm"))
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"language": "en", "onboarding_completed": True, "llm_provider": "local"}, f)

        cls.start_app(ARGS.exe, dict(E2E_ENV, **cls.hub.env()), prepare)
        cls.ggml = os.path.join(cls.app.dir, "models", "ggml")
        cls.tap = EventTap(cls.port, cls.token)
        cls.addClassCleanup(cls.tap.close)

    def wait_for(self, condition, what, timeout=WAIT_S):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        self.fail(f"no {what} within {timeout} s; hub saw {self.hub.paths()[-5:]}\n{self.app.output()[-3000:]}")

    def events(self, name, model_id):
        return [p for p in self.tap.named(name) if p.get("model_id") == model_id]

    def start_tiny(self):
        """Starts the Whisper "tiny" download and waits for its first new progress."""
        seen = len(self.events("bv:download_progress", "tiny"))
        started = self.engine("download_model", {"model_id": "tiny", "service": "whisper-cpp"})
        self.assertEqual(started.get("ok"), True, started)
        self.wait_for(lambda: len(self.events("bv:download_progress", "tiny")) > seen, "progress of tiny")

    def test_cancel_stops_only_the_download_it_names(self):
        # A cancel for a local-LLM file leaves the running Whisper download alone.
        self.start_tiny()
        refused = self.engine("cancel_download", {"task_id": OTHER_TASK})
        self.assertEqual(refused.get("ok"), False, refused)
        self.assertIn("No download in progress", refused.get("error", ""))
        self.wait_for(lambda: self.events("bv:download_completed", "tiny"), "bv:download_completed for tiny")
        self.assertEqual(self.events("bv:download_error", "tiny"), [])

        # Cancelled by its own id, then (resumed) without an id.
        os.remove(os.path.join(self.ggml, "ggml-tiny.bin"))
        for params in ({"task_id": "tiny"}, {}):
            with self.subTest(params=params):
                errors = len(self.events("bv:download_error", "tiny"))
                self.start_tiny()
                self.assertEqual(self.engine("cancel_download", params), {"ok": True, "value": {"status": "cancelled"}})
                self.wait_for(lambda: len(self.events("bv:download_error", "tiny")) > errors, "the cancelled download's end")
                self.assertEqual(self.events("bv:download_error", "tiny")[-1].get("error"), "Download cancelled")

    def test_hub_file_name_reaches_the_hub_encoded(self):
        started = self.engine("download_hf_gguf", {"repo": "owner/repo", "file": "a#b.gguf"})
        self.assertEqual(started.get("ok"), True, started)
        self.wait_for(lambda: any(p.endswith("/resolve/main/a%23b.gguf") for p in self.hub.paths()),
                      "a request for a%23b.gguf")
        self.wait_for(lambda: self.events("bv:llm_download_error", "a#b.gguf"), "the failed download's end")

    def test_page_against_the_program(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        # A model file of the user's own, outside the program's folders: the
        # setting takes only a GGUF model that is there.
        own = tempfile.mkdtemp(prefix="brimvale-user-")
        self.addCleanup(shutil.rmtree, own, True)
        own_model = os.path.join(own, "other.gguf")
        shutil.copyfile(os.path.join(ARGS.fixtures, "tiny-llm.gguf"), own_model)
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_LLM_DIR=os.path.join(self.ggml, "llm"),
                   BRIMVALE_TINY_LLM=os.path.join(ARGS.fixtures, "tiny-llm.gguf"),
                   BRIMVALE_OWN_LLM=own_model)
        ui = os.path.abspath(ARGS.ui)
        result = subprocess.run([node, os.path.join(ui, "e2e", "local-llm-bridge.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=400)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)
    parser.add_argument("--fixtures", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
