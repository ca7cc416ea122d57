"""Two programs on one display taking turns at a benchmark page.

Both stay up for the whole run; the page in each asks GET /turn?mode=M and
the request is held until it is M's turn, then answered with what to run
({"id", "kind", "count"}), or {"done": true} once the plan is through. The
page reports {"event": "turn", "turn": id, "result": ...} when it is done.
Taking alternate turns puts both programs under the same background load,
which on a shared machine drifts more than the difference measured.
"""

import json
import os
import sys
import threading
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from kivo_e2e.bus import Session  # noqa: E402
from kivo_e2e.certificates import SYSTEM_CA_BUNDLE  # noqa: E402
from kivo_e2e.hosts import Response  # noqa: E402
from kivo_e2e.program import KivoProcess  # noqa: E402
from kivo_e2e.waiting import wait_until  # noqa: E402


class Turns:
    """The plan is a list of (mode, kind, count); mode names the program."""

    def __init__(self, plan, round_timeout):
        self.plan = plan
        self.round_timeout = round_timeout
        self.current = -1
        self.issued = set()
        self.cond = threading.Condition()

    def advance(self, index):
        with self.cond:
            self.current = index
            self.cond.notify_all()

    def route(self, request):
        mode = parse_qs(urlsplit(request["path"]).query).get("mode", [""])[0]

        def turn():
            if self.current >= len(self.plan):
                return Response(json.dumps({"done": True}), content_type="application/json")
            if self.current >= 0 and self.current not in self.issued and self.plan[self.current][0] == mode:
                self.issued.add(self.current)
                _, kind, count = self.plan[self.current]
                body = {"id": self.current, "kind": kind, "count": count}
                return Response(json.dumps(body), content_type="application/json")
            return None
        # A program waits through at most two rounds of the other (where the
        # order flips from one pair to the next), and run() gives up on a
        # round that takes longer than round_timeout; so this limit is only
        # reached once the run has failed anyway.
        return wait_until(turn, 2 * self.round_timeout, "%s's turn" % mode, interval=1, lock=self.cond)

    def run(self, server):
        """Hands out every turn in order; returns the results, one per turn."""
        results = []
        for index, (mode, kind, _) in enumerate(self.plan):
            self.advance(index)
            report = server.wait_for_report(
                lambda d: d.get("event") == "bench-error" or (d.get("event") == "turn" and d.get("turn") == index),
                self.round_timeout, "%s %s round" % (mode, kind))
            if report["event"] == "bench-error":
                raise SystemExit("%s: %s" % (mode, report["error"]))
            results.append(report["result"])
        self.advance(len(self.plan))
        return results


def launch(binary, args, display, certs, workdir):
    """`binary` in a session of its own, trusting the test certificate;
    returns (session, process)."""
    session = Session(display, watcher=True)
    bundle = certs.write_trust_bundle(os.path.join(workdir, "ca-bundle.crt"))
    proc = KivoProcess(session, binary, args, env=session.env(), mounts=[(bundle, SYSTEM_CA_BUNDLE)])
    return session, proc

