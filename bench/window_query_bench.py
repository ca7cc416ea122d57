#!/usr/bin/python3
"""Round trips per second of a main-thread window query ("plugin:window|
inner_size") against "plugin:app|version", both from the same page in the
real window, sequential and with 32 calls in flight.

The two commands take turns in each pair of rounds (the order flips from one
pair to the next), so load that drifts over the run hits both alike; the
ratio is taken inside each pair and its median printed. Target: the window
query at least 0.8 times as fast as the version query.

  bench/window_query_bench.py [--pairs N] [--count N] [--build-dir DIR]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE, TestCertificates  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.hosts import Response, TestServer  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from pairing import median, spread  # noqa: E402

TARGET = 0.8


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--count", type=int, default=1500, help="calls per round")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "ci"))
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    kivo = os.path.join(build, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        raise SystemExit("no kivo-desktop in " + build)

    certs = TestCertificates(os.path.join(build, "e2e-certs")).ensure()
    workdir = os.path.join(build, "bench", "window-query")
    os.makedirs(workdir, exist_ok=True)
    trust = certs.write_trust_bundle(os.path.join(workdir, "ca-bundle.crt"))
    with open(os.path.join(HERE, "window_query_page.html"), "rb") as f:
        page = f.read()
    display = Display().start()
    server = TestServer(certs)
    session = None
    try:
        # The shell loads the hosted root; the parameters ride on a redirect.
        server.add_route("/", Response(b"", status=302, headers={
            "Location": "/bench?pairs=%d&count=%d" % (args.pairs, args.count)}))
        server.add_route("/bench", Response(page))
        session = Session(display)
        proc = KivoProcess(session, kivo, [], env=session.env(), mounts=[(trust, SYSTEM_CA_BUNDLE)])
        done = server.wait_for_report(lambda d: d.get("event") in ("done", "bench-error"),
                                      600 + args.pairs * args.count / 50, "the benchmark rounds")
        if done["event"] == "bench-error":
            raise SystemExit("page: " + done["error"])
        rounds = [r["data"] for r in list(server.reports)
                  if isinstance(r["data"], dict) and r["data"].get("event") == "round"]
        proc.kill()
    finally:
        if session:
            session.close()
        server.close()
        display.stop()

    for in_flight, label in ((1, "sequential"), (32, "32 in flight")):
        mine = [r for r in rounds if r["inFlight"] == in_flight]
        ratios = [r["inner_size"] / r["version"] for r in mine]
        print("%-13s calls/s: median inner_size %6.0f  version %6.0f | paired ratio %s"
              % (label, median(r["inner_size"] for r in mine), median(r["version"] for r in mine), spread(ratios)))
        print("    at least %.1f: %s" % (TARGET, "yes" if median(ratios) >= TARGET else "NO"))


if __name__ == "__main__":
    main()
