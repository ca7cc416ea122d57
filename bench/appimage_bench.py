#!/usr/bin/python3
"""What the AppImage costs over the same program run unpacked: start-up,
memory and file size.

Three ways to run the program take turns under one Xvfb display, each launch
in a session of its own (HOME, TMPDIR, bus) loading the start-up bench's page
from the local https host (the end-to-end harness):

- appimage:  the AppImage file as a user runs it (a copy taken at the start,
             so that a rebuild meanwhile cannot mix two builds); its runtime
             mounts the image with FUSE under the session's TMPDIR and runs
             AppRun, which becomes usr/bin/kivo-desktop;
- extracted: squashfs-root/AppRun of that copy extracted once with
             --appimage-extract: the same bytes and bundled libraries, no FUSE.
             This is the baseline the AppImage is judged against;
- plain:     the program of the build folder (unstripped, system libraries
             only), a second baseline for context.

For each launch:

- start-up: time from exec to the page's DOMContentLoaded report reaching the
  server;
- PSS and USS of the whole process tree (for the AppImage: runtime, program
  and WebKit's processes) once the page has loaded and settled, and the
  runtime's own PSS (the FUSE server, the AppImage's top process);
- for the AppImage, the hand-over: time from exec to the runtime starting
  AppRun (mount included), from the child's start time (in clock ticks).

Each launch ends by closing the window as a user would; the next one starts
only when the launch's mount namespace is empty and its mount folder gone, so
no mount of one turn serves the next. One unmeasured launch of each way goes
first so that the page cache holds all three. The order of the three
launches of a pair rotates and flips from one pair to the next; ratios and differences are
taken per pair and their median printed (target: AppImage start-up at most
1.10 times the extracted one's).

  bench/appimage_bench.py [--pairs N] [--appimage PATH] [--kivo PATH] [--build-dir DIR]
"""

import argparse
import contextlib
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

# The harness reaches its session buses through python3-dbus, which only
# Debian's Python has; when a python3 earlier on PATH (a version manager's)
# runs this, it starts again under Debian's, before the harness is imported
# (importing it moves this process into a network namespace of its own).
DEBIAN_PYTHON = "/usr/bin/python3"
try:
    import dbus  # noqa: F401
except ImportError:
    if os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON):
        raise
    os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)

from startup_bench import BenchHost, memory_kib  # noqa: E402
from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE  # noqa: E402
from kivo_e2e.hosts import HOSTED_HOST  # noqa: E402
from kivo_e2e.processes import process_tree, temp_dir  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from kivo_e2e.waiting import wait_until  # noqa: E402

SETTLE_SECONDS = 2.0
STARTUP_TARGET = 1.10
SIDES = ("appimage", "extracted", "plain")
MIB = 1024.0 * 1024.0


def median(values):
    return statistics.median(values) if values else float("nan")


def cores():
    """What nproc prints: the cores this process may run on."""
    return len(os.sched_getaffinity(0))


def pair_order(index):
    """The order of the three launches in pair `index`: rotated every second
    pair and reversed every other one, so over six pairs each way runs first,
    second and last equally often and none always follows the same one."""
    rotation = (index // 2) % len(SIDES)
    order = SIDES[rotation:] + SIDES[:rotation]
    return order if index % 2 == 0 else order[::-1]


def started_at(pid):
    """When process `pid` was started, on the monotonic clock (to a clock
    tick); the kernel counts it on the boot clock, which runs ahead of the
    monotonic one by the time spent suspended."""
    with open("/proc/%d/stat" % pid) as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    behind = time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic()
    return ticks / os.sysconf("SC_CLK_TCK") - behind


def payload_of(runtime):
    """The program the runtime `runtime` started (AppRun became it)."""
    for pid in process_tree(runtime)[1:]:
        with contextlib.suppress(OSError):
            if os.readlink("/proc/%d/exe" % pid).endswith("/usr/bin/kivo-desktop"):
                return pid
    raise RuntimeError("no usr/bin/kivo-desktop under the AppImage's runtime")


def mount_namespace(pid):
    with contextlib.suppress(OSError):
        return os.readlink("/proc/%d/ns/mnt" % pid)
    return None


def holders_of(namespace):
    """Pids of the live processes in mount namespace `namespace`."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and mount_namespace(int(entry)) == namespace:
            pids.append(int(entry))
    return pids


def fuse_mounts_in(pid, folder):
    """FUSE mount points in `folder` as process `pid` sees them."""
    with contextlib.suppress(OSError), open("/proc/%d/mounts" % pid) as f:
        mounts = [(fields[1].replace("\\040", " "), fields[2]) for fields in map(str.split, f)]
        return [point for point, kind in mounts if kind.startswith("fuse") and os.path.dirname(point) == folder]
    return []


def appimage_sizes(appimage):
    """(whole file, runtime part, image part) in bytes; the runtime tells
    where its image starts."""
    total = os.path.getsize(appimage)
    done = subprocess.run([appimage, "--appimage-offset"], capture_output=True, text=True,
                          timeout=60, check=True)
    offset = int(done.stdout.strip())
    return total, offset, total - offset


def tree_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def extract(appimage, folder):
    """The AppImage's tree extracted into `folder`; returns squashfs-root/AppRun."""
    done = subprocess.run([appimage, "--appimage-extract"], cwd=folder, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=300)
    apprun = os.path.join(folder, "squashfs-root", "AppRun")
    if done.returncode != 0 or not os.access(apprun, os.X_OK):
        raise SystemExit("--appimage-extract failed (%d): %s" % (done.returncode, done.stderr[-2000:]))
    return apprun


class AppImageBench(BenchHost):
    """One display and https host; a session of its own per launch."""

    def __init__(self, programs, build_dir):
        self.programs = programs
        super().__init__(build_dir, "appimage")

    def run_once(self, which):
        session = Session(self.display)
        try:
            proc = KivoProcess(session, self.programs[which], [], env=session.env(),
                               mounts=[(self.trust, SYSTEM_CA_BUNDLE)], name=which)
            report = self.server.wait_for_report_entry(
                lambda d: d.get("event") == "DOMContentLoaded", timeout=120,
                what="DOMContentLoaded from " + which, since=proc.started)
            startup = report["t"] - proc.started
            time.sleep(SETTLE_SECONDS)
            self._check_running(which, proc)
            tree = proc.descendants()
            pss, uss = memory_kib(tree)
            runtime_pss = hand_over = None
            if which == "appimage":
                runtime_pss = memory_kib([proc.pid])[0]
                hand_over = started_at(payload_of(proc.pid)) - proc.started
            self._check_mounts(which, proc, session)
            self._end(which, proc, session)
            return {"startup": startup, "pss": pss / 1024.0, "uss": uss / 1024.0,
                    "runtime_pss": None if runtime_pss is None else runtime_pss / 1024.0,
                    "hand_over": hand_over, "processes": len(tree)}
        finally:
            session.close()

    @staticmethod
    def _check_running(which, proc):
        if not proc.running:
            raise RuntimeError("%s ended early (%s): %s"
                               % (which, proc.describe_status(), proc.stderr()[-2000:]))

    def _check_mounts(self, which, proc, session):
        # The AppImage side must really be served by its FUSE mount (not, say,
        # a fallback that extracts), and the others must not be.
        mounts = fuse_mounts_in(proc.pid, session.tmp)
        expected = 1 if which == "appimage" else 0
        if len(mounts) != expected:
            raise RuntimeError("%s: %d FUSE mounts under the session's TMPDIR, expected %d: %s"
                               % (which, len(mounts), expected, mounts))
        if which == "appimage" and os.path.realpath("/proc/%d/exe" % proc.pid) != self.programs[which]:
            raise RuntimeError("the AppImage's top process is not its runtime")

    def _end(self, which, proc, session):
        """Closes the window as a user would and waits until the launch has
        left nothing behind: no process in its mount namespace (which takes
        the mount with it) and no mount folder in its TMPDIR."""
        namespace = mount_namespace(proc.pid)
        if namespace is None or namespace == mount_namespace(os.getpid()):
            raise RuntimeError("%s does not run in a mount namespace of its own" % which)

        def window():
            self._check_running(which, proc)
            for pid in proc.descendants():
                found = self.display.windows(pid=pid, name="^KIVO$")
                if found:
                    return found[0]
            return None
        self.display.close_via_wm(wait_until(window, 30, "the KIVO window of " + which))
        status = proc.wait(60)
        if status != 0:
            raise RuntimeError("%s quit with %s: %s" % (which, proc.describe_status(status),
                                                       proc.stderr()[-2000:]))
        # WebKit's helpers may outlive the window by a moment; the session's
        # close would kill them, but the turn must not start before they go.
        wait_until(lambda: not holders_of(namespace), 30, "the mount namespace of %s to empty" % which,
                   detail=lambda: "still in it: %s" % holders_of(namespace))
        wait_until(lambda: not [n for n in os.listdir(session.tmp) if n.startswith(".mount_")], 30,
                   "the mount folder of %s to go" % which,
                   detail=lambda: "left: %s" % os.listdir(session.tmp))


def main():
    parser = argparse.ArgumentParser(description="AppImage start-up, memory and size against the unpacked program")
    # Twelve: two full rounds of pair_order, so each way runs first, second
    # and last equally often.
    parser.add_argument("--pairs", type=int, default=12, help="measured turns of each way to run the program")
    parser.add_argument("--build-dir", default=os.environ.get("KIVO_BUILD_DIR")
                        or os.path.join(SOURCE_DIR, "build", "ci"))
    parser.add_argument("--appimage", default=os.environ.get("KIVO_APPIMAGE"),
                        help="the AppImage (default: the one KIVO-*-x86_64.AppImage in the build folder)")
    parser.add_argument("--kivo", default=os.environ.get("KIVO_BINARY"),
                        help="kivo-desktop built for hosted host %s" % HOSTED_HOST)
    args = parser.parse_args()

    build_dir = os.path.abspath(args.build_dir)
    appimage = args.appimage
    if not appimage:
        found = sorted(n for n in os.listdir(build_dir) if n.startswith("KIVO-") and n.endswith("-x86_64.AppImage"))
        if len(found) != 1:
            sys.exit("need exactly one KIVO-*-x86_64.AppImage in %s, found %s (cmake --build %s --target appimage)"
                     % (build_dir, found, build_dir))
        appimage = os.path.join(build_dir, found[0])
    # The programs run in their session's home, where a relative path names nothing.
    appimage = os.path.realpath(appimage)
    kivo = os.path.realpath(args.kivo or os.path.join(build_dir, "kivo-desktop"))
    for path in (appimage, kivo):
        if not os.access(path, os.X_OK):
            sys.exit("not executable: %s" % path)

    print("machine: %d cores (nproc), %s, load average %s"
          % (cores(), platform.release(), " ".join("%.2f" % v for v in os.getloadavg())))
    unpacked = temp_dir("kivo-appimage-bench-")
    bench = None
    results = {side: [] for side in SIDES}
    try:
        source, appimage = appimage, os.path.join(unpacked, "apps", os.path.basename(appimage))
        os.makedirs(os.path.dirname(appimage))
        shutil.copy2(source, appimage)
        total, runtime_part, image_part = appimage_sizes(appimage)
        print("AppImage %s: %d bytes (%.2f MiB) = runtime %d bytes (%.2f MiB) + image %d bytes (%.2f MiB)"
              % (source, total, total / MIB, runtime_part, runtime_part / MIB, image_part, image_part / MIB))
        apprun = extract(appimage, unpacked)
        tree = tree_bytes(os.path.dirname(apprun))
        print("extracted tree: %d bytes (%.2f MiB) in %s" % (tree, tree / MIB, os.path.dirname(apprun)))
        print("plain program:  %s (%.2f MiB, unstripped, system libraries)"
              % (kivo, os.path.getsize(kivo) / MIB))
        programs = {"appimage": appimage, "extracted": apprun, "plain": kivo}
        bench = AppImageBench(programs, build_dir)
        print("warm-up: one launch of each, not counted (page cache, first FUSE mount)", flush=True)
        for which in SIDES:
            r = bench.run_once(which)
            print("  warm-up %-9s start-up %6.0f ms" % (which, r["startup"] * 1000), flush=True)
        for i in range(args.pairs):
            for which in pair_order(i):
                r = bench.run_once(which)
                results[which].append(r)
                runtime = ("  runtime PSS %4.1f MiB, hand-over %3.0f ms" % (r["runtime_pss"], r["hand_over"] * 1000)
                           if which == "appimage" else "")
                print("pair %2d %-9s start-up %6.0f ms  PSS %6.1f MiB  USS %6.1f MiB  %d processes%s"
                      % (i + 1, which, r["startup"] * 1000, r["pss"], r["uss"], r["processes"], runtime),
                      flush=True)
    finally:
        if bench is not None:
            bench.close()
        shutil.rmtree(unpacked, ignore_errors=True)

    def side_median(which, key):
        return median([r[key] for r in results[which]])

    def paired(key, against, combine):
        return median([combine(a[key], b[key]) for a, b in zip(results["appimage"], results[against])])

    def ratio(a, b):
        return a / b

    def difference(a, b):
        return a - b

    startup_ratio = paired("startup", "extracted", ratio)
    plain_ratio = paired("startup", "plain", ratio)
    pss_extra = paired("pss", "extracted", difference)
    pss_extra_plain = paired("pss", "plain", difference)
    uss_extra = paired("uss", "extracted", difference)
    runtime_pss = side_median("appimage", "runtime_pss")
    met = "met" if startup_ratio <= STARTUP_TARGET else "MISSED"

    print()
    print("medians over %d pairs (per-pair ratios and differences; warm-up not counted)" % args.pairs)
    print("  start-up to DOMContentLoaded: appimage %.0f ms, extracted %.0f ms, plain %.0f ms"
          % tuple(side_median(s, "startup") * 1000 for s in SIDES))
    print("  PSS of the process tree:      appimage %.1f MiB, extracted %.1f MiB, plain %.1f MiB"
          % tuple(side_median(s, "pss") for s in SIDES))
    print("  USS of the process tree:      appimage %.1f MiB, extracted %.1f MiB, plain %.1f MiB"
          % tuple(side_median(s, "uss") for s in SIDES))
    print("  runtime process (FUSE server) PSS: %.1f MiB" % runtime_pss)
    print("  AppImage hand-over (exec to AppRun started, mount included): %.0f ms"
          % (side_median("appimage", "hand_over") * 1000))
    print("start-up ratio appimage/extracted: %.3f (target <= %.2f) %s" % (startup_ratio, STARTUP_TARGET, met))
    print("start-up ratio appimage/plain:     %.3f" % plain_ratio)
    print("PSS appimage - extracted: %+.1f MiB (USS %+.1f MiB); the runtime process alone %.1f MiB"
          % (pss_extra, uss_extra, runtime_pss))
    print("PSS appimage - plain:     %+.1f MiB" % pss_extra_plain)
    print()
    print("summary | %d cores | %d pairs | start-up x%.3f vs extracted (<= %.2f %s), x%.3f vs plain | "
          "PSS %+.1f MiB vs extracted (runtime %.1f MiB), %+.1f MiB vs plain | size %.2f MiB (runtime %.2f + image %.2f)"
          % (cores(), args.pairs, startup_ratio, STARTUP_TARGET, met, plain_ratio, pss_extra,
             runtime_pss, pss_extra_plain, total / MIB, runtime_part / MIB, image_part / MIB))


if __name__ == "__main__":
    main()
