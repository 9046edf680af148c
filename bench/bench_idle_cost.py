#!/usr/bin/env python3
"""What the real program costs while it sits idle with the floating bar shown.

Starts the real executable in its GTK/WebKitGTK shell as a set-up user would
meet it (a throwaway data folder whose settings say onboarding is done, no
model loaded), waits for the start to settle, then reads /proc for every
process of the program (brimvale and the WebKit web and network processes it
spawned, found by walking its process tree) over a measuring window and
prints, per process, its CPU in % of one core over the window and its
resident memory at the end, with the totals. Run it on a desktop:

    scripts/with-desktop python3 bench/bench_idle_cost.py --exe build/brimvale [SETTLE_S [MEASURE_S]]

The defaults (20 s settle, 60 s measure) are the ones the idle goal is set
for; shorter windows give a quick reading while iterating. --json prints one
JSON line instead of the table.
"""
import argparse
import ctypes
import json
import os
import shutil
import subprocess
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")


def children_of():
    """Parent pid -> its child pids, for every process now running."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def descendants(root):
    """The root and every process below it."""
    tree = children_of()
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(tree.get(pid, []))
    return found


def sample(pid):
    """(name, CPU ticks used so far, RSS bytes) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        with open(f"/proc/{pid}/statm") as f:
            rss_pages = int(f.read().split()[1])
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    fields = stat[stat.rindex(")") + 2:].split()
    # utime and stime are fields 14 and 15 of the line; fields[0] is field 3.
    return name, int(fields[11]) + int(fields[12]), rss_pages * PAGE_BYTES


def measure(root, seconds):
    """Per process of root's tree: name, % of one core over `seconds`, RSS MB at the end."""
    before = {pid: s for pid in descendants(root) if (s := sample(pid))}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    rows = []
    for pid in descendants(root):
        now = sample(pid)
        if now is None:
            continue
        name, ticks, rss = now
        used = ticks - before[pid][1] if pid in before else ticks
        rows.append({"pid": pid, "name": name, "cpu_percent": round(100.0 * used / CLOCK_TICKS / elapsed, 2),
                     "rss_mb": round(rss / 2**20, 1)})
    return rows


def park_pointer():
    """Moves the pointer to the screen's top-left corner, away from the bar.
    Over the bar's transparent margin the page polls the pointer to take it
    back, which is work a user's resting pointer rarely causes; the figure
    should not depend on where the display happened to put the pointer."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the display to park the pointer")
    x11.XWarpPointer(display, 0, x11.XDefaultRootWindow(display), 0, 0, 0, 0, 0, 0)
    x11.XCloseDisplay(display)


def start(exe, data_dir, extra_env):
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump({"onboarding_completed": True, "language": "en", "theme": "dark"}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
    env.update({"HOME": data_dir, "XDG_CONFIG_HOME": os.path.join(data_dir, "config"),
                "XDG_CACHE_HOME": os.path.join(data_dir, "cache"), "BRIMVALE_DATA_DIR": data_dir})
    env.update(extra_env)
    log = open(os.path.join(data_dir, "stderr.log"), "w")
    return subprocess.Popen([exe], env=env, stdout=log, stderr=log)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default="build/brimvale")
    parser.add_argument("settle", nargs="?", type=float, default=20.0, help="seconds to wait after the start")
    parser.add_argument("measure", nargs="?", type=float, default=60.0, help="seconds to measure over")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an extra environment variable for the program (e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("needs a desktop: run it under scripts/with-desktop")

    data_dir = tempfile.mkdtemp(prefix="brimvale-idle-")
    park_pointer()
    proc = start(os.path.abspath(args.exe), data_dir, dict(e.split("=", 1) for e in args.env))
    try:
        time.sleep(args.settle)
        if proc.poll() is not None:
            with open(os.path.join(data_dir, "stderr.log")) as f:
                raise SystemExit(f"the program ended during the settle (exit {proc.returncode}):\n{f.read()[-4000:]}")
        rows = measure(proc.pid, args.measure)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(data_dir, ignore_errors=True)

    total = {"cpu_percent": round(sum(r["cpu_percent"] for r in rows), 2), "rss_mb": round(sum(r["rss_mb"] for r in rows), 1)}
    if args.json:
        print(json.dumps({"settle_s": args.settle, "measure_s": args.measure, "processes": rows, "total": total}))
        return
    print(f"idle after {args.settle:g} s, measured over {args.measure:g} s")
    print(f"{'pid':>8}  {'process':<24} {'CPU % of a core':>16} {'RSS MB':>8}")
    for r in rows:
        print(f"{r['pid']:>8}  {r['name']:<24} {r['cpu_percent']:>16.2f} {r['rss_mb']:>8.1f}")
    print(f"{'':>8}  {'total':<24} {total['cpu_percent']:>16.2f} {total['rss_mb']:>8.1f}")


if __name__ == "__main__":
    main()
