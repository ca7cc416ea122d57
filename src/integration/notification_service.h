// The "notification" service: the page's web notifications shown by the
// desktop's notification server.
//
// Its page script (notification.js) replaces the page's `Notification` with
// one that forwards each notification to "notify"; permission is always
// granted here, and the desktop's own settings decide what the user sees.
// "notify" checks the options, turns them into a Notify call and hands it to
// a NotificationSender, answering null at once: the server's answer, or its
// absence, never reaches the page.
//
//   services.add(std::make_shared<NotificationService>());
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/service.h"
#include "integration/notification_sender.h"

namespace kivo {

// What the page's options ask for, reduced to what this desktop shows.
struct NotificationContent {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    std::optional<std::string> sound;
};

// Reads a notification options object. Every listed field is checked for
// its JSON type (null counts as absent) though only four are used; the error
// is the detail of the argument error, e.g.
//   groupSummary: invalid type: string "yes", expected a boolean
Result<NotificationContent> decodeNotificationOptions(const nlohmann::json& options);

// The Notify call for `content`: the summary falls back to the product name,
// the icon to the executable's file name, which is also the app name.
NotifyCall notifyCallFor(const NotificationContent& content, const std::string& executableName,
                         const std::string& productName);

// The file name of the running executable (from /proc/self/exe), or of
// `argv0` when that cannot be read.
std::string executableFileName(const std::string& argv0);

class NotificationService : public Service {
public:
    using Deliver = std::function<void(NotifyCall)>;

    // Notifications go to the session bus.
    NotificationService();
    // Notifications go to `deliver`, which must not block (tests).
    explicit NotificationService(Deliver deliver);

    std::string pageScript() const override;
    Status start(const nlohmann::json& section) override;

private:
    void addCommands();

    Deliver deliver_;
    std::shared_ptr<NotificationSender> sender_;
    std::string executableName_;
};

}  // namespace kivo
