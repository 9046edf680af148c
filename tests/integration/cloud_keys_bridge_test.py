"""The cloud keys and the remote server against the real program on the
simulation. The page itself runs in headless Chromium
(ui/e2e/cloud-keys-bridge.e2e.mjs) with the OpenAI key check pointed at a
fake key service here; the certificate and log checks go through the bridge:
with SSL checks off for the remote server, a key test against a self-signed
HTTPS server still fails on the certificate while the remote test passes;
and no key sent with a failing command reaches stderr or the log files.
"""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bridge_client import App, E2E_ENV, parse_args  # noqa: E402

ARGS = None


class KeyService(http.server.BaseHTTPRequestHandler):
    """GET /v1/models: 200 for a bearer key beginning with "sk-good", else 401;
    GET /health: a JSON health answer (the remote server's side)."""

    def do_GET(self):  # noqa: N802 (the handler's name is fixed)
        if self.path == "/health":
            status, body = 200, {"status": "ok"}
        elif self.path == "/v1/models":
            good = self.headers.get("Authorization", "").startswith("Bearer sk-good")
            status, body = (200, {"data": []}) if good else (401, {"error": {"message": "bad key"}})
        else:
            status, body = 404, {}
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def serve(test, tls_dir=None):
    """A KeyService on 127.0.0.1 (HTTPS with a fresh self-signed certificate
    when `tls_dir` is given); stopped when the test ends. Answers its origin."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), KeyService)
    scheme = "http"
    if tls_dir is not None:
        cert, key = os.path.join(tls_dir, "cert.pem"), os.path.join(tls_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                        "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return f"{scheme}://127.0.0.1:{server.server_address[1]}"


def settings_file(**settings):
    def prepare(data_dir):
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump({"onboarding_completed": True, "language": "en", "theme": "dark", **settings}, f)
    return prepare


class CloudKeysBridgeTest(unittest.TestCase):
    def start(self, env_extra, prepare):
        app = App(ARGS.exe, dict(E2E_ENV, **env_extra), prepare)
        self.addCleanup(app.stop)
        app.wait_for_bridge()
        return app

    def test_the_page_against_the_program_and_fake_services(self):
        if shutil.which("node") is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        origin = serve(self)
        app = self.start({"BRIMVALE_TEST_OPENAI_ORIGIN": origin}, settings_file(service="openai"))
        ui = os.path.abspath(ARGS.ui)
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(app.port), BRIMVALE_BRIDGE_TOKEN=app.token, BRIMVALE_DATA_DIR=app.dir)
        result = subprocess.run([shutil.which("node"), os.path.join(ui, "e2e", "cloud-keys-bridge.e2e.mjs")], cwd=ui,
                                env=env, capture_output=True, text=True, timeout=400)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + app.logged()[-3000:])
        # The remote key typed into the page reached neither stderr nor a log file.
        self.assertNotIn("LEAKCHECK", app.logged())

    def test_ssl_switch_covers_the_remote_server_only_and_keys_stay_out_of_logs(self):
        if shutil.which("openssl") is None:
            self.skipTest("openssl missing")
        tls_dir = tempfile.mkdtemp(prefix="brimvale-tls-")
        self.addCleanup(shutil.rmtree, tls_dir, True)
        origin = serve(self, tls_dir)
        app = self.start({"BRIMVALE_TEST_OPENAI_ORIGIN": origin},
                         settings_file(service="remote-server", disable_ssl_remote_server=True))

        key_check = app.engine("test_openai_key", {"api_key": "sk-good-LEAKCHECK-0002"})
        self.assertTrue(key_check["ok"], key_check)
        self.assertFalse(key_check["value"]["success"], key_check)
        self.assertRegex(key_check["value"]["error"].lower(), "certificate|ssl|tls", key_check)

        remote = app.engine("test_remote_server", {"url": origin})
        self.assertTrue(remote["ok"] and remote["value"]["success"], remote)

        refused = app.engine("test_remote_server", {"url": "http://127.0.0.1:1", "api_key": "sk-LEAKCHECK-0001"})
        self.assertFalse(refused["ok"] and refused["value"].get("success"), refused)
        failing = app.engine("test_openai_key", {"api_key": "sk-LEAKCHECK-0002"})
        self.assertFalse(failing["ok"] and failing["value"].get("success"), failing)
        logged = app.logged()
        self.assertNotIn("LEAKCHECK", logged, [line for line in logged.splitlines() if "LEAKCHECK" in line])


def add_arguments(parser):
    parser.add_argument("--ui", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0], *rest])
