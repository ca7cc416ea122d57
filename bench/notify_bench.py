#!/usr/bin/python3
"""Notification throughput from the page, and what it costs the page's other
commands: "plugin:app|version" round trips (32 in flight by default) with
the page idle and again while it notifies at a steady pace (--rate per second) to a
recording notification server on the session bus. With --load permission
the page sends "plugin:notification|is_permission_granted" at that pace
instead: the same bridge path with no notification work, to tell the
bridge's cost per call from the notification's.

Each turn is a pair of rounds, one idle and one loaded (the order flips from
one pair to the next); the ratio is taken inside each pair and its median
printed. Targets: at least 1,000 notifications per second accepted, and
app|version under that load at least 0.8 times its idle rate.

The same page runs at once in bench/bare_ipc, a bare WebKitGTK window whose
"ipc" scheme answers every POST at once with a fixed body, and the two
programs take alternate turns: the same pace of requests with no shell
behind them, which shows how much of its idle rate the engine's own
transport keeps at that pace on this machine. --programs kivo runs the
shell alone.

The notification server is bench/notification_sink (built with the
benchmarks), which answers each call and does nothing else; --server python
uses the tests' recording server instead, whose own CPU use (more per call
than the shell's) then weighs on a two-core machine.

  bench/notify_bench.py [--pairs N] [--count N] [--rate N] [--in-flight N] [--load notify|permission]
                        [--programs kivo,bare] [--server native|python] [--build-dir DIR]
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from kivo_e2e.certificates import TestCertificates  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.hosts import Response, TestServer  # noqa: E402
from kivo_e2e.notifications import RecordingServer  # noqa: E402
from kivo_e2e.processes import die_with_parent, kill_group, spawn  # noqa: E402
from kivo_e2e.waiting import wait_until  # noqa: E402
from startup_bench import build_bare_program  # noqa: E402
from pairing import median, pair_order, spread  # noqa: E402
from turns import Turns, launch  # noqa: E402

NOTIFY_TARGET = 1000
VERSION_TARGET = 0.8
# Seconds a turn (a pair of rounds) may take.
TURN_TIMEOUT = 600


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


def make_plan(programs, pairs):
    """A warm-up turn for each program, then pairs of rounds; the programs'
    order flips from one pair to the next, so neither always goes first."""
    plan = [(program, "warm-up", 0) for program in programs]
    for pair in range(pairs):
        plan += [(program, "pair", pair) for program in pair_order(pair, programs)]
    return plan


def summarise(program, rounds, load, in_flight):
    ratios = [r["version"] / r["idle"] for r in rounds]
    rates = [r["notifyPerSecond"] for r in rounds]
    name = "shell" if program == "kivo" else "bare engine"
    print("%s: app|version calls/s, %d in flight: median idle %6.0f  while loaded %6.0f"
          % (name, in_flight, median([r["idle"] for r in rounds]), median([r["version"] for r in rounds])))
    print("    paired ratio %s%s"
          % (spread(ratios),
             "; at least %.1f: %s" % (VERSION_TARGET, "yes" if median(ratios) >= VERSION_TARGET else "NO")
             if program == "kivo" else ""))
    print("    %s calls answered/s: %s%s"
          % (load, spread(rates, 0),
             "; at least %d: %s" % (NOTIFY_TARGET, "yes" if median(rates) >= NOTIFY_TARGET else "NO")
             if program == "kivo" else ""))
    return median(ratios)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--count", type=int, default=3000, help="app|version calls per round")
    parser.add_argument("--rate", type=int, default=1050, help="notifications per second the page sends")
    parser.add_argument("--in-flight", type=int, default=32, help="app|version calls the page keeps waiting at once")
    parser.add_argument("--load", choices=("notify", "permission"), default="notify")
    parser.add_argument("--programs", default="kivo,bare", help="kivo, bare or both, comma-separated")
    parser.add_argument("--server", choices=("native", "python"), default="native")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "ci"))
    args = parser.parse_args()
    programs = args.programs.split(",")
    if not programs or any(p not in ("kivo", "bare") for p in programs) or len(set(programs)) != len(programs):
        raise SystemExit("--programs takes kivo, bare or kivo,bare")
    build = os.path.abspath(args.build_dir)
    binaries = {}
    if "kivo" in programs:
        binaries["kivo"] = os.path.join(build, "kivo-desktop")
        if not os.access(binaries["kivo"], os.X_OK):
            raise SystemExit("no kivo-desktop in " + build)
        sink = os.path.join(build, "bench", "notification_sink")
        if args.server == "native" and not os.access(sink, os.X_OK):
            raise SystemExit("no bench/notification_sink in " + build + " (build the benchmarks)")
    if "bare" in programs:
        binaries["bare"] = build_bare_program(build, "bare_ipc", ("webkit2gtk-4.1", "libsoup-3.0"))

    certs = TestCertificates(os.path.join(build, "e2e-certs")).ensure()
    workdir = os.path.join(build, "bench", "notify")
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(HERE, "notify_bench_page.html"), "rb") as f:
        page = f.read()
    plan = make_plan(programs, args.pairs)
    turns = Turns(plan, TURN_TIMEOUT)
    query = "count=%d&rate=%d&load=%s&inflight=%d" % (args.count, args.rate, args.load, args.in_flight)
    display = Display().start()
    server = TestServer(certs)
    sessions = []
    notifications = None
    try:
        # The shell opens its hosted address, "/"; it leads to the page.
        server.add_route("/", Response(b"", status=302, headers={"Location": "/bench?mode=kivo&" + query}))
        server.add_route("/bench", Response(page))
        server.add_route("/turn", turns.route)
        for program in programs:
            # Nothing is sent before the first turn, so the server can come
            # after the program.
            session, _ = launch(binaries[program], [server.url("/bench?mode=bare&" + query)] if program == "bare" else [],
                                display, certs, workdir)
            sessions.append(session)
            if program == "kivo":
                notifications = (NativeSink(session, sink, os.path.join(workdir, "received"))
                                 if args.server == "native" else PythonServer(session))
        results = turns.run(server)
        rounds = {program: [result for (p, kind, _), result in zip(plan, results) if p == program and kind == "pair"]
                  for program in programs}
        received = accepted = 0
        if notifications:
            # The warm-up notification counts too.
            accepted = 1 + (sum(r["accepted"] for r in rounds["kivo"]) if args.load == "notify" else 0)
            try:
                wait_until(lambda: notifications.received() >= accepted, 30, "the server to get every notification")
            except AssertionError:
                pass
            received = notifications.received()
    finally:
        for session in sessions:
            session.close()
        server.close()
        display.stop()

    ratios = {program: summarise(program, rounds[program], args.load, args.in_flight) for program in programs}
    if len(ratios) == 2:
        print("shell's ratio over the bare engine's: %.2f" % (ratios["kivo"] / ratios["bare"]))
    if notifications:
        print("rejected by the shell: %d; received by the server: %d of %d"
              % (sum(r["failed"] for r in rounds["kivo"]), received, accepted))


if __name__ == "__main__":
    main()
