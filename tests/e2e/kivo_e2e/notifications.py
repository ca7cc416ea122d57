"""Notification servers on a session's bus: `RecordingServer` runs
notification_server.py (beside the tests), which owns
org.freedesktop.Notifications and records every Notify call it gets, answering
them or, with `reply=False`, never answering, like a hung server."""

import json
import os
import subprocess

from .locations import E2E_DIR, PYTHON
from .processes import die_with_parent, kill_group, spawn
from .waiting import wait_until

NOTIFICATIONS_NAME = "org.freedesktop.Notifications"


class RecordingServer:
    """Ended with its session."""

    def __init__(self, session, reply=True, markup=False):
        self.path = os.path.join(session.root, "notifications-%d.jsonl" % len(session.processes))
        open(self.path, "w").close()
        self._proc = spawn([PYTHON, os.path.join(E2E_DIR, "notification_server.py"), self.path,
                            "reply" if reply else "silent"] + (["markup"] if markup else []),
                           env=session.env(display=False), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           text=True, preexec_fn=die_with_parent)
        session.track(self)
        line = self._proc.stdout.readline()
        if json.loads(line or "{}") != {"ready": True}:
            raise RuntimeError("the notification server did not start")

    def calls(self):
        """Every Notify call so far, in the order the server got them."""
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def wait_for_calls(self, count, timeout=30):
        """The first `count` calls, once that many arrived."""
        return wait_until(lambda: len(self.calls()) >= count and self.calls()[:count], timeout,
                          "%d Notify call(s) at the notification server" % count,
                          detail=lambda: "got %d" % len(self.calls()))

    def kill(self):
        kill_group(self._proc)
        if self._proc.stdout:
            self._proc.stdout.close()
