"""The real executable seen from outside through its loopback test bridge.

Shared by the bridge tests: start build/brimvale in a throwaway data folder on
the simulation, wait for the ipc-bridge.json it writes, call /invoke over HTTP
and collect the /events stream. The test files run as
`/usr/bin/python3 <file> --exe <brimvale>` and put this folder on sys.path.
"""
import argparse
import ctypes
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

START_TIMEOUT_S = 30


def die_with_parent():
    """For Popen's preexec_fn: the child is killed when the test process
    ends, even by SIGKILL after a CTest time-out, so no program or window
    outlives its test and falls into the next one on the shared display."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, 9, 0, 0, 0)

# How long a recording may be refused because the model still loads at start.
MODEL_LOAD_TIMEOUT_S = 240
# The refusal's text, which may go on with the seconds waited so far.
MODEL_LOADING_ERROR = "Model loading error: Model is loading, please wait"

# An automated run on the simulated platform with the bridge open; "{dir}"
# stands for the data folder of the run.
E2E_ENV = {
    "BRIMVALE_E2E": "1",
    "BRIMVALE_DATA_DIR": "{dir}",
    "BRIMVALE_PLATFORM": "sim",
    "BRIMVALE_IPC_BRIDGE": "1",
}


def parse_args(add_arguments=None):
    """--exe (and whatever `add_arguments(parser)` adds); returns the parsed
    arguments and the rest, which is meant for unittest.main.

    A long suite runs as several CTest tests side by side: one names its
    share of the test classes (or Class.test_method) as unittest's own
    arguments, and the test that runs the rest leaves those out with
    `--skip NAME[,NAME...]`, so that a class added later runs there."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--skip", default="", help="test classes or Class.test_method, comma-separated, left out")
    if add_arguments is not None:
        add_arguments(parser)
    args, rest = parser.parse_known_args()
    skipped = {name for name in args.skip.split(",") if name}
    if skipped:
        _leave_out(skipped)
    return args, rest


def _leave_out(names):
    """Makes the test file's own module leave out the tests `names` names
    when unittest.main loads all of it (its load_tests hook)."""
    import __main__

    def wanted(test):
        cls = type(test).__name__
        return cls not in names and f"{cls}.{getattr(test, '_testMethodName', '')}" not in names

    def kept(suite):
        out = unittest.TestSuite()
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                out.addTest(kept(test))
            elif wanted(test):
                out.addTest(test)
        return out

    def load_tests(loader, standard_tests, pattern):
        return kept(standard_tests)
    __main__.load_tests = load_tests


def request(port, path, token=None, body=None, method=None, timeout=10):
    """One HTTP request to the bridge: (status, headers, body bytes); error
    statuses are answers too, not exceptions."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    if token is not None:
        req.add_header("Authorization", f"Bearer {token}")
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as err:
        return err.code, err.headers, err.read()


def tiny_whisper_setup(fixtures, **settings):
    """A `prepare` for App: the fixtures' tiny Whisper model installed as
    "tiny" and a settings.json that chooses it (English, set up), with
    `settings` laid over it."""
    def prepare(data_dir):
        models = os.path.join(data_dir, "models", "ggml")
        os.makedirs(models)
        shutil.copyfile(os.path.join(fixtures, "tiny-whisper.bin"), os.path.join(models, "ggml-tiny.bin"))
        with open(os.path.join(data_dir, "settings.json"), "w") as f:
            json.dump({"model_size": "tiny", "service": "whisper-cpp", "language": "en",
                       "onboarding_completed": True, **settings}, f)
    return prepare


class App:
    """The executable in its own data folder (HOME and the XDG folders inside
    it), its stdout and stderr in stderr.log there; started in `cwd` when
    given (else the caller's working folder)."""

    def __init__(self, exe, env_extra, prepare=None, args=(), cwd=None):
        self.dir = tempfile.mkdtemp(prefix="brimvale-it-")
        self.port = self.token = None
        if prepare is not None:  # fills the data folder before the start
            prepare(self.dir)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
        env["HOME"] = self.dir
        env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        env["XDG_CACHE_HOME"] = os.path.join(self.dir, "cache")
        env.update({k: v.replace("{dir}", self.dir) for k, v in env_extra.items()})
        self.log = open(os.path.join(self.dir, "stderr.log"), "w+")
        self.proc = subprocess.Popen([exe, *args], env=env, stdout=self.log, stderr=self.log, cwd=cwd,
                                     preexec_fn=die_with_parent)

    def bridge_file(self):
        return os.path.join(self.dir, "ipc-bridge.json")

    def wait_for_bridge(self):
        """The contents of ipc-bridge.json once it appears; also keeps its
        port and token for invoke()."""
        deadline = time.time() + START_TIMEOUT_S
        while time.time() < deadline:
            if os.path.exists(self.bridge_file()):
                with open(self.bridge_file()) as f:
                    info = json.load(f)
                self.port, self.token = info["port"], info["token"]
                return info
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no ipc-bridge.json; exit={self.proc.poll()} log:\n{self.output()}")

    def invoke(self, cmd, args=None, window=None):
        """POST /invoke, as the page of `window` when given; the decoded
        answer. Anything but HTTP 200 fails."""
        body = {"cmd": cmd, "args": args or {}}
        if window is not None:
            body["window"] = window
        status, _, body = request(self.port, "/invoke", self.token, body, timeout=30)
        if status != 200:
            raise AssertionError(f"HTTP {status}: {body!r}")
        return json.loads(body)

    def engine(self, command, params=None):
        """engine_command; no params (or None) sends an empty object."""
        return self.invoke("engine_command", {"command": command, "params": params if params is not None else {}})

    def start_recording_once_loaded(self):
        """start_recording, asked again while the model loaded at start is
        still loading (the program refuses a recording until then)."""
        deadline = time.time() + MODEL_LOAD_TIMEOUT_S
        started = self.engine("start_recording", {})
        while str(started.get("error", "")).startswith(MODEL_LOADING_ERROR) and time.time() < deadline:
            time.sleep(0.2)
            started = self.engine("start_recording", {})
        return started

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def logged(self):
        """Everything the process logged so far: its stderr and its log files."""
        text = self.output()
        for root, _, files in os.walk(self.dir):
            for name in files:
                if name.endswith(".log") and name != "stderr.log":
                    with open(os.path.join(root, name), errors="replace") as f:
                        text += f.read()
        return text

    def wait_for_start_up(self, timeout=MODEL_LOAD_TIMEOUT_S):
        """Waits until the start-up task has finished (its settings
        migrations, the first model load): a case that compares settings or
        starts work the start-up would refuse must not race it on a loaded
        machine."""
        deadline = time.time() + timeout
        while "Engine ready, splash dismissed" not in self.output():
            if time.time() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"the start-up did not finish within {timeout} s\n{self.output()[-4000:]}")
            time.sleep(0.05)

    def wait_for_model_warm_up(self, timeout=MODEL_LOAD_TIMEOUT_S):
        """Waits until the start-up's model warm-up has ended (done or
        failed). On a loaded machine with a software GPU it can run for
        minutes, and while it runs the live preview finds the model busy."""
        deadline = time.time() + timeout
        while not any(line in self.output() for line in ("Background model warmup complete",
                                                          "Background model warmup skipped",
                                                          "Background model warmup failed")):
            if time.time() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"the model warm-up did not end within {timeout} s\n{self.output()[-4000:]}")
            time.sleep(0.2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class BridgeCase(unittest.TestCase):
    """Cases that share one running executable: cls.app, cls.port, cls.token.
    The executable is stopped after the class, or when its start fails."""

    @classmethod
    def start_app(cls, exe, env_extra=E2E_ENV, prepare=None, args=()):
        cls.app = App(exe, env_extra, prepare, args)
        cls.addClassCleanup(cls.app.stop)
        info = cls.app.wait_for_bridge()
        cls.port, cls.token = info["port"], info["token"]
        return info

    def engine(self, command, params=None):
        return self.app.engine(command, params)

    def run_page_suite(self, ui, script, env_extra, timeout=1150):
        """Runs ui/e2e/<script> (a page in headless Chromium against this
        program's bridge) and fails with its output when it fails; its retry
        lines and its count go to the test's output."""
        node = shutil.which("node")
        if node is None or not os.path.exists("/usr/bin/chromium"):
            self.skipTest("node or chromium missing")
        env = dict(os.environ, BRIMVALE_BRIDGE_PORT=str(self.port), BRIMVALE_BRIDGE_TOKEN=self.token,
                   BRIMVALE_DATA_DIR=self.app.dir, **env_extra)
        ui = os.path.abspath(ui)
        result = subprocess.run([node, os.path.join(ui, "e2e", script)], cwd=ui, env=env, capture_output=True,
                                text=True, timeout=timeout)
        print("\n".join(l for l in result.stdout.splitlines() if l.startswith("retry:") or " passed, " in l),
              flush=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.app.logged()[-3000:])

    def dictate(self, wav, seconds=3.5):
        """Records while the simulated microphone plays `wav` for `seconds`,
        then stops; the transcription goes on in the background."""
        started = self.app.start_recording_once_loaded()
        self.assertEqual(started, {"ok": True, "value": {"status": "recording"}}, self.app.output())
        status, _, body = request(self.port, "/sim/mic", self.token, {"wav": wav})
        self.assertEqual(status, 200, body)
        time.sleep(seconds)
        stopped = self.engine("stop_recording")
        self.assertEqual(stopped, {"ok": True, "value": {"status": "processing"}}, self.app.output())


class EventTap:
    """Collects the bridge's Server-Sent Events on a thread. The stream is
    open (and so subscribed) when the constructor returns."""

    def __init__(self, port, token, timeout=30, window=None):
        self.events = []
        self.lock = threading.Lock()
        query = "" if window is None else f"?window={urllib.parse.quote(window)}"
        req = urllib.request.Request(f"http://127.0.0.1:{port}/events{query}")
        req.add_header("Authorization", f"Bearer {token}")
        self.resp = urllib.request.urlopen(req, timeout=timeout)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            for raw in self.resp:
                line = raw.decode().strip()
                if line.startswith("data: "):
                    with self.lock:
                        self.events.append(json.loads(line[6:]))
        except Exception:  # the stream closes with the process or the test
            pass

    def names(self, prefix=""):
        """Names of the events seen so far that start with `prefix`."""
        with self.lock:
            return [e["event"] for e in self.events if e.get("event", "").startswith(prefix)]

    def named(self, name):
        """Payloads of the events called `name` seen so far."""
        with self.lock:
            return [e["payload"] for e in self.events if e.get("event") == name]

    def close(self):
        # The reader thread sits in a read until the next keep-alive line,
        # up to 15 s away, and holds the stream's lock meanwhile: a plain
        # close() would wait for it. Shutting the socket down ends that read
        # at once.
        try:
            self.resp.fp.raw._sock.shutdown(socket.SHUT_RDWR)
        except (AttributeError, OSError):
            pass
        self.resp.close()
