#!/usr/bin/python3
"""Update checks per second from the page against the local update host,
sequential and 8 in flight, each round followed by one curl process fetching
the same manifest as many times, keeping its connection where the server
allows it (the test host answers HTTP/1.0 and closes each one, for curl and
the shell alike): the ratio inside each round, checks/s over curl's
requests/s, and its median.
Target: at least 0.5.

  bench/update_check_bench.py [--rounds N] [--count N] [--build-dir DIR]
"""

import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE, TestCertificates  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.hosts import UPDATE_HOST, Response, TestServer  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from pairing import median, spread  # noqa: E402

TARGET = 0.5
MANIFEST_PATH = "/desktop/latest.json"
# The running version: the check answers null, nothing accumulates.
MANIFEST = (b'{"version": "0.1.10", "notes": "benchmark", "platforms": {"linux-x86_64": '
            b'{"url": "https://localhost/kivo.AppImage", "signature": "c2ln"}}}')


def curl_rate(certs, count):
    url = "https://%s%s" % (UPDATE_HOST, MANIFEST_PATH)
    start = time.monotonic()
    urls = []
    for _ in range(count):
        urls += ["--output", "/dev/null", url]
    subprocess.run(["curl", "--silent", "--fail", "--cacert", certs.ca_cert, "-H", "Accept: application/json"] + urls,
                   check=True)
    return count / (time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=300, help="checks per measurement")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "ci"))
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    kivo = os.path.join(build, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        raise SystemExit("no kivo-desktop in " + build)

    certs = TestCertificates(os.path.join(build, "e2e-certs")).ensure()
    workdir = os.path.join(build, "bench", "update-check")
    os.makedirs(workdir, exist_ok=True)
    trust = certs.write_trust_bundle(os.path.join(workdir, "ca-bundle.crt"))
    with open(os.path.join(HERE, "update_check_page.html"), "rb") as f:
        page = f.read()
    display = Display().start()
    server = TestServer(certs)
    updates = TestServer(certs, host=UPDATE_HOST)
    updates.add_route(MANIFEST_PATH, Response(MANIFEST, content_type="application/json"))
    session = None
    rounds = []
    try:
        server.add_route("/", Response(b"", status=302, headers={
            "Location": "/bench?rounds=%d&count=%d" % (args.rounds, args.count)}))
        server.add_route("/bench", Response(page))
        curl_done = [threading.Event() for _ in range(args.rounds)]

        def next_round(request):
            index = int(request["path"].rsplit("=", 1)[1])
            curl_done[index].wait(600)
            return Response(b"", status=204)
        server.add_route("/bench/next", next_round)
        session = Session(display)
        proc = KivoProcess(session, kivo, [], env=session.env(), mounts=[(trust, SYSTEM_CA_BUNDLE)])
        for index in range(args.rounds):
            data = server.wait_for_report(lambda d, i=index: d.get("event") in ("round", "bench-error")
                                          and d.get("round", i) == i, 600, "round %d" % index)
            if data["event"] == "bench-error":
                raise SystemExit("page: " + data["error"])
            # The page waits for the next round until curl has had its turn.
            data["curl"] = curl_rate(certs, args.count)
            curl_done[index].set()
            rounds.append(data)
        proc.kill()
    finally:
        if session:
            session.close()
        server.close()
        updates.close()
        display.stop()

    print("curl, one process: median %.0f requests/s" % median(r["curl"] for r in rounds))
    for key, label in (("sequential", "sequential"), ("inFlight8", "8 in flight")):
        ratios = [r[key] / r["curl"] for r in rounds]
        print("%-12s checks/s: median %6.0f | ratio to curl: %s; at least %.1f: %s"
              % (label, median(r[key] for r in rounds), spread(ratios), TARGET,
                 "yes" if median(ratios) >= TARGET else "NO"))


if __name__ == "__main__":
    main()
