#!/usr/bin/python3
"""What the web-process sandbox costs: kivo-desktop against the same shell
with the engine's web processes left unconfined (the test-build program
kivo-desktop-bench-unconfined, whose only difference is that it links
bench/unconfined_web_processes.cpp in place of src/app/web_sandbox.cpp).

The two are launched alternately, in pairs whose order flips from one pair
to the next, each launch in a session of its own on one Xvfb display with
the local https host (the end-to-end harness). For each launch:

- start-up: from exec to the page's DOMContentLoaded report reaching the host;
- PSS: of the whole process tree (the program, WebKit's processes and the
  sandbox's helpers), once the page has loaded and settled;
- invokes: then, on the host's word, 300 unmeasured calls of
  "plugin:app|version", 1500 one after the other and 3000 with 32 in flight.

Prints the medians and the medians of the ratios within each pair (start-up
target <= 1.05, PSS target <= +20 MiB).

  cmake --build build/ci --target kivo-desktop kivo-desktop-bench-unconfined
  bench/sandbox_bench.py [--pairs N] [--build-dir DIR]
"""

import argparse
import os
import sys
import threading
import time

from startup_bench import SETTLE_SECONDS, BenchHost, median, memory_kib

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE  # noqa: E402
from kivo_e2e.hosts import Response  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402

STARTUP_TARGET = 1.05
PSS_TARGET_MIB = 20.0

PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>KIVO sandbox bench</title>
<script>
function report(data) {
  return fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
                           body: JSON.stringify(data)});
}
const call = () => window.__LUMEN_INTERNALS__.invoke("plugin:app|version");
async function sequential(n) {
  const start = performance.now();
  for (let i = 0; i < n; i++) await call();
  return n / ((performance.now() - start) / 1000);
}
async function concurrent(n) {
  let next = 0;
  const start = performance.now();
  const worker = async () => { while (next++ < n) await call(); };
  await Promise.all(Array.from({length: 32}, worker));
  return n / ((performance.now() - start) / 1000);
}
document.addEventListener("DOMContentLoaded", async () => {
  await report({event: "DOMContentLoaded"});
  await fetch("/go", {cache: "no-store"});
  try {
    await sequential(300);
    const seq = await sequential(1500);
    const conc = await concurrent(3000);
    report({event: "invokes", sequential: seq, concurrent: conc});
  } catch (e) {
    report({event: "invokes", error: String(e && e.message || e)});
  }
});
</script></head>
<body style="font-family:sans-serif"><h1>KIVO</h1><p>Sandbox benchmark page.</p></body></html>
"""


class SandboxBench(BenchHost):

    def __init__(self, programs, build_dir):
        self.programs = programs
        super().__init__(build_dir, "sandbox")
        self.server.add_route("/", Response(PAGE))
        self.go = threading.Event()
        self.server.add_route("/go", self._go)

    def _go(self, request):
        self.go.wait(120)
        return Response(b"go", content_type="text/plain")

    def run_once(self, which):
        session = Session(self.display)
        self.go.clear()
        try:
            proc = KivoProcess(session, self.programs[which], [], env=session.env(),
                               mounts=[(self.trust, SYSTEM_CA_BUNDLE)], name=which)
            try:
                loaded = self.server.wait_for_report_entry(
                    lambda d: d.get("event") == "DOMContentLoaded", timeout=120,
                    what="DOMContentLoaded from " + which, since=proc.started)
            except AssertionError:
                raise RuntimeError("%s (%s) did not load the page; stderr:\n%s"
                                   % (which, proc.describe_status(), proc.stderr()[-3000:]))
            time.sleep(SETTLE_SECONDS)
            if not proc.running:
                raise RuntimeError("%s ended early: %s" % (which, proc.stderr()[-2000:]))
            pss, uss = memory_kib(proc.descendants())
            since = time.monotonic()
            self.go.set()
            invokes = self.server.wait_for_report(lambda d: d.get("event") == "invokes", 300,
                                                  "the invokes of " + which, since)
            if "error" in invokes:
                raise RuntimeError("%s: %s" % (which, invokes["error"]))
            proc.kill()
            return {"startup": loaded["t"] - proc.started, "pss": pss / 1024.0, "uss": uss / 1024.0,
                    "sequential": invokes["sequential"], "concurrent": invokes["concurrent"]}
        finally:
            self.go.set()
            session.close()


def main():
    parser = argparse.ArgumentParser(description="web-process sandbox benchmark")
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--build-dir", default=os.environ.get("KIVO_BUILD_DIR")
                        or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "ci"))
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    programs = {"sandboxed": os.path.join(build_dir, "kivo-desktop"),
                "unconfined": os.path.join(build_dir, "variants", "kivo-desktop-bench-unconfined")}
    for program in programs.values():
        if not os.access(program, os.X_OK):
            sys.exit("no %s (cmake --build %s --target kivo-desktop kivo-desktop-bench-unconfined)"
                     % (program, build_dir))

    bench = SandboxBench(programs, build_dir)
    pairs = []
    try:
        for which in programs:  # unmeasured: the page cache holds both
            bench.run_once(which)
        for i in range(args.pairs):
            order = ("sandboxed", "unconfined") if i % 2 == 0 else ("unconfined", "sandboxed")
            pair = {}
            for which in order:
                r = pair[which] = bench.run_once(which)
                print("pair %2d %-10s start-up %5.0f ms  PSS %6.1f MiB  USS %6.1f MiB  invokes/s seq %5.0f conc %5.0f"
                      % (i + 1, which, r["startup"] * 1000, r["pss"], r["uss"], r["sequential"], r["concurrent"]),
                      flush=True)
            pairs.append(pair)
    finally:
        bench.close()

    def summary(key):
        boxed = median([p["sandboxed"][key] for p in pairs])
        free = median([p["unconfined"][key] for p in pairs])
        ratio = median([p["sandboxed"][key] / p["unconfined"][key] for p in pairs])
        difference = median([p["sandboxed"][key] - p["unconfined"][key] for p in pairs])
        return boxed, free, ratio, difference

    print()
    print("medians over %d pairs" % len(pairs))
    s, u, ratio, _ = summary("startup")
    print("  start-up to DOMContentLoaded: sandboxed %.0f ms, unconfined %.0f ms; paired ratio %.3f (target <= %.2f) %s"
          % (s * 1000, u * 1000, ratio, STARTUP_TARGET, "met" if ratio <= STARTUP_TARGET else "MISSED"))
    s, u, _, extra = summary("pss")
    print("  PSS of the process tree:      sandboxed %.1f MiB, unconfined %.1f MiB; paired difference %+.1f MiB "
          "(target <= %.0f) %s" % (s, u, extra, PSS_TARGET_MIB, "met" if extra <= PSS_TARGET_MIB else "MISSED"))
    s, u, _, extra = summary("uss")
    print("  USS of the process tree:      sandboxed %.1f MiB, unconfined %.1f MiB; paired difference %+.1f MiB"
          % (s, u, extra))
    for key in ("sequential", "concurrent"):
        s, u, ratio, _ = summary(key)
        print("  %-10s invokes/s:        sandboxed %.0f, unconfined %.0f; paired ratio %.2f" % (key, s, u, ratio))


if __name__ == "__main__":
    main()
