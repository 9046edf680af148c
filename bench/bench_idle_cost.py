#!/usr/bin/env python3
"""What the real program costs while it sits idle with the floating bar shown,
and while it records.

Idle: starts the real executable in its GTK/WebKitGTK shell as a set-up user
would meet it (a throwaway data folder whose settings say onboarding is done,
no model loaded), waits for the start to settle, then reads /proc for every
process of the program (brimvale and the WebKit web and network processes it
spawned, found by walking its process tree) over a measuring window and
prints, per process, its CPU in % of one core over the window and its
memory at the end, with the totals: RSS; PSS, which splits the pages that
processes share (the WebKit and GTK libraries every one of them maps)
between them, so that its total counts them once; and USS, the pages only
that process maps.

Recording: starts the program again in the automated-run mode (GTK shell, the
real Linux platform and its sound server, the fixtures' tiny Whisper model,
the loopback test bridge), plays the speech fixture into the test desktop's
virtual microphone in a loop, starts a recording through the bridge once the
model is loaded and measures the same figures over the recording.

Floor (--floor): starts build/bench_webkit_floor, GTK and WebKitGTK
with the windows and WebKit settings the shell opens at idle over empty
pages, and measures it over the same window after the same settle. Its
figures are what the toolkit costs before any page or code of ours; they are
printed beside the program's, process by process.

Both phases also list the UI process's busiest threads by name, so the
interface's share (the main thread, WebKit's threads in the UI process) can
be told from recognition's and the capture's. Run it on a desktop:

    scripts/with-desktop python3 bench/bench_idle_cost.py --exe build/brimvale [SETTLE_S [MEASURE_S]] \
        [--recording S] [--fixtures build/fixtures] [--mappings N] [--floor [--floor-exe EXE]]

The defaults (20 s settle, 60 s measure, 30 s recording) are the ones the
goals are set for; shorter windows give a quick reading while iterating.
--recording 0 skips the recording phase. --mappings N adds the UI process's
N largest mapped files by RSS at the end of the idle phase (which libraries
it has paged in), for the floor program too. A second idle phase runs the
program with the desktop's animations off (GTK's gtk-enable-animations=0,
which the pages take for reduced motion: no breathe); --no-still skips it.
The end lists the idle figures beside their goals. --json prints one JSON
line instead of the tables.
"""
import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from bridge_client import App, E2E_ENV, tiny_whisper_setup  # noqa: E402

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


def shared_split(pid):
    """(PSS, USS) bytes of a process, or None when it is gone. PSS: its
    private pages plus its share of each page it maps together with others.
    The program's processes map the same WebKit, JavaScriptCore and GTK
    libraries (130-150 MB of clean pages each), which an RSS sum counts once
    per process and a PSS sum once in all. PSS also shares pages with other
    programs on the machine that map the same libraries, so on a shared
    machine USS, the pages only this process maps, is the steadier figure."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Private_Clean", "Private_Dirty"):
                    fields[name] = int(rest.split()[0]) * 1024
    except OSError:
        return None
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def thread_ticks(pid):
    """Thread id -> (name, CPU ticks used so far) for every thread of a process."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        threads[int(tid)] = (stat[stat.index("(") + 1:stat.rindex(")")], int(fields[11]) + int(fields[12]))
    return threads


def rss_by_mapping(pid):
    """Resident and private KiB of a process per mapped file (by file name;
    "[anon]" for anonymous memory, "[heap]", "[stack]"), largest first: which
    libraries a process has paged in and how much memory is its own."""
    per = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if not parts[0].endswith(":"):
                    # A mapping's header: range, perms, offset, device, inode[, path].
                    name = os.path.basename(parts[5]) if len(parts) > 5 and parts[5].startswith("/") else (
                        parts[5] if len(parts) > 5 else "[anon]")
                    per.setdefault(name, [0, 0])
                elif parts[0] == "Rss:":
                    per[name][0] += int(parts[1])
                elif parts[0] in ("Private_Clean:", "Private_Dirty:"):
                    per[name][1] += int(parts[1])
    except OSError:
        return []
    return sorted(([n, rss, private] for n, (rss, private) in per.items()), key=lambda row: -row[1])


# How many of brimvale's threads the report names.
BUSIEST_THREADS = 8


def measure(root, seconds):
    """Per process of root's tree: name, % of one core over `seconds`, RSS MB
    at the end; and root's busiest threads: name, % of one core."""
    before = {pid: s for pid in descendants(root) if (s := sample(pid))}
    threads_before = thread_ticks(root)
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    threads_after = thread_ticks(root)
    rows = []
    for pid in descendants(root):
        now = sample(pid)
        if now is None:
            continue
        name, ticks, rss = now
        used = ticks - before[pid][1] if pid in before else ticks
        pss, uss = shared_split(pid) or (0, 0)
        rows.append({"pid": pid, "name": name, "cpu_percent": round(100.0 * used / CLOCK_TICKS / elapsed, 2),
                     "rss_mb": round(rss / 2**20, 1), "pss_mb": round(pss / 2**20, 1), "uss_mb": round(uss / 2**20, 1)})
    threads = []
    for tid, (name, ticks) in threads_after.items():
        used = ticks - threads_before[tid][1] if tid in threads_before else ticks
        threads.append({"tid": tid, "name": name, "cpu_percent": round(100.0 * used / CLOCK_TICKS / elapsed, 2)})
    threads.sort(key=lambda t: t["cpu_percent"], reverse=True)
    return rows, threads[:BUSIEST_THREADS]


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


def start(exe, data_dir, extra_env, animations=True):
    """Starts `exe` with its home, configuration, cache and data in
    `data_dir`, where a set-up user's settings wait for it. Without
    `animations` the desktop's animations are off (GTK's
    gtk-enable-animations=0, which the pages see as reduced motion)."""
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump({"onboarding_completed": True, "language": "en", "theme": "dark"}, f)
    if not animations:
        gtk_dir = os.path.join(data_dir, "config", "gtk-3.0")
        os.makedirs(gtk_dir, exist_ok=True)
        with open(os.path.join(gtk_dir, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=0\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMVALE_")}
    env.update({"HOME": data_dir, "XDG_CONFIG_HOME": os.path.join(data_dir, "config"),
                "XDG_CACHE_HOME": os.path.join(data_dir, "cache"), "BRIMVALE_DATA_DIR": data_dir})
    env.update(extra_env)
    log = open(os.path.join(data_dir, "stderr.log"), "w")
    return subprocess.Popen([exe], env=env, stdout=log, stderr=log)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def idle_phase(args, exe, extra_env, animations=True):
    data_dir = tempfile.mkdtemp(prefix="brimvale-idle-")
    proc = start(os.path.abspath(exe), data_dir, extra_env, animations)
    try:
        time.sleep(args.settle)
        if proc.poll() is not None:
            with open(os.path.join(data_dir, "stderr.log")) as f:
                raise SystemExit(f"the program ended during the settle (exit {proc.returncode}):\n{f.read()[-4000:]}")
        rows, threads = measure(proc.pid, args.measure)
        mappings = rss_by_mapping(proc.pid)[:args.mappings] if args.mappings > 0 else []
        return rows, threads, mappings
    finally:
        stop(proc)
        shutil.rmtree(data_dir, ignore_errors=True)


def role(name):
    """What a process of the tree is: the UI process, a web process or the
    network process (their names, cut to 15 characters by the kernel)."""
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return name


def print_side_by_side(program, floor):
    """The program's and the floor's idle figures per kind of process and in
    total: CPU % of one core, RSS, PSS and USS MB."""
    def by_role(rows, ui_name):
        grouped = {}
        for r in rows:
            kind = role(r["name"])
            kind = "UI process" if kind == ui_name else kind
            g = grouped.setdefault(kind, {"count": 0, "cpu_percent": 0.0, "rss_mb": 0.0, "pss_mb": 0.0, "uss_mb": 0.0})
            g["count"] += 1
            for key in ("cpu_percent", "rss_mb", "pss_mb", "uss_mb"):
                g[key] += r[key]
        return grouped
    ours = by_role(program["processes"], program["processes"][0]["name"] if program["processes"] else "")
    base = by_role(floor["processes"], floor["processes"][0]["name"] if floor["processes"] else "")
    kinds = ["UI process", "web", "network"] + sorted((set(ours) | set(base)) - {"UI process", "web", "network"})
    print("idle, the program beside the toolkit's floor (CPU % of one core, MB)")
    print(f"{'process':<14} {'CPU':>7} {'floor':>7}   {'RSS':>7} {'floor':>7}   {'PSS':>7} {'floor':>7}"
          f"   {'USS':>7} {'floor':>7}")
    empty = {"count": 0, "cpu_percent": 0.0, "rss_mb": 0.0, "pss_mb": 0.0, "uss_mb": 0.0}
    for kind in kinds + ["total"]:
        if kind == "total":
            a, b = program["total"], floor["total"]
            label = "total"
        else:
            a, b = ours.get(kind, empty), base.get(kind, empty)
            label = kind if max(a["count"], b["count"]) <= 1 else f"{kind} ({a['count']}/{b['count']})"
        print(f"{label:<14} {a['cpu_percent']:>7.2f} {b['cpu_percent']:>7.2f}   {a['rss_mb']:>7.1f} {b['rss_mb']:>7.1f}"
              f"   {a['pss_mb']:>7.1f} {b['pss_mb']:>7.1f}   {a['uss_mb']:>7.1f} {b['uss_mb']:>7.1f}")


# How long the recording phase waits for the start-up (the model's load and warm-up).
START_UP_TIMEOUT_S = 240
# After the start-up: the bar's page and the pre-warmed settings page settle.
RECORDING_SETTLE_S = 5.0


def recording_phase(args, extra_env):
    """Per-process figures and brimvale's busiest threads over `args.recording`
    seconds of a recording on the virtual microphone."""
    speech = os.path.join(args.fixtures, "speech-en.wav")
    for needed in (speech, os.path.join(args.fixtures, "tiny-whisper.bin")):
        if not os.path.exists(needed):
            raise SystemExit(f"{needed} missing: build the fixtures first")
    if shutil.which("paplay") is None or subprocess.run(["pactl", "info"], capture_output=True).returncode != 0:
        raise SystemExit("the recording phase needs paplay and the test desktop's sound server (scripts/with-desktop)")
    # The real Linux platform: the sound server's devices, not the simulated ones.
    env = {k: v for k, v in E2E_ENV.items() if k != "BRIMVALE_PLATFORM"}
    # The updater asks a closed port on this machine: its checks fail at once, offline.
    env.update({"BRIMVALE_SHELL": "gtk", "BRIMVALE_TEST_UPDATER_ENDPOINT": "https://127.0.0.1:1/latest.json"})
    env.update(extra_env)
    app = App(os.path.abspath(args.exe), env, tiny_whisper_setup(args.fixtures, theme="dark"))
    player = None
    try:
        app.wait_for_bridge()
        app.wait_for_start_up(START_UP_TIMEOUT_S)
        time.sleep(RECORDING_SETTLE_S)
        # The test desktop's source "mic" remaps the monitor of the null sink
        # "micfeed": what plays there is what the microphone hears.
        player = subprocess.Popen(["sh", "-c", 'while paplay -d micfeed "$1"; do :; done', "loop", speech],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        started = app.start_recording_once_loaded()
        if started != {"ok": True, "value": {"status": "recording"}}:
            raise SystemExit(f"start_recording failed: {started}\n{app.output()[-4000:]}")
        # The first second holds the capture's and the bar's own start.
        time.sleep(1.0)
        figures = measure(app.proc.pid, args.recording)
        stopped = app.engine("stop_recording")
        if not stopped.get("ok"):
            raise SystemExit(f"stop_recording failed: {stopped}\n{app.output()[-4000:]}")
        return figures
    finally:
        if player is not None:
            os.killpg(player.pid, 15)
            player.wait()
        app.stop()


def print_table(title, rows, threads, total):
    print(title)
    print(f"{'pid':>8}  {'process':<24} {'CPU % of a core':>16} {'RSS MB':>8} {'PSS MB':>8} {'USS MB':>8}")
    for r in rows:
        print(f"{r['pid']:>8}  {r['name']:<24} {r['cpu_percent']:>16.2f} {r['rss_mb']:>8.1f} {r['pss_mb']:>8.1f}"
              f" {r['uss_mb']:>8.1f}")
    print(f"{'':>8}  {'total':<24} {total['cpu_percent']:>16.2f} {total['rss_mb']:>8.1f} {total['pss_mb']:>8.1f}"
          f" {total['uss_mb']:>8.1f}")
    print("the UI process's busiest threads:")
    for t in threads:
        print(f"{t['tid']:>8}  {t['name']:<24} {t['cpu_percent']:>16.2f}")


def print_mappings(mappings):
    if not mappings:
        return
    print("the UI process's largest mappings at idle:")
    print(f"{'RSS MB':>8} {'private MB':>11}  file")
    for name, rss, private in mappings:
        print(f"{rss / 1024:>8.1f} {private / 1024:>11.1f}  {name}")


# The idle goals, % of one core: the bar breathing and the desktop's
# animations off (no breathe). The PSS has no fixed goal: a shared library's
# pages are split among every process on the machine that maps them, so the
# same program measures about twice as much on a quiet machine as beside
# other toolkit programs. It is compared with an earlier build measured in
# the same session, and shown above the toolkit's floor measured beside it.
GOAL_BREATHING_PERCENT = 0.7
GOAL_STILL_PERCENT = 0.4


def print_goals(result):
    """The idle figures beside their goals, one line each, with the UI and
    web processes' shares."""
    def split(rows):
        ui = sum(r["cpu_percent"] for r in rows if role(r["name"]) not in ("web", "network"))
        web = sum(r["cpu_percent"] for r in rows if role(r["name"]) == "web")
        return f"UI {ui:.2f}, web {web:.2f}"

    def verdict(ok):
        return "met" if ok else "NOT MET"

    print("idle goals")
    total = result["total"]
    print(f"  breathing:       total {total['cpu_percent']:.2f} % of a core ({split(result['processes'])}),"
          f" goal <= {GOAL_BREATHING_PERCENT} %: {verdict(total['cpu_percent'] <= GOAL_BREATHING_PERCENT)}")
    if "still" in result:
        still = result["still"]["total"]
        print(f"  animations off:  total {still['cpu_percent']:.2f} % of a core ({split(result['still']['processes'])}),"
              f" goal <= {GOAL_STILL_PERCENT} %: {verdict(still['cpu_percent'] <= GOAL_STILL_PERCENT)}")
    above = ""
    if "floor" in result:
        above = f", {total['pss_mb'] - result['floor']['total']['pss_mb']:.1f} MB above the toolkit's floor"
    print(f"  PSS breathing:   {total['pss_mb']:.1f} MB (USS {total['uss_mb']:.1f}){above};"
          " compare with an earlier build run in the same session")
    if "floor" in result:
        print(f"  toolkit's floor: total {result['floor']['total']['cpu_percent']:.2f} % of a core,"
              f" PSS {result['floor']['total']['pss_mb']:.1f} MB")


def totals(rows):
    return {"cpu_percent": round(sum(r["cpu_percent"] for r in rows), 2),
            "rss_mb": round(sum(r["rss_mb"] for r in rows), 1),
            "pss_mb": round(sum(r["pss_mb"] for r in rows), 1),
            "uss_mb": round(sum(r["uss_mb"] for r in rows), 1)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default="build/brimvale")
    parser.add_argument("settle", nargs="?", type=float, default=20.0, help="seconds to wait after the start")
    parser.add_argument("measure", nargs="?", type=float, default=60.0, help="seconds to measure over")
    parser.add_argument("--recording", type=float, default=30.0, metavar="S",
                        help="seconds to measure a recording over (0 skips the recording phase)")
    parser.add_argument("--fixtures", default="build/fixtures", help="where the tiny Whisper model and the speech are")
    parser.add_argument("--mappings", type=int, default=0, metavar="N",
                        help="also list the UI process's N largest mapped files by RSS at the end of the idle phase")
    parser.add_argument("--floor", action="store_true",
                        help="also measure the toolkit's floor program at idle")
    parser.add_argument("--floor-exe", default="build/bench_webkit_floor", metavar="EXE",
                        help="the floor program (default build/bench_webkit_floor)")
    parser.add_argument("--no-still", action="store_true",
                        help="skip the idle phase with the desktop's animations off")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an extra environment variable for the program and the floor program "
                             "(e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        raise SystemExit("needs a desktop: run it under scripts/with-desktop")
    extra_env = dict(e.split("=", 1) for e in args.env)

    park_pointer()
    rows, threads, mappings = idle_phase(args, args.exe, extra_env)
    result = {"settle_s": args.settle, "measure_s": args.measure, "processes": rows, "total": totals(rows),
              "threads": threads}
    if mappings:
        result["mappings_kib"] = mappings
    if not args.no_still:
        park_pointer()
        still_rows, still_threads, _ = idle_phase(args, args.exe, extra_env, animations=False)
        result["still"] = {"processes": still_rows, "total": totals(still_rows), "threads": still_threads}
    if args.floor:
        park_pointer()
        floor_rows, floor_threads, floor_mappings = idle_phase(args, args.floor_exe, extra_env)
        result["floor"] = {"processes": floor_rows, "total": totals(floor_rows), "threads": floor_threads}
        if floor_mappings:
            result["floor"]["mappings_kib"] = floor_mappings
    if args.recording > 0:
        park_pointer()
        rec_rows, rec_threads = recording_phase(args, extra_env)
        result["recording"] = {"measure_s": args.recording, "processes": rec_rows, "total": totals(rec_rows),
                               "threads": rec_threads}
    if args.json:
        print(json.dumps(result))
        return
    print_table(f"idle after {args.settle:g} s, measured over {args.measure:g} s", rows, threads, result["total"])
    print_mappings(mappings)
    if "still" in result:
        still = result["still"]
        print()
        print_table(f"the desktop's animations off, idle after {args.settle:g} s, measured over {args.measure:g} s",
                    still["processes"], still["threads"], still["total"])
    if "floor" in result:
        floor = result["floor"]
        print()
        print_table(f"the toolkit's floor, idle after {args.settle:g} s, measured over {args.measure:g} s",
                    floor["processes"], floor["threads"], floor["total"])
        print_mappings(floor.get("mappings_kib", []))
        print()
        print_side_by_side(result, floor)
    print()
    print_goals(result)
    if "recording" in result:
        rec = result["recording"]
        print()
        print_table(f"recording on the virtual microphone, measured over {args.recording:g} s", rec["processes"],
                    rec["threads"], rec["total"])


if __name__ == "__main__":
    main()
