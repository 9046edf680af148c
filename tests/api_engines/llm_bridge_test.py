"""LLM post-processing through the loopback bridge.

Starts build/brimvale on the simulation with the Ollama origin pointed at a
fake server on 127.0.0.1 (BRIMVALE_TEST_OLLAMA_ORIGIN), which also stands in
for a "custom" chat-completions provider. The local provider runs the scripted
tiny GGUF model (--tiny-llm), whose answer is always "Hello world.". The text
to improve comes from the simulated clipboard, and the result is read back
from it.
"""
import json
import os
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
TINY_ANSWER = "Hello world."
CLIPBOARD_TEXT = "make this better"
HISTORY_TIMEOUT_S = 60


class FakeLlm(BaseHTTPRequestHandler):
    """GET /v1/models answers `models`; POST /v1/chat/completions answers
    `answer` with a usage block. Records every request."""
    requests = []
    models = []
    answer = ""
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def reply(self, payload):
        data = json.dumps(payload).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with FakeLlm.lock:
            FakeLlm.requests.append({"method": "GET", "path": self.path})
            models = list(FakeLlm.models)
        self.reply({"data": [{"id": m} for m in models]})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with FakeLlm.lock:
            FakeLlm.requests.append({"method": "POST", "path": self.path, "body": json.loads(body)})
            answer = FakeLlm.answer
        self.reply({"choices": [{"message": {"content": answer}}],
                    "usage": {"prompt_tokens": 40, "completion_tokens": 5}})


class LlmBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = ThreadingHTTPServer(("127.0.0.1", 0), FakeLlm)
        threading.Thread(target=cls.fake.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.fake.shutdown)
        cls.origin = f"http://127.0.0.1:{cls.fake.server_address[1]}"
        cls.start_app(ARGS.exe, bridge.E2E_ENV | {"BRIMVALE_TEST_OLLAMA_ORIGIN": cls.origin})
        # The history (which holds the usage rows) opens during start-up,
        # after the bridge is up.
        deadline = time.time() + HISTORY_TIMEOUT_S
        while time.time() < deadline and not cls.app.engine("get_llm_usage").get("ok"):
            time.sleep(0.1)

    def setUp(self):
        with FakeLlm.lock:
            FakeLlm.requests.clear()
        self.tap = bridge.EventTap(self.port, self.token)
        self.addCleanup(self.tap.close)

    def set_settings(self, values):
        for key, value in values.items():
            answer = self.engine("set_setting", {"key": key, "value": value})
            self.assertTrue(answer["ok"], answer)

    def put_on_clipboard(self, text):
        status, _, body = bridge.request(self.port, "/sim/clipboard", self.token, {"text": text})
        self.assertEqual(status, 200, body)

    def clipboard(self):
        status, _, body = bridge.request(self.port, "/sim/state", self.token)
        self.assertEqual(status, 200, body)
        return json.loads(body)["clipboard"]

    def wait_for(self, condition, timeout=10):
        deadline = time.time() + timeout
        while not condition() and time.time() < deadline:
            time.sleep(0.05)
        return condition()

    def usage(self):
        answer = self.engine("get_llm_usage")
        self.assertTrue(answer["ok"], answer)
        return answer["value"]["usage"]

    def improve_clipboard(self, text=CLIPBOARD_TEXT):
        self.put_on_clipboard(text)
        return self.app.invoke("improve_clipboard_text")

    def test_local_model_loads_and_improves_the_clipboard(self):
        self.set_settings({"llm_provider": "local", "llm_local_model_path": ARGS.tiny_llm,
                           "whisper_accelerator": "cpu"})
        self.assertEqual(self.engine("load_local_llm"), {"ok": True, "value": {"loaded": True}})
        self.assertTrue(self.wait_for(lambda: len(self.tap.named("bv:llm_loading")) == 2))
        self.assertEqual(self.tap.named("bv:llm_loading"), [{"active": True}, {"active": False}])

        self.assertEqual(self.improve_clipboard(), {"ok": True, "value": True})
        self.assertEqual(self.clipboard(), TINY_ANSWER)
        self.assertTrue(self.wait_for(lambda: len(self.tap.named("bv:llm_processing")) == 2))
        self.assertEqual(self.tap.named("bv:llm_processing"), [{"active": True}, {"active": False}])
        time.sleep(0.5)  # the last log lines reach the file
        self.assertNotIn(CLIPBOARD_TEXT, self.app.logged())

    def test_custom_provider_answer_is_cleaned_copied_and_counted(self):
        self.set_settings({"llm_provider": "custom", "llm_base_url": self.origin + "/v1", "llm_model": "my-model"})
        FakeLlm.models = ["someone-else"]  # a list without the model is fine for "custom"
        FakeLlm.answer = "<think>x</think>\n\nImproved text."
        before = self.usage()
        self.assertEqual(self.improve_clipboard(), {"ok": True, "value": True})
        self.assertEqual(self.clipboard(), "Improved text.")
        posts = [r for r in FakeLlm.requests if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        body = posts[0]["body"]
        self.assertEqual([m["role"] for m in body["messages"]], ["system", "user"])
        self.assertIn(CLIPBOARD_TEXT, body["messages"][1]["content"])
        self.assertIs(body["stream"], False)
        self.assertNotIn("usage", body)
        after = self.usage()
        requests = sum(e.get("requests", 0) for e in after) - sum(e.get("requests", 0) for e in before)
        self.assertEqual(requests, 1, after)

    def test_ollama_model_must_be_installed(self):
        self.set_settings({"llm_provider": "ollama", "llm_model": "llama3"})
        FakeLlm.answer = "Fixed."
        FakeLlm.models = ["mistral"]
        self.assertEqual(self.improve_clipboard(), {"ok": True, "value": False})
        self.assertTrue(self.wait_for(lambda: self.tap.named("bv:llm_error")))
        self.assertEqual(self.tap.named("bv:llm_error"), [{
            "error": "Engine error: LLM model 'llama3' is not available on 'ollama'. "
                     "Pick an installed model in Settings → LLM.", "code": "not_found", "reason": "llm_model_unavailable"}])
        self.assertEqual(self.clipboard(), CLIPBOARD_TEXT)

        FakeLlm.models = ["Llama3"]
        self.assertEqual(self.improve_clipboard(), {"ok": True, "value": True})
        self.assertEqual(self.clipboard(), "Fixed.")


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args(lambda p: p.add_argument("--tiny-llm", required=True))
    unittest.main(argv=[sys.argv[0]] + rest)
