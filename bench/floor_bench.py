#!/usr/bin/python3
"""The shell against the floor: a bare WebKitGTK program (bench/bare_ipc.c:
one window, one web view, one "ipc" scheme answering every call with a
fixed text), both with the engine's web-process sandbox on, on one Xvfb
display with the local https host (the end-to-end harness).

Start-up (--pairs pairs of launches, the order flipping from pair to pair,
each launch in a session of its own): exec to the page's DOMContentLoaded
report reaching the host. Both run with KIVO_TRACE_STARTUP=1, and the median
time of each start-up step is printed, the bare program's beside the
shell's for the steps they share.

Calls, images and memory (both programs up at once, taking turns at
bench/floor_bench_page.html; bench/turns.py): per pair, 1500 small invokes
one at a time, 2000 at once, and a 4 MiB "image|new" + "image|rgba" (the
pixels a JSON byte list, answered as raw bytes) against the bare program's
echo of the same body after the same JSON work ("echo-json") and its echo
of raw bytes that never reads the JSON ("echo4m"). Then each program does
2000 calls at once and five image round trips, and the PSS and USS of both
process trees are read 10 s later.

Prints paired medians and ratios. The machine's load moves the figures;
pairs taken back to back share it.

  cmake --build build/ci --target kivo-desktop
With --gnome, both run under a headless GNOME Shell on Wayland (the
end-to-end harness's GNOME lane) instead of Xvfb and openbox: the start-up
traces then show where a start under GNOME spends its time.

  bench/floor_bench.py [--pairs N] [--build-dir DIR] [--skip-startup] [--skip-calls] [--gnome]
"""

import argparse
import os
import re
import sys
import time

from pairing import median, pair_order, run_pairs, spread
from startup_bench import BenchHost, build_bare_program, cpu_seconds, memory_kib
from turns import Turns

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.gnome import GnomeShell  # noqa: E402
from kivo_e2e.hosts import Response  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STARTUP_TARGET = 1.03
CALLS_TARGET = 0.95
IMAGE_TARGET = 1.2
PSS_TARGET_MIB = 32.0
SEQUENTIAL_CALLS = 1500
IN_FLIGHT_CALLS = 2000
AFTER_WORKLOAD_SECONDS = 10
ROUND_TIMEOUT = 600
TRACE_LINE = re.compile(r"^kivo-startup (\S+) (\S+) (.+)$")


def startup_trace(stderr, started):
    """The shell's trace lines as {step: ms since the launch}, on the
    launcher's monotonic clock (the second column)."""
    steps = {}
    for line in stderr.splitlines():
        match = TRACE_LINE.match(line)
        if match:
            steps[match.group(3)] = float(match.group(2)) - started * 1000.0
    return steps


class FloorBench(BenchHost):

    def __init__(self, kivo, bare, build_dir, new_display=Display):
        self.programs = {"kivo": os.path.abspath(kivo), "bare": os.path.abspath(bare)}
        super().__init__(build_dir, "floor", new_display)
        with open(os.path.join(HERE, "floor_bench_page.html"), "rb") as f:
            page = f.read()
        self.server.add_route("/", Response(page))
        self.server.add_route("/bare", Response(page))

    def launch(self, which, session, alone=False):
        args = [] if which == "kivo" else [self.server.url("/bare")]
        extra = {"KIVO_TRACE_STARTUP": "1"} if which == "kivo" else {"KIVO_TRACE_STARTUP": "1", "BARE_SANDBOX": "1"}
        if alone and which == "bare":
            extra["BARE_FULL_SIZE"] = "1"
        return KivoProcess(session, self.programs[which], args, env=session.env(extra),
                           mounts=[(self.trust, SYSTEM_CA_BUNDLE)], name=which)

    def start_once(self, which):
        """One launch to DOMContentLoaded: {"startup": s, "trace": {...}}."""
        session = Session(self.display)
        try:
            proc = self.launch(which, session, alone=True)
            try:
                loaded = self.server.wait_for_report_entry(
                    lambda d: d.get("event") == "DOMContentLoaded" and d.get("mode") == which, timeout=120,
                    what="DOMContentLoaded from " + which, since=proc.started)
            except AssertionError:
                raise RuntimeError("%s (%s) did not load the page; stderr:\n%s"
                                   % (which, proc.describe_status(), proc.stderr()[-3000:]))
            # The CPU each process has used by now, soon after DOMContentLoaded:
            # on two cores, what one program does beside the page's load
            # slows the load itself.
            result = {"startup": loaded["t"] - proc.started, "cpu": cpu_seconds(proc.descendants(), proc.pid),
                      "timing": loaded["data"].get("timing") or {}}
            # The last marks may come a moment after the host heard of the page.
            deadline = time.monotonic() + 5
            while "DOMContentLoaded" not in startup_trace(proc.stderr(), proc.started) and time.monotonic() < deadline:
                time.sleep(0.05)
            result["trace"] = startup_trace(proc.stderr(), proc.started)
            proc.kill()
            return result
        finally:
            session.close()


def run_startup(bench, pairs):
    for which in ("kivo", "bare"):  # unmeasured: the page cache holds both
        bench.start_once(which)
    results = run_pairs(pairs, ("kivo", "bare"), bench.start_once,
                        lambda index, side, r: print("start-up pair %2d %-4s %5.0f ms"
                                                     % (index + 1, side, r["startup"] * 1000), flush=True))
    kivo = median(p["kivo"]["startup"] for p in results)
    bare = median(p["bare"]["startup"] for p in results)
    ratios = [p["kivo"]["startup"] / p["bare"]["startup"] for p in results]
    steps = {"kivo": {}, "bare": {}}
    for pair in results:
        for which in steps:
            for step, ms in pair[which]["trace"].items():
                steps[which].setdefault(step, []).append(ms)
    print()
    print("start-up traces, median ms after exec over %d launches each (bare: the steps it shares):" % len(results))
    print("     kivo     bare  step")
    for step, values in sorted(steps["kivo"].items(), key=lambda item: median(item[1])):
        bare_values = steps["bare"].get(step)
        print("  %7.1f  %7s  %s" % (median(values), "%.1f" % median(bare_values) if bare_values else "", step))
    print("the page's navigation timing, ms after its navigation started, medians kivo / bare: " + ", ".join(
        "%s %.0f / %.0f" % (mark, median(p["kivo"]["timing"].get(mark, float("nan")) for p in results),
                            median(p["bare"]["timing"].get(mark, float("nan")) for p in results))
        for mark in ("responseStart", "responseEnd", "domInteractive", "domContentLoaded")))
    print("CPU used by DOMContentLoaded, medians kivo / bare: " + ", ".join(
        "%s %.0f / %.0f ms" % (part, median(p["kivo"]["cpu"][part] for p in results) * 1000,
                               median(p["bare"]["cpu"][part] for p in results) * 1000)
        for part in ("all", "program", "web", "network", "other")))
    print("exec to DOMContentLoaded: median kivo %.0f ms, bare %.0f ms; paired ratio %s (target <= %.2f) %s"
          % (kivo * 1000, bare * 1000, spread(ratios, 3), STARTUP_TARGET,
             "met" if median(ratios) <= STARTUP_TARGET else "MISSED"), flush=True)


class CpuTurns(Turns):
    """Turns that also note each program's CPU time as each turn is handed
    out: a round's CPU is what its program's processes used until the next.
    Less moved by the machine's other load than the rates are."""

    def __init__(self, plan, round_timeout, procs):
        super().__init__(plan, round_timeout)
        self.procs = procs
        self.marks = []

    def advance(self, index):
        if self.procs:
            self.marks.append({mode: cpu_seconds(proc.descendants(), proc.pid) for mode, proc in self.procs.items()})
        super().advance(index)

    def round_cpu(self, index, mode):
        before, after = self.marks[index][mode], self.marks[index + 1][mode]
        return {kind: after[kind] - before[kind] for kind in after}


def make_plan(pairs):
    plan = [("kivo", "warm-up", 0), ("bare", "warm-up", 0)]
    for pair in range(pairs):
        order = pair_order(pair, ("kivo", "bare"))
        for kind, count in (("sequential", SEQUENTIAL_CALLS), ("in-flight", IN_FLIGHT_CALLS), ("image", 0)):
            plan += [(mode, kind, count) for mode in order]
        plan.append(("bare", "image-raw", 0))
    plan += [("kivo", "workload", IN_FLIGHT_CALLS), ("bare", "workload", IN_FLIGHT_CALLS)]
    return plan


def run_calls(bench, pairs):
    plan = make_plan(pairs)
    procs = {}
    turns = CpuTurns(plan, ROUND_TIMEOUT, procs)
    bench.server.add_route("/turn", turns.route)
    sessions = {}
    try:
        for which in ("kivo", "bare"):
            session = Session(bench.display, watcher=True)
            sessions[which] = (session, bench.launch(which, session))
            procs[which] = sessions[which][1]
        results = turns.run(bench.server)
        for index, ((mode, _, count), result) in enumerate(zip(plan, results)):
            if count:
                result["cpu_us"] = {kind: s / count * 1e6 for kind, s in turns.round_cpu(index, mode).items()}
        # turns.run returns once the last turn is reported: the bare
        # program's workload; the shell's ended a turn earlier.
        time.sleep(AFTER_WORKLOAD_SECONDS)
        memory = {}
        for which, (_, proc) in sessions.items():
            if not proc.running:
                raise RuntimeError("%s ended early: %s" % (which, proc.stderr()[-2000:]))
            pss, uss = memory_kib(proc.descendants())
            own_pss, _ = memory_kib([proc.pid])
            memory[which] = (pss / 1024.0, uss / 1024.0, own_pss / 1024.0)
    finally:
        for session, proc in sessions.values():
            proc.kill()
            session.close()

    rounds = {}
    for (mode, kind, _), result in zip(plan, results):
        rounds.setdefault(kind, {}).setdefault(mode, []).append(result)
    print()
    for kind in ("sequential", "in-flight"):
        kivo = [r["rate"] for r in rounds[kind]["kivo"]]
        bare = [r["rate"] for r in rounds[kind]["bare"]]
        ratios = sorted(k / b for k, b in zip(kivo, bare))
        ratio = median(ratios)
        print("%-10s invokes/s: median kivo %5.0f, bare %5.0f; paired ratio %.3f "
              "(quartiles %.2f-%.2f; target >= %.2f) %s"
              % (kind, median(kivo), median(bare), ratio, ratios[len(ratios) // 4], ratios[3 * len(ratios) // 4],
                 CALLS_TARGET, "met" if ratio >= CALLS_TARGET else "MISSED"))
        kivo_cpu = [r["cpu_us"]["all"] for r in rounds[kind]["kivo"]]
        bare_cpu = [r["cpu_us"]["all"] for r in rounds[kind]["bare"]]
        print("           CPU per call, all processes: median kivo %.0f us, bare %.0f us; paired ratio %.3f"
              % (median(kivo_cpu), median(bare_cpu), median([k / b for k, b in zip(kivo_cpu, bare_cpu)])))
        # Which process the difference is in: the program's own (the
        # bridge), the web process (the page's scripts) or the network one.
        print("           of which, median kivo / bare: " + ", ".join(
            "%s %.0f / %.0f us" % (part, median(r["cpu_us"][part] for r in rounds[kind]["kivo"]),
                                   median(r["cpu_us"][part] for r in rounds[kind]["bare"]))
            for part in ("program", "web", "network", "other")))
    kivo = [r["ms"] for r in rounds["image"]["kivo"]]
    same_json = [r["ms"] for r in rounds["image"]["bare"]]
    raw = [r["ms"] for r in rounds["image-raw"]["bare"]]
    json_ratio = median([k / b for k, b in zip(kivo, same_json)])
    print("4 MiB image|new + image|rgba: median kivo %.0f ms, bare echo with the same JSON work %.0f ms, "
          "bare raw echo %.0f ms" % (median(kivo), median(same_json), median(raw)))
    print("  paired ratio against the same JSON work %.2f (target <= %.1f) %s; against the raw echo %.2f"
          % (json_ratio, IMAGE_TARGET, "met" if json_ratio <= IMAGE_TARGET else "MISSED",
             median([k / b for k, b in zip(kivo, raw)])))
    extra = memory["kivo"][0] - memory["bare"][0]
    print("%d s after %d calls and five images: PSS kivo %.1f MiB, bare %.1f MiB, difference %+.1f MiB "
          "(target <= %.0f) %s; USS kivo %.1f MiB, bare %.1f MiB"
          % (AFTER_WORKLOAD_SECONDS, IN_FLIGHT_CALLS, memory["kivo"][0], memory["bare"][0], extra, PSS_TARGET_MIB,
             "met" if extra <= PSS_TARGET_MIB else "MISSED", memory["kivo"][1], memory["bare"][1]))
    # The web process holds what the page's script made (the JSON texts and
    # arrays of its images) until its collector runs, which neither program
    # decides; the program's own process is where the shell's work stays.
    print("  PSS of the program's own process (without the engine's processes): kivo %.1f MiB, bare %.1f MiB, "
          "difference %+.1f MiB" % (memory["kivo"][2], memory["bare"][2], memory["kivo"][2] - memory["bare"][2]))


def main():
    parser = argparse.ArgumentParser(description="kivo-desktop against a bare WebKitGTK program")
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--build-dir", default=os.environ.get("KIVO_BUILD_DIR")
                        or os.path.join(HERE, "..", "build", "ci"))
    parser.add_argument("--kivo", help="the program to measure (default: kivo-desktop of the build folder)")
    parser.add_argument("--skip-startup", action="store_true")
    parser.add_argument("--skip-calls", action="store_true")
    parser.add_argument("--gnome", action="store_true", help="under GNOME Shell on Wayland instead of Xvfb")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    kivo = args.kivo or os.path.join(build_dir, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        sys.exit("no kivo-desktop at %s (build the ci preset first)" % kivo)
    bare = build_bare_program(build_dir, "bare_ipc", ("webkit2gtk-4.1", "libsoup-3.0"))
    bench = FloorBench(kivo, bare, build_dir, GnomeShell if args.gnome else Display)
    print("machine: %d cores, load average %s" % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
    try:
        if not args.skip_startup:
            run_startup(bench, args.pairs)
        if not args.skip_calls:
            run_calls(bench, args.pairs)
    finally:
        bench.close()
    print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
