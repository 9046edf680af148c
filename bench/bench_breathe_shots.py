#!/usr/bin/env python3
"""How the idle bar's mic glow looks over one breathe, on the screen.

Starts the real executable as a set-up user meets it (no automated-run mode,
the real Linux platform, no model) with the bar at a known place, waits until
it shows and its glow breathes, then reads the bar's pixels off the screen:

- steps: for one cycle and a bit, as often as the X server answers, every
  picture that differs from the one before, with the time it showed. The
  largest channel difference between two pictures in a row is the largest
  jump the eye can catch; how many there are a cycle is how often the page
  repaints.
- series: COUNT shots PERIOD s apart (by default every 0.25 s for 5 s),
  written as PNG files and as one strip side by side, with the largest
  channel difference between neighbouring shots.

With --compare DIR (the folder of an earlier run, say before a change) the
series is set beside that one: the earlier series is turned by whole shots
to where it matches best (the two runs start their cycles at other times)
and the largest and mean channel differences of the pairs are printed.

With --watch SECONDS the bar is read as fast as the X server answers for that
long after the series, and every picture whose mean level moves by more than
FLICKER_MEAN_LEVELS from the one before is listed with its time: a glow step
moves the bar's mean by a tenth of a level or less, a picture in which the
pill's content shows dimmed moves it by more than half a level.

    scripts/with-desktop python3 bench/bench_breathe_shots.py --exe build/brimvale --out DIR \
        [--compare EARLIER_DIR] [--period 0.25] [--count 21] [--watch SECONDS]

--json prints the figures as one JSON line. Needs python3-numpy.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import numpy  # noqa: E402
import x_desktop  # noqa: E402
from bridge_client import die_with_parent  # noqa: E402
from real_shell import BAR_PLACE, BAR_SIZE  # noqa: E402
from real_shell_windows_test import screen_pixels  # noqa: E402

CYCLE_S = 5.0
SHOW_WITHIN_S = 90
# After the bar shows: its bloom, its first reports and the start-up hint above
# the pill are over.
SETTLE_S = 12.0
# A change of a soft glow by this many levels (of 255) or fewer is not seen.
VISIBLE_LEVELS = 3
# A change of the whole bar's mean level by more than this between two
# pictures in a row is more than a glow step.
FLICKER_MEAN_LEVELS = 0.3


def write_png(path, pixels):
    """An RGB array as an 8-bit PNG file."""
    height, width, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[row].tobytes() for row in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def largest_difference(a, b):
    return int(numpy.abs(a.astype(int) - b.astype(int)).max())


def start(exe, data_dir):
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump({"onboarding_completed": True, "language": "en", "theme": "dark",
                   "floating_bar_x": BAR_PLACE[0], "floating_bar_y": BAR_PLACE[1]}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
    env.update({"HOME": data_dir, "XDG_CONFIG_HOME": os.path.join(data_dir, "config"),
                "XDG_CACHE_HOME": os.path.join(data_dir, "cache"), "BRIMVALE_DATA_DIR": data_dir})
    log = open(os.path.join(data_dir, "output.log"), "w")
    return subprocess.Popen([exe], env=env, stdout=log, stderr=log, preexec_fn=die_with_parent)


def wait_for(check, what, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value is not None and value is not False:
            return value
        time.sleep(0.05)
    raise SystemExit(f"{what} within {timeout} s")


def steps(x, seconds):
    """(time, pixels) of every picture of the bar that differs from the one
    before, read as fast as the X server answers for `seconds`."""
    found = []
    last = None
    began = time.monotonic()
    while (now := time.monotonic()) - began < seconds:
        pixels = screen_pixels(x, BAR_PLACE[0], BAR_PLACE[1], *BAR_SIZE)
        if pixels is not None and (last is None or largest_difference(pixels, last) > 0):
            found.append((now - began, pixels))
            last = pixels
    return found


def series(x, period, count):
    shots = []
    began = time.monotonic()
    for i in range(count):
        time.sleep(max(0.0, began + i * period - time.monotonic()))
        shots.append(screen_pixels(x, BAR_PLACE[0], BAR_PLACE[1], *BAR_SIZE))
    return shots


def flickers(changes):
    """(time, mean level change, box of the changed pixels) of every picture
    of `changes` whose mean level moves by more than FLICKER_MEAN_LEVELS from
    the one before."""
    found = []
    for (_, a), (t, b) in zip(changes, changes[1:]):
        moved = float(b.astype(float).mean() - a.astype(float).mean())
        if abs(moved) <= FLICKER_MEAN_LEVELS:
            continue
        ys, xs = numpy.nonzero(numpy.abs(b.astype(int) - a.astype(int)).max(axis=2) > VISIBLE_LEVELS)
        box = [int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1] if len(xs) else []
        found.append({"at_s": round(t, 2), "mean_levels": round(moved, 2), "box": box})
    return found


def compare(shots, earlier, period):
    """The best whole-shot turn of `earlier` against `shots` (over the shots
    of one cycle) and the largest and mean channel differences of the pairs."""
    cycle = min(len(shots), len(earlier), max(1, round(CYCLE_S / period)))
    best = None
    for turn in range(cycle):
        pairs = [(shots[i], earlier[(i + turn) % cycle]) for i in range(cycle)]
        mean = float(numpy.mean([numpy.abs(a.astype(int) - b.astype(int)).mean() for a, b in pairs]))
        if best is None or mean < best[1]:
            best = (turn, mean, max(largest_difference(a, b) for a, b in pairs))
    return {"turn_shots": best[0], "mean_levels": round(best[1], 3), "largest_levels": best[2]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default="build/brimvale")
    parser.add_argument("--out", required=True, help="folder for the shots")
    parser.add_argument("--compare", metavar="DIR", help="the folder of an earlier run")
    parser.add_argument("--period", type=float, default=0.25)
    parser.add_argument("--count", type=int, default=21)
    parser.add_argument("--watch", type=float, default=0.0, metavar="SECONDS",
                        help="after the series, list the pictures that move more than a glow step over SECONDS")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()

    x = x_desktop.Display()
    x.move(20, 20)  # away from the bar: over it the page follows the pointer
    subprocess.run(["xset", "s", "off"], check=False)
    data_dir = tempfile.mkdtemp(prefix="brimvale-breathe-")
    proc = start(os.path.abspath(args.exe), data_dir)
    try:
        def bar_in_place():
            window = x.shown("main")
            geometry = x.geometry(window) if window else None
            return bool(geometry) and (geometry["x"], geometry["y"], geometry["width"], geometry["height"]) == (
                *BAR_PLACE, *BAR_SIZE)
        wait_for(bar_in_place, "the bar did not show at its place", SHOW_WITHIN_S)
        time.sleep(SETTLE_S)
        changes = steps(x, CYCLE_S * 1.2)
        shots = series(x, args.period, args.count)
        watched = steps(x, args.watch) if args.watch > 0 else []
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(data_dir, ignore_errors=True)
        x.close()
    if any(shot is None for shot in shots):
        raise SystemExit("the bar could not be read off the screen")

    jumps = [largest_difference(b[1], a[1]) for a, b in zip(changes, changes[1:])]
    # How many pixels moved by more than VISIBLE_LEVELS in the largest jump: a
    # glow step moves hundreds, a stray pixel at an edge a handful.
    widest = max(zip(changes, changes[1:]), key=lambda pair: largest_difference(pair[1][1], pair[0][1]), default=None)
    jump_pixels = int((numpy.abs(widest[1][1].astype(int) - widest[0][1].astype(int)).max(axis=2)
                       > VISIBLE_LEVELS).sum()) if widest else 0
    neighbours = [largest_difference(b, a) for a, b in zip(shots, shots[1:])]
    os.makedirs(args.out, exist_ok=True)
    for i, shot in enumerate(shots):
        write_png(os.path.join(args.out, f"shot-{i:02d}.png"), shot)
    write_png(os.path.join(args.out, "strip.png"), numpy.concatenate(shots, axis=1))
    numpy.save(os.path.join(args.out, "shots.npy"), numpy.stack(shots))
    figures = {
        "pictures_a_cycle": round(len(changes) / (CYCLE_S * 1.2) * CYCLE_S, 1),
        "largest_jump_levels": max(jumps, default=0),
        "largest_jump_pixels_over_visible": jump_pixels,
        "neighbour_shots_largest_levels": max(neighbours, default=0),
        "neighbour_shots_levels": neighbours,
        "cycle_range_levels": max(largest_difference(a, b) for a in shots for b in shots),
    }
    if args.watch > 0:
        figures["flickers"] = flickers(watched)
    if args.compare:
        figures["against_earlier"] = compare(shots, list(numpy.load(os.path.join(args.compare, "shots.npy"))),
                                            args.period)
    with open(os.path.join(args.out, "figures.json"), "w") as f:
        json.dump(figures, f, indent=1)
    if args.json:
        print(json.dumps(figures))
        return
    print(f"pictures a cycle: {figures['pictures_a_cycle']}, the largest jump between two in a row: "
          f"{figures['largest_jump_levels']} levels ({jump_pixels} pixels by more than {VISIBLE_LEVELS})")
    print(f"the glow's whole range over the series: {figures['cycle_range_levels']} levels")
    print(f"series every {args.period} s: neighbouring shots differ by at most "
          f"{figures['neighbour_shots_largest_levels']} levels ({' '.join(map(str, neighbours))})")
    if args.compare:
        c = figures["against_earlier"]
        print(f"against {args.compare} (turned by {c['turn_shots']} shots): mean {c['mean_levels']} levels, "
              f"largest {c['largest_levels']}")
    if args.watch > 0:
        listed = ", ".join(f"{f['at_s']} s ({f['mean_levels']:+} levels in {f['box']})" for f in figures["flickers"])
        print(f"over {args.watch} s, pictures that move more than a glow step: {len(figures['flickers'])}"
              + (f": {listed}" if listed else ""))
    print(f"shots in {args.out}")


if __name__ == "__main__":
    main()
