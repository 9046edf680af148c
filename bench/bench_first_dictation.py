#!/usr/bin/env python3
"""The first dictation after a start against the ones after it.

Starts the real executable fresh on the simulated platform with the tiny
Whisper model installed, waits until the model is loaded and warmed up, then
dictates the same speech several times and times each `stop_recording` →
`bv:transcription_completed`. Prints one JSON line: the first dictation's
milliseconds, the median of the later ones and their ratio, all from one run.
A ratio near 1 means nothing lazily made on the dictation's path is left for
the user's first dictation to pay for.

    python3 bench/bench_first_dictation.py --exe build/brimvale --fixtures build/fixtures [--runs 5] [--starts 2]
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from bridge_client import App, E2E_ENV, EventTap, request, tiny_whisper_setup  # noqa: E402

WARMED_UP = "Whisper warmup complete"
RECORD_SECONDS = 4.0


def one_start(exe, fixtures, runs):
    """Milliseconds of each dictation of one fresh start, in order."""
    app = App(exe, E2E_ENV, tiny_whisper_setup(fixtures))
    try:
        app.wait_for_bridge()
        deadline = time.time() + 240
        while WARMED_UP not in app.logged():
            if time.time() > deadline:
                raise SystemExit(f"the model was not warmed up within 240 s:\n{app.output()}")
            time.sleep(0.05)
        tap = EventTap(app.port, app.token, timeout=120)
        speech = os.path.join(fixtures, "speech-en.wav")
        times = []
        for _ in range(runs):
            done = len(tap.named("bv:transcription_completed"))
            started = app.start_recording_once_loaded()
            if not started.get("ok"):
                raise SystemExit(f"start_recording failed: {started}")
            request(app.port, "/sim/mic", app.token, {"wav": speech})
            time.sleep(RECORD_SECONDS)
            t0 = time.monotonic()
            app.engine("stop_recording")
            while len(tap.named("bv:transcription_completed")) == done:
                if time.monotonic() - t0 > 120:
                    raise SystemExit(f"no bv:transcription_completed within 120 s:\n{app.output()}")
                time.sleep(0.002)
            times.append((time.monotonic() - t0) * 1000.0)
            # Let delivery and the history write of this dictation finish.
            time.sleep(1.0)
        tap.close()
        return times
    finally:
        app.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--runs", type=int, default=5, help="dictations per start (at least 2)")
    parser.add_argument("--starts", type=int, default=2, help="fresh starts")
    args = parser.parse_args()
    runs = max(2, args.runs)
    firsts, steady = [], []
    for _ in range(max(1, args.starts)):
        times = one_start(args.exe, args.fixtures, runs)
        firsts.append(times[0])
        steady.extend(times[1:])
    first_ms = statistics.median(firsts)
    steady_ms = statistics.median(steady)
    print(json.dumps({"first_ms": round(first_ms, 1), "steady_ms": round(steady_ms, 1),
                      "first_over_steady": round(first_ms / steady_ms, 3),
                      "firsts_ms": [round(t, 1) for t in firsts]}))


if __name__ == "__main__":
    main()
