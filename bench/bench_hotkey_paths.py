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

Prints one JSON line.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from bridge_client import App, E2E_ENV, tiny_whisper_setup  # noqa: E402

STARTED = "Binding (Hold): starting recording"
STOPPED = "CLI: --stop-transcription received"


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--idle", type=float, default=10.0, help="idle window in seconds")
    parser.add_argument("--keyboard-bench", help="build/bench_hotkey_paths, run too")
    args = parser.parse_args()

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
        before = thread_switches(app.proc.pid)
        time.sleep(args.idle)
        after = thread_switches(app.proc.pid)
        rates = []
        for tid, (name, count) in after.items():
            if tid in before:
                rates.append((round((count - before[tid][1]) / args.idle, 1), name, int(tid)))
        rates.sort(reverse=True)
        result["idle_wakeups_per_s_total"] = round(sum(r[0] for r in rates), 1)
        result["idle_wakeups_per_s_busiest_threads"] = [{"thread": n, "tid": t, "per_s": r} for r, n, t in rates[:8]]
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
