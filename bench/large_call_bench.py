#!/usr/bin/python3
"""Large call benchmark: how long the shell's main loop stalls while the page
makes one 60 MiB JSON call (an image of 2048 x 1920 RGBA pixels as a list of
byte values), with large bodies parsed on a worker (kivo-desktop) against the
baseline that parses every body on the main thread
(kivo-desktop-parse-on-main, bench/parse_on_main.cpp).

The main loop is watched from inside: bench/main_loop_gaps.c, preloaded into
both programs, ticks every 2 ms on the main loop and records each longer gap
between its ticks; the longest gap during the call is the longest stall.
Each pair of rounds starts both programs one after the other (the order flips
from pair to pair), each for one call.

Usage: bench/large_call_bench.py [BUILD_DIR]   (default: build/ci)
BENCH_PAIRS pairs of rounds (default 5). Builds the baseline program. Needs
the e2e tools (Xvfb, openbox) and a kivo-desktop built with
KIVO_HOSTED_HOST=localhost:47443. Prints the stalls and the paired ratio.
"""

import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ci"))
os.environ.setdefault("KIVO_BUILD_DIR", BUILD)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE, TestCertificates  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.hosts import Response, TestServer  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from pairing import median, run_pairs, spread  # noqa: E402

PAIRS = int(os.environ.get("BENCH_PAIRS", "5"))
CALL_TIMEOUT = 300


def baseline_program():
    path = os.path.join(BUILD, "bench", "kivo-desktop-parse-on-main")
    subprocess.run(["flock", "/tmp/kivo-build.lock", "cmake", "--build", BUILD, "--target",
                    "kivo-desktop-parse-on-main"], check=True, stdout=subprocess.DEVNULL)
    return path


def gap_recorder():
    """bench/main_loop_gaps.c as a library to preload, built when older."""
    source = os.path.join(ROOT, "bench", "main_loop_gaps.c")
    library = os.path.join(BUILD, "bench", "main_loop_gaps.so")
    if not os.path.exists(library) or os.path.getmtime(library) < os.path.getmtime(source):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "glib-2.0"], check=True, capture_output=True,
                               text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", "-o", library, source] + flags,
                       check=True)
    return library


def longest_gap(path, since, until):
    """The longest main-loop gap recorded in `path` that overlaps [since, until]."""
    longest = 0.0
    with open(path) as f:
        for line in f:
            end, gap = (float(v) for v in line.split())
            if end >= since and end - gap / 1000 <= until:
                longest = max(longest, gap)
    return longest


def one_round(binary, display, certs, workdir, server, recorder):
    since = time.monotonic()
    session = Session(display, watcher=True)
    gaps = os.path.join(session.tmp, "main-loop-gaps")
    bundle = certs.write_trust_bundle(os.path.join(workdir, "ca-bundle.crt"))
    proc = KivoProcess(session, binary, [], env=session.env({"LD_PRELOAD": recorder, "KIVO_BENCH_GAPS": gaps}),
                       mounts=[(bundle, SYSTEM_CA_BUNDLE)])
    try:
        def report(event, what):
            entry = server.wait_for_report_entry(lambda d: d.get("event") in (event, "bench-error"), CALL_TIMEOUT,
                                                 what, since)
            if entry["data"]["event"] == "bench-error":
                raise SystemExit(entry["data"]["error"])
            return entry
        started = report("call-start", "the call's start")
        done = report("call-done", "the call's answer")
        return {"stall": longest_gap(gaps, started["t"], done["t"]), "call": done["data"]["ms"]}
    finally:
        proc.kill()
        session.close()


def main():
    after = os.path.join(BUILD, "kivo-desktop")
    if not os.access(after, os.X_OK):
        raise SystemExit("no kivo-desktop in " + BUILD)
    before = baseline_program()
    recorder = gap_recorder()
    certs = TestCertificates().ensure()
    workdir = os.path.join(BUILD, "bench-work")
    os.makedirs(workdir, exist_ok=True)
    display = Display().start()
    server = TestServer(certs)
    programs = {"after": after, "before": before}
    try:
        with open(os.path.join(ROOT, "bench", "large_call_bench_page.html"), "rb") as f:
            server.add_route("/", Response(f.read()))
        rounds = run_pairs(
            PAIRS, programs, lambda side: one_round(programs[side], display, certs, workdir, server, recorder),
            lambda index, side, result: print("pair %d %-6s: longest stall %.0f ms, call %.0f ms" % (
                index + 1, side, result["stall"], result["call"]), flush=True))
    finally:
        server.close()
        display.stop()
    ratios = [max(r["after"]["stall"], 1) / max(r["before"]["stall"], 1) for r in rounds]
    print("60 MiB JSON call, longest main-loop stall: median before %.0f ms, after %.0f ms | paired ratio "
          "after/before %s" % (median([r["before"]["stall"] for r in rounds]),
                               median([r["after"]["stall"] for r in rounds]), spread(ratios, 3)))
    print("whole call as the page times it: median before %.0f ms, after %.0f ms | paired ratio %.2f" % (
        median([r["before"]["call"] for r in rounds]), median([r["after"]["call"] for r in rounds]),
        median([r["after"]["call"] / r["before"]["call"] for r in rounds])))


if __name__ == "__main__":
    main()
