#!/usr/bin/python3
"""Bridge benchmark: small invokes per second from the real page in the real
window, against a bare WebKitGTK program answering the same scheme with a
fixed body (bench/bare_ipc.c, compiled here); plus a 4 MiB byte-array round
trip and events per second in the shell.

Usage: bench/bridge_bench.py [BUILD_DIR]   (default: build-bridge)
Needs the e2e tools (Xvfb, openbox) and a kivo-desktop built with
KIVO_HOSTED_HOST=localhost:47443. Prints rates and the ratio shell/bare.
"""

import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ci"))
os.environ.setdefault("KIVO_BUILD_DIR", BUILD)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))


def build_bare():
    out = os.path.join(BUILD, "bare_ipc")
    source = os.path.join(ROOT, "bench", "bare_ipc.c")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(source):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "libsoup-3.0"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", out, source] + flags, check=True)
    return out


def run_one(binary, args, server, display, certs, workdir):
    session = harness.Session(display, watcher=True)
    try:
        bundle = certs.write_trust_bundle(os.path.join(workdir, "ca-bundle.crt"))
        since = time.monotonic()
        proc = harness.KivoProcess(session, binary, args, env=session.env(),
                                   mounts=[(bundle, harness.SYSTEM_CA_BUNDLE)])
        report = server.wait_for_report(
            lambda d: d.get("event") in ("bench", "bench-error"), 600, "the benchmark", since)
        proc.kill()
        if report["event"] == "bench-error":
            raise SystemExit("%s: %s" % (os.path.basename(binary), report["error"]))
        return report["results"]
    finally:
        session.close()


def main():
    kivo = os.path.join(BUILD, "kivo-desktop")
    if not os.access(kivo, os.X_OK):
        raise SystemExit("no kivo-desktop in " + BUILD)
    bare = build_bare()
    certs = harness.TestCertificates().ensure()
    workdir = os.path.join(BUILD, "bench-work")
    os.makedirs(workdir, exist_ok=True)
    display = harness.Display().start()
    server = harness.TestServer(certs)
    try:
        with open(os.path.join(ROOT, "bench", "bridge_bench_page.html"), "rb") as f:
            server.add_route("/", harness.Response(f.read()))
        # The machine may be shared: alternate the two programs and keep each
        # one's best round, so both see the same background load.
        results = {"bare": {}, "kivo": {}}
        for turn in range(ROUNDS):
            for mode, binary, args in (("bare", bare, [server.url("/")]), ("kivo", kivo, [])):
                for key, value in run_one(binary, args, server, display, certs, workdir).items():
                    results[mode]["%s-%d" % (key, turn) if not isinstance(value, dict) else key] = value
    finally:
        server.close()
        display.stop()

    def best(mode, kind):
        return max(v for k, v in results[mode].items() if k.startswith(kind))

    for kind in ("sequential", "concurrent"):
        bare_rate, kivo_rate = best("bare", kind), best("kivo", kind)
        print("%-10s invokes/s: shell %8.0f  bare %8.0f  ratio %.2f  (rounds: shell %s, bare %s)" % (
            kind, kivo_rate, bare_rate, kivo_rate / bare_rate,
            ", ".join("%.0f" % v for k, v in sorted(results["kivo"].items()) if k.startswith(kind)),
            ", ".join("%.0f" % v for k, v in sorted(results["bare"].items()) if k.startswith(kind))))
    k = results["kivo"]
    print("4 MiB raw upload to a command: %.0f ms" % min(v for n, v in k.items() if n.startswith("uploadMs")))
    print("4 MiB byte array emitted and delivered back: %.0f ms (%d elements)" % (
        k["roundTrip"]["ms"], k["roundTrip"]["length"]))
    print("events emitted and delivered: %.0f/s" % best("kivo", "eventsPerSecond"))


if __name__ == "__main__":
    main()
