"""Notification servers on a session's bus: `RecordingServer` runs
notification_server.py (beside the tests), which owns
org.freedesktop.Notifications and records every Notify call it gets, answering
them or, with `reply=False`, never answering, like a hung server;
`DesktopNotificationServer` is the real server of the test's desktop."""

import json
import os
import shutil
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


class DesktopNotificationServer:
    """The desktop's own notification server on a session's bus: dunst,
    Debian's notification daemon, on the X11 lane's display; GNOME Shell's
    own server, which the shell runs already, in the GNOME lane.
    `shown(summary)` counts the notifications with that summary the server
    shows. Ended with its session."""

    def __init__(self, session):
        self.session = session
        self.display = session.display
        self._dunst = None
        if self.display.lane == "x11":
            dunst = shutil.which("dunst")
            if not dunst:
                raise AssertionError("dunst is not installed (scripts/install-deps.sh installs it)")
            config = os.path.join(session.root, "dunstrc")
            with open(config, "w") as f:
                f.write("[global]\n    monitor = 0\n    follow = none\n")
            self._dunst = spawn([dunst, "-config", config], env=session.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=die_with_parent)
            session.track(self)
        wait_until(lambda: session.name_owner(NOTIFICATIONS_NAME), 30,
                   "the desktop's server to own " + NOTIFICATIONS_NAME)

    def shown(self, summary):
        if self._dunst is None:
            # What the shell's message tray holds: its own server's view.
            return len([n for n in self.display.notifications() if n["title"] == summary])
        # dunst counts what it shows on the display (this session shows nothing else).
        out = subprocess.run(["dunstctl", "count", "displayed"], env=self.session.env(),
                             capture_output=True, text=True, timeout=10).stdout.strip()
        return int(out or 0)

    def kill(self):
        kill_group(self._dunst)
