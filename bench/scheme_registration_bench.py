#!/usr/bin/python3
"""What the URL-scheme registration at setup costs the start-up.

Launches, alternately, kivo-desktop and a build of it whose scheme
registration does nothing (configured with
-DKIVO_BENCH_SKIP_SCHEME_REGISTRATION=ON into its own build folder, which this
script creates), each in a fresh session, and compares the medians of the
time from exec to the page's DOMContentLoaded and to the shell tray icon's
registration with the test status-notifier watcher. Target: neither is
delayed by more than 10 %.

  bench/scheme_registration_bench.py [--runs N] [--build-dir DIR]
"""

import argparse
import os
import sys

from pairing import medians, run_builds
from startup_bench import SOURCE_DIR, Bench, build_variant

TARGET = 1.10


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--build-dir", default=os.environ.get("KIVO_BUILD_DIR")
                        or os.path.join(SOURCE_DIR, "build", "ci"))
    args = parser.parse_args()
    # Both builds are swapped into the Bench as they are; it runs them from
    # each session's home.
    args.build_dir = os.path.abspath(args.build_dir)
    kivo = os.path.join(args.build_dir, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        sys.exit("no kivo-desktop at %s (build the ci preset first)" % kivo)
    baseline = build_variant(args.build_dir, "bench-noscheme", "-DKIVO_BENCH_SKIP_SCHEME_REGISTRATION=ON")

    # The Bench's "bare" slot runs the baseline build as another kivo.
    bench = Bench(kivo, baseline, args.build_dir)
    try:
        pairs = run_builds(bench, {"registering": kivo, "baseline": baseline}, args.runs)
    finally:
        bench.close()

    print()
    for metric, label in (("startup", "DOMContentLoaded"), ("tray", "shell tray icon")):
        reg, base, ratio = medians(pairs, "registering", "baseline", metric)
        print("%-17s registering %.0f ms, no registration %.0f ms, ratio %.3f (target <= %.2f) %s"
              % (label, reg * 1000, base * 1000, ratio, TARGET, "met" if ratio <= TARGET else "MISSED"))


if __name__ == "__main__":
    main()
