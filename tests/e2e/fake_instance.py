#!/usr/bin/python3
"""Stands in for a running KIVO on the session bus: owns the single-instance
name, serves ExecuteCallback and prints one JSON line per call, so a test can
see exactly what a second launch hands over."""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Instance(dbus.service.Object):
    @dbus.service.method("org.SingleInstance.DBus", in_signature="ass", out_signature="")
    def ExecuteCallback(self, argv, cwd):
        print(json.dumps({"argv": [str(a) for a in argv], "cwd": str(cwd)}), flush=True)


def main():
    bus_name, path = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(bus_name, bus, do_not_queue=True)
    Instance(bus, path)
    print(json.dumps({"ready": True}), flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
