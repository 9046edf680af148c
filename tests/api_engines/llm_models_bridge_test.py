"""Local LLM model files and the model hub's GGUF commands through the bridge.

Starts build/brimvale on the simulation with the model hub pointed at a fake
HTTPS hub on 127.0.0.1 (BRIMVALE_TEST_HUB_BASE, with the mirror there too),
whose certificate is signed by a throwaway test CA made with the openssl
command and trusted through BRIMVALE_TEST_CA_FILE. The OpenRouter origin
points at a plain fake (BRIMVALE_TEST_OPENROUTER_ORIGIN), which moves the
credits request with it. Nothing leaves the machine.
"""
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
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bridge_client as bridge  # noqa: E402

ARGS = None
DOWNLOAD_TIMEOUT_S = 30
TINY = bytes(range(256)) * 800  # 204,800 bytes
CUT_ANNOUNCED = 200_000
CUT_SENT = 50_000
# A hub file name with characters that have a meaning in a URL, and the path
# the hub must be asked for it.
ODD_NAME = "tiny #1?v=2 100%.gguf"
ODD_NAME_PATH = "/org/tiny-gguf/resolve/main/tiny%20%231%3Fv%3D2%20100%25.gguf"


def make_test_ca(folder):
    """A CA and a hub certificate for 127.0.0.1 signed by it: (ca, cert, key)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Brimvale test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-keyout", "hub.key", "-out", "hub.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "hub.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "hub.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "hub.pem", "-days", "1", "-extfile", "hub.ext")
    return (os.path.join(folder, n) for n in ("ca.pem", "hub.pem", "hub.key"))


class FakeHub(BaseHTTPRequestHandler):
    """The hub's search and file tree, and two files under /org/tiny-gguf:
    tiny.gguf whole (with ranges), cut.gguf announced whole but cut short."""
    targets = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def send_body(self, status, data, content_type="application/json", length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with FakeHub.lock:
            FakeHub.targets.append(self.path)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/api/models":
            self.send_body(200, json.dumps([{"id": "org/tiny-gguf", "tags": ["gguf", "license:mit"]}]).encode())
        elif path == "/api/models/org/tiny-gguf/tree/main":
            self.send_body(200, json.dumps([{"type": "file", "path": "tiny.gguf", "size": len(TINY)},
                                            {"type": "file", "path": "README.md", "size": 5}]).encode())
        elif path in ("/org/tiny-gguf/resolve/main/tiny.gguf", ODD_NAME_PATH):
            start = 0
            ranged = self.headers.get("Range", "")
            if ranged.startswith("bytes="):
                start = int(ranged[6:].split("-")[0])
            self.send_response(206 if start else 200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(TINY) - start))
            self.send_header("ETag", '"tiny"')
            if start:
                self.send_header("Content-Range", f"bytes {start}-{len(TINY) - 1}/{len(TINY)}")
            self.end_headers()
            self.wfile.write(TINY[start:])
        elif path == "/org/tiny-gguf/resolve/main/cut.gguf":
            self.send_body(200, b"\x01" * CUT_SENT, "application/octet-stream", length=CUT_ANNOUNCED)
            self.close_connection = True
        else:
            self.send_body(404, b"not found", "text/plain")


class FakeOpenRouter(BaseHTTPRequestHandler):
    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        FakeOpenRouter.seen.append((self.path, self.headers.get("Authorization")))
        data = json.dumps({"data": {"total_credits": 10, "total_usage": 9.5}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def serve(server, case):
    """Runs `server` on a thread until the class's cleanup."""
    threading.Thread(target=server.serve_forever, daemon=True).start()
    case.addClassCleanup(server.server_close)
    case.addClassCleanup(server.shutdown)
    return server


class LlmModelsBridgeTest(bridge.BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="brimvale-hub-ca-")
        cls.addClassCleanup(shutil.rmtree, cls.certs, True)
        ca, cert, key = make_test_ca(cls.certs)
        hub = ThreadingHTTPServer(("127.0.0.1", 0), FakeHub)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        hub.socket = context.wrap_socket(hub.socket, server_side=True)
        serve(hub, cls)
        hub_base = f"https://127.0.0.1:{hub.server_address[1]}"
        openrouter = serve(ThreadingHTTPServer(("127.0.0.1", 0), FakeOpenRouter), cls)
        cls.start_app(ARGS.exe, bridge.E2E_ENV | {
            "BRIMVALE_TEST_HUB_BASE": hub_base,
            "BRIMVALE_TEST_MIRROR_BASE": hub_base + "/models",
            "BRIMVALE_TEST_CA_FILE": ca,
            "BRIMVALE_TEST_OPENROUTER_ORIGIN": f"http://127.0.0.1:{openrouter.server_address[1]}",
        })
        # One event stream for the whole class; the tests tell their events
        # apart by model id.
        cls.tap = bridge.EventTap(cls.port, cls.token)
        cls.addClassCleanup(cls.tap.close)

    def events(self, name, model_id):
        return [p for p in self.tap.named(name) if p.get("model_id") == model_id]

    def ok(self, command, params=None):
        answer = self.engine(command, params if params is not None else {})
        self.assertTrue(answer.get("ok"), (command, answer))
        return answer["value"]

    def wait_for(self, condition, timeout=DOWNLOAD_TIMEOUT_S):
        deadline = time.time() + timeout
        while not condition() and time.time() < deadline:
            time.sleep(0.05)
        return condition()

    def listed(self, model_id):
        rows = self.ok("list_local_llm_catalog")["models"]
        return next((r for r in rows if r["id"] == model_id), None)

    def test_search_and_file_list_reach_the_hub(self):
        found = self.ok("search_hf_gguf", {"query": "tiny", "limit": 100})
        self.assertEqual([m["model_id"] for m in found["models"]], ["org/tiny-gguf"])
        self.assertEqual(found["models"][0]["license_name"], "mit")
        self.assertIn("/api/models?search=tiny&filter=gguf&sort=downloads&direction=-1&limit=50", FakeHub.targets)
        files = self.ok("list_hf_files", {"repo": "org/tiny-gguf"})
        self.assertEqual(files, {"files": [{"file": "tiny.gguf", "quant": "tiny", "size_bytes": len(TINY),
                                            "size_str": "204.8 KB"}]})

    def test_hub_file_downloads_into_the_llm_folder_and_deletes(self):
        started = self.ok("download_hf_gguf", {"repo": "org/tiny-gguf", "file": "tiny.gguf"})
        self.assertEqual(started["status"], "downloading")
        self.assertEqual(started["model_id"], "tiny.gguf")
        self.assertTrue(self.wait_for(lambda: self.events("bv:llm_download_completed", "tiny.gguf")),
                        self.app.output())
        done = self.events("bv:llm_download_completed", "tiny.gguf")
        self.assertEqual(done, [{"model_id": "tiny.gguf", "path": started["path"], "size": len(TINY)}])
        self.assertTrue(self.events("bv:llm_download_progress", "tiny.gguf"))
        with open(started["path"], "rb") as f:
            self.assertEqual(f.read(), TINY)
        row = self.listed("tiny.gguf")
        self.assertEqual((row["name"], row["downloaded"]), ("tiny", True))
        self.assertEqual(self.ok("download_hf_gguf", {"repo": "org/tiny-gguf", "file": "tiny.gguf"}),
                         {"status": "already_downloaded", "model_id": "tiny.gguf", "path": started["path"]})
        self.assertEqual(self.ok("delete_local_llm", {"model_id": "tiny.gguf"})["success"], True)
        self.assertFalse(os.path.exists(started["path"]))
        self.assertIsNone(self.listed("tiny.gguf"))

    def test_file_name_is_percent_encoded_in_the_download_address(self):
        started = self.ok("download_hf_gguf", {"repo": "org/tiny-gguf", "file": ODD_NAME})
        self.assertEqual(started["status"], "downloading")
        self.assertTrue(self.wait_for(lambda: self.events("bv:llm_download_completed", ODD_NAME)),
                        (self.app.output(), FakeHub.targets))
        self.assertIn(ODD_NAME_PATH, FakeHub.targets)
        with open(started["path"], "rb") as f:
            self.assertEqual(f.read(), TINY)
        self.assertEqual(self.ok("delete_local_llm", {"model_id": ODD_NAME})["success"], True)

    def test_cut_short_hub_file_never_appears_as_downloaded(self):
        started = self.ok("download_hf_gguf", {"repo": "org/tiny-gguf", "file": "cut.gguf"})
        self.assertEqual(started["status"], "downloading")
        self.assertTrue(self.wait_for(lambda: self.events("bv:llm_download_error", "cut.gguf")), self.app.output())
        self.assertEqual(self.events("bv:llm_download_completed", "cut.gguf"), [])
        self.assertFalse(os.path.exists(started["path"]))
        self.assertIsNone(self.listed("cut.gguf"))

    def test_bad_ids_and_names_are_refused(self):
        for repo in ("../..", "org/..", "a/b/c"):
            self.assertEqual(self.engine("download_hf_gguf", {"repo": repo, "file": "tiny.gguf"}),
                             {"ok": False, "error": "Command error: Invalid repo id", "code": "invalid_argument"})
        self.assertEqual(self.engine("download_hf_gguf", {"repo": "org/tiny-gguf", "file": "../x.gguf"}),
                         {"ok": False, "error": "Command error: Invalid GGUF filename", "code": "invalid_argument"})
        self.assertEqual(self.engine("download_local_llm", {"model_id": "nope"}),
                         {"ok": False, "error": "Engine error: Unknown local LLM model: nope", "code": "not_found"})
        self.assertEqual(self.engine("delete_local_llm", {}), {"ok": False, "error": "Command error: Missing model_id", "code": "invalid_argument"})

    def test_openrouter_balance_goes_to_the_configured_origin(self):
        self.assertEqual(self.engine("get_openrouter_balance"),
                         {"ok": False, "error": "API auth error: OpenRouter API key is not set", "code": "service",
                          "reason": "llm_key_missing"})
        self.assertTrue(self.engine("set_setting", {"key": "llm_api_key_openrouter", "value": "or-key"})["ok"])
        balance = self.ok("get_openrouter_balance")
        self.assertEqual((balance["remaining"], balance["low"]), (0.5, True))
        self.assertEqual(FakeOpenRouter.seen[-1], ("/api/v1/credits", "Bearer or-key"))


if __name__ == "__main__":
    ARGS, rest = bridge.parse_args()
    unittest.main(argv=[sys.argv[0], *rest])
