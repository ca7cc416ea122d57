#!/usr/bin/python3
"""Stands in for the desktop's file manager and its portal on the session bus,
recording each call as one JSON line, so a test sees what the program asked.

    file_manager_server.py RECORD_FILE ROLE...

Roles: "file-manager" owns org.freedesktop.FileManager1 and accepts
ShowItems; "failing-file-manager" owns it and answers ShowItems with an error;
"portal" owns org.freedesktop.portal.Desktop and accepts OpenURI's
OpenDirectory, recording the file behind the descriptor it was handed.
Prints {"ready": true} once every name is owned.
"""

import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

FILE_MANAGER = "org.freedesktop.FileManager1"
PORTAL = "org.freedesktop.portal.Desktop"
OPEN_URI = "org.freedesktop.portal.OpenURI"


class Failed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


class FileManager(dbus.service.Object):
    def __init__(self, bus, record, fail):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.record = record
        self.fail = fail

    @dbus.service.method(FILE_MANAGER, in_signature="ass", out_signature="", message_keyword="message")
    def ShowItems(self, uris, startup_id, message):
        self.record({"call": "ShowItems", "signature": str(message.get_signature()),
                     "uris": [str(u) for u in uris], "startup_id": str(startup_id)})
        if self.fail:
            raise Failed("no window to show the items in")


class Portal(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.record = record

    @dbus.service.method(OPEN_URI, in_signature="sha{sv}", out_signature="o", message_keyword="message")
    def OpenDirectory(self, parent_window, fd, options, message):
        number = fd.take()
        try:
            target = os.readlink("/proc/self/fd/%d" % number)
            flags = open("/proc/self/fdinfo/%d" % number).read()
        finally:
            os.close(number)
        access = int([line.split()[1] for line in flags.splitlines() if line.startswith("flags:")][0], 8) & 3
        self.record({"call": "OpenDirectory", "signature": str(message.get_signature()),
                     "parent_window": str(parent_window), "file": target, "read_only": access == os.O_RDONLY,
                     "options": {str(k): str(v) for k, v in options.items()}})
        return dbus.ObjectPath("/org/freedesktop/portal/desktop/request/1_1/kivo")


def main():
    record_path = sys.argv[1]
    roles = sys.argv[2:]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = []
    with open(record_path, "a") as out:
        def record(entry):
            out.write(json.dumps(entry) + "\n")
            out.flush()
        if "file-manager" in roles or "failing-file-manager" in roles:
            names.append(dbus.service.BusName(FILE_MANAGER, bus, do_not_queue=True))
            FileManager(bus, record, "failing-file-manager" in roles)
        if "portal" in roles:
            names.append(dbus.service.BusName(PORTAL, bus, do_not_queue=True))
            Portal(bus, record)
        print(json.dumps({"ready": True}), flush=True)
        GLib.MainLoop().run()


if __name__ == "__main__":
    main()
