#include "integration/single_instance.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/dbus_ptr.h"
#include "core/gobject_ptr.h"

namespace kivo {

namespace {

constexpr char kIntrospection[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    "  <interface name=\"org.SingleInstance.DBus\">\n"
    "    <method name=\"ExecuteCallback\">\n"
    "      <arg name=\"argv\" type=\"as\" direction=\"in\"/>\n"
    "      <arg name=\"cwd\" type=\"s\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <method name=\"ActivationToken\">\n"
    "      <arg name=\"token\" type=\"s\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "</node>\n";

// D-Bus strings must be UTF-8: invalid sequences travel as U+FFFD.
std::string validUtf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    return takeGString(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// The working directory, or "" when it cannot be read or is not UTF-8.
std::string currentDirectoryForHandOver() {
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
    std::string cwd(buffer.data());
    return g_utf8_validate(cwd.data(), static_cast<gssize>(cwd.size()), nullptr) ? cwd : std::string();
}

void sendReply(DBusConnection* connection, DBusMessagePtr reply) {
    if (reply) dbus_connection_send(connection, reply.get(), nullptr);
}

DBusHandlerResult handleIntrospect(DBusConnection* connection, DBusMessage* message) {
    DBusMessagePtr reply(dbus_message_new_method_return(message));
    const char* xml = kIntrospection;
    dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
    sendReply(connection, std::move(reply));
    return DBUS_HANDLER_RESULT_HANDLED;
}

// The object has no properties: GetAll answers an empty dictionary, Get and
// Set an error.
DBusHandlerResult handleProperties(DBusConnection* connection, DBusMessage* message) {
    const char* member = dbus_message_get_member(message);
    if (member && std::string_view(member) == "GetAll" && dbus_message_has_signature(message, "s")) {
        DBusMessagePtr reply(dbus_message_new_method_return(message));
        DBusMessageIter iter, dict;
        dbus_message_iter_init_append(reply.get(), &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
        dbus_message_iter_close_container(&iter, &dict);
        sendReply(connection, std::move(reply));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (member && (std::string_view(member) == "Get" || std::string_view(member) == "Set")) {
        sendReply(connection, DBusMessagePtr(dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_PROPERTY,
                                                                    "This object has no properties")));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult handleExecuteCallbackMessage(DBusConnection* connection, DBusMessage* message,
                                               SingleInstanceGuard& guard) {
    if (!dbus_message_has_signature(message, "ass")) {
        sendReply(connection, DBusMessagePtr(dbus_message_new_error(
                                  message, DBUS_ERROR_INVALID_ARGS, "ExecuteCallback takes (as argv, s cwd)")));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    DBusMessageIter iter, array;
    dbus_message_iter_init(message, &iter);
    std::vector<std::string> argv;
    dbus_message_iter_recurse(&iter, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
        const char* value = nullptr;
        dbus_message_iter_get_basic(&array, &value);
        argv.emplace_back(value ? value : "");
        dbus_message_iter_next(&array);
    }
    dbus_message_iter_next(&iter);
    const char* cwd = nullptr;
    dbus_message_iter_get_basic(&iter, &cwd);
    guard.handleExecuteCallback(argv, cwd ? cwd : "");
    // The reply goes out only after the handler finished, so the second
    // process exits after the link was taken and the window asked for.
    sendReply(connection, DBusMessagePtr(dbus_message_new_method_return(message)));
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult handleActivationTokenMessage(DBusConnection* connection, DBusMessage* message,
                                               SingleInstanceGuard& guard) {
    const char* token = nullptr;
    if (!dbus_message_has_signature(message, "s") ||
        !dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &token, DBUS_TYPE_INVALID)) {
        sendReply(connection, DBusMessagePtr(dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS,
                                                                    "ActivationToken takes (s token)")));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // A token past the limit is not one: the window then comes forward as
    // far as the desktop allows without.
    guard.handleActivationToken(std::strlen(token) <= kMaxActivationTokenSize ? token : "");
    sendReply(connection, DBusMessagePtr(dbus_message_new_method_return(message)));
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult onObjectMessage(DBusConnection* connection, DBusMessage* message, void* data) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    auto& guard = *static_cast<SingleInstanceGuard*>(data);
    if (dbus_message_is_method_call(message, kSingleInstanceInterface, "ExecuteCallback"))
        return handleExecuteCallbackMessage(connection, message, guard);
    if (dbus_message_is_method_call(message, kSingleInstanceInterface, kActivationTokenMethod))
        return handleActivationTokenMessage(connection, message, guard);
    if (dbus_message_is_method_call(message, DBUS_INTERFACE_INTROSPECTABLE, "Introspect"))
        return handleIntrospect(connection, message);
    if (dbus_message_has_interface(message, DBUS_INTERFACE_PROPERTIES)) return handleProperties(connection, message);
    // Peer (Ping, GetMachineId) is answered by libdbus itself.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

const DBusObjectPathVTable kVTable = {nullptr, onObjectMessage, nullptr, nullptr, nullptr, nullptr};

// Works around GDK taking the launcher's token out of the environment when
// it opens the display (it unsets DESKTOP_STARTUP_ID), which happens before
// this service starts and offers no way to read the token back on Wayland:
// the token is read when the program is loaded, before main. It can go once
// the hand-over runs before the display is opened.
std::string readLauncherTokenBeforeGdk() { return launchActivationToken(); }

const std::string launcherToken = readLauncherTokenBeforeGdk();

// Hands the launcher's token over first. Whatever the answer (an instance of
// a version without the method answers UnknownMethod), the hand-over goes on.
void handOverActivationToken(DBusConnection* connection, const std::string& busName, const std::string& objectPath,
                             const std::string& token) {
    if (token.empty()) return;
    DBusMessagePtr call(dbus_message_new_method_call(busName.c_str(), objectPath.c_str(), kSingleInstanceInterface,
                                                     kActivationTokenMethod));
    const char* text = token.c_str();
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) return;
    ScopedDBusError error;
    DBusMessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
}

[[noreturn]] void handOverToRunningInstance(const std::string& address, const std::string& busName,
                                            const std::string& objectPath, const std::vector<std::string>& arguments) {
    if (DBusConnectionPtr connection = connectToSessionBus(address)) {
        handOverActivationToken(connection.get(), busName, objectPath, launcherToken);
        DBusMessagePtr call(dbus_message_new_method_call(busName.c_str(), objectPath.c_str(), kSingleInstanceInterface,
                                                         "ExecuteCallback"));
        if (call) {
            DBusMessageIter iter, array;
            dbus_message_iter_init_append(call.get(), &iter);
            dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &array);
            std::vector<std::string> valid;
            valid.reserve(arguments.size());
            for (const auto& argument : arguments) valid.push_back(validUtf8(argument));
            for (const auto& argument : valid) {
                const char* text = argument.c_str();
                dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &text);
            }
            dbus_message_iter_close_container(&iter, &array);
            const std::string cwd = currentDirectoryForHandOver();
            const char* cwdText = cwd.c_str();
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &cwdText);
            ScopedDBusError error;
            // Whatever the answer, this launch is done.
            DBusMessagePtr reply(dbus_connection_send_with_reply_and_block(connection.get(), call.get(),
                                                                           DBUS_TIMEOUT_USE_DEFAULT, error.get()));
        }
    }
    std::exit(0);
}

}  // namespace

Result<DBusConnectionPtr> openSessionBus(const std::string& address) {
    ScopedDBusError error;
    DBusConnectionPtr connection(dbus_connection_open_private(address.c_str(), error.get()));
    if (!connection) return makeError(dbusErrorText(error));
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    if (!dbus_bus_register(connection.get(), error.get())) return makeError(dbusErrorText(error));
    return connection;
}

DBusConnectionPtr connectToSessionBus(const std::string& address) {
    auto connection = openSessionBus(address);
    return connection ? std::move(*connection) : nullptr;
}

std::string launchActivationToken(const EnvLookup& env) {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const auto value = env(name);
        if (!value || value->empty()) continue;
        if (value->size() > kMaxActivationTokenSize ||
            !g_utf8_validate(value->data(), static_cast<gssize>(value->size()), nullptr))
            return {};
        return *value;
    }
    return {};
}

std::string singleInstanceBusName(const std::string& identifier) { return identifier + ".SingleInstance"; }

std::string singleInstanceObjectPath(const std::string& busName) {
    std::string path = busName;
    for (char& c : path) {
        if (c == '.') c = '/';
        else if (c == '-') c = '_';
    }
    if (!path.starts_with('/')) path.insert(0, "/");
    return path;
}

std::string sessionBusAddress(const EnvLookup& env) {
    if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return *address;
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) return "unix:path=" + *runtime + "/bus";
    return "unix:path=/run/user/" + std::to_string(getuid()) + "/bus";
}

SingleInstanceGuard::SingleInstanceGuard(SecondLaunchHandler onSecondLaunch, std::function<void()> beforeHandOver)
    : Service("single-instance"), handler_(std::move(onSecondLaunch)), beforeHandOver_(std::move(beforeHandOver)) {}

SingleInstanceGuard::~SingleInstanceGuard() { releaseName(); }

Status SingleInstanceGuard::start(const nlohmann::json&) {
    busName_ = singleInstanceBusName(host().identity().identifier);
    objectPath_ = singleInstanceObjectPath(busName_);
    const std::string address = sessionBusAddress();

    ScopedDBusError error;
    DBusAddressEntry** entries = nullptr;
    int count = 0;
    if (!dbus_parse_address(address.c_str(), &entries, &count, error.get()))
        return makeError("invalid session bus address " + address + ": " + error.message());
    dbus_address_entries_free(entries);
    if (!dbus_validate_bus_name(busName_.c_str(), error.get()))
        return makeError("invalid single-instance bus name " + busName_ + ": " + error.message());

    dbus_threads_init_default();
    DBusConnectionPtr connection = connectToSessionBus(address);
    if (!connection) return {};  // no bus: run unguarded
    if (!dbus_connection_try_register_object_path(connection.get(), objectPath_.c_str(), &kVTable, this,
                                                  error.get()))
        return {};
    const int reply = dbus_bus_request_name(connection.get(), busName_.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                            error.get());
    if (reply == DBUS_REQUEST_NAME_REPLY_EXISTS) {
        connection.reset();
        // This launch ends here, in the middle of its start-up, so the
        // tear-down after the main loop never runs: what was already built
        // goes now, or the tray icon's image files outlive the process.
        if (beforeHandOver_) beforeHandOver_();
        handOverToRunningInstance(address, busName_, objectPath_, host().arguments());
    }
    if (reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && reply != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER)
        return {};  // any other outcome: unguarded, silently

    int busFd = -1;
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (!dbus_connection_get_unix_fd(connection.get(), &busFd) || wake < 0) {
        if (wake >= 0) close(wake);
        return {};  // no descriptor to wait on: unguarded, like any other bus failure
    }
    connection_ = std::move(connection);
    wakeDispatcher_ = wake;
    // Calls are served on a thread of their own so a second launch is
    // answered even while the main loop is busy; calls are taken one at a
    // time, and the handler only posts window work to the main thread. The
    // thread sleeps in poll until the bus has something or the exit wakes
    // it: an idle program must not wake up on a timer.
    dispatcher_ = std::thread([connection = connection_.get(), busFd, wake] { serveBus(connection, busFd, wake); });
    return {};
}

void SingleInstanceGuard::serveBus(DBusConnection* connection, int busFd, int wake) {
    for (;;) {
        while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        // Replies are a few bytes; send them before sleeping again.
        dbus_connection_flush(connection);
        pollfd fds[2] = {{busFd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // Reads what arrived without blocking; false once the bus is gone.
        if (!dbus_connection_read_write(connection, 0)) return;
    }
}

void SingleInstanceGuard::handleExecuteCallback(const std::vector<std::string>& argv, const std::string& cwd) {
    std::lock_guard lock(handlerMutex_);
    // A token belongs to the one hand-over that follows it.
    const std::string token = std::exchange(pendingToken_, {});
    if (handler_ && attached()) handler_(host(), argv, cwd, token);
}

void SingleInstanceGuard::handleActivationToken(const std::string& token) {
    std::lock_guard lock(handlerMutex_);
    pendingToken_ = token;
}

void SingleInstanceGuard::onEvent(const AppEvent& event) {
    if (event.kind == AppEventKind::Exit) releaseName();
}

void SingleInstanceGuard::releaseName() {
    if (!connection_) return;
    const std::uint64_t one = 1;
    // An eventfd write of 1 fails only when the counter would overflow,
    // which a single write cannot make happen.
    const ssize_t written = write(wakeDispatcher_, &one, sizeof one);
    (void)written;
    if (dispatcher_.joinable()) dispatcher_.join();
    close(wakeDispatcher_);
    wakeDispatcher_ = -1;
    ScopedDBusError error;
    dbus_bus_release_name(connection_.get(), busName_.c_str(), error.get());
    dbus_connection_flush(connection_.get());
    connection_.reset();
}

}  // namespace kivo
