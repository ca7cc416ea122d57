// Owning handles for libdbus objects.
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

namespace kivo {

struct DBusMessageUnref {
    void operator()(DBusMessage* m) const {
        if (m) dbus_message_unref(m);
    }
};
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageUnref>;

// Private connections must be closed before their last reference goes.
struct DBusPrivateConnectionClose {
    void operator()(DBusConnection* c) const {
        if (!c) return;
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using DBusConnectionPtr = std::unique_ptr<DBusConnection, DBusPrivateConnectionClose>;

class ScopedDBusError {
public:
    ScopedDBusError() { dbus_error_init(&error_); }
    ~ScopedDBusError() { dbus_error_free(&error_); }
    ScopedDBusError(const ScopedDBusError&) = delete;
    ScopedDBusError& operator=(const ScopedDBusError&) = delete;
    DBusError* get() { return &error_; }
    std::string message() const { return error_.message ? error_.message : ""; }

    std::string name() const { return error_.name ? error_.name : ""; }

private:
    DBusError error_;
};

// How a bus error reads for a person: "org.freedesktop.DBus.Error.ServiceUnknown: The name … was not provided".
inline std::string dbusErrorText(const ScopedDBusError& error) {
    if (error.name().empty()) return error.message();
    if (error.message().empty()) return error.name();
    return error.name() + ": " + error.message();
}

}  // namespace kivo
