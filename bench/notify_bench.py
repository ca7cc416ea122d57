#!/usr/bin/python3
"""Notification throughput from the page, and what it costs the page's other
commands: "plugin:app|version" round trips (32 in flight) with the page idle
and again while it notifies at a steady pace (--rate per second) to a
recording notification server on the session bus. With --load permission
the page sends "plugin:notification|is_permission_granted" at that pace
instead: the same bridge path with no notification work, to tell the
bridge's cost per call from the notification's.

Idle and loaded rounds take turns in each pair (the order flips from one pair
to the next), so load that drifts over the run hits both alike; the ratio is
taken inside each pair and its median printed. Targets: at least 1,000
notifications per second accepted, and app|version under that load at least
0.8 times its idle rate.

--program bare runs the same page in bench/bare_ipc, a bare WebKitGTK
window whose "ipc" scheme answers every POST at once with a fixed body: the
same load of requests with no shell behind them, which shows how much of
the idle rate the engine's own transport leaves at that pace.

The notification server is bench/notification_sink (built with the
benchmarks), which answers each call and does nothing else; --server python
uses the tests' recording server instead, whose own CPU use (more per call
than the shell's) then weighs on a two-core machine.

  bench/notify_bench.py [--pairs N] [--count N] [--rate N] [--in-flight N] [--load notify|permission]
                        [--program kivo|bare] [--server native|python] [--build-dir DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE, TestCertificates  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.hosts import Response, TestServer  # noqa: E402
from kivo_e2e.notifications import RecordingServer  # noqa: E402
from kivo_e2e.processes import die_with_parent, kill_group, spawn  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from kivo_e2e.waiting import wait_until  # noqa: E402
from startup_bench import build_bare_program  # noqa: E402

NOTIFY_TARGET = 1000
VERSION_TARGET = 0.8


class NativeSink:
    """bench/notification_sink on the session's bus; ended with the session."""

    def __init__(self, session, program, count_file):
        self.count_file = count_file
        self._proc = spawn([program, count_file], env=session.env(display=False), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        session.track(self)
        if self._proc.stdout.readline().strip() != "ready":
            raise SystemExit("the notification sink did not start")

    def received(self):
        try:
            with open(self.count_file) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def kill(self):
        kill_group(self._proc)
        self._proc.stdout.close()


class PythonServer:
    def __init__(self, session):
        self._server = RecordingServer(session)

    def received(self):
        return len(self._server.calls())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--count", type=int, default=3000, help="app|version calls per round")
    parser.add_argument("--rate", type=int, default=1050, help="notifications per second the page sends")
    parser.add_argument("--in-flight", type=int, default=32, help="app|version calls the page keeps waiting at once")
    parser.add_argument("--load", choices=("notify", "permission"), default="notify")
    parser.add_argument("--program", choices=("kivo", "bare"), default="kivo")
    parser.add_argument("--server", choices=("native", "python"), default="native")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "ci"))
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    if args.program == "bare":
        program = build_bare_program(build, "bare_ipc", ("webkit2gtk-4.1", "libsoup-3.0"))
    else:
        program = os.path.join(build, "kivo-desktop")
        if not os.access(program, os.X_OK):
            raise SystemExit("no kivo-desktop in " + build)
    sink = os.path.join(build, "bench", "notification_sink")
    if args.server == "native" and not os.access(sink, os.X_OK):
        raise SystemExit("no bench/notification_sink in " + build + " (build the benchmarks)")

    certs = TestCertificates(os.path.join(build, "e2e-certs")).ensure()
    workdir = os.path.join(build, "bench", "notify")
    os.makedirs(workdir, exist_ok=True)
    trust = certs.write_trust_bundle(os.path.join(workdir, "ca-bundle.crt"))
    with open(os.path.join(HERE, "notify_bench_page.html"), "rb") as f:
        page = f.read()
    display = Display().start()
    server = TestServer(certs)
    session = None
    try:
        server.add_route("/", Response(b"", status=302, headers={
            "Location": "/bench?pairs=%d&count=%d&rate=%d&load=%s&inflight=%d"
            % (args.pairs, args.count, args.rate, args.load, args.in_flight)}))
        server.add_route("/bench", Response(page))
        session = Session(display)
        notifications = (NativeSink(session, sink, os.path.join(workdir, "received"))
                         if args.server == "native" else PythonServer(session))
        proc = KivoProcess(session, program, [server.url("/")] if args.program == "bare" else [],
                           env=session.env(), mounts=[(trust, SYSTEM_CA_BUNDLE)])
        done = server.wait_for_report(lambda d: d.get("event") in ("done", "bench-error"),
                                      600 + args.pairs * args.count / 50, "the benchmark rounds")
        if done["event"] == "bench-error":
            raise SystemExit("page: " + done["error"])
        rounds = [r["data"] for r in list(server.reports)
                  if isinstance(r["data"], dict) and r["data"].get("event") == "round"]
        notifying = args.load == "notify" and args.program == "kivo"
        # The shell's warm-up notification counts too; bare_ipc notifies nobody.
        accepted = (0 if args.program == "bare" else 1) + (sum(r["notified"] for r in rounds) if notifying else 0)
        try:
            wait_until(lambda: notifications.received() >= accepted, 30, "the server to get every notification")
        except AssertionError:
            pass
        received = notifications.received()
        proc.kill()
    finally:
        if session:
            session.close()
        server.close()
        display.stop()

    ratios = [r["version"] / r["idle"] for r in rounds]
    notify_rate = statistics.median(r["notifyPerSecond"] for r in rounds)
    print("app|version calls/s, 32 in flight: median idle %6.0f  while notifying %6.0f"
          % (statistics.median(r["idle"] for r in rounds), statistics.median(r["version"] for r in rounds)))
    print("    paired ratio median %.2f (min %.2f, max %.2f); at least %.1f: %s"
          % (statistics.median(ratios), min(ratios), max(ratios), VERSION_TARGET,
             "yes" if statistics.median(ratios) >= VERSION_TARGET else "NO"))
    print("%s calls accepted/s: median %.0f (min %.0f, max %.0f); at least %d: %s"
          % (args.load, notify_rate, min(r["notifyPerSecond"] for r in rounds), max(r["notifyPerSecond"] for r in rounds),
             NOTIFY_TARGET, "yes" if notify_rate >= NOTIFY_TARGET else "NO"))
    print("rejected by the shell: %d; received by the server: %d of %d"
          % (sum(r["failed"] for r in rounds), received, accepted))


if __name__ == "__main__":
    main()
