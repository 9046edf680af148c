"""The cloud recognisers and the service checks through the loopback bridge.

Starts build/brimvale on the simulation with the OpenAI and Yandex origins
pointed at a fake service on 127.0.0.1 (BRIMVALE_TEST_*_ORIGIN), then asks it
to transcribe a WAV file with the "openai" service and to test the keys. The
fake records every request; the keys must reach it and stand in no log line.
"""
import io
import json
import os
import re
import sys
import threading
import time
import unittest
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
OPENAI_KEY = "sk-bridge-test-8c1f"
YANDEX_KEY = "yk-bridge-test-4d2e"


class FakeCloud(BaseHTTPRequestHandler):
    """Answers the transcription and the recognition endpoints; records requests."""
    requests = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers), "body": body}
        with FakeCloud.lock:
            FakeCloud.requests.append(entry)
        return entry

    def reply(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record(b"")
        self.reply(200, {"data": []})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        entry = self.record(self.rfile.read(length))
        if self.path.startswith("/v1/audio/transcriptions"):
            self.reply(200, {"text": "fake cloud words", "language": "english"})
        else:
            self.reply(200, {"result": "yandex words"})


def form_parts(entry):
    """The multipart form of a recorded request: [(name, filename, type, bytes)] in order."""
    ctype = entry["headers"]["Content-Type"]
    boundary = ctype.split("boundary=", 1)[1].encode()
    parts = []
    for chunk in entry["body"].split(b"--" + boundary)[1:-1]:
        head, _, content = chunk.strip(b"\r\n").partition(b"\r\n\r\n")
        headers = {}
        for line in head.decode().split("\r\n"):
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        parts.append((name and name.group(1), filename and filename.group(1), headers.get("content-type"), content))
    return parts


def write_wav(path, seconds=1.0, rate=16000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = io.BytesIO()
        for i in range(int(seconds * rate)):
            frames.write(int(8000 * ((i // 40) % 2 * 2 - 1)).to_bytes(2, "little", signed=True))
        w.writeframes(frames.getvalue())


class CloudServicesBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = ThreadingHTTPServer(("127.0.0.1", 0), FakeCloud)
        threading.Thread(target=cls.fake.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.fake.shutdown)
        origin = f"http://127.0.0.1:{cls.fake.server_address[1]}"
        cls.start_app(ARGS.exe, bridge.E2E_ENV | {"BRIMVALE_TEST_OPENAI_ORIGIN": origin,
                                                  "BRIMVALE_TEST_YANDEX_ORIGIN": origin + "/"})

    def setUp(self):
        with FakeCloud.lock:
            FakeCloud.requests.clear()

    def set_setting(self, key, value):
        answer = self.engine("set_setting", {"key": key, "value": value})
        self.assertTrue(answer["ok"], answer)

    def logged(self):
        return self.app.logged()

    def test_file_transcription_through_openai(self):
        self.set_setting("openai_api_key", OPENAI_KEY)
        self.set_setting("service", "openai")
        self.set_setting("transcribe_language", "auto")
        self.set_setting("custom_words", "Brimvale")
        path = os.path.join(self.app.dir, "speech.wav")
        write_wav(path)
        answer = self.engine("transcribe_file", {"path": path})
        self.assertTrue(answer["ok"], answer)
        self.assertIn("fake cloud words", json.dumps(answer["value"]))
        posts = [r for r in FakeCloud.requests if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0]["path"], "/v1/audio/transcriptions")
        self.assertEqual(posts[0]["headers"]["Authorization"], f"Bearer {OPENAI_KEY}")
        parts = form_parts(posts[0])
        self.assertEqual([p[0] for p in parts], ["file", "model", "response_format", "prompt"])
        self.assertEqual(parts[0][1:3], ("audio.wav", "audio/wav"))
        self.assertEqual(parts[0][3][:4], b"RIFF")
        self.assertEqual(parts[2][3], b"verbose_json")
        self.assertEqual(parts[3][3], b"Brimvale")
        time.sleep(0.5)  # the last log lines reach the file
        self.assertNotIn(OPENAI_KEY, self.logged())

    def test_key_checks(self):
        answer = self.engine("test_openai_key", {"api_key": OPENAI_KEY})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["success"], True)
        self.assertEqual(answer["value"]["http_status"], 200)
        answer = self.engine("test_yandex_key", {"api_key": YANDEX_KEY, "language": "en"})
        self.assertEqual(answer["value"]["success"], True, answer)
        self.assertEqual([r["path"] for r in FakeCloud.requests],
                         ["/v1/models", "/speech/v1/stt:recognize?lang=en-US&format=lpcm&sampleRateHertz=16000"])
        self.assertEqual(FakeCloud.requests[1]["headers"]["Authorization"], f"Api-Key {YANDEX_KEY}")
        self.assertEqual(FakeCloud.requests[1]["body"], bytes(3200))
        time.sleep(0.5)
        logged = self.logged()
        self.assertNotIn(OPENAI_KEY, logged)
        self.assertNotIn(YANDEX_KEY, logged)

    def test_remote_server_check_refuses_metadata_address(self):
        self.assertEqual(self.engine("test_remote_server", {"url": "http://169.254.169.254/"}),
                         {"ok": False, "error": "Command error: Refusing server address '169.254.169.254': "
                                                "cloud-metadata and unspecified addresses are not allowed.", "code": "invalid_argument"})


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0]] + rest)
