#!/usr/bin/python3
"""Start-up time and memory of kivo-desktop against a bare WebKitGTK window.

Under one Xvfb display, with a private session bus, a tray watcher and the
local https host (the end-to-end harness), the two programs are launched
alternately. For each launch:

- start-up: time from exec to the page's DOMContentLoaded report reaching the
  server;
- tray: for kivo-desktop, time from exec to the registration of the tray icon
  that carries the Open/Quit menu;
- PSS: proportional set size of the whole process tree (the program and
  WebKit's web and network processes), read from /proc/<pid>/smaps_rollup
  once the page has loaded and settled.

The baseline, bench/bare_webview.c, is compiled into the build folder with
pkg-config. Prints medians, the start-up ratio (target <= 1.10) and the PSS
difference (target <= 25 MiB).

  bench/startup_bench.py [--runs N] [--kivo PATH] [--build-dir DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE, TestCertificates  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.hosts import HOSTED_HOST, Response, TestServer  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from kivo_e2e.tray import wait_for_shell_tray_item  # noqa: E402

SETTLE_SECONDS = 2.0
STARTUP_TARGET = 1.10
PSS_TARGET_MIB = 25.0

PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>KIVO start-up bench</title>
<script>
document.addEventListener("DOMContentLoaded", () => {
  fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
                    body: JSON.stringify({event: "DOMContentLoaded", t: performance.now()})});
});
</script></head>
<body style="background:#0D1117;color:#e6edf3;font-family:sans-serif">
<h1>KIVO</h1><p>Start-up benchmark page.</p>
</body></html>
"""


def build_bare_program(build_dir, name, packages=("webkit2gtk-4.1",)):
    """bench/<name>.c, a baseline program, compiled into build_dir/bench
    unless the binary there is newer than its source; returns its path."""
    out_dir = os.path.join(build_dir, "bench")
    os.makedirs(out_dir, exist_ok=True)
    binary = os.path.join(out_dir, name)
    source = os.path.join(HERE, name + ".c")
    if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source):
        return binary
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", binary, source] + flags, check=True)
    return binary


def build_bare_webview(build_dir):
    return build_bare_program(build_dir, "bare_webview")


def build_variant(build_dir, folder, *definitions):
    """kivo-desktop configured like the ci build plus `definitions` (for a
    benchmark's baseline, e.g. "-DKIVO_BENCH_SKIP_SCHEME_REGISTRATION=ON"),
    built into `folder` beside `build_dir`; returns the program's path."""
    from kivo_e2e.hosts import HOSTED_HOST, UPDATE_HOST
    variant_dir = os.path.join(os.path.dirname(os.path.abspath(build_dir)), folder)
    subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", variant_dir, "-G", "Ninja",
                    "-DKIVO_HOSTED_HOST=" + HOSTED_HOST, "-DKIVO_UPDATE_HOST=" + UPDATE_HOST,
                    "-DKIVO_BUILD_TESTS=OFF", *definitions],
                   check=True, stdout=subprocess.DEVNULL)
    # One job: the machine's cores are shared.
    subprocess.run(["cmake", "--build", variant_dir, "--target", "kivo-desktop", "-j1"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(variant_dir, "kivo-desktop")


def memory_kib(pids):
    """(PSS, USS) of the processes in KiB, from smaps_rollup.

    PSS shares each library page among all processes mapping it, so other
    WebKit programs running on the machine lower it; USS (private pages only)
    does not move with them and is printed beside it.
    """
    pss = uss = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Pss":
                        pss += int(rest.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        uss += int(rest.split()[0])
        except OSError:
            continue
    return pss, uss


def cpu_seconds(pids, program=None):
    """User and system time of the processes, all their threads counted, as
    {"all": s, "program": s, "web": s, "network": s, "other": s}: the
    process `program` and the engine's by their command names. A process
    that has ended counts nothing."""
    seconds = {"all": 0.0, "program": 0.0, "web": 0.0, "network": 0.0, "other": 0.0}
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                name, rest = f.read().split("(", 1)[1].rsplit(")", 1)
            fields = rest.split()
            used = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime
        except (OSError, IndexError, ValueError):
            continue
        kind = ("program" if pid == program else "web" if name.startswith("WebKitWebProces")
                else "network" if name.startswith("WebKitNetworkPr") else "other")
        seconds["all"] += used
        seconds[kind] += used
    return seconds


class BenchHost:
    """One display (an Xvfb with openbox, or what `new_display` makes) and
    the local https host serving PAGE, with the trust bundle the programs
    bind-mount; every launch brings its own session."""

    def __init__(self, build_dir, name, new_display=Display):
        build_dir = os.path.abspath(build_dir)
        self.certs = TestCertificates(os.path.join(build_dir, "e2e-certs")).ensure()
        self.workdir = os.path.join(build_dir, "bench", name)
        os.makedirs(self.workdir, exist_ok=True)
        self.trust = self.certs.write_trust_bundle(os.path.join(self.workdir, "ca-bundle.crt"))
        self.display = new_display().start()
        self.server = TestServer(self.certs)
        self.server.add_route("/", Response(PAGE))

    def close(self):
        self.server.close()
        self.display.stop()


class Bench(BenchHost):
    """Both programs on one display, each launch in a session of its own,
    loading PAGE from the local https host. Other benchmarks reuse it."""

    def __init__(self, kivo, bare, build_dir, name="startup", new_display=Display):
        # The programs run in their session's home, where a relative path (of
        # the program, or of the trust bundle it bind-mounts) names nothing.
        self.kivo = os.path.abspath(kivo)
        self.bare = os.path.abspath(bare)
        super().__init__(build_dir, name, new_display)

    def launch(self, which, session):
        """Starts `which` in `session`: "kivo", "bare", or "bare-sandboxed"
        (the bare program with its web processes in the engine's sandbox, as
        the shell's always are); returns the process and the page's
        DOMContentLoaded report."""
        binary = self.kivo if which == "kivo" else self.bare
        args = [] if which == "kivo" else [self.server.url("/")]
        extra = {"BARE_SANDBOX": "1"} if which == "bare-sandboxed" else None
        proc = KivoProcess(session, binary, args, env=session.env(extra),
                           mounts=[(self.trust, SYSTEM_CA_BUNDLE)], name=which)
        report = self.server.wait_for_report_entry(
            lambda d: d.get("event") == "DOMContentLoaded", timeout=120,
            what="DOMContentLoaded from " + which, since=proc.started)
        return proc, report

    @staticmethod
    def check_running(which, proc):
        if not proc.running:
            raise RuntimeError("%s ended early (%s): %s"
                               % (which, proc.describe_status(), proc.stderr()[-2000:]))

    def run_once(self, which):
        session = Session(self.display)
        try:
            proc, report = self.launch(which, session)
            started = proc.started
            startup = report["t"] - started
            tray = None
            if which == "kivo":
                tray = self._shell_tray_time(session, proc) - started
            time.sleep(SETTLE_SECONDS)
            self.check_running(which, proc)
            pss, uss = memory_kib(proc.descendants())
            return {"startup": startup, "tray": tray, "pss": pss / 1024.0, "uss": uss / 1024.0}
        finally:
            session.close()

    def _shell_tray_time(self, session, proc):
        # When the watcher saw the icon register, not when this found it.
        return wait_for_shell_tray_item(session, proc, 60).registration["t"]


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description="kivo-desktop start-up benchmark")
    parser.add_argument("--runs", type=int, default=10, help="launches of each program")
    parser.add_argument("--build-dir", default=os.environ.get("KIVO_BUILD_DIR")
                        or os.path.join(SOURCE_DIR, "build", "ci"))
    parser.add_argument("--kivo", default=os.environ.get("KIVO_BINARY"),
                        help="kivo-desktop built for hosted host %s" % HOSTED_HOST)
    args = parser.parse_args()

    kivo = args.kivo or os.path.join(args.build_dir, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        sys.exit("no kivo-desktop at %s (build the ci preset first)" % kivo)
    bare = build_bare_webview(args.build_dir)

    bench = Bench(kivo, bare, args.build_dir)
    results = {"kivo": [], "bare": []}
    try:
        # One unmeasured launch each, so the page cache holds both programs.
        for which in ("kivo", "bare"):
            bench.run_once(which)
        for i in range(args.runs):
            order = ("kivo", "bare") if i % 2 == 0 else ("bare", "kivo")
            for which in order:
                r = bench.run_once(which)
                results[which].append(r)
                tray = " tray %6.0f ms" % (r["tray"] * 1000) if r["tray"] is not None else ""
                print("run %2d %-4s start-up %6.0f ms  PSS %6.1f MiB  USS %6.1f MiB%s"
                      % (i + 1, which, r["startup"] * 1000, r["pss"], r["uss"], tray), flush=True)
    finally:
        bench.close()

    k_start = median([r["startup"] for r in results["kivo"]])
    b_start = median([r["startup"] for r in results["bare"]])
    k_pss = median([r["pss"] for r in results["kivo"]])
    b_pss = median([r["pss"] for r in results["bare"]])
    k_tray = median([r["tray"] for r in results["kivo"]])
    k_uss = median([r["uss"] for r in results["kivo"]])
    b_uss = median([r["uss"] for r in results["bare"]])
    ratio = k_start / b_start
    extra = k_pss - b_pss
    print()
    print("medians over %d launches each" % args.runs)
    print("  start-up to DOMContentLoaded: kivo %.0f ms, bare %.0f ms" % (k_start * 1000, b_start * 1000))
    print("  kivo tray icon registered:    %.0f ms" % (k_tray * 1000))
    print("  PSS of the process tree:      kivo %.1f MiB, bare %.1f MiB" % (k_pss, b_pss))
    print("  USS of the process tree:      kivo %.1f MiB, bare %.1f MiB (difference %.1f MiB)"
          % (k_uss, b_uss, k_uss - b_uss))
    print("start-up ratio kivo/bare: %.3f (target <= %.2f) %s"
          % (ratio, STARTUP_TARGET, "met" if ratio <= STARTUP_TARGET else "MISSED"))
    print("PSS kivo - bare: %.1f MiB (target <= %.0f MiB) %s"
          % (extra, PSS_TARGET_MIB, "met" if extra <= PSS_TARGET_MIB else "MISSED"))


if __name__ == "__main__":
    main()
