#!/usr/bin/python3
"""What the operating-system version lookup costs the start-up.

The version text comes from lsb_release, a script that takes a noticeable
time to start; the lookup runs on a thread of its own from the first moment
of start-up. This launches, alternately, kivo-desktop and a build of it that
skips the lookup (configured with -DKIVO_BENCH_SKIP_OS_VERSION_LOOKUP=ON into
its own build folder, which this script creates), each in a fresh session,
and compares the medians of the time from exec to the page's
DOMContentLoaded. Target: at most 1.05 times the baseline.

  bench/os_version_bench.py [--runs N] [--build-dir DIR]
"""

import argparse
import os
import shutil
import sys

from pairing import medians, run_builds
from startup_bench import SOURCE_DIR, Bench, build_variant

TARGET = 1.05


def run_once_retrying(bench, which, attempts=3):
    """One launch; a launch whose tray icon the harness's watcher missed is
    reported and done again, so one lost registration does not end the bench."""
    for attempt in range(1, attempts + 1):
        try:
            return bench.run_once("kivo")
        except AssertionError as e:
            print("      %-8s launch %d failed, again: %s" % (which, attempt, str(e).splitlines()[0]),
                  flush=True)
            if attempt == attempts:
                raise


run_counted = run_once_retrying


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--build-dir", default=os.environ.get("KIVO_BUILD_DIR")
                        or os.path.join(SOURCE_DIR, "build", "ci"))
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    kivo = os.path.join(args.build_dir, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        sys.exit("no kivo-desktop at %s (build the ci preset first)" % kivo)
    lsb_release = shutil.which("lsb_release")
    if not lsb_release:
        sys.exit("no lsb_release on PATH: the comparison would measure nothing")
    baseline = build_variant(args.build_dir, "bench-noosversion", "-DKIVO_BENCH_SKIP_OS_VERSION_LOOKUP=ON")
    print("lsb_release: %s" % lsb_release)

    # The Bench's "bare" slot is not used; both builds run as kivo.
    bench = Bench(kivo, baseline, args.build_dir)
    try:
        pairs = run_builds(bench, {"lookup": kivo, "baseline": baseline}, args.runs, launch=run_counted)
    finally:
        bench.close()

    print()
    for metric, label in (("startup", "DOMContentLoaded"), ("tray", "shell tray icon")):
        looked_up, base, ratio = medians(pairs, "lookup", "baseline", metric)
        line = "%-17s with lookup %.0f ms, skipped %.0f ms, ratio %.3f" % (
            label, looked_up * 1000, base * 1000, ratio)
        if metric == "startup":
            line += " (target <= %.2f) %s" % (TARGET, "met" if ratio <= TARGET else "MISSED")
        print(line)


if __name__ == "__main__":
    main()
