"""The Text enhancement page against the real program on the simulation.

Starts a fake local LLM server on 127.0.0.1 (Ollama's /api/ps, the model
list /v1/models and a chat completion at /v1/chat/completions, plus /__stats
and /__loaded for the browser check), starts build/brimvale with the
automated-run knobs that point its Ollama origin at that server and its
LM Studio origin at a closed port, and runs ui/e2e/llm-page-bridge.e2e.mjs
in headless Chromium against the program.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, parse_args  # noqa: E402

ARGS = None
# The models the fake server has on disk (its model list), loaded or not.
INSTALLED = {"qwen", "qwen2.5", "llama3", "llama3:8b"}
CHAT_DELAY_S = 1.5


class FakeLlm:
    """Counts the requests by kind; /__loaded sets the names /api/ps lists."""

    def __init__(self):
        self.loaded = ["qwen2.5"]
        self.counts = {"ps": 0, "models": 0, "chat": 0}
        self.ps_times = []
        self.lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                with fake.lock:
                    if self.path == "/api/ps":
                        fake.counts["ps"] += 1
                        fake.ps_times.append(time.monotonic())
                        return self.answer({"models": [{"name": n, "model": n} for n in fake.loaded]})
                    if self.path == "/v1/models":
                        fake.counts["models"] += 1
                        installed = sorted(set(fake.loaded) | INSTALLED)
                        return self.answer({"object": "list", "data": [{"id": n, "object": "model"} for n in installed]})
                    if self.path == "/__stats":
                        return self.answer(dict(fake.counts, ps_times=fake.ps_times))
                self.send_error(404)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/__loaded":
                    with fake.lock:
                        fake.loaded = json.loads(body)
                    return self.answer({"ok": True})
                if self.path == "/v1/chat/completions":
                    with fake.lock:
                        fake.counts["chat"] += 1
                    time.sleep(CHAT_DELAY_S)  # long enough for the page's "Testing…" to be seen
                    return self.answer({"id": "c1", "object": "chat.completion", "model": "m",
                                        "choices": [{"index": 0, "finish_reason": "stop",
                                                     "message": {"role": "assistant", "content": "Hello, world."}}],
                                        "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}})
                self.send_error(404)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def closed_port_origin():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


class LlmPageBridgeTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeLlm()
        cls.addClassCleanup(cls.fake.stop)
        cls.down = closed_port_origin()

        def prepare(data_dir):
            with open(os.path.join(data_dir, "settings.json"), "w") as f:
                json.dump({"language": "en", "onboarding_completed": True, "llm_provider": "ollama"}, f)

        cls.start_app(ARGS.exe, dict(E2E_ENV, BRIMVALE_TEST_OLLAMA_ORIGIN=cls.fake.origin,
                                     BRIMVALE_TEST_LMSTUDIO_ORIGIN=cls.down), prepare)

    def test_page_against_the_program_and_a_fake_local_server(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_FAKE_LLM=self.fake.origin, BRIMVALE_DOWN_ORIGIN=self.down)
        ui = os.path.abspath(ARGS.ui)
        result = subprocess.run([node, os.path.join(ui, "e2e", "llm-page-bridge.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
