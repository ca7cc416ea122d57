#!/usr/bin/python3
"""Download and verification of a large update package from the page,
against `curl -o` followed by `minisign -Vm` on the same file, in turns; and
the shell's peak memory during the download against its size before it.

Each round: the page checks and downloads (the signature is verified as the
bytes arrive), timed from the call to the answer; then curl fetches the same
URL to a file and minisign verifies it, timed together. Printed: the paired
ratio shell/curl+minisign (target at most 1.2) and the shell's peak resident
size (VmHWM) over its size before the first download (target: at most
package size + 32 MiB more).

  bench/update_download_bench.py [--rounds N] [--mib N] [--build-dir DIR]
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from bridge_driver import PageDriver  # noqa: E402
from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE, TestCertificates  # noqa: E402
from kivo_e2e.display import Display  # noqa: E402
from kivo_e2e.hosts import UPDATE_HOST, Response, TestServer  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from pairing import median, spread  # noqa: E402

KEYS = os.path.join(SOURCE_DIR, "tests", "data", "update")

DOWNLOAD = """(async () => {
    const internals = window.__LUMEN_INTERNALS__;
    const offer = await internals.invoke('plugin:updater|check');
    let events = 0;
    const onEvent = '__CHANNEL__:' + internals.transformCallback(() => { events++; });
    const start = performance.now();
    const rid = await internals.invoke('plugin:updater|download', {rid: offer.rid, onEvent});
    const seconds = (performance.now() - start) / 1000;
    await internals.invoke('plugin:resources|close', {rid});
    await internals.invoke('plugin:resources|close', {rid: offer.rid});
    return {seconds, events};
})()"""


def memory(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "ci"))
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    kivo = os.path.join(build, "kivo-desktop")
    workdir = os.path.join(build, "bench", "update-download")
    os.makedirs(workdir, exist_ok=True)
    package = os.path.join(workdir, "package.bin")
    with open(package, "wb") as f:
        f.write(os.urandom(args.mib << 20))
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m", package, "-t", "version:0.2.0"],
                   check=True, capture_output=True)
    with open(package, "rb") as f:
        payload = f.read()
    with open(package + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()

    certs = TestCertificates(os.path.join(build, "e2e-certs")).ensure()
    trust = certs.write_trust_bundle(os.path.join(workdir, "ca-bundle.crt"))
    display = Display().start()
    server = TestServer(certs)
    updates = TestServer(certs, host=UPDATE_HOST)
    url = "https://%s/package.bin" % UPDATE_HOST
    updates.add_route("/desktop/latest.json", Response(json.dumps(
        {"version": "0.2.0", "url": url, "signature": signature}).encode(), content_type="application/json"))
    updates.add_route("/package.bin", Response(payload, content_type="application/octet-stream"))
    page = PageDriver(server)
    session = None
    rounds = []
    events = []
    try:
        session = Session(display)
        proc = KivoProcess(session, kivo, [], env=session.env(), mounts=[(trust, SYSTEM_CA_BUNDLE)])
        page.wait_for_page()
        time.sleep(2)
        before = memory(proc.pid, "VmRSS")
        for _ in range(args.rounds):
            answer = page.value(DOWNLOAD, timeout=600)
            shell = answer["seconds"]
            events.append(answer["events"])
            fetched = os.path.join(workdir, "fetched.bin")
            start = time.monotonic()
            subprocess.run(["curl", "--silent", "--fail", "--cacert", certs.ca_cert, "-o", fetched, url], check=True)
            subprocess.run(["minisign", "-V", "-q", "-p", os.path.join(KEYS, "test.pub"), "-m", fetched,
                            "-x", package + ".minisig"], check=True)
            rounds.append((shell, time.monotonic() - start))
        peak = memory(proc.pid, "VmHWM")
        proc.kill()
    finally:
        if session:
            session.close()
        server.close()
        updates.close()
        display.stop()

    ratios = [s / c for s, c in rounds]
    print("channel messages per download: median %d" % median(events))
    print("download + verify of %d MiB: shell median %.2f s, curl -o + minisign -Vm median %.2f s"
          % (args.mib, median(s for s, _ in rounds), median(c for _, c in rounds)))
    print("    paired ratio %s; at most 1.2: %s" % (spread(ratios), "yes" if median(ratios) <= 1.2 else "NO"))
    limit = before + (args.mib << 20) + (32 << 20)
    print("shell memory: %.0f MiB before, peak %.0f MiB; limit %.0f MiB (before + package + 32 MiB): %s"
          % (before / 2**20, peak / 2**20, limit / 2**20, "yes" if peak <= limit else "NO"))


if __name__ == "__main__":
    main()
