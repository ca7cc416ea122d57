#!/usr/bin/python3
"""Stands in for the desktop's notification server on the session bus: owns
org.freedesktop.Notifications and appends one JSON line per Notify call to a
file, with the message's signature and every argument (each hint with the
type of its variant), so a test sees exactly what the program sent.

    notification_server.py RECORD_FILE [reply|silent] [markup]

"reply" answers each call with a fresh id, as a server does; "silent" never
answers, like a hung server. "markup" lists "body-markup" among the
capabilities, as a server that renders markup in bodies does. Prints
{"ready": true} once the name is owned.
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = "org.freedesktop.Notifications"

# The D-Bus type of a value as python-dbus hands it over.
SIGNATURES = {
    dbus.String: "s", dbus.ObjectPath: "o", dbus.Signature: "g", dbus.Boolean: "b", dbus.Byte: "y",
    dbus.Int16: "n", dbus.UInt16: "q", dbus.Int32: "i", dbus.UInt32: "u", dbus.Int64: "x",
    dbus.UInt64: "t", dbus.Double: "d", dbus.Array: "a", dbus.Dictionary: "a{}", dbus.Struct: "()",
}


def plain(value):
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Double,)):
        return float(value)
    return int(value)


class Server(dbus.service.Object):
    def __init__(self, bus, record, reply, markup):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.reply = reply
        self.markup = markup
        self.next_id = 1

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("ok", "error"), message_keyword="message")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               ok, error, message):
        entry = {
            "signature": str(message.get_signature()),
            "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
            "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
            "hints": {str(k): {"type": SIGNATURES.get(type(v), "?"), "value": plain(v)} for k, v in hints.items()},
            "expire_timeout": int(expire_timeout),
        }
        self.record.write(json.dumps(entry) + "\n")
        self.record.flush()
        if self.reply:
            ok(dbus.UInt32(self.next_id))
            self.next_id += 1

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup", "sound"] if self.markup else ["body", "sound"]

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("kivo-test-notifications", "kivo", "1", "1.2")

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    record_path = sys.argv[1]
    reply = (sys.argv[2] if len(sys.argv) > 2 else "reply") == "reply"
    markup = sys.argv[3:4] == ["markup"]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    with open(record_path, "a") as record:
        name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
        Server(bus, record, reply, markup)
        print(json.dumps({"ready": True}), flush=True)
        GLib.MainLoop().run()
        del name


if __name__ == "__main__":
    main()
