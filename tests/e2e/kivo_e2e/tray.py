"""Tray: status-notifier items as a panel sees them, and their menus.

`TrayWatcher` runs the status-notifier watcher (tests/e2e/sni_watcher.py) on
a session's bus and records what registers; `TrayItem` reads an item's
properties and its dbusmenu (`MenuEntry`) and clicks entries as a panel
would. Also the names the program tries for its tray library, for tests that
hide it, and `late_indicator_bus`, which makes that library lose its first
registration. Helpers for tray icons and menus over the bus belong here.
"""

import contextlib
import json
import os
import subprocess
import threading
import time

import dbus

from .locations import E2E_DIR, PYTHON
from .processes import die_with_parent, kill_group, spawn
from .waiting import wait_until

# File names the program tries for the tray library, in its own order.
INDICATOR_LIBRARIES = (
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
)

SNI_IFACE = "org.kde.StatusNotifierItem"
DBUSMENU_IFACE = "com.canonical.dbusmenu"


class MenuEntry:
    def __init__(self, layout):
        item_id, props, children = layout
        self.id = int(item_id)
        self.props = {str(k): plain(v) for k, v in props.items()}
        self.children = [MenuEntry(c) for c in children]

    @property
    def label(self):
        return self.props.get("label")

    @property
    def is_separator(self):
        return self.props.get("type") == "separator"

    @property
    def visible(self):
        return self.props.get("visible", True)

    @property
    def enabled(self):
        return self.props.get("enabled", True)

    def __repr__(self):
        return "MenuEntry(%d, %r)" % (self.id, self.props)


def plain(value):
    """A dbus-python value as the plain Python value it carries, recursively."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, dbus.Array):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Struct):
        return tuple(plain(v) for v in value)
    if isinstance(value, dbus.Dictionary):
        return {plain(k): plain(v) for k, v in value.items()}
    return value


# A call the program does not answer within this many seconds fails, so that
# one stuck call cannot use up a whole wait (dbus-python waits 25 s).
CALL_TIMEOUT = 5


class TrayItem:
    """A registered status-notifier item and its dbusmenu."""

    def __init__(self, bus, bus_name, path, registration=None):
        self.bus = bus
        self.bus_name = bus_name
        self.path = path
        self.registration = registration or {}

    def _object(self, path):
        return self.bus.get_object(self.bus_name, path, introspect=False)

    def properties(self):
        props = self._object(self.path).GetAll(
            SNI_IFACE, dbus_interface="org.freedesktop.DBus.Properties", timeout=CALL_TIMEOUT)
        return {str(k): plain(v) for k, v in props.items()}

    def property(self, name):
        return plain(self._object(self.path).Get(
            SNI_IFACE, name, dbus_interface="org.freedesktop.DBus.Properties", timeout=CALL_TIMEOUT))

    def icon_file(self):
        """The image file the item names: IconName is a path, or a name in
        IconThemePath."""
        name = self.property("IconName")
        if not os.path.isabs(name):
            name = os.path.join(self.property("IconThemePath"), name + ".png")
        return name

    def menu_path(self):
        with contextlib.suppress(dbus.exceptions.DBusException):
            path = self.property("Menu")
            if path and path != "/":
                return path
        return None

    def menu(self):
        """The root entry of the menu (children are the visible items)."""
        path = self.menu_path()
        if path is None:
            return None
        menu = dbus.Interface(self._object(path), DBUSMENU_IFACE)
        _revision, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1),
                                           dbus.Array([], signature="s"), timeout=CALL_TIMEOUT)
        return MenuEntry(layout)

    def menu_entries(self):
        root = self.menu()
        return root.children if root is not None else []

    def click(self, label):
        """Activates the entry with `label` as a panel would on a click."""
        path = self.menu_path()
        if path is None:
            raise AssertionError("tray item %s%s has no menu" % (self.bus_name, self.path))
        entry = next((e for e in self.menu_entries() if e.label == label), None)
        if entry is None:
            raise AssertionError("no menu entry %r in %r" % (label, self.menu_entries()))
        menu = dbus.Interface(self._object(path), DBUSMENU_IFACE)
        # Panels announce the menu before showing it; exporters may fill it then.
        with contextlib.suppress(dbus.exceptions.DBusException):
            menu.AboutToShow(dbus.Int32(0))
        menu.Event(dbus.Int32(entry.id), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(int(time.time()) & 0xFFFFFFFF), signature="isvu")

    def __repr__(self):
        return "TrayItem(%s, %s)" % (self.bus_name, self.path)



class TrayWatcher:
    """The status-notifier watcher of a session, as a panel would run it.

    tests/e2e/sni_watcher.py owns org.kde.StatusNotifierWatcher on the
    session's bus and prints one JSON line per event ("ready",
    "item-registered", "item-unregistered", ...); they are kept in order.
    """

    NAME = "org.kde.StatusNotifierWatcher"

    def __init__(self, session):
        self.session = session
        self._events = []
        self._cond = threading.Condition()
        with open(os.path.join(session.root, "watcher.log"), "wb") as log:
            self._proc = spawn(
                [PYTHON, os.path.join(E2E_DIR, "sni_watcher.py")], env=session.env(display=False),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                preexec_fn=die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for_event(lambda e: e["event"] == "ready", 30, "the tray watcher")

    def _read(self):
        for line in self._proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                self._events.append(event)
                self._cond.notify_all()

    def events(self, kind=None):
        with self._cond:
            return [e for e in self._events if kind is None or e["event"] == kind]

    def wait_for_event(self, predicate, timeout, what):
        return wait_until(lambda: next((e for e in self._events if predicate(e)), None), timeout,
                          what, interval=0.5, lock=self._cond,
                          detail=lambda: "watcher saw %s" % self._events)

    def wait_for_items(self, count, timeout=60, sender=None):
        """Waits until `count` items are registered (by `sender` if given)."""
        def registered():
            items = [e for e in self.events("item-registered")
                     if sender is None or e["sender"] == sender]
            return items if len(items) >= count else None
        items = wait_until(registered, timeout, "%d tray item registrations" % count)
        return [TrayItem(self.session.bus, e["bus_name"], e["path"], e) for e in items]

    def log(self):
        with contextlib.suppress(OSError), open(os.path.join(self.session.root, "watcher.log"),
                                                errors="replace") as f:
            return f.read()
        return ""

    def close(self):
        kill_group(self._proc)
        if self._proc.stdout:
            self._proc.stdout.close()


class ShellTrayWatcher:
    """The tray host of a desktop that brings its own (GNOME Shell's
    AppIndicator extension), read with the interface of `TrayWatcher`.

    The extension owns org.kde.StatusNotifierWatcher on the desktop's bus and
    lists its items as "bus-name@/object/path"; each read of that list turns
    what changed since into "item-registered" and "item-unregistered" events,
    in order, with the time the change was first seen. The bus is the whole
    desktop's, shared by the sessions of a test class: items listed when the
    session starts (a program of the session before, on its way out) are not
    its own and make no events.
    """

    WATCHER = "org.kde.StatusNotifierWatcher"

    def __init__(self, session):
        self.session = session
        self._events = []
        self._listed = []
        self._lock = threading.Lock()
        self._listed = self._registered()

    def _registered(self):
        if self.session.name_owner(self.WATCHER) is None:
            return []  # the host is away (the extension switched off)
        watcher = self.session.bus.get_object(self.WATCHER, "/StatusNotifierWatcher", introspect=False)
        return [str(i) for i in watcher.Get(self.WATCHER, "RegisteredStatusNotifierItems",
                                            dbus_interface="org.freedesktop.DBus.Properties",
                                            timeout=CALL_TIMEOUT)]

    def events(self, kind=None):
        with self._lock:
            try:
                now = self._registered()
            except dbus.exceptions.DBusException as error:
                # A shell short of CPU (a loaded machine) can take longer
                # than a call's timeout to answer: that read saw nothing new,
                # and the waits around it try again until their own end.
                if error.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
                    raise
                now = self._listed
            for entry in [e for e in self._listed if e not in now]:
                self._events.append(dict(self._item(entry), event="item-unregistered", t=time.monotonic()))
            for entry in [e for e in now if e not in self._listed]:
                self._events.append(dict(self._item(entry), event="item-registered", t=time.monotonic()))
            self._listed = now
            return [e for e in self._events if kind is None or e["event"] == kind]

    @staticmethod
    def _item(entry):
        bus_name, _, path = entry.partition("@")
        return {"sender": bus_name, "service": entry, "bus_name": bus_name, "path": path or "/StatusNotifierItem"}

    def wait_for_event(self, predicate, timeout, what):
        return wait_until(lambda: next((e for e in self.events() if predicate(e)), None), timeout,
                          what, interval=0.2, detail=lambda: "the shell listed %s" % self._events)

    def wait_for_items(self, count, timeout=60, sender=None):
        """Waits until `count` items are registered (by `sender` if given)."""
        def registered():
            items = [e for e in self.events("item-registered")
                     if sender is None or e["sender"] == sender]
            return items if len(items) >= count else None
        items = wait_until(registered, timeout, "%d tray item registrations" % count, interval=0.2)
        return [TrayItem(self.session.bus, e["bus_name"], e["path"], e) for e in items]

    def log(self):
        return "status-notifier items the shell listed: %s" % self._events

    def close(self):
        pass


def wait_for_shell_tray_item(session, proc, timeout=90):
    """The tray item whose menu holds "Open KIVO" (the shell tray icon).

    Fails at once if `proc` ends first. The item's `registration["t"]` is when
    the watcher saw it register (time.monotonic()).
    """
    failures = {}

    def find():
        if not proc.running:
            raise AssertionError("program ended (%s); stderr:\n%s"
                                 % (proc.describe_status(), proc.stderr()[-3000:]))
        for event in session.tray_watcher.events("item-registered"):
            item = TrayItem(session.bus, event["bus_name"], event["path"], event)
            # An item can go away between its registration and this call.
            try:
                entries = item.menu_entries()
            except dbus.exceptions.DBusException as error:
                failures[repr(item)] = str(error)
                continue
            failures[repr(item)] = "menu %r at %r" % (entries, item.menu_path())
            if any(e.label == "Open KIVO" for e in entries):
                return item
        return None

    def detail():
        # What a failure needs to be understood: what the watcher saw, what
        # each item answered last, and the program's own words.
        return "watcher events: %s\nlast answers: %s\nwatcher log: %s\nprogram stderr:\n%s" % (
            session.tray_watcher.events(), failures, session.tray_watcher.log()[-2000:], proc.stderr()[-3000:])
    return wait_until(find, timeout, "the tray icon with the Open KIVO menu", interval=0.2, detail=detail)


# What the program writes when it registers a tray item the indicator library
# left unregistered (core/tray_registration_repair.cpp).
REGISTERED_AGAIN = "is missing from the status-notifier watcher; registering it again"


def late_indicator_bus(delay_ms=300, library=None):
    """Environment entries that preload tests/e2e/late_indicator_bus.c into
    the program: the indicator library gets its bus connection only after it
    has learnt of the watcher, and at least `delay_ms` ms late, so it loses its
    first registration however busy the machine is. The
    library is `library`, else the one ctest names in KIVO_LATE_INDICATOR_BUS."""
    library = library or os.environ.get("KIVO_LATE_INDICATOR_BUS") or ""
    if not os.path.isfile(library):
        raise RuntimeError("KIVO_LATE_INDICATOR_BUS not set or not a file: %r" % library)
    return {"LD_PRELOAD": library, "KIVO_LATE_INDICATOR_BUS_MS": str(delay_ms)}


def indicator_library_files():
    """Real files behind every name the program tries for the tray library."""
    dirs = ["/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/lib64",
            "/usr/lib", "/lib", "/usr/local/lib"]
    found = []
    for d in dirs:
        for name in INDICATOR_LIBRARIES:
            path = os.path.join(d, name)
            if os.path.exists(path):
                real = os.path.realpath(path)
                if real not in found:
                    found.append(real)
    return found

