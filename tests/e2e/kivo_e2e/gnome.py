"""GNOME Shell on Wayland: the second desktop the tests run on, with the same
interface as display.Display.

`GnomeShell` starts a headless GNOME Shell (mutter as the Wayland compositor
on one virtual monitor) with what a user's GNOME has at the edges: the
AppIndicator extension as the status-notifier host and the shell's own
notification server. It runs on a session bus of its own, which the
sessions of its test share (bus.Session links it into each session's
runtime folder, with the Wayland socket), so one shell serves a whole test
class. What GNOME Shell needs outside a real login, and how it gets it here:

- a system bus: a private dbus-daemon stands in;
- no logind: /run/systemd is hidden in the shell's own mount namespace, so
  the shell takes its path for a system without systemd;
- settings without dconf: the keyfile backend under the shell's HOME, where
  the extensions are switched on before it starts;
- the shell answers org.gnome.Shell.Eval and .Screenshot only to trusted
  callers, and opens the Activities overview at start-up (no window has
  focus while it shows): the test-only extension in
  tests/e2e/gnome-shell-extension turns unsafe mode on and leaves the
  overview once start-up completes.

Windows are read and driven through Eval (mutter's MetaWindow), as the X11
lane does with xdotool, xprop and wmctrl; a window id is mutter's.
"""

import contextlib
import json
import os
import re
import shutil
import subprocess

import dbus

from .bus import BUS_CONFIG
from .locations import E2E_DIR
from .processes import die_with_parent, kill_group, run, spawn, temp_dir
from .waiting import wait_until

SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080

# The height of the title bar GTK 3 draws on its windows under GNOME Shell on
# Wayland (Adwaita, the default font): the shell knows the window only with it.
CSD_TITLE_BAR = 37

TEST_EXTENSION = "kivo-e2e@tests.kivo"
APPINDICATOR_EXTENSION = "ubuntu-appindicators@ubuntu.com"
# The shell starts these on its bus when it needs them (the notification
# server runs in gjs beside the shell); nothing else is activatable there.
SHELL_SERVICES = ("org.gnome.Shell.Notifications",)


# Evaluated in the shell before every window query: the normal windows as
# plain data. A window's "client" rectangle is what the program draws as its
# window (mutter's frame rectangle: under client-side decorations the
# program's header bar is in it and its shadow is not).
WINDOWS_JS = """
const Meta = imports.gi.Meta;
const describe = (w) => {
    const f = w.get_frame_rect();
    return {
        id: w.get_id(), pid: w.get_pid(), title: w.get_title() || '',
        x: f.x, y: f.y, width: f.width, height: f.height,
        maximized: w.get_maximized() === Meta.MaximizeFlags.BOTH,
        fullscreen: w.is_fullscreen(), minimized: w.minimized,
        focus: global.display.focus_window === w, hidden: w.is_hidden(),
        monitor: w.get_monitor(),
    };
};
const windows = () => global.get_window_actors().map(a => a.meta_window)
    .filter(w => w.get_window_type() === Meta.WindowType.NORMAL);
const byId = (id) => {
    const w = windows().find(w => String(w.get_id()) === String(id));
    if (!w) throw new Error('no window ' + id);
    return w;
};
"""


# Pointer and keyboard input as from real devices: virtual devices of the
# shell's own seat (made once, kept on the global object between calls).
INPUT_JS = """
const Clutter = imports.gi.Clutter;
const GLib = imports.gi.GLib;
const now = () => GLib.get_monotonic_time();
const device = (name, type) => {
    if (!global['_kivo_' + name])
        global['_kivo_' + name] = Clutter.get_default_backend().get_default_seat().create_virtual_device(type);
    return global['_kivo_' + name];
};
const pointer = () => device('pointer', Clutter.InputDeviceType.POINTER_DEVICE);
const keyboard = () => device('keyboard', Clutter.InputDeviceType.KEYBOARD_DEVICE);
"""

MODIFIER_KEYS = {"ctrl": "KEY_Control_L", "shift": "KEY_Shift_L", "alt": "KEY_Alt_L", "super": "KEY_Super_L"}


class ShellError(RuntimeError):
    pass


class GnomeShell:
    """A headless GNOME Shell on Wayland, on a bus of its own."""

    lane = "gnome"

    def __init__(self, width=SCREEN_WIDTH, height=SCREEN_HEIGHT):
        self.width, self.height = width, height
        self.root = temp_dir("kivo-gnome-")
        self.home = os.path.join(self.root, "home")
        self.runtime_dir = os.path.join(self.root, "runtime")
        # Not the name a client falls back on without WAYLAND_DISPLAY
        # (wayland-0): a program told of no display finds none, as under X11.
        self.name = "wayland-kivo"
        self.wayland_socket = os.path.join(self.runtime_dir, self.name)
        self.bus_socket = os.path.join(self.root, "bus")
        self.bus_address = "unix:path=" + self.bus_socket
        self._procs = []
        self._bus = None

    # -- starting and ending ----------------------------------------------------

    def start(self):
        os.makedirs(self.runtime_dir, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)
        self._install_extensions()
        system_bus = self._start_bus("system", os.path.join(self.root, "system-bus"))
        self._start_bus("session", self.bus_socket)
        env = self._shell_env("unix:path=" + system_bus)
        settings = run(["gsettings", "set", "org.gnome.shell", "enabled-extensions",
                        "['%s', '%s']" % (APPINDICATOR_EXTENSION, TEST_EXTENSION)], env=env, check=False)
        if settings.returncode != 0:
            raise RuntimeError("gsettings: " + settings.stderr)
        run(["gsettings", "set", "org.gnome.shell", "disable-user-extensions", "false"], env=env)
        shell = ["gnome-shell", "--headless", "--wayland", "--no-x11", "--wayland-display", self.name,
                 "--virtual-monitor", "%dx%d" % (self.width, self.height)]
        # Its own mount namespace, where /run/systemd is an empty folder.
        script = ("mount -t tmpfs -o size=64k tmpfs /run/systemd 2>/dev/null || true\n"
                  'exec "$@"\n')
        prefix = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            prefix += ["--map-root-user"]
        with open(self.log_path, "wb") as log:
            self._procs.append(spawn(prefix + ["--", "/bin/sh", "-c", script, "gnome-shell"] + shell,
                                     env=env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent))
        wait_until(self._ready, 90, "GNOME Shell to start, leave its overview and host the tray",
                   interval=0.2, detail=lambda: "shell log:\n" + self.log()[-3000:])
        return self

    @property
    def log_path(self):
        return os.path.join(self.root, "gnome-shell.log")

    def log(self):
        with contextlib.suppress(OSError), open(self.log_path, errors="replace") as f:
            return f.read()
        return ""

    def _install_extensions(self):
        extensions = os.path.join(self.home, ".local", "share", "gnome-shell", "extensions")
        os.makedirs(extensions)
        shutil.copytree(os.path.join(E2E_DIR, "gnome-shell-extension"),
                        os.path.join(extensions, TEST_EXTENSION))

    def _start_bus(self, kind, socket_path):
        services = os.path.join(self.root, kind + "-services")
        os.makedirs(services)
        if kind == "session":
            for name in SHELL_SERVICES:
                shutil.copy(os.path.join("/usr/share/dbus-1/services", name + ".service"), services)
        config = os.path.join(self.root, kind + "-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket_path, servicedirs="  <servicedir>%s</servicedir>" % services))
        proc = spawn(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                     env=self._shell_env(None), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self._procs.append(proc)
        if not proc.stdout.readline().strip():
            raise RuntimeError("dbus-daemon (%s) did not start" % kind)
        proc.stdout.close()
        return socket_path

    def _shell_env(self, system_bus):
        env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": self.home,
            "USER": os.environ.get("USER", "root"),
            "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "GNOME",
            "GSETTINGS_BACKEND": "keyfile",
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "NO_AT_BRIDGE": "1",
        }
        if system_bus:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus
        return env

    def _ready(self):
        for proc in self._procs:
            if proc.poll() is not None:
                raise RuntimeError("GNOME Shell or its bus ended:\n" + self.log()[-3000:])
        try:
            state = self.eval("({starting: Main.layoutManager._startingUp,"
                              " overview: Main.overview.visible,"
                              " tray: Main.extensionManager.lookup('%s')?.state})" % APPINDICATOR_EXTENSION)
        except (ShellError, dbus.exceptions.DBusException):
            return False
        # ExtensionState.ENABLED is 1.
        if state["starting"] or state["overview"] or state["tray"] != 1:
            return False
        # The shell's own notices at start-up (unsafe mode, a privileged
        # user, no screen lock) go, so that the message tray holds only
        # what the test's programs send and no banner covers the screen.
        self.eval("Main.messageTray.getSources().forEach(s => s.destroy()); true")
        # A headless shell has no input devices, so its seat offers Wayland
        # clients no pointer or keyboard; a client learns of a device that
        # comes later only after the events sent right then. The test's
        # virtual pointer and keyboard are there before any program starts.
        self.eval(INPUT_JS + "pointer(); keyboard(); return true;")
        return True

    def stop(self):
        if self._bus is not None:
            with contextlib.suppress(Exception):
                self._bus.close()
            self._bus = None
        for proc in reversed(self._procs):
            kill_group(proc)
        self._procs = []
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, base=None):
        """`base` (or this process's environment) for a program on this desktop."""
        env = dict(base if base is not None else os.environ)
        env["WAYLAND_DISPLAY"] = self.wayland_socket
        env["GDK_BACKEND"] = "wayland"
        env.pop("DISPLAY", None)
        env.pop("XAUTHORITY", None)
        return env

    def program_env(self, env):
        """Sets in `env` what a program of a session needs to show its windows
        here: the session links the shell's socket into its runtime folder
        under this name (no X11 at all)."""
        env["WAYLAND_DISPLAY"] = self.name
        env["GDK_BACKEND"] = "wayland"
        env["XDG_SESSION_TYPE"] = "wayland"
        env["XDG_CURRENT_DESKTOP"] = "GNOME"

    # -- the shell over its bus -------------------------------------------------

    @property
    def bus(self):
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.bus_address)
        return self._bus

    def eval(self, script):
        """The JSON value of `script`'s last expression, evaluated in the shell."""
        shell = self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell", introspect=False)
        # The shell answers with the value as JSON text ("" for undefined).
        ok, out = shell.Eval("(() => { %s })()" % _as_function_body(script),
                             dbus_interface="org.gnome.Shell", timeout=10)
        if not ok:
            raise ShellError("the shell refused %r: %s" % (script[:200], out))
        return json.loads(str(out)) if str(out) not in ("", "undefined") else None

    def window_list(self):
        return self.eval(WINDOWS_JS + "return windows().map(describe);")

    def window(self, wid):
        """The window's description, or None once it is gone."""
        return next((w for w in self.window_list() if w["id"] == wid), None)

    def _on_window(self, wid, action):
        self.eval(WINDOWS_JS + "const w = byId(%s); %s; return true;" % (json.dumps(str(wid)), action))

    # -- the interface of display.Display ---------------------------------------

    def windows(self, pid=None, name=None, only_visible=True):
        found = []
        for w in self.window_list():
            if only_visible and (w["hidden"] or w["minimized"]):
                continue
            if pid is not None and w["pid"] != pid:
                continue
            if name is not None and not re.search(name, w["title"]):
                continue
            found.append(w["id"])
        return found

    def wait_for_window(self, pid=None, name="^KIVO$", timeout=60, only_visible=True):
        return wait_until(lambda: self.windows(pid, name, only_visible), timeout,
                          "a window named %r" % name, interval=0.1)[0]

    def frame_geometry(self, wid):
        """The window as the shell places it (the program's title bar in,
        its shadow out): dict x, y, width, height."""
        w = self._existing(wid)
        return {k: w[k] for k in ("x", "y", "width", "height")}

    def geometry(self, wid):
        """The window's client area, below the title bar the program draws
        (as `Display.geometry`, where the window manager draws it): dict x, y
        (on the screen), width, height."""
        w = self._existing(wid)
        bar = 0 if w["fullscreen"] else CSD_TITLE_BAR
        return {"x": w["x"], "y": w["y"] + bar, "width": w["width"], "height": w["height"] - bar}

    def _existing(self, wid):
        w = self.window(wid)
        if w is None:
            raise AssertionError("window %s is gone" % wid)
        return w

    def window_pid(self, wid):
        """The process id of the window's program, or None once it is gone."""
        w = self.window(wid)
        return w["pid"] if w else None

    def title(self, wid):
        return self._existing(wid)["title"]

    def frame_extents(self, wid):
        """(left, right, top, bottom) decoration sizes: the title bar the
        program draws (the shell adds none)."""
        return (0, 0, 0 if self._existing(wid)["fullscreen"] else CSD_TITLE_BAR, 0)

    def minimum_size(self, wid):
        """None: the shell does not tell a window's minimum size."""
        return None

    def wm_state(self, wid):
        """The window's state under the names the X11 lane reads."""
        w = self._existing(wid)
        state = set()
        if w["maximized"]:
            state |= {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
        if w["fullscreen"]:
            state.add("_NET_WM_STATE_FULLSCREEN")
        if w["minimized"] or w["hidden"]:
            state.add("_NET_WM_STATE_HIDDEN")
        if w["focus"]:
            state.add("_NET_WM_STATE_FOCUSED")
        return state

    def active_window(self):
        return next((w["id"] for w in self.window_list() if w["focus"]), None)

    def is_hidden(self, wid):
        return "_NET_WM_STATE_HIDDEN" in self.wm_state(wid)

    def is_maximized(self, wid):
        return self._existing(wid)["maximized"]

    def is_fullscreen(self, wid):
        return self._existing(wid)["fullscreen"]

    def close_via_wm(self, wid):
        """The title-bar close: the shell asks the program to close the window."""
        self._on_window(wid, "w.delete(global.get_current_time())")

    def minimize(self, wid):
        self._on_window(wid, "w.minimize()")

    def activate(self, wid):
        self._on_window(wid, "Main.activateWindow(w)")

    def resize(self, wid, width, height):
        """Asks for a client area of width x height (as `Display.resize`)."""
        bar = 0 if self._existing(wid)["fullscreen"] else CSD_TITLE_BAR
        self._on_window(wid, "const f = w.get_frame_rect(); w.move_resize_frame(true, f.x, f.y, %d, %d)"
                        % (width, height + bar))

    def move(self, wid, x, y):
        """Puts the client area at (x, y) (as `Display.move`)."""
        bar = 0 if self._existing(wid)["fullscreen"] else CSD_TITLE_BAR
        self._on_window(wid, "w.move_frame(true, %d, %d)" % (x, y - bar))

    def set_maximized(self, wid, maximized):
        self._on_window(wid, "w.%s(Meta.MaximizeFlags.BOTH)" % ("maximize" if maximized else "unmaximize"))

    def set_fullscreen(self, wid, fullscreen):
        self._on_window(wid, "w.%s()" % ("make_fullscreen" if fullscreen else "unmake_fullscreen"))

    def launcher_env(self, program):
        """What the shell's launcher adds to the environment of `program`
        when it starts it (a click in the dash or the overview): a startup
        notification id for it, which the shell also takes as the
        activation token of the program's windows."""
        token = self.eval("""
            const Gio = imports.gi.Gio;
            const info = Gio.AppInfo.create_from_commandline(%s, 'KIVO',
                Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION);
            return global.create_app_launch_context(global.display.get_current_time_roundtrip(), -1)
                .get_startup_notify_id(info, []);
            """ % json.dumps(program))
        if not token:
            raise ShellError("the shell's launcher gave no startup id")
        return {"DESKTOP_STARTUP_ID": token}

    def restart_tray_host(self, session):
        """Switches the AppIndicator extension off and on again, as a user
        may in the Extensions app; returns the watcher of the host that
        comes back (tray.ShellTrayWatcher), which lists only what registers
        after it returned."""
        from .tray import ShellTrayWatcher
        self.eval("Main.extensionManager.disableExtension(%s); true" % json.dumps(APPINDICATOR_EXTENSION))
        wait_until(lambda: session.name_owner(ShellTrayWatcher.WATCHER) is None, 30,
                   "the AppIndicator extension to leave the bus")
        watcher = ShellTrayWatcher(session)
        self.eval("Main.extensionManager.enableExtension(%s); true" % json.dumps(APPINDICATOR_EXTENSION))
        return watcher

    def pointer_move(self, x, y):
        """Moves the pointer to (x, y) on the screen, as a mouse would."""
        self.eval(INPUT_JS + "pointer().notify_absolute_motion(now(), %d, %d); return true;" % (x, y))

    def click(self, button=1, modifier=None, times=1):
        """Presses and releases `button` where the pointer is (`times` times,
        80 ms apart: a double click for 2), holding the key `modifier`
        ("ctrl", "shift", "alt", "super") if given. Buttons 4 and 5 are the
        wheel's steps up and down."""
        key = json.dumps(MODIFIER_KEYS[modifier]) if modifier else "null"
        # All presses in one call, their event times 80 ms apart: the client
        # tells a double click by the events' times, and separate calls to a
        # loaded shell could come further apart than its double-click time.
        if button in (4, 5):
            press = ("pointer().notify_discrete_scroll(at, Clutter.ScrollDirection.%s,"
                     " Clutter.ScrollSource.WHEEL);" % ("UP" if button == 4 else "DOWN"))
        else:
            press = ("pointer().notify_button(at, %d, Clutter.ButtonState.PRESSED);"
                     " pointer().notify_button(at + 1000, %d, Clutter.ButtonState.RELEASED);" % (button, button))
        self.eval(INPUT_JS + """
            const key = %s === null ? null : Clutter[%s];
            const start = now();
            if (key !== null) keyboard().notify_keyval(start, key, Clutter.KeyState.PRESSED);
            let at = start;
            for (let n = 0; n < %d; n++, at += 80000) {
                %s
            }
            if (key !== null) keyboard().notify_keyval(at, key, Clutter.KeyState.RELEASED);
            return true;""" % (key, key, times, press))

    def keys(self, combination):
        """Presses and releases a key combination such as "ctrl+equal"
        (X key names, modifiers first), as on a keyboard."""
        names = [MODIFIER_KEYS.get(k, "KEY_" + k) for k in combination.split("+")]
        self.eval(INPUT_JS + """
            const keys = %s.map(name => Clutter[name]);
            if (keys.includes(undefined)) throw new Error('unknown key in %s');
            keys.forEach(k => keyboard().notify_keyval(now(), k, Clutter.KeyState.PRESSED));
            keys.slice().reverse().forEach(k => keyboard().notify_keyval(now(), k, Clutter.KeyState.RELEASED));
            return true;""" % (json.dumps(names), combination))

    def screenshot(self, path):
        """Saves the whole screen as the shell shows it, as a PNG."""
        screenshot = self.bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                         introspect=False)
        ok, used = screenshot.Screenshot(False, False, os.path.abspath(path),
                                         dbus_interface="org.gnome.Shell.Screenshot", timeout=30)
        if not ok:
            raise ShellError("the shell took no screenshot")
        return str(used)

    # -- what only the shell has ---------------------------------------------------

    def notifications(self):
        """Every notification in the shell's message tray: dicts of the
        source's title and the notification's title and body."""
        return self.eval("""
            return Main.messageTray.getSources().flatMap(s => s.notifications.map(n => ({
                source: s.title, title: n.title, body: n.bannerBodyText || '',
            })));""")

    def tray_menu(self, item):
        """The labels of the visible entries of tray item `item`'s menu (a
        tray.TrayItem) as the AppIndicator extension shows them in the top
        bar, or None while it shows no icon for the item."""
        return self.eval("""
            const icon = Main.panel.statusArea[%s];
            if (!icon) return null;
            return icon.menu._getMenuItems().filter(i => i.label && i.visible).map(i => i.label.text);
            """ % json.dumps(_status_area_key(item)))

    def click_tray_menu(self, item, label):
        """Opens tray item `item`'s menu in the top bar and clicks its entry
        `label` with the pointer, as a user would."""
        key = json.dumps(_status_area_key(item))

        def entry_box():
            # Opened without animation; the entry has its place once the
            # shell has laid the open menu out. The shell reads the item's
            # menu over the bus after the icon appears: until then the menu
            # has no such entry yet.
            return self.eval("""
                const icon = Main.panel.statusArea[%s];
                if (!icon) throw new Error('no icon in the top bar');
                if (!icon.menu.isOpen) icon.menu.open(0);
                const entry = icon.menu._getMenuItems().find(i => i.label && i.label.text === %s);
                if (!entry) return null;
                const [x, y] = entry.get_transformed_position();
                const [width, height] = entry.get_transformed_size();
                return entry.mapped && width > 0 ? {x, y, width, height} : null;
                """ % (key, json.dumps(label)))
        box = wait_until(entry_box, 30, "the tray menu to open in the top bar", interval=0.1)
        self.pointer_move(int(box["x"] + box["width"] / 2), int(box["y"] + box["height"] / 2))
        self.click()


def _status_area_key(item):
    # The extension keeps an icon in the top bar's status area under its id
    # in the watcher's list.
    return "appindicator-" + item.registration["service"]


def _as_function_body(script):
    """`script` as the body of a function: a last line without `return` is
    its value."""
    lines = script.strip().split("\n")
    if "return " not in script:
        lines[-1] = "return " + lines[-1]
    return "\n".join(lines)
