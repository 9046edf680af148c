"""What the Wayland cases read of the test desktop (scripts/with-wayland-desktop:
sway with Xwayland), and the stand-in remote recognition server they dictate
through."""
import http.server
import json
import subprocess
import threading


def sway(*command):
    """swaymsg's answer to `command`; raises when sway refuses it."""
    return subprocess.run(["swaymsg", *command], capture_output=True, text=True, timeout=30, check=True).stdout


def tree():
    return json.loads(sway("-t", "get_tree"))


def focused_node():
    """The window node sway has focused, or None (sway's own containers, a
    workspace or an output, are no window)."""
    def walk(node):
        if node.get("focused") and node.get("type") in ("con", "floating_con"):
            return node
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            found = walk(child)
            if found:
                return found
        return None
    return walk(tree())


def app_id_of(node):
    """A node's app_id (a native window) or X11 class (an Xwayland one)."""
    return node.get("app_id") or (node.get("window_properties") or {}).get("class")


def focused_app_id():
    node = focused_node()
    return app_id_of(node) if node else None


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


class Recogniser(http.server.BaseHTTPRequestHandler):
    """A remote recognition server answering `words`. A case subclasses it
    with its words and, to look at what it was sent, a `received(body)`."""

    words = ""

    def received(self, body):
        pass

    def do_POST(self):
        self.received(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        answer = json.dumps({"text": self.words, "language": "en"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *_):
        pass


def serve(handler, case):
    """Serves `handler` on a free local port until `case`'s class ends;
    answers its URL."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    case.addClassCleanup(server.shutdown)
    return f"http://127.0.0.1:{server.server_address[1]}"
