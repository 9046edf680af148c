#!/usr/bin/env python3
"""Hotkey press to recording start through the compositor bindings'
hand-over, beside the keyboard paths of build/bench_hotkey_paths, and what
the running program's threads do while nothing is pressed.

Starts the real executable in the automated-run mode on the simulated
platform (the fixtures' tiny Whisper model, the loopback test bridge), waits
until its start-up is done, then runs the later launch a compositor's binding
runs, `brimvale --start-transcription`, and times it to the running
instance's "Binding (Hold): starting recording" line (read from its log
output, so the figure holds the later launch's start, its hand-over and the
line's write); `--stop-transcription` ends each recording. Then it counts
every thread's voluntary context switches (its wake-ups) over an idle window
from /proc/<pid>/task/*/status and prints the busiest.

With --keyboard-bench it also runs build/bench_hotkey_paths (the X11
keymap's and the input-device reader's press to start, and their idle
wake-ups) and prints its counters beside. Run it on a desktop for the X11
figure:

    scripts/with-desktop python3 bench/bench_hotkey_paths.py --exe build/brimvale --fixtures build/fixtures \\
        [--runs 8] [--idle 10] [--keyboard-bench build/bench_hotkey_paths]

With --portal (on the Wayland test desktop, scripts/with-wayland-desktop,
whose private session bus lets the stand-in portals of
tests/integration/fake_portals.py own the portal's name) it times the
GlobalShortcuts portal's path instead: the real program on the real Linux
platform binds its hotkey through the stand-in, each `Activated` (emitted
through the stand-in's control interface) is timed to the program's
"Binding (Hold): starting recording" line, `Deactivated` ends each
recording; then the idle wake-ups as above:

    scripts/with-wayland-desktop /usr/bin/python3 bench/bench_hotkey_paths.py --exe build/brimvale \\
        --fixtures build/fixtures --portal [--runs 8]

Prints one JSON line.
"""
import argparse
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from bridge_client import App, E2E_ENV, tiny_whisper_setup  # noqa: E402
# A remote recognition server that hears nothing (no words): the recordings
# end with no text to insert anywhere.
from sway_desktop import Recogniser  # noqa: E402

STARTED = "Binding (Hold): starting recording"
STOPPED = "CLI: --stop-transcription received"
PORTAL_STOPPED = "Binding (Hold): stopping recording"
PORTAL_BOUND = "Hotkey through the GlobalShortcuts portal"
FAKE_PORTALS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration", "fake_portals.py")


def later_env(app):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
    env.update(HOME=app.dir, XDG_CONFIG_HOME=os.path.join(app.dir, "config"),
               XDG_CACHE_HOME=os.path.join(app.dir, "cache"))
    env.update({k: v.replace("{dir}", app.dir) for k, v in E2E_ENV.items()})
    return env


def wait_for_count(app, line, count, timeout=30):
    deadline = time.monotonic() + timeout
    while app.output().count(line) < count:
        if time.monotonic() > deadline:
            raise SystemExit(f"no {line!r} within {timeout} s:\n{app.output()[-4000:]}")
        time.sleep(0.001)
    return time.monotonic()


def thread_switches(pid):
    """{tid: (name, voluntary switches)} of every thread of `pid`."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            out[tid] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]))
        except (OSError, KeyError, ValueError):
            pass
    return out


def idle_wakeups(pid, idle_s):
    before = thread_switches(pid)
    time.sleep(idle_s)
    after = thread_switches(pid)
    rates = []
    for tid, (name, count) in after.items():
        if tid in before:
            rates.append((round((count - before[tid][1]) / idle_s, 1), name, int(tid)))
    rates.sort(reverse=True)
    return {"idle_wakeups_per_s_total": round(sum(r[0] for r in rates), 1),
            "idle_wakeups_per_s_busiest_threads": [{"thread": n, "tid": t, "per_s": r} for r, n, t in rates[:8]]}


def portal_control(method):
    import dbus
    bus = dbus.SessionBus()
    try:
        portal = bus.get_object("org.freedesktop.portal.Desktop", "/org/brimvale/FakePortal")
        if not portal.get_dbus_method(method, "org.brimvale.FakePortal")("dictation"):
            raise SystemExit("the stand-in portal has no bound session")
    finally:
        bus.close()


def portal_figures(args):
    """The GlobalShortcuts portal's Activated to the recording's start."""
    if not (os.environ.get("WAYLAND_DISPLAY") and os.environ.get("SWAYSOCK")):
        raise SystemExit("--portal needs the Wayland test desktop (scripts/with-wayland-desktop)")
    work = tempfile.mkdtemp(prefix="brimvale-bench-portal-")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recogniser)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    log = os.path.join(work, "portal.jsonl")
    portals = subprocess.Popen([sys.executable, FAKE_PORTALS, "--log", log])
    deadline = time.monotonic() + 30
    while not (os.path.exists(log) and '"ready"' in open(log).read()):
        if portals.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("the stand-in portals did not start")
        time.sleep(0.05)
    settings = {"onboarding_completed": True, "language": "en", "service": "remote-server",
                "remote_server_url": f"http://127.0.0.1:{server.server_address[1]}", "hotkey_mode": "hold",
                "hotkey_combination": ["ctrl", "alt", "b"]}

    def prepare(folder):
        with open(os.path.join(folder, "settings.json"), "w") as f:
            json.dump(settings, f)
    app = App(args.exe, {"BRIMVALE_DATA_DIR": "{dir}", "XDG_STATE_HOME": "{dir}/state", "BRIMVALE_SHELL": "gtk"},
              prepare)
    result = {}
    try:
        app.wait_for_start_up()
        wait_for_count(app, PORTAL_BOUND, 1)
        time.sleep(3.0)  # the poller idle, as at a user's press
        times = []
        for n in range(1, args.runs + 1):
            t0 = time.monotonic()
            portal_control("Press")
            times.append((wait_for_count(app, STARTED, n) - t0) * 1000.0)
            time.sleep(0.5)
            portal_control("Release")
            wait_for_count(app, PORTAL_STOPPED, n)
            time.sleep(3.0)
        result["portal_press_to_start_ms_median"] = round(statistics.median(times), 2)
        result["portal_press_to_start_ms_max"] = round(max(times), 2)
        time.sleep(3.0)
        result.update(idle_wakeups(app.proc.pid, args.idle))
    finally:
        app.stop()
        portals.kill()
        portals.wait()
        server.shutdown()
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--idle", type=float, default=10.0, help="idle window in seconds")
    parser.add_argument("--keyboard-bench", help="build/bench_hotkey_paths, run too")
    parser.add_argument("--portal", action="store_true", help="time the GlobalShortcuts portal's path instead")
    args = parser.parse_args()
    if args.portal:
        return portal_figures(args)

    app = App(args.exe, E2E_ENV, tiny_whisper_setup(args.fixtures))
    result = {}
    try:
        app.wait_for_bridge()
        app.wait_for_start_up()
        app.wait_for_model_warm_up()
        env = later_env(app)
        times = []
        for n in range(1, args.runs + 1):
            t0 = time.monotonic()
            subprocess.run([args.exe, "--start-transcription"], env=env, capture_output=True, timeout=60, check=True)
            times.append((wait_for_count(app, STARTED, n) - t0) * 1000.0)
            time.sleep(0.5)
            subprocess.run([args.exe, "--stop-transcription"], env=env, capture_output=True, timeout=60, check=True)
            wait_for_count(app, STOPPED, n)
            time.sleep(1.0)
        result["binding_press_to_start_ms_median"] = round(statistics.median(times), 1)
        result["binding_press_to_start_ms_max"] = round(max(times), 1)

        time.sleep(3.0)
        result.update(idle_wakeups(app.proc.pid, args.idle))
    finally:
        app.stop()

    if args.keyboard_bench:
        ran = subprocess.run([args.keyboard_bench, "--benchmark_format=json"], capture_output=True, text=True,
                             timeout=600)
        for bench in json.loads(ran.stdout).get("benchmarks", []):
            name = bench["name"].split("/")[0].removeprefix("BM_Hotkey")
            if bench.get("error_occurred"):
                result[name] = {"skipped": bench.get("error_message", "")}
                continue
            result[name] = {k: round(v, 2) for k, v in bench.items()
                            if k.startswith(("press_to_start", "poller_idle", "keyboard_wait"))}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
