#!/usr/bin/python3
"""Start-up of kivo-desktop against a bare WebKitGTK window under GNOME Shell
on Wayland, the desktop most users have.

The same measurement as bench/startup_bench.py (time from exec to the page's
DOMContentLoaded report reaching the local https host), on a headless GNOME
Shell with the AppIndicator extension (the end-to-end harness's GNOME lane,
tests/e2e/kivo_e2e/gnome.py) instead of Xvfb and openbox: both programs get
GDK_BACKEND=wayland and no X display. The shell's web processes always run
in the engine's sandbox, so the figure compares it with the bare program
with its sandbox on too ("bare-sandboxed"); the bare program without it
("bare") is launched in the same rounds, to show what the sandbox itself
costs. The sides are launched in rounds (bench/pairing.py), so load that
drifts over the run hits all alike; a figure is the median of the ratios
inside the rounds (target at most 1.05 against the sandboxed bare program),
printed with the medians of each side. Beside it, the CPU time GNOME Shell
itself spends from each launch to the end of the launch's round (the page's
DOMContentLoaded and two seconds after): the compositor shares the machine's
cores with the program's start.

  bench/gnome_startup_bench.py [--pairs N] [--kivo PATH] [--build-dir DIR]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from kivo_e2e.gnome import GnomeShell  # noqa: E402
from pairing import median, run_pairs, spread  # noqa: E402
from startup_bench import SOURCE_DIR, Bench, build_bare_webview, cpu_seconds  # noqa: E402

STARTUP_TARGET = 1.05
SIDES = ("kivo", "bare-sandboxed", "bare")


def gnome_shell_pids(display):
    """The gnome-shell processes of `display` (found by its private folder in
    their environment, as they run under a wrapper of the harness)."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                command = f.read().split(b"\0")
            with open("/proc/%s/environ" % name, "rb") as f:
                environment = f.read()
        except OSError:
            continue
        if command[0].endswith(b"gnome-shell") and display.root.encode() in environment:
            pids.append(int(name))
    return pids


def main():
    parser = argparse.ArgumentParser(description="kivo-desktop start-up under GNOME Shell on Wayland")
    parser.add_argument("--pairs", type=int, default=10, help="pairs of launches")
    parser.add_argument("--build-dir", default=os.environ.get("KIVO_BUILD_DIR")
                        or os.path.join(SOURCE_DIR, "build", "ci"))
    parser.add_argument("--kivo", default=os.environ.get("KIVO_BINARY"))
    args = parser.parse_args()

    kivo = args.kivo or os.path.join(args.build_dir, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        sys.exit("no kivo-desktop at %s (build the ci preset first)" % kivo)
    bench = Bench(kivo, build_bare_webview(args.build_dir), args.build_dir, "gnome-startup", GnomeShell)
    try:
        # One unmeasured launch each, so the page cache holds both programs.
        for which in SIDES:
            bench.run_once(which)
        shell = gnome_shell_pids(bench.display)

        def launch(which):
            before = cpu_seconds(shell)["all"]
            startup = bench.run_once(which)["startup"]
            return {"startup": startup, "shell": cpu_seconds(shell)["all"] - before}
        rounds = run_pairs(args.pairs, SIDES, launch,
                           lambda index, which, got: print("round %2d %-14s %6.0f ms, GNOME Shell %4.0f ms CPU"
                                                           % (index + 1, which, got["startup"] * 1000,
                                                              got["shell"] * 1000), flush=True))
    finally:
        bench.close()
    pairs = [{side: got["startup"] for side, got in r.items()} for r in rounds]

    against_sandboxed = [p["kivo"] / p["bare-sandboxed"] for p in pairs]
    sandbox_cost = [p["bare-sandboxed"] / p["bare"] for p in pairs]
    against_open = [p["kivo"] / p["bare"] for p in pairs]
    ratio = median(against_sandboxed)
    print()
    print("GNOME Shell on Wayland, %d rounds" % len(pairs))
    print("  start-up to DOMContentLoaded, medians: %s"
          % ", ".join("%s %.0f ms" % (side, median(p[side] for p in pairs) * 1000) for side in SIDES))
    print("  paired ratio kivo/bare-sandboxed: %s; target <= %.2f %s"
          % (spread(against_sandboxed, 3), STARTUP_TARGET, "met" if ratio <= STARTUP_TARGET else "MISSED"))
    print("  paired ratio bare-sandboxed/bare (the sandbox's own cost): %s" % spread(sandbox_cost, 3))
    print("  paired ratio kivo/bare: %s" % spread(against_open, 3))
    print("  GNOME Shell's CPU during a launch, medians: %s"
          % ", ".join("%s %.0f ms" % (side, median(r[side]["shell"] for r in rounds) * 1000) for side in SIDES))



if __name__ == "__main__":
    main()
