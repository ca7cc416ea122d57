/*
 * Validates the page's notification options, reduces them to one Notify call and answers without
 * waiting for delivery. A notify command goes through decodeNotificationOptions, whose helpers
 * stop at the first bad field and return an error naming its JSON path. What passes is reduced to
 * four optional strings; notifyCallFor fills the gaps and deliver_ takes the result. Schedules,
 * attachments and the other listed fields are validated and then dropped. The constructor decides
 * where deliver_ leads, and start stores the executable name that notify reads, so start has to
 * run before a notification is handled.
 */
#include "integration/notification_service.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "common/datetime.h"
#include "common/program_path.h"
#include "common/url.h"
#include "core/arguments.h"
#include "generated/page_data.h"
#include "integration/single_instance.h"

namespace kivo {

namespace {

using Json = nlohmann::json;

// For a value of the wrong JSON kind, such as a string where a map belongs; wrongValue is for the
// right kind with an unacceptable content, such as 256 for a u8.
Error wrongType(std::string_view path, const Json& value, std::string_view expected) {
    return atField(path, wrongTypeError(value, expected));
}

Error wrongValue(std::string_view path, const Json& value, std::string_view expected) {
    return atField(path, wrongValueError(value, expected));
}


// An empty parent means the top level: ("", "id") gives "id", ("schedule.at", "date") gives
// "schedule.at.date".
std::string pathOf(std::string_view parent, std::string_view key) {
    return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

// An absent member passes, here and in the sibling checks, so a mandatory field needs require
// first.
Status checkString(const Json& object, std::string_view parent, std::string_view key) {
    const Json* value = jsonMember(object, key);
    if (value && !value->is_string()) return wrongType(pathOf(parent, key), *value, "a string");
    return {};
}

Status checkBoolean(const Json& object, std::string_view parent, std::string_view key) {
    const Json* value = jsonMember(object, key);
    if (value && !value->is_boolean()) return wrongType(pathOf(parent, key), *value, "a boolean");
    return {};
}

Status checkObject(const Json& object, std::string_view parent, std::string_view key) {
    const Json* value = jsonMember(object, key);
    if (value && !value->is_object()) return wrongType(pathOf(parent, key), *value, "a map");
    return {};
}

// An integer in [min, max], named `expected` in the error.
Status checkInteger(const Json& object, std::string_view parent, std::string_view key, std::int64_t min,
                    std::int64_t max, std::string_view expected) {
    const Json* value = jsonMember(object, key);
    if (!value) return {};
    // A number written as 3.0 is stored as floating point, so it is refused here even though it is
    // whole.
    if (!value->is_number_integer()) return wrongType(pathOf(parent, key), *value, expected);
    // The JSON library keeps non-negative parsed integers as unsigned 64-bit, so those are
    // compared unsigned: read as int64, 18446744073709551615 would turn into -1 and could pass a
    // negative min. The unsigned branch does not test min, which holds only while callers pass a
    // min of zero or less; max must not be negative, or the cast would make it huge.
    const bool inRange = value->is_number_unsigned()
                             ? value->get<std::uint64_t>() <= static_cast<std::uint64_t>(max)
                             : value->get<std::int64_t>() >= min && value->get<std::int64_t>() <= max;
    if (!inRange) return wrongValue(pathOf(parent, key), *value, expected);
    return {};
}

Status require(const Json& object, std::string_view parent, std::string_view key) {
    if (!jsonMember(object, key)) return atField(pathOf(parent, key), missingFieldError(key));
    return {};
}

// The fields of this form of schedule, without the tag.
Status checkScheduleAt(const Json& at) {
    // The order matters: operator[] on a const object needs the key to exist, and
    // get<std::string>() throws on another type, so presence and type are settled before the date
    // is read.
    if (auto s = require(at, "schedule.at", "date"); !s) return s;
    if (auto s = checkString(at, "schedule.at", "date"); !s) return s;
    const Json& date = at["date"];
    // Parsed only to validate it; the resulting time is not kept.
    if (auto parsed = DateTime::parseRfc3339(date.get<std::string>()); !parsed)
        return makeError("schedule.at.date: " + parsed.error());
    if (auto s = checkBoolean(at, "schedule.at", "repeating"); !s) return s;
    return checkBoolean(at, "schedule.at", "allowWhileIdle");
}

Status checkScheduleInterval(const Json& interval) {
    if (auto s = require(interval, "schedule.interval", "interval"); !s) return s;
    if (auto s = checkObject(interval, "schedule.interval", "interval"); !s) return s;
    const Json& fields = interval["interval"];
    // The fields are optional, so an empty map passes. {"hour": 256} fails as
    // schedule.interval.interval.hour, while {"hour": 99} passes, because only the u8 range is
    // tested and not the calendar meaning.
    for (const char* field : {"year", "month", "day", "weekday", "hour", "minute", "second"}) {
        if (auto s = checkInteger(fields, "schedule.interval.interval", field, 0, std::numeric_limits<std::uint8_t>::max(),
                                  "u8");
            !s)
            return s;
    }
    return checkBoolean(interval, "schedule.interval", "allowWhileIdle");
}

Status checkScheduleEvery(const Json& every) {
    static constexpr std::array<std::string_view, 8> kUnits = {"year", "month",  "twoWeeks", "week",
                                                               "day",  "hour",   "minute",   "second"};
    if (auto s = require(every, "schedule.every", "interval"); !s) return s;
    if (auto s = checkString(every, "schedule.every", "interval"); !s) return s;
    const Json& unit = every["interval"];
    bool known = false;
    // The match is exact and case-sensitive: "week" is known, "Week" is not. The get is valid only
    // because checkString has already passed.
    for (auto name : kUnits) known = known || unit.get<std::string>() == name;
    if (!known)
        return wrongValue("schedule.every.interval", unit,
                          "one of `year`, `month`, `twoWeeks`, `week`, `day`, `hour`, `minute`, `second`");
    if (auto s = require(every, "schedule.every", "count"); !s) return s;
    // Zero is accepted; the range is 0 to 255.
    if (auto s = checkInteger(every, "schedule.every", "count", 0, std::numeric_limits<std::uint8_t>::max(), "u8"); !s)
        return s;
    return checkBoolean(every, "schedule.every", "allowWhileIdle");
}

// One of three tagged forms: {"at": {...}}, {"interval": {...}} or {"every": {...}}.
Status checkSchedule(const Json& options) {
    const Json* schedule = jsonMember(options, "schedule");
    if (!schedule) return {};
    constexpr std::string_view kForms = "one of `at`, `interval`, `every`";
    if (!schedule->is_object()) return wrongType("schedule", *schedule, "an object with " + std::string(kForms));
    // Refuses an empty object as well as one with two forms, which also guarantees that begin()
    // below points at a real member.
    if (schedule->size() != 1) return wrongValue("schedule", *schedule, "an object with exactly " + std::string(kForms));
    const auto only = schedule->begin();
    const std::string& tag = only.key();
    const Json& form = only.value();
    const std::string path = "schedule." + tag;
    // The tag is checked before its content, so {"daily": 5} is reported as an unknown variant and
    // not as a wrong type.
    if (tag != "at" && tag != "interval" && tag != "every")
        return makeError("schedule: unknown variant `" + tag + "`, expected " + std::string(kForms));
    if (!form.is_object()) return wrongType(path, form, "a map");
    if (tag == "at") return checkScheduleAt(form);
    if (tag == "interval") return checkScheduleInterval(form);
    return checkScheduleEvery(form);
}

Status checkStringList(const Json& options, std::string_view key) {
    const Json* list = jsonMember(options, key);
    if (!list) return {};
    if (!list->is_array()) return wrongType(key, *list, "a sequence of strings");
    for (std::size_t i = 0; i < list->size(); ++i) {
        // A null element is not skipped, unlike an absent list: ["a", null] under inboxLines fails
        // at inboxLines[1].
        if (!(*list)[i].is_string())
            return wrongType(std::string(key) + "[" + std::to_string(i) + "]", (*list)[i], "a string");
    }
    return {};
}

Status checkAttachments(const Json& options) {
    const Json* list = jsonMember(options, "attachments");
    if (!list) return {};
    if (!list->is_array()) return wrongType("attachments", *list, "a sequence of attachments");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Json& attachment = (*list)[i];
        const std::string path = "attachments[" + std::to_string(i) + "]";
        if (!attachment.is_object()) return wrongType(path, attachment, "a map");
        // Both keys are mandatory strings, and id is checked first. The url can be read below only
        // because this loop has passed.
        for (const char* key : {"id", "url"}) {
            if (auto s = require(attachment, path, key); !s) return s;
            if (auto s = checkString(attachment, path, key); !s) return s;
        }
        if (auto url = Url::parse(attachment["url"].get<std::string>()); !url)
            return makeError(path + ".url: " + url.error());
    }
    return {};
}

// Throws if the member is not a string, so use it only for keys that checkString has covered. An
// empty string comes back as a present value, not as nullopt.
std::optional<std::string> stringMember(const Json& options, std::string_view key) {
    const Json* value = jsonMember(options, key);
    return value ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned, so with both a bad id and a bad
// title the page hears only about id. takeError moves the error out of the Status because this
// function returns a different Result type.
Result<NotificationContent> decodeNotificationOptions(const Json& options) {
    if (!options.is_object()) return wrongType("options", options, "a map of notification options");
    if (auto s = checkInteger(options, "", "id", std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(), "i32");
        !s)
        return std::move(s).takeError();
    // title, body, icon and sound must stay in this list, since stringMember reads them below
    // without checking their type.
    for (const char* key : {"channelId", "title", "body", "largeBody", "summary", "actionTypeId", "group", "sound",
                            "icon", "largeIcon", "iconColor"}) {
        if (auto s = checkString(options, "", key); !s) return std::move(s).takeError();
    }
    for (const char* key : {"groupSummary", "ongoing", "autoCancel", "silent"}) {
        if (auto s = checkBoolean(options, "", key); !s) return std::move(s).takeError();
    }
    if (auto s = checkSchedule(options); !s) return std::move(s).takeError();
    if (auto s = checkStringList(options, "inboxLines"); !s) return std::move(s).takeError();
    if (auto s = checkAttachments(options); !s) return std::move(s).takeError();
    if (auto s = checkObject(options, "", "extra"); !s) return std::move(s).takeError();
    return NotificationContent{stringMember(options, "title"), stringMember(options, "body"),
                               stringMember(options, "icon"), stringMember(options, "sound")};
}

// The initialisers are positional and follow the field order of NotifyCall: app name, icon,
// summary, body, sound. Four of them are plain strings, so swapping two would still compile.
// Fallbacks apply only to absent fields: a title of "" stays an empty summary.
NotifyCall notifyCallFor(const NotificationContent& content, const std::string& executableName,
                         const std::string& productName) {
    return NotifyCall{executableName, content.icon.value_or(executableName), content.title.value_or(productName),
                      content.body.value_or(""), content.sound};
}

std::string executableFileName(const std::string& argv0) {
    auto path = runningExecutablePath();
    const std::string& full = path ? *path : argv0;
    // "/usr/bin/app" gives "app"; a name without a slash is returned whole.
    const auto slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

NotificationService::NotificationService() : Service("notification") {
    sender_ = std::make_shared<NotificationSender>(sessionBusAddress());
    // The function shares ownership of the sender, so a copy of it keeps the sender alive; sender_
    // must therefore be set before this capture. The result of post is ignored, so a notification
    // dropped there still resolves for the page.
    deliver_ = [sender = sender_](NotifyCall call) { sender->post(std::move(call)); };
    addCommands();
}

// sender_ stays null here, so no bus connection or sending thread belongs to the service; notify
// calls the given function directly on the main thread.
NotificationService::NotificationService(Deliver deliver) : Service("notification"), deliver_(std::move(deliver)) {
    addCommands();
}

std::string NotificationService::pageScript() const {
    // The script serves every platform; this one is not Windows.
    std::string script(generated::script_notification_js_text());
    constexpr std::string_view kPlaceholder = "__TEMPLATE_windows__";
    // Replaces each occurrence, resuming where the last one began. This ends because "false" does
    // not contain the placeholder.
    for (auto at = script.find(kPlaceholder); at != std::string::npos; at = script.find(kPlaceholder, at))
        script.replace(at, kPlaceholder.size(), "false");
    return script;
}

Status NotificationService::start(const nlohmann::json&) {
    const auto& argv = host().arguments();
    // The first argument matters only when the running executable's path cannot be read; with no
    // arguments either, the name is empty.
    executableName_ = executableFileName(argv.empty() ? std::string() : argv.front());
    return {};
}

void NotificationService::addCommands() {
    // notify only queues the call for the sender's thread and answers, so it
    // runs on the main thread: it takes no pool worker, and a server that is
    // slow or gone cannot make the page's other commands wait.
    addCommand("notify", RunsOn::MainThread, [this](Invocation& call) {
        auto content = argWith<NotificationContent>(call, "options", decodeNotificationOptions);
        // Invalid options end here, so nothing is delivered for a rejected call.
        if (!content) return call.resolver->reject(content.error());
        deliver_(notifyCallFor(*content, executableName_, host().identity().productName));
        call.resolver->resolve(nullptr);
    });
    addCommand("request_permission", RunsOn::MainThread, [](Invocation& call) { call.resolver->resolve("granted"); });
    addCommand("is_permission_granted", RunsOn::MainThread, [](Invocation& call) { call.resolver->resolve(true); });
    // The other notification commands the page is granted (show, cancel,
    // channels, listeners, ...) do not exist on this desktop; routing answers
    // them with the not-found text.
}

}  // namespace kivo
