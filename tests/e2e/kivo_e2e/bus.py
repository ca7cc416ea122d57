"""Session bus: one desktop session per test, with fresh directories and a
private D-Bus session bus.

`Session` owns HOME and the XDG folders, the bus (on $XDG_RUNTIME_DIR/bus,
where a program looks when DBUS_SESSION_BUS_ADDRESS is unset), the
environment programs get, and the processes started in it. `BusMonitor`
records the messages of the bus that match a rule, as dbus-monitor prints
them, for tests that look at what the program announces. A service a test
puts on the bus (like the tray watcher of tray.py) lives in a module of its
own and runs on a session's bus, started directly or activated on demand
through `service_dirs`.
"""

import contextlib
import os
import re
import shutil
import subprocess

import dbus

from .processes import die_with_parent, kill_group, spawn, temp_dir
from .tray import ShellTrayWatcher, TrayWatcher
from .waiting import wait_until


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
{servicedirs}
  <!-- As Debian's session bus: without it the daemon refuses a caller's
       129th unanswered call, which a burst of notifications reaches. -->
  <limit name="max_replies_per_connection">50000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Session:
    """One desktop session: directories, a private session bus, a tray watcher
    (`tray_watcher`, a tray.TrayWatcher, or None with `watcher=False`).

    The bus listens on $XDG_RUNTIME_DIR/bus, the address a program derives when
    DBUS_SESSION_BUS_ADDRESS is unset. It activates no system services; pass
    `service_dirs` for test services started on demand.
    """

    def __init__(self, display, watcher=True, service_dirs=()):
        self.display = display
        self.root = temp_dir("kivo-session-")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.config_home = os.path.join(self.home, ".config")
        self.cache_home = os.path.join(self.home, ".cache")
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.data_home, self.config_home, self.cache_home, self.tmp):
            os.makedirs(d)
        os.makedirs(self.runtime_dir, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)
        self.bus_address = None
        self.shared_bus = None
        self._bus_proc = None
        self.tray_watcher = None
        self._bus = None
        # Programs started in this session (program.KivoProcess), ended by close().
        self.processes = []
        # Programs started here and their pids, so that a session on a shared
        # bus can wait for their connections to close.
        self._pids = set()
        if display is not None and display.bus_socket:
            self._join_desktop_bus(service_dirs)
        else:
            self._start_bus(service_dirs)
        if watcher:
            self.tray_watcher = TrayWatcher(self) if self.shared_bus is None else ShellTrayWatcher(self)

    # -- bus -------------------------------------------------------------------

    def _start_bus(self, service_dirs):
        socket_path = os.path.join(self.runtime_dir, "bus")
        config = os.path.join(self.root, "bus.conf")
        dirs = "\n".join("  <servicedir>%s</servicedir>" % d for d in service_dirs)
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket_path, servicedirs=dirs))
        self._bus_proc = spawn(
            ["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self.env(with_bus=False), preexec_fn=die_with_parent)
        line = self._bus_proc.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("dbus-daemon did not start")
        self.bus_address = line

    def _join_desktop_bus(self, service_dirs):
        # A desktop that runs on a bus of its own (GNOME Shell) serves every
        # session of its test class: the session's runtime folder links its
        # bus and its Wayland socket, so a program finds both where it looks
        # by default. The shell's bus activates only its own services.
        if service_dirs:
            raise RuntimeError("a session on the desktop's own bus cannot add services to it")
        self.shared_bus = self.display.bus_socket
        os.symlink(self.display.bus_socket, os.path.join(self.runtime_dir, "bus"))
        os.symlink(self.display.wayland_socket, os.path.join(self.runtime_dir, self.display.name))
        self.bus_address = "unix:path=" + os.path.join(self.runtime_dir, "bus")

    @property
    def bus(self):
        """A python-dbus connection to the private bus (for test-side calls)."""
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.bus_address)
        return self._bus

    def name_owner(self, name):
        try:
            return str(self.bus.get_name_owner(name))
        except dbus.exceptions.DBusException:
            return None

    def monitor(self, match):
        """A `BusMonitor` for the messages matching `match` on this bus."""
        monitor = BusMonitor(self, match)
        self.processes.append(monitor)
        return monitor

    # -- environment -----------------------------------------------------------

    def env(self, extra=None, with_bus=True, display=True):
        env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": self.home,
            "USER": os.environ.get("USER", "root"),
            "LOGNAME": os.environ.get("LOGNAME", os.environ.get("USER", "root")),
            "LANG": "C.UTF-8",
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "TMPDIR": self.tmp,
            # Keep the program off services the private bus does not have.
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "GSETTINGS_BACKEND": "memory",
            "GDK_BACKEND": "x11",
        }
        if with_bus and self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if display and self.display is not None:
            self.display.program_env(env)
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    # -- processes -------------------------------------------------------------

    def track(self, proc):
        self.processes.append(proc)
        pid = getattr(proc, "pid", None)
        if pid is not None:
            self._pids.add(pid)
        return proc

    def close(self):
        for proc in reversed(self.processes):
            proc.kill()
        if self.shared_bus is not None:
            self._wait_for_programs_to_leave()
        if self._bus is not None:
            with contextlib.suppress(Exception):
                self._bus.close()
        if self.tray_watcher is not None:
            self.tray_watcher.close()
        if self._bus_proc is not None:
            kill_group(self._bus_proc)
        if self._bus_proc is not None and self._bus_proc.stdout:
            self._bus_proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


    def _wait_for_programs_to_leave(self):
        # The next session on the same bus and desktop must not meet this
        # one's programs: their bus names (the single-instance name, tray
        # items) and their windows go when the bus and the shell have seen
        # them end, which is a little after they did.
        def connection_pid(name):
            with contextlib.suppress(dbus.exceptions.DBusException):
                return int(self.bus.call_blocking(
                    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", "s", (name,), timeout=5))
            return None

        def gone():
            names = [str(n) for n in self.bus.list_names() if str(n).startswith(":")]
            if any(connection_pid(n) in self._pids for n in names):
                return False
            return not any(self.display.windows(pid=pid, name=None, only_visible=False)
                           for pid in self._pids)
        if self._pids:
            wait_until(gone, 30, "the session's programs to leave the bus and the desktop")


class BusMonitor:
    """dbus-monitor on a session's bus, recording the messages that match a
    rule such as "type='signal',interface='com.canonical.Unity.LauncherEntry'".
    Ended with its session."""

    def __init__(self, session, match):
        self.path = os.path.join(session.root, "bus-monitor-%d.log" % len(session.processes))
        with open(self.path, "wb") as out:
            self._proc = spawn(["dbus-monitor", "--address", session.bus_address, match],
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               preexec_fn=die_with_parent)
        # dbus-monitor announces itself first: its own NameAcquired signal,
        # or the monitoring notice, means the rule is in place.
        wait_until(lambda: self._proc.poll() is not None or self.text().strip(), 30,
                   "dbus-monitor to start")
        if self._proc.poll() is not None:
            raise RuntimeError("dbus-monitor ended: " + self.text())

    def text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def messages(self, member):
        """The printed bodies of the messages called `member`, in order."""
        blocks = re.split(r"(?m)^(?=\S)", self.text())
        return [b for b in blocks if re.search(r"\bmember=%s\b" % re.escape(member), b.split("\n", 1)[0])]

    def kill(self):
        kill_group(self._proc)
