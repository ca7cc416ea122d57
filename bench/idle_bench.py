#!/usr/bin/python3
"""Idle wake-ups of kivo-desktop against a bare WebKitGTK window.

An idle program should sleep: no thread of its process may wake up on a
timer while nothing happens. Both programs load the same still page from the
local https host (the end-to-end harness, with a private session bus and a
tray watcher), settle, and are then left alone for a measuring window. A
wake-up is a context switch of any thread of the program's own process
(voluntary and involuntary, from /proc/<pid>/task/*/status, sampled so that
threads which come and go are counted too); WebKit's
web and network processes are the same code in both and are not counted.

The two programs are measured alternately, so load that drifts over the run
hits both alike. Prints per-run and median wake-ups per second for each, and
whether kivo-desktop meets the target of at most 1 per second.

  bench/idle_bench.py [--runs N] [--seconds S] [--kivo PATH] [--build-dir DIR]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import startup_bench  # noqa: E402
from pairing import median, run_pairs  # noqa: E402
from kivo_e2e.bus import Session  # noqa: E402

SETTLE_SECONDS = 5.0
TARGET_PER_SECOND = 1.0


def thread_switches(pid):
    """{thread id: context switches so far} for every thread of `pid`."""
    counts = {}
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        total = 0
        try:
            with open(os.path.join(task_dir, tid, "status")) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            continue  # a thread that ended meanwhile
        counts[int(tid)] = total
    return counts


def wake_ups(pid, seconds, interval=0.25):
    """Context switches of the process's threads during `seconds`.

    A thread's counters vanish with it, so the threads are sampled every
    `interval` from outside (which does not wake the program): a thread that
    ends counts what it had at its last sample, one that starts counts from
    zero.
    """
    first = thread_switches(pid)
    last = dict(first)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(min(interval, max(0.0, deadline - time.monotonic())))
        last.update(thread_switches(pid))
    return sum(count - first.get(tid, 0) for tid, count in last.items())


class IdleBench(startup_bench.Bench):
    def __init__(self, kivo, bare, build_dir, seconds):
        super().__init__(kivo, bare, build_dir, name="idle")
        self.seconds = seconds

    def run_once(self, which):
        session = Session(self.display)
        try:
            proc, _ = self.launch(which, session)
            time.sleep(SETTLE_SECONDS)
            start = time.monotonic()
            switches = wake_ups(proc.pid, self.seconds)
            elapsed = time.monotonic() - start
            self.check_running(which, proc)
            return switches / elapsed
        finally:
            session.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each measuring window")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "ci"))
    parser.add_argument("--kivo", default=None)
    args = parser.parse_args()
    kivo = args.kivo or os.path.join(args.build_dir, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        raise SystemExit("no kivo-desktop at " + kivo)
    bench = IdleBench(kivo, startup_bench.build_bare_webview(args.build_dir), args.build_dir, args.seconds)
    try:
        pairs = run_pairs(args.runs, ("kivo", "bare"), bench.run_once, lambda index, which, rate: print(
            "run %d %-4s %.2f wake-ups/s" % (index + 1, which, rate), flush=True))
    finally:
        bench.close()
    kivo_rate = median(p["kivo"] for p in pairs)
    bare_rate = median(p["bare"] for p in pairs)
    print("idle wake-ups per second of the program's process, median of %d windows of %.0f s:"
          % (args.runs, args.seconds))
    print("  kivo %.2f, bare %.2f (difference %+.2f)" % (kivo_rate, bare_rate, kivo_rate - bare_rate))
    print("kivo at most %.0f per second: %s" % (TARGET_PER_SECOND, "yes" if kivo_rate <= TARGET_PER_SECOND else "NO"))


if __name__ == "__main__":
    main()
