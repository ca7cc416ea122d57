// A notification server for benchmarks: owns org.freedesktop.Notifications
// on the session bus and answers every Notify at once with a fresh id, doing
// nothing else. A recording server written in Python spends more CPU per call
// than the shell does, and on a two-core machine that CPU comes out of the
// shell's share: the figures would measure the server.
//
//   notification_sink COUNT_FILE
//
// Prints "ready" once the name is owned. Rewrites COUNT_FILE with the number
// of Notify calls answered so far whenever it changed, at most ten times a
// second, and once more on SIGTERM.
#include <dbus/dbus.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void writeCount(const std::string& path, std::uint64_t count) {
    const std::string temporary = path + ".new";
    if (std::FILE* f = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(count));
        std::fclose(f);
        std::rename(temporary.c_str(), path.c_str());
    }
}

DBusHandlerResult onMessage(DBusConnection* connection, DBusMessage* message, void* data) {
    auto* count = static_cast<std::uint64_t*>(data);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify")) {
        const dbus_uint32_t id = static_cast<dbus_uint32_t>(++*count);
        reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    } else {
        reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "only Notify is answered");
    }
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s COUNT_FILE\n", argv[0]);
        return 2;
    }
    const std::string countFile = argv[1];
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });

    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!connection) {
        std::fprintf(stderr, "no session bus: %s\n", error.message);
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    if (dbus_bus_request_name(connection, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "the name is taken\n");
        return 1;
    }
    std::uint64_t count = 0;
    std::uint64_t written = 0;
    dbus_connection_add_filter(connection, onMessage, &count, nullptr);
    writeCount(countFile, 0);
    std::printf("ready\n");
    std::fflush(stdout);
    auto lastWrite = std::chrono::steady_clock::now();
    while (!stopping && dbus_connection_read_write_dispatch(connection, 100)) {
        const auto now = std::chrono::steady_clock::now();
        if (count != written && now - lastWrite >= std::chrono::milliseconds(100)) {
            writeCount(countFile, count);
            written = count;
            lastWrite = now;
        }
    }
    writeCount(countFile, count);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}
