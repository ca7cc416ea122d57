#!/usr/bin/python3
"""Bridge benchmark: small invokes per second from the real page in the real
window, against a bare WebKitGTK program answering the same scheme with a
fixed body (bench/bare_ipc.c, compiled here); plus a 4 MiB byte-array round
trip and events per second in the shell.

Usage: bench/bridge_bench.py [BUILD_DIR]   (default: build/ci)
BENCH_IMAGE=1 measures instead a 4 MiB "image|new" plus "image|rgba" against
the bare program's echo of the same upload and download (target: at most 2x).
Both programs run at once and take turns (BENCH_PAIRS pairs of rounds,
default 20), so drifting background load hits both alike.
Needs the e2e tools (Xvfb, openbox) and a kivo-desktop built with
KIVO_HOSTED_HOST=localhost:47443. Prints rates and the ratio shell/bare.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ci"))
os.environ.setdefault("KIVO_BUILD_DIR", BUILD)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from kivo_e2e.certificates import TestCertificates  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.hosts import Response, TestServer  # noqa: E402
from startup_bench import build_bare_program  # noqa: E402
from pairing import median, pair_order, spread  # noqa: E402
from turns import Turns, launch  # noqa: E402

PAIRS = int(os.environ.get("BENCH_PAIRS", "20"))
SEQUENTIAL_CALLS = 1500
CONCURRENT_CALLS = 3000
# Seconds a round may take.
ROUND_TIMEOUT = 600


def build_bare():
    return build_bare_program(BUILD, "bare_ipc", ("webkit2gtk-4.1", "libsoup-3.0"))


def make_plan():
    """Warm-ups, then pairs of rounds; the order inside a pair flips from one
    pair to the next so neither program always runs right after the other."""
    plan = [("kivo", "warm-up", 0), ("bare", "warm-up", 0)]
    if os.environ.get("BENCH_IMAGE"):
        for pair in range(PAIRS):
            plan += [(mode, "image", 0) for mode in pair_order(pair, ("kivo", "bare"))]
        return plan
    for pair in range(PAIRS):
        for kind, count in (("sequential", SEQUENTIAL_CALLS), ("concurrent", CONCURRENT_CALLS)):
            plan += [(mode, kind, count) for mode in pair_order(pair, ("kivo", "bare"))]
    if not os.environ.get("BENCH_NO_EXTRAS"):
        plan.append(("kivo", "extras", 0))
    return plan


def main():
    kivo = os.path.join(BUILD, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        raise SystemExit("no kivo-desktop in " + BUILD)
    bare = build_bare()
    certs = TestCertificates().ensure()
    workdir = os.path.join(BUILD, "bench-work")
    os.makedirs(workdir, exist_ok=True)
    plan = make_plan()
    turns = Turns(plan, ROUND_TIMEOUT)
    display = Display().start()
    server = TestServer(certs)
    sessions = []
    try:
        with open(os.path.join(ROOT, "bench", "bridge_bench_page.html"), "rb") as f:
            page = f.read()
        server.add_route("/", Response(page))
        server.add_route("/bare", Response(page))
        server.add_route("/turn", turns.route)
        # Both programs stay up for the whole run and take turns; the one
        # waiting for its turn sits idle on a pending request.
        sessions.append(launch(kivo, [], display, certs, workdir))
        sessions.append(launch(bare, [server.url("/bare")], display, certs, workdir))
        results = turns.run(server)
    finally:
        for session, proc in sessions:
            proc.kill()
            session.close()
        server.close()
        display.stop()

    if os.environ.get("BENCH_IMAGE"):
        rounds = [(mode, result["ms"]) for (mode, k, _), result in zip(plan, results) if k == "image"]
        pairs = [dict(rounds[i:i + 2]) for i in range(0, len(rounds), 2)]
        ratios = [pair["kivo"] / pair["bare"] for pair in pairs]
        print("4 MiB image|new + image|rgba: median shell %.0f ms, bare echo %.0f ms | paired ratio %s; "
              "at most 2: %s" % (median([p["kivo"] for p in pairs]), median([p["bare"] for p in pairs]),
                                 spread(ratios), "yes" if median(ratios) <= 2 else "NO"))
        return
    for kind in ("sequential", "concurrent"):
        rounds = [(mode, result["rate"]) for (mode, k, _), result in zip(plan, results) if k == kind]
        kivo_rates = [rate for mode, rate in rounds if mode == "kivo"]
        bare_rates = [rate for mode, rate in rounds if mode == "bare"]
        # Rounds come in pairs run back to back; the ratio inside a pair is
        # the least disturbed by load that drifts over the run.
        pairs = [rounds[i:i + 2] for i in range(0, len(rounds), 2)]
        ratios = [dict(pair)["kivo"] / dict(pair)["bare"] for pair in pairs]
        print("%-10s invokes/s: median shell %6.0f  bare %6.0f | paired ratio median %.2f "
              "(quartiles %.2f-%.2f) | best shell %6.0f  bare %6.0f  ratio %.2f" % (
                  kind, median(kivo_rates), median(bare_rates), median(ratios),
                  sorted(ratios)[len(ratios) // 4], sorted(ratios)[(3 * len(ratios)) // 4],
                  max(kivo_rates), max(bare_rates), max(kivo_rates) / max(bare_rates)))
        print("    shell rounds: " + " ".join("%.0f" % v for v in kivo_rates))
        print("    bare  rounds: " + " ".join("%.0f" % v for v in bare_rates))
    if plan[-1][1] != "extras":
        return
    extras = results[-1]
    print("4 MiB raw upload to a command: %.0f ms" % extras["uploadMs"])
    print("4 MiB byte array emitted and delivered back: %.0f ms (%d elements)" % (
        extras["roundTrip"]["ms"], extras["roundTrip"]["length"]))
    print("events emitted and delivered: %.0f/s" % extras["eventsPerSecond"])


if __name__ == "__main__":
    main()
