#include "integration/notification_sender.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "integration/single_instance.h"

namespace kivo {

namespace {

constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";
constexpr char kNotificationsInterface[] = "org.freedesktop.Notifications";

bool appendString(DBusMessageIter* iter, const std::string& text) {
    const std::string valid = utf8Lossy(text);
    const char* value = valid.c_str();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value);
}

bool appendHints(DBusMessageIter* iter, const std::optional<std::string>& soundName) {
    DBusMessageIter hints = DBUS_MESSAGE_ITER_INIT_CLOSED;
    DBusMessageIter entry = DBUS_MESSAGE_ITER_INIT_CLOSED;
    DBusMessageIter variant = DBUS_MESSAGE_ITER_INIT_CLOSED;
    const char* key = "sound-name";
    bool built = dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{sv}", &hints);
    if (built && soundName) {
        built = dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
                dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant) &&
                appendString(&variant, *soundName) && dbus_message_iter_close_container(&entry, &variant) &&
                dbus_message_iter_close_container(&hints, &entry);
    }
    built = built && dbus_message_iter_close_container(iter, &hints);
    if (!built) {
        dbus_message_iter_abandon_container_if_open(&entry, &variant);
        dbus_message_iter_abandon_container_if_open(&hints, &entry);
        dbus_message_iter_abandon_container_if_open(iter, &hints);
    }
    return built;
}

// How long the server has to list its capabilities; one that does not
// answer in time gets its bodies escaped.
constexpr int kCapabilitiesTimeoutMs = 5000;

// None while no server answers (there may be none yet); asked again then.
std::optional<bool> askBodyMarkup(DBusConnection* connection) {
    DBusMessagePtr ask(dbus_message_new_method_call(kNotificationsName, kNotificationsPath, kNotificationsInterface,
                                                    "GetCapabilities"));
    if (!ask) return std::nullopt;
    DBusMessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, ask.get(), kCapabilitiesTimeoutMs, nullptr));
    if (!reply) return std::nullopt;
    return serverRendersBodyMarkup(reply.get());
}

}  // namespace

std::string escapeNotificationMarkup(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

bool serverRendersBodyMarkup(DBusMessage* reply) {
    if (!reply || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return true;
    DBusMessageIter iter, list;
    if (!dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_STRING)
        return true;
    for (dbus_message_iter_recurse(&iter, &list); dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING;
         dbus_message_iter_next(&list)) {
        const char* capability = nullptr;
        dbus_message_iter_get_basic(&list, &capability);
        if (capability && std::string_view(capability) == "body-markup") return true;
    }
    return false;
}

DBusMessagePtr notifyMessage(const NotifyCall& call, bool bodyMarkup) {
    DBusMessagePtr message(
        dbus_message_new_method_call(kNotificationsName, kNotificationsPath, kNotificationsInterface, "Notify"));
    if (!message) return nullptr;
    DBusMessageIter iter, actions;
    dbus_message_iter_init_append(message.get(), &iter);
    const dbus_uint32_t replacesId = 0;
    const dbus_int32_t expireTimeout = -1;
    const bool built =
        appendString(&iter, call.appName) && dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &replacesId) &&
        appendString(&iter, call.appIcon) && appendString(&iter, call.summary) &&
        appendString(&iter, bodyMarkup ? escapeNotificationMarkup(call.body) : call.body) &&
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &actions) &&
        dbus_message_iter_close_container(&iter, &actions) && appendHints(&iter, call.soundName) &&
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &expireTimeout);
    if (!built) return nullptr;
    return message;
}

NotificationSender::NotificationSender(std::string busAddress) : address_(std::move(busAddress)) {}

NotificationSender::~NotificationSender() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    if (wake_ >= 0) close(wake_);
}

bool NotificationSender::post(NotifyCall call) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || waiting_.size() >= kMaxWaiting) return false;
        // The thread and its bus connection come with the first notification:
        // a session that never notifies never opens either.
        if (!thread_.joinable()) {
            if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0) return false;
            dbus_threads_init_default();
            thread_ = std::thread([this] { run(); });
        }
        wasEmpty = waiting_.empty();
        waiting_.push_back(std::move(call));
    }
    // The thread takes everything waiting at once, so only the first of a
    // burst needs to wake it: the others cost the page no system call.
    if (wasEmpty) wake();
    return true;
}

void NotificationSender::wake() {
    const std::uint64_t one = 1;
    // Fails only when the counter is already huge, and then the thread has a
    // wake-up pending anyway.
    const ssize_t written = write(wake_, &one, sizeof one);
    (void)written;
}

void NotificationSender::run() {
    DBusConnectionPtr connection;
    int busFd = -1;
    // Whether the server renders markup in bodies, once it has said; until
    // then bodies are escaped. (Two flags rather than an optional: GCC 12
    // takes the optional's read for an uninitialised one.)
    bool markupKnown = false;
    bool bodyMarkup = true;
    std::deque<NotifyCall> batch;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            batch.swap(waiting_);
        }
        if (!batch.empty() && !connection) {
            // Hello and GetCapabilities are the blocking exchanges, and they
            // block this thread only.
            connection = connectToSessionBus(address_);
            if (connection && !dbus_connection_get_unix_fd(connection.get(), &busFd)) connection.reset();
        }
        if (!batch.empty() && connection && !markupKnown) {
            if (const std::optional<bool> said = askBodyMarkup(connection.get())) {
                markupKnown = true;
                bodyMarkup = *said;
            }
        }
        for (const auto& call : batch) {
            // No bus, or a bus that has stopped taking our messages: dropped,
            // as the page is never told about a notification's fate.
            if (!connection || dbus_connection_get_outgoing_size(connection.get()) > kMaxOutgoingBytes) continue;
            if (DBusMessagePtr message = notifyMessage(call, bodyMarkup))
                dbus_connection_send(connection.get(), message.get(), nullptr);
        }
        const bool sent = !batch.empty() && connection;
        batch.clear();
        if (connection) {
            // Writes what the socket takes and reads what came without
            // blocking (the replies to earlier sends); false once the bus has
            // gone, and the next notification connects again.
            if (!dbus_connection_read_write(connection.get(), 0)) {
                connection.reset();
                busFd = -1;
                markupKnown = false;
                bodyMarkup = true;
            } else {
                // The replies are the notifications' ids, which nothing uses;
                // with no handler installed, dispatching drops them.
                while (dbus_connection_dispatch(connection.get()) == DBUS_DISPATCH_DATA_REMAINS) {
                }
            }
        }
        // After a send the thread lets new work wait for a moment: what a
        // burst posts meanwhile goes out as one batch, which spares the
        // poster a wake-up call per notification, and this thread, the bus
        // and the server a wake-up per message. The first notification after
        // a quiet spell goes at once.
        if (sent) std::this_thread::sleep_for(kBatchInterval);
        // Replies are not waited for: they are read with the next send. The
        // bus socket is watched only for room to write and for the bus going
        // away, which poll reports whatever events are asked for.
        pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
        if (connection) {
            fds[1].fd = busFd;
            fds[1].events = static_cast<short>(dbus_connection_has_messages_to_send(connection.get()) ? POLLOUT : 0);
        }
        if (poll(fds, connection ? 2 : 1, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            const ssize_t got = read(wake_, &count, sizeof count);
            (void)got;
        }
    }
}

}  // namespace kivo
