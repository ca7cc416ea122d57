"""Display: Xvfb with openbox as the window manager, and the X tools a test
uses to look at and act on windows.

A display is 1920x1080x24 on a free number; openbox (configured by
tests/e2e/openbox-rc.xml) makes centring, minimising, closing and focus
behave as on a desktop. Helpers that read or drive windows (geometry, state,
focus, input, screenshots) are methods of `Display`; gnome.GnomeShell has
the same ones for the GNOME lane, so a test reads windows the same way in
both. A new one goes into both classes.
"""

import contextlib
import fcntl
import os
import re
import select
import shutil
import socket
import subprocess

from .locations import E2E_DIR, PYTHON
from .processes import die_with_parent, kill_group, run, spawn, temp_dir
from .waiting import wait_until

SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080

# The desktop a test run uses, set by its ctest registration: "x11" (Xvfb with
# openbox, `Display`) or "gnome" (GNOME Shell on Wayland, gnome.GnomeShell).
# Both have the interface of `Display`.
LANE = os.environ.get("KIVO_E2E_LANE", "x11")
LANES = ("x11", "gnome")


def new_display(width=SCREEN_WIDTH, height=SCREEN_HEIGHT):
    """The desktop of this run's lane, not yet started."""
    if LANE not in LANES:
        raise RuntimeError("KIVO_E2E_LANE is %r; known lanes: %s" % (LANE, ", ".join(LANES)))
    if LANE == "gnome":
        from .gnome import GnomeShell
        return GnomeShell(width, height)
    return Display(width, height)


# Below this, numbers a desktop of the machine itself may use.
FIRST_TEST_DISPLAY = 100


def reserve_display_number():
    """(n, fd): the first display number from FIRST_TEST_DISPLAY on whose
    reservation file this process got a lock, which holds until fd closes
    (or the process ends); a number with a socket file of another X server
    is passed over."""
    for number in range(FIRST_TEST_DISPLAY, FIRST_TEST_DISPLAY + 1000):
        fd = os.open("/tmp/kivo-e2e-display-%d.lock" % number, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        if os.path.exists("/tmp/.X11-unix/X%d" % number) and not stale_x_socket(number):
            os.close(fd)
            continue
        return number, fd
    raise RuntimeError("no free display number")


def stale_x_socket(number):
    """True when nothing answers on the socket file of display `number` (a
    server that was killed leaves it behind)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect("/tmp/.X11-unix/X%d" % number)
        except OSError:
            return True
    return False


class Display:
    """Xvfb on a free display number with openbox managing its windows."""

    lane = "x11"
    # Sessions on this desktop start buses of their own (gnome.GnomeShell has
    # one that its sessions share).
    bus_socket = None

    def __init__(self, width=SCREEN_WIDTH, height=SCREEN_HEIGHT):
        self.width, self.height = width, height
        self._xvfb = None
        self._wm = None
        self.name = None
        self._logdir = temp_dir("kivo-display-")
        self._number_lock = None

    def start(self):
        read_fd, write_fd = os.pipe()
        try:
            with open(os.path.join(self._logdir, "xvfb.log"), "wb") as log:
                # Display numbers are shared by the whole machine, whatever
                # network namespace a test is in: the socket file
                # /tmp/.X11-unix/X<n> is the only way to the display from a
                # sandboxed web process (which has no network namespace of
                # the test's, so no abstract socket), and an Xvfb that starts
                # on a number in use replaces that file, one that ends
                # removes it. So each display runs on a number it holds a
                # lock on for its whole life.
                self._number, self._number_lock = reserve_display_number()
                self._xvfb = spawn(
                    ["Xvfb", ":%d" % self._number, "-displayfd", str(write_fd), "-screen", "0",
                     "%dx%dx24" % (self.width, self.height), "-nolisten", "tcp", "-noreset"],
                    pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=log, preexec_fn=die_with_parent)
            os.close(write_fd)
            write_fd = None
            number = self._read_display_number(read_fd)
        finally:
            if write_fd is not None:
                os.close(write_fd)
            os.close(read_fd)
        self.name = ":" + number
        with open(os.path.join(self._logdir, "openbox.log"), "wb") as log:
            self._wm = spawn(
                ["openbox", "--sm-disable", "--config-file", os.path.join(E2E_DIR, "openbox-rc.xml")],
                env=self._wm_env(), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=log, preexec_fn=die_with_parent)
        wait_until(self._wm_running, 30, "openbox to manage display " + self.name, interval=0.1)
        return self

    def _read_display_number(self, fd):
        data = bytearray()

        def reported():
            if self._xvfb.poll() is not None:
                raise RuntimeError("Xvfb did not start: " + self.log("xvfb.log"))
            # Blocks a little while for Xvfb instead of sleeping between reads.
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                chunk = os.read(fd, 64)
                if not chunk:
                    return True  # closed: whatever came is all there will be
                data.extend(chunk)
            return data.endswith(b"\n")
        wait_until(reported, 30, "Xvfb to report its display number", interval=0,
                   detail=lambda: "Xvfb log: " + self.log("xvfb.log"))
        number = data.decode().strip()
        if not number.isdigit():
            raise RuntimeError("Xvfb reported no display: " + self.log("xvfb.log"))
        return number

    def log(self, name):
        with contextlib.suppress(OSError), open(os.path.join(self._logdir, name), errors="replace") as f:
            return f.read()[-4000:]
        return ""

    def _wm_running(self):
        if self._wm.poll() is not None:
            raise RuntimeError("openbox exited: " + self.log("openbox.log"))
        out = self.xprop_root("_NET_SUPPORTING_WM_CHECK")
        return "window id" in out

    def _wm_env(self):
        env = self.env()
        # The window manager needs no session bus; keep it off the caller's.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["HOME"] = self._logdir
        return env

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["DISPLAY"] = self.name
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XAUTHORITY", None)
        return env

    def program_env(self, env):
        """Sets in `env` what a program needs to show its windows here."""
        env["DISPLAY"] = self.name
        env["GDK_BACKEND"] = "x11"

    def stop(self):
        kill_group(self._wm)
        kill_group(self._xvfb)
        if self._number_lock is not None:
            os.close(self._number_lock)
            self._number_lock = None
        shutil.rmtree(self._logdir, ignore_errors=True)

    # X helpers ---------------------------------------------------------------

    def x(self, *cmd, check=True, timeout=30):
        return run(list(cmd), env=self.env(), check=check, timeout=timeout)

    def xprop_root(self, prop):
        return self.x("xprop", "-root", prop, check=False).stdout

    def windows(self, pid=None, name=None, only_visible=True):
        cmd = ["xdotool", "search"]
        if only_visible:
            cmd.append("--onlyvisible")
        if pid is not None:
            cmd += ["--pid", str(pid)]
        if pid is not None and name is not None:
            # xdotool matches any one condition unless told to need all; the
            # pattern must stay the last argument.
            cmd.append("--all")
        if name is not None:
            cmd += ["--name", name]
        elif pid is None:
            cmd += ["--name", "."]
        out = self.x(*cmd, check=False).stdout
        return [int(w) for w in out.split()]

    def wait_for_window(self, pid=None, name="^KIVO$", timeout=60, only_visible=True):
        found = wait_until(lambda: self.windows(pid, name, only_visible), timeout,
                           "a window named %r" % name, interval=0.1)
        return found[0]

    def geometry(self, wid):
        """Client (inner) area: dict x, y (absolute), width, height."""
        out = self.x("xwininfo", "-id", str(wid)).stdout
        fields = {}
        for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                           ("width", "Width"), ("height", "Height")):
            m = re.search(r"^\s*%s:\s*(-?\d+)" % re.escape(label), out, re.M)
            fields[key] = int(m.group(1))
        return fields

    def title(self, wid):
        # xdotool reads the UTF-8 name (_NET_WM_NAME) where there is one.
        return self.x("xdotool", "getwindowname", str(wid)).stdout[:-1]

    def window_pid(self, wid):
        """The process id the window names as its own, or None."""
        words = self.property(wid, "_NET_WM_PID").split()
        return int(words[-1]) if words and words[-1].isdigit() else None

    def property(self, wid, prop):
        return self.x("xprop", "-id", str(wid), prop, check=False).stdout

    def frame_extents(self, wid):
        """(left, right, top, bottom) decoration sizes, or zeros when unknown."""
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", self.property(wid, "_NET_FRAME_EXTENTS"))
        return tuple(int(v) for v in m.groups()) if m else (0, 0, 0, 0)

    def wm_state(self, wid):
        """The set of _NET_WM_STATE atoms, e.g. {"_NET_WM_STATE_HIDDEN"}."""
        out = self.property(wid, "_NET_WM_STATE")
        if "=" not in out:
            return set()
        return {a.strip() for a in out.split("=", 1)[1].split(",") if a.strip()}

    def normal_hints(self, wid):
        return self.property(wid, "WM_NORMAL_HINTS")

    def minimum_size(self, wid):
        """(width, height) the window says it cannot be made smaller than, or
        None when it says nothing."""
        m = re.search(r"minimum size: (\d+) by (\d+)", self.normal_hints(wid))
        return (int(m.group(1)), int(m.group(2))) if m else None

    def active_window(self):
        out = self.x("xdotool", "getactivewindow", check=False).stdout.strip()
        return int(out) if out.isdigit() else None

    def is_hidden(self, wid):
        return "_NET_WM_STATE_HIDDEN" in self.wm_state(wid)

    def close_via_wm(self, wid):
        """The title-bar close: the WM sends WM_DELETE_WINDOW."""
        self.x("wmctrl", "-i", "-c", "0x%08x" % wid)

    def minimize(self, wid):
        self.x("xdotool", "windowminimize", str(wid))

    def activate(self, wid):
        self.x("wmctrl", "-i", "-a", "0x%08x" % wid)

    def resize(self, wid, width, height):
        self.x("xdotool", "windowsize", str(wid), str(width), str(height))

    def move(self, wid, x, y):
        """Asks the WM to put the window's client area at (x, y)."""
        self.x("xdotool", "windowmove", str(wid), str(x), str(y))

    def set_maximized(self, wid, maximized):
        self.x("wmctrl", "-i", "-r", "0x%08x" % wid, "-b",
               ("add" if maximized else "remove") + ",maximized_vert,maximized_horz")

    def set_fullscreen(self, wid, fullscreen):
        self.x("wmctrl", "-i", "-r", "0x%08x" % wid, "-b", ("add" if fullscreen else "remove") + ",fullscreen")

    def is_maximized(self, wid):
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= self.wm_state(wid)

    def is_fullscreen(self, wid):
        return "_NET_WM_STATE_FULLSCREEN" in self.wm_state(wid)

    def launcher_env(self, program):
        """What this desktop's launcher adds to the environment of `program`
        when it starts it: nothing here (openbox has no launcher)."""
        return {}

    def restart_tray_host(self, session):
        """Takes the session's tray host away and brings it back, as when a
        panel restarts; returns the new host's watcher (tray.TrayWatcher)."""
        from .tray import TrayWatcher
        session.tray_watcher.close()
        wait_until(lambda: session.name_owner(TrayWatcher.NAME) is None, 30, "the tray watcher to go")
        return TrayWatcher(session)

    def pointer_move(self, x, y):
        """Moves the pointer to (x, y) on the screen."""
        self.x("xdotool", "mousemove", "--sync", str(x), str(y))

    def click(self, button=1, modifier=None, times=1):
        """Presses and releases `button` where the pointer is (`times` times,
        80 ms apart: a double click for 2), holding the key `modifier`
        ("ctrl", "shift", "alt", "super") if given. Buttons 4 and 5 are the
        wheel's steps up and down."""
        clicks = ["click", "--repeat", str(times), "--delay", "80", str(button)]
        if modifier:
            self.x("xdotool", "keydown", modifier, *clicks, "keyup", modifier)
        else:
            self.x("xdotool", *clicks)

    def keys(self, combination):
        """Presses and releases a key combination such as "ctrl+equal"
        (X key names, modifiers first), as on a keyboard."""
        self.x("xdotool", "key", combination)

    def tray_menu(self, item):
        """The labels of the visible entries of tray item `item`'s menu (a
        tray.TrayItem) as the desktop shows them: here the test's own
        watcher stands in for the panel, which shows the item's menu as
        the item exports it."""
        return [e.label for e in item.menu_entries() if e.visible]

    def click_tray_menu(self, item, label):
        """Activates the entry `label` of tray item `item`'s menu as the
        desktop's panel does on a click."""
        item.click(label)

    def screenshot(self, path):
        """Saves the whole screen as a PNG (for looking at a failure)."""
        script = ("import sys, gi\n"
                  "gi.require_version('Gdk', '3.0')\n"
                  "from gi.repository import Gdk\n"
                  "root = Gdk.get_default_root_window()\n"
                  "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())"
                  ".savev(sys.argv[1], 'png', [], [])\n")
        self.x(PYTHON, "-c", script, path)
        return path

