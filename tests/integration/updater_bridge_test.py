"""The updater of the real executable against a loopback HTTPS update server.

The server's certificate comes from a test CA that the openssl command makes
at test time; the signing key of the packages is made at test time too. The
executable trusts both only through the automated-run knobs
BRIMVALE_TEST_UPDATER_ENDPOINT, _PUBKEY and _CA.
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
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from bridge_client import BridgeCase, E2E_ENV, EventTap, parse_args, request  # noqa: E402
import minisign_fixture  # noqa: E402

ARGS = None
PACKAGE_NAME = "Brimvale-Portable-v0.1.1.zip"
PACKAGE = os.urandom(300 * 1024)
NOTIFICATION = "Update available: v0.1.1. Open About → Install."


def make_test_ca(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it, by openssl."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
        "-subj", "/CN=Brimvale test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "san.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "1", "-extfile", "san.ext")
    return os.path.join(folder, "ca.pem")


class UpdateServer:
    """HTTPS on 127.0.0.1 serving `routes` {path: (status, bytes)}; records the paths asked for."""

    def __init__(self, folder):
        self.routes = {}
        self.seen = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.seen.append(self.path)
                status, body = server.routes.get(self.path, (404, b"not found"))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def manifest(self, version, signature="", pub_date="2026-12-20T10:00:00Z", status=200):
        body = {"version": version, "notes": "Fixes", "pub_date": pub_date,
                "platforms": {"linux-x86_64": {"url": f"{self.origin}/releases/{PACKAGE_NAME}",
                                               "signature": signature}}}
        self.routes["/dl/latest.json"] = (status, json.dumps(body).encode())

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Fixture:
    """The CA, the server, the trusted key and a stranger's key, for one test class."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="brimvale-updates-")
        self.ca = make_test_ca(self.dir)
        self.server = UpdateServer(self.dir)
        self.trusted_dir = os.path.join(self.dir, "trusted")
        self.stranger_dir = os.path.join(self.dir, "stranger")
        os.mkdir(self.trusted_dir)
        os.mkdir(self.stranger_dir)
        self.pubkey = minisign_fixture.keygen(self.trusted_dir)
        minisign_fixture.keygen(self.stranger_dir)
        package = os.path.join(self.dir, PACKAGE_NAME)
        with open(package, "wb") as out:
            out.write(PACKAGE)
        self.good_signature = minisign_fixture.sign(self.trusted_dir, package)
        self.stranger_signature = minisign_fixture.sign(self.stranger_dir, package)
        self.server.routes[f"/releases/{PACKAGE_NAME}"] = (200, PACKAGE)

    def env(self, endpoint=None):
        return dict(E2E_ENV, BRIMVALE_TEST_UPDATER_ENDPOINT=endpoint or f"{self.server.origin}/dl/latest.json",
                    BRIMVALE_TEST_UPDATER_PUBKEY=self.pubkey, BRIMVALE_TEST_UPDATER_CA=self.ca)

    def close(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class UpdaterCommandsTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = Fixture()
        cls.addClassCleanup(cls.fixture.close)
        cls.start_app(ARGS.exe, cls.fixture.env())

    def call(self, cmd, args=None):
        return self.app.invoke(cmd, args, window="main")

    def updates_folder(self):
        return os.path.join(self.app.dir, "updates")

    def kept(self):
        folder = self.updates_folder()
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_check_answers_by_version_and_refuses_a_bad_date_and_a_failing_server(self):
        server = self.fixture.server
        server.manifest("0.1.0", self.fixture.good_signature)
        self.assertEqual(self.call("plugin:updater|check"), {"ok": True, "value": None})
        server.manifest("0.1.1", self.fixture.good_signature)
        offer = self.call("plugin:updater|check")
        self.assertTrue(offer["ok"], offer)
        self.assertEqual({k: offer["value"][k] for k in ("version", "currentVersion", "date", "body")},
                         {"version": "0.1.1", "currentVersion": "0.1.0", "date": "2026-12-20T10:00:00Z",
                          "body": "Fixes"})
        server.manifest("0.1.1", self.fixture.good_signature, pub_date="yesterday")
        dated = self.call("plugin:updater|check")
        self.assertFalse(dated["ok"])
        self.assertTrue(dated["error"].startswith("invalid value for `pub_date`: "), dated)
        server.manifest("0.1.1", status=503)
        down = self.call("plugin:updater|check")
        self.assertFalse(down["ok"])
        self.assertIn("503", down["error"])

    def test_download_keeps_only_a_package_signed_with_the_trusted_key(self):
        server = self.fixture.server
        server.manifest("0.1.1", self.fixture.stranger_signature)
        offer = self.call("plugin:updater|check")["value"]
        refused = self.call("plugin:updater|download", {"rid": offer["rid"]})
        self.assertFalse(refused["ok"])
        self.assertIn("Signature verification failed", refused["error"])
        # The page words it by its reason, not by these words.
        self.assertEqual((refused["code"], refused.get("reason")), ("service", "update_signature"))
        self.assertEqual(self.kept(), [])

        server.manifest("0.1.1", self.fixture.good_signature)
        offer = self.call("plugin:updater|check")["value"]
        tap = EventTap(self.port, self.token)
        kept = self.call("plugin:updater|download", {"rid": offer["rid"]})
        self.assertTrue(kept["ok"], kept)
        self.assertEqual(kept["value"]["path"], os.path.join(self.updates_folder(), PACKAGE_NAME))
        self.assertEqual(self.kept(), [PACKAGE_NAME])
        with open(kept["value"]["path"], "rb") as f:
            self.assertEqual(f.read(), PACKAGE)
        deadline = time.time() + 5
        while time.time() < deadline and not any(e.get("event") == "Finished"
                                                 for e in tap.named("updater://download-progress")):
            time.sleep(0.05)
        progress = [e for e in tap.named("updater://download-progress") if e.get("rid") == offer["rid"]]
        self.assertEqual(progress[0]["event"], "Started")
        self.assertEqual(progress[0]["data"], {"contentLength": len(PACKAGE)})
        self.assertEqual(progress[-1]["event"], "Finished")
        self.assertEqual(sum(e["data"]["chunkLength"] for e in progress if e["event"] == "Progress"), len(PACKAGE))

    def test_installing_is_refused_on_linux(self):
        for command in ("install", "download_and_install"):
            with self.subTest(command):
                self.assertEqual(self.call(f"plugin:updater|{command}", {"rid": 1}),
                                 {"ok": False, "error": "Installing updates is not supported on Linux",
                                  "code": "unsupported"})


class InsecureEndpointTest(BridgeCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = Fixture()
        cls.addClassCleanup(cls.fixture.close)
        endpoint = cls.fixture.server.origin.replace("https://", "http://") + "/dl/latest.json"
        cls.start_app(ARGS.exe, cls.fixture.env(endpoint))

    def test_http_endpoint_is_refused_before_any_fetch(self):
        answer = self.app.invoke("plugin:updater|check", window="main")
        self.assertEqual(answer, {"ok": False,
                                  "error": "The configured updater endpoint must use a secure protocol like `https`.",
                                  "code": "internal"})
        self.assertEqual(self.fixture.server.seen, [])


class MainWindowNotificationTest(BridgeCase):
    """The main window's page checks 10 s after it starts and tells the desktop about the offer."""

    @classmethod
    def setUpClass(cls):
        cls.fixture = Fixture()
        cls.addClassCleanup(cls.fixture.close)
        cls.fixture.server.manifest("0.1.1", cls.fixture.good_signature)
        cls.start_app(ARGS.exe, cls.fixture.env())

    def notifications(self):
        _, _, body = request(self.port, "/sim/state", self.token)
        return json.loads(body).get("notifications", [])

    def test_offer_found_at_start_becomes_an_os_notification(self):
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        for key, value in [("onboarding_completed", True), ("language", "en")]:
            self.assertTrue(self.engine("set_setting", {"key": key, "value": value})["ok"])
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_HOLD_MS="40000")
        page = subprocess.Popen([node, os.path.join(ARGS.ui, "e2e", "open-main-page.mjs")], cwd=ARGS.ui, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: page.poll() is None and (page.kill(), page.wait()))
        # The page's console lines may come first.
        said = []
        for line in page.stdout:
            said.append(line)
            if line.strip() == "page open":
                break
        self.assertEqual(said[-1:] and said[-1].strip(), "page open", "".join(said))
        opened = time.time()
        deadline = opened + 30
        shown = []
        while time.time() < deadline and not shown:
            shown = [n for n in self.notifications() if n.get("body") == NOTIFICATION]
            time.sleep(0.2)
        if not shown:
            notes, seen = self.notifications(), list(self.fixture.server.seen)
            page.kill()
            self.fail(f"no notification in {notes}; server saw {seen}; page:\n{page.communicate()[0]}")
        self.assertEqual([n["title"] for n in shown], ["Brimvale update"])
        self.assertGreaterEqual(time.time() - opened, 9, "the first check waits 10 s after the start")
        self.assertIn("/dl/latest.json", self.fixture.server.seen)


def add_arguments(parser):
    parser.add_argument("--ui", required=True)


if __name__ == "__main__":
    ARGS, rest = parse_args(add_arguments)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
