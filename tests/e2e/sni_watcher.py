#!/usr/bin/python3
"""A StatusNotifierWatcher for tests.

Owns org.kde.StatusNotifierWatcher on the session bus named by
DBUS_SESSION_BUS_ADDRESS and speaks the freedesktop status-notifier protocol,
so a program under test registers its tray icons as it would with a desktop
panel. Every change is printed as one JSON line on standard output:

  {"event": "ready", "t": ...}
  {"event": "item-registered", "sender": ":1.5", "service": "/org/...", "path": "/org/...", "t": ...}
  {"event": "item-unregistered", ...same keys...}
  {"event": "host-registered", "service": "...", "sender": "...", "t": ...}

"t" is time.monotonic() (CLOCK_MONOTONIC), comparable with the reader's own
clock on the same machine.
"""

import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
DEFAULT_ITEM_PATH = "/StatusNotifierItem"


def emit(record):
    record["t"] = time.monotonic()
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self._bus = bus
        # A list keeps registration order; an item is known by bus name + path.
        self._items = []
        self._hosts = []
        bus.add_signal_receiver(
            self._on_name_owner_changed,
            signal_name="NameOwnerChanged",
            dbus_interface="org.freedesktop.DBus",
            bus_name="org.freedesktop.DBus",
            path="/org/freedesktop/DBus",
        )

    def _item_key(self, item):
        return item["bus_name"] + item["path"]

    def _registered_names(self):
        return dbus.Array([self._item_key(i) for i in self._items], signature="s")

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        service = str(service)
        if service.startswith("/"):
            bus_name, path = str(sender), service
        else:
            bus_name, path = service, DEFAULT_ITEM_PATH
        item = {"sender": str(sender), "service": service, "bus_name": bus_name, "path": path}
        if any(self._item_key(i) == self._item_key(item) for i in self._items):
            return
        self._items.append(item)
        emit(dict(item, event="item-registered"))
        self.StatusNotifierItemRegistered(self._item_key(item))
        self.PropertiesChanged(WATCHER_IFACE,
                               {"RegisteredStatusNotifierItems": self._registered_names()}, [])

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender=None):
        self._hosts.append({"service": str(service), "sender": str(sender)})
        emit({"event": "host-registered", "service": str(service), "sender": str(sender)})
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": self._registered_names(),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self._properties()
        if interface != WATCHER_IFACE or name not in props:
            raise dbus.exceptions.DBusException(
                "No such property %s.%s" % (interface, name),
                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface not in (WATCHER_IFACE, ""):
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self._properties(), signature="sv")

    @dbus.service.method(PROPS_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        raise dbus.exceptions.DBusException(
            "Property %s is read-only" % name,
            name="org.freedesktop.DBus.Error.PropertyReadOnly")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def _on_name_owner_changed(self, name, old_owner, new_owner):
        if new_owner or not old_owner:
            return
        gone = [i for i in self._items if i["sender"] == old_owner or i["bus_name"] == name]
        for item in gone:
            self._items.remove(item)
            emit(dict(item, event="item-unregistered"))
            self.StatusNotifierItemUnregistered(self._item_key(item))
        if gone:
            self.PropertiesChanged(WATCHER_IFACE,
                                   {"RegisteredStatusNotifierItems": self._registered_names()}, [])


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER_NAME, bus, do_not_queue=True)
    emit({"event": "ready", "unique_name": bus.get_unique_name()})
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del name, watcher


if __name__ == "__main__":
    main()
