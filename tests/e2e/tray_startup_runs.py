#!/usr/bin/python3
"""The tray start-up, many times over.

The program is started RUNS times (300 unless told otherwise), JOBS at a
time, each run in a world of its own: a display, a session bus with the
status-notifier watcher of tests/e2e/sni_watcher.py, HOME and TMPDIR. Each
time the shell's tray icon must reach the watcher with its "Open KIVO" /
"Quit KIVO" menu. A miss is printed as it happens, with what the watcher saw;
the last line gives the runs, the misses, the runs in which the indicator
library lost its registration (GLib's critical says so) and those in which
the program registered its icon again itself, the median and the slowest
time to the icon, and the wall time. Exits 1 on any miss.

  tests/e2e/tray_startup_runs.py [--runs 300] [--jobs 4] [--build-dir DIR]
                                 [--kivo PATH] [--late-indicator-bus MS]

--late-indicator-bus MS preloads tests/e2e/late_indicator_bus.c, which hands
the indicator library its bus connection only after the library has seen the
watcher, and at least MS ms late: the library then loses
its first registration every time, and the runs show whether the program
makes up for it (--kivo a build without that misses every run). The build
folder (default build/ci, or KIVO_BUILD_DIR) holds the program and that
library. Each run is a process of its own, started from here with --one.
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.locations import PYTHON, SOURCE_DIR  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from kivo_e2e.tray import REGISTERED_AGAIN, late_indicator_bus, wait_for_shell_tray_item  # noqa: E402
from kivo_e2e.waiting import scaled  # noqa: E402

SHELL_MENU = ["Open KIVO", "Quit KIVO"]
# What GLib writes when the indicator library, lacking its connection, tries
# to make its watcher proxy: the library has lost its registration.
LIBRARY_LOST_REGISTRATION = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"


def one_run(kivo, wait, late_ms, late_library):
    """Starts the program once in a fresh display and session; the outcome
    as a dict (ok, seconds to the icon, lost, repaired, detail)."""
    display = Display().start()
    try:
        session = Session(display)
        try:
            extra = late_indicator_bus(late_ms, late_library) if late_ms is not None else None
            started = time.monotonic()
            proc = KivoProcess(session, kivo, env=session.env(extra))
            try:
                labels = [e.label for e in wait_for_shell_tray_item(session, proc, wait).menu_entries()]
                ok = labels == SHELL_MENU
                detail = "" if ok else "the shell icon's menu is %r" % labels
            except AssertionError as e:
                ok, detail = False, str(e)
            stderr = proc.stderr()
            return {"ok": ok, "seconds": time.monotonic() - started, "lost": LIBRARY_LOST_REGISTRATION in stderr,
                    "repaired": REGISTERED_AGAIN in stderr, "detail": detail}
        finally:
            session.close()
    finally:
        display.stop()


def run_child(index, args):
    """Run `index` in a process of its own; its outcome, or a miss that says
    why the process gave none."""
    cmd = [PYTHON, os.path.abspath(__file__), "--one", "--kivo", args.kivo, "--wait", str(args.wait)]
    if args.late_indicator_bus is not None:
        cmd += ["--late-indicator-bus", str(args.late_indicator_bus),
                "--late-indicator-bus-library", args.late_indicator_bus_library]
    try:
        done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=scaled(args.wait) + scaled(120))
    except subprocess.TimeoutExpired:
        return index, {"ok": False, "seconds": None, "lost": False, "repaired": False,
                       "detail": "the run did not end"}
    lines = done.stdout.strip().splitlines()
    try:
        return index, json.loads(lines[-1])
    except (IndexError, ValueError):
        return index, {"ok": False, "seconds": None, "lost": False, "repaired": False,
                       "detail": "the run ended with status %d and no outcome:\n%s"
                                 % (done.returncode, done.stderr[-3000:])}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--jobs", type=int, default=4, help="runs at a time")
    parser.add_argument("--build-dir", default=os.environ.get("KIVO_BUILD_DIR")
                        or os.path.join(SOURCE_DIR, "build", "ci"))
    parser.add_argument("--kivo", default=None, help="the program (default: kivo-desktop of the build folder)")
    parser.add_argument("--late-indicator-bus", type=int, default=None, metavar="MS",
                        help="hand the indicator library its bus connection after it has seen the watcher, "
                             "and at least MS ms late")
    parser.add_argument("--late-indicator-bus-library", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--wait", type=float, default=60, help="seconds a run waits for the icon")
    parser.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.kivo = os.path.abspath(args.kivo or os.path.join(args.build_dir, "kivo-desktop"))
    if args.late_indicator_bus_library is None:
        args.late_indicator_bus_library = os.environ.get("KIVO_LATE_INDICATOR_BUS") or os.path.join(
            args.build_dir, "tests", "e2e", "libkivo_late_indicator_bus.so")

    if args.one:
        late_library = args.late_indicator_bus_library if args.late_indicator_bus is not None else None
        print(json.dumps(one_run(args.kivo, args.wait, args.late_indicator_bus, late_library)), flush=True)
        return 0

    if not os.access(args.kivo, os.X_OK):
        sys.exit("no program at %s" % args.kivo)
    if args.late_indicator_bus is not None and not os.path.isfile(args.late_indicator_bus_library):
        sys.exit("no library at %s (build the kivo_late_indicator_bus target)" % args.late_indicator_bus_library)
    print("%d runs of %s, %d at a time%s" % (
        args.runs, args.kivo, args.jobs,
        "" if args.late_indicator_bus is None else
        ", the indicator library getting its connection %d ms late" % args.late_indicator_bus), flush=True)

    started = time.monotonic()
    outcomes = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_child, i, args) for i in range(args.runs)]
        for future in concurrent.futures.as_completed(futures):
            index, outcome = future.result()
            outcomes.append(outcome)
            if not outcome["ok"]:
                print("MISS in run %d: %s" % (index + 1, outcome["detail"]), flush=True)
            if len(outcomes) % 50 == 0:
                print("  %d runs done, %d misses" % (len(outcomes), sum(not o["ok"] for o in outcomes)),
                      flush=True)
    wall = time.monotonic() - started

    misses = sum(not o["ok"] for o in outcomes)
    lost = sum(o["lost"] for o in outcomes)
    repaired = sum(o["repaired"] for o in outcomes)
    times = [o["seconds"] for o in outcomes if o["ok"]]
    timing = ("; icon after %.1f s median, %.1f s at most" % (statistics.median(times), max(times))
              if times else "")
    print("runs %d, misses %d; the library lost its registration in %d, the program registered its icon "
          "again in %d%s; wall time %.0f s" % (len(outcomes), misses, lost, repaired, timing, wall), flush=True)
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
