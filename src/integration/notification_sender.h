// Hands desktop notifications to the session's notification server
// (org.freedesktop.Notifications) without anyone waiting for it.
//
// One thread of its own owns one session-bus connection, opened when the
// first notification comes. post() only queues, so a slow, hung or missing
// server never holds up the caller: the page's other commands keep their
// workers and the main thread whatever the server does. The server's replies
// (notification ids) and errors are read and dropped; a notification that
// cannot be sent is dropped the same way.
//
//   NotificationSender sender(sessionBusAddress());
//   sender.post({.appName = "kivo-desktop", .appIcon = "kivo-desktop", .summary = "Hello"});
//
// post() from any thread. The thread sleeps in poll on an eventfd (and on
// the bus while a send waits for room): nothing runs while there is nothing
// to send. Notifications posted during a burst go out in batches, at most
// kBatchInterval apart; the replies are read with the next send.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/dbus_ptr.h"

namespace kivo {

// The arguments of one Notify call that vary; the others are fixed:
// replaces_id 0, no actions, expire_timeout -1 (the server's default).
struct NotifyCall {
    std::string appName;
    std::string appIcon;
    std::string summary;
    std::string body;
    std::optional<std::string> soundName;  // the "sound-name" hint

    bool operator==(const NotifyCall&) const = default;
};

// The method call "Notify" (susssasa{sv}i) for `call`, ready to send; null
// only when libdbus is out of memory. Text that is not UTF-8 travels with
// U+FFFD in place of each invalid sequence, since the bus refuses it. For a
// server that renders markup in bodies the body is escaped, so the page's
// text is shown as it is and never as markup (links, images).
DBusMessagePtr notifyMessage(const NotifyCall& call, bool bodyMarkup = false);

// `text` with "&", "<" and ">" written as the entities the notification
// markup (a subset of XML) reads back as those characters.
std::string escapeNotificationMarkup(std::string_view text);

// Whether bodies must be escaped for the server, from its answer to
// GetCapabilities: yes when it lists "body-markup", and when there is no
// readable answer (null, an error), since such a server may render markup.
bool serverRendersBodyMarkup(DBusMessage* capabilitiesReply);

class NotificationSender {
public:
    // Notifications waiting for the thread, and bytes queued in libdbus for
    // the bus; past either bound a notification is dropped rather than held,
    // so a bus that stops reading cannot make the process grow without end.
    static constexpr std::size_t kMaxWaiting = 4096;
    static constexpr long kMaxOutgoingBytes = 8L << 20;
    // How long, after a send, notifications posted meanwhile wait to go out
    // together with the rest of their burst.
    static constexpr std::chrono::milliseconds kBatchInterval{4};

    explicit NotificationSender(std::string busAddress);
    ~NotificationSender();
    NotificationSender(const NotificationSender&) = delete;
    NotificationSender& operator=(const NotificationSender&) = delete;

    // Queues `call` and returns at once; false when it was dropped instead
    // (too many waiting, or the thread could not be started).
    bool post(NotifyCall call);

private:
    void run();
    void wake();

    const std::string address_;
    std::mutex mutex_;  // waiting_, stopping_, thread_ and wake_ as they are set up
    std::deque<NotifyCall> waiting_;
    bool stopping_ = false;
    int wake_ = -1;  // eventfd: new work, or the stop
    std::thread thread_;
};

}  // namespace kivo
