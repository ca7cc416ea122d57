/*
 * Follows a page's notify call from its JSON options to the D-Bus message that carries it. The
 * fixture tests give the service a Recorder in place of a real sender and check the NotifyCall it
 * hands on, or the error when the options are wrong. The message tests turn a NotifyCall into a
 * D-Bus message and read it back argument by argument. Only the last test uses the real sender, on
 * a bus address that does not exist, so no notification server is needed.
 */
#include "integration/notification_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "common/url.h"
#include "integration/notification_sender.h"
#include "service_fixture.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::PageAnswer;
using testing::ServiceFixture;

// The notify calls a service hands on, in order.
struct Recorder {
    // Serialises the deliveries that append to calls.
    std::mutex mutex;
    std::vector<NotifyCall> calls;
    NotificationService::Deliver deliver() {
        // The function keeps a pointer to this Recorder, which therefore must neither move nor end
        // while the function can still be called.
        return [this](NotifyCall call) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        };
    }
};

// Errors name the whole options argument first and the field inside it after that, so a numeric
// title reads "invalid args `options` for command `notify`: title: invalid type: integer `5`,
// expected a string".
std::string optionsError(const std::string& detail) {
    return "invalid args `options` for command `notify`: " + detail;
}

// Holds one service whose deliveries end in the recorder. GoogleTest builds a new fixture for each
// test, but the cases looped over inside one test share it.
class NotificationServiceTest : public ::testing::Test {
protected:
    NotificationServiceTest() {
        // Gives the identity a product name, which the cases without a title expect as the
        // summary.
        f.host.identityValue.productName = "KIVO";
        service = f.add(std::make_shared<NotificationService>(recorder.deliver()));
        exe = executableFileName("");
    }
    ServiceFixture f;
    Recorder recorder;
    std::shared_ptr<NotificationService> service;
    // The expected application name of every call, and the expected icon of those whose options
    // name none.
    std::string exe;
};

// Ties the expected name to the test program itself: when that binary is renamed, this literal has
// to change too.
TEST_F(NotificationServiceTest, ExecutableNameIsTheRunningProgramsFileName) {
    EXPECT_EQ(exe, "integration_tests");
}

// The expected calls list application name, icon, summary, body and sound. The title option fills
// the summary, while the option called summary is checked for its type and then has no effect. A
// schedule does not delay anything either: the call is there as soon as invoke returns.
TEST_F(NotificationServiceTest, NotifyHandsOnOneCallAndAnswersNull) {
    struct Case {
        const char* name;
        json options;
        NotifyCall expected;
    } cases[] = {
        {"title only", {{"title", "Hello"}}, {exe, exe, "Hello", "", std::nullopt}},
        {"no title: the product name", json::object(), {exe, exe, "KIVO", "", std::nullopt}},
        {"null title counts as absent", {{"title", nullptr}}, {exe, exe, "KIVO", "", std::nullopt}},
        {"body", {{"title", "T"}, {"body", "B"}}, {exe, exe, "T", "B", std::nullopt}},
        {"sound", {{"title", "T"}, {"sound", "message-new-instant"}}, {exe, exe, "T", "", "message-new-instant"}},
        {"icon name", {{"title", "T"}, {"icon", "mail-unread"}}, {exe, "mail-unread", "T", "", std::nullopt}},
        {"icon path", {{"title", "T"}, {"icon", "/usr/share/icons/x.png"}}, {exe, "/usr/share/icons/x.png", "T", "", std::nullopt}},
        {"summary is not the summary", {{"title", "T"}, {"summary", "S"}}, {exe, exe, "T", "", std::nullopt}},
        {"every field well typed",
         {{"id", -5},
          {"channelId", "c"},
          {"title", "T"},
          {"body", "B"},
          {"schedule", {{"at", {{"date", "2026-01-02T03:04:05.000Z"}, {"repeating", true}, {"allowWhileIdle", false}}}}},
          {"largeBody", "L"},
          {"summary", "S"},
          {"actionTypeId", "a"},
          {"group", "g"},
          {"groupSummary", true},
          {"sound", "bell"},
          {"inboxLines", {"one", "two"}},
          {"icon", "i"},
          {"largeIcon", "li"},
          {"iconColor", "#fff"},
          {"attachments", {{{"id", "a1"}, {"url", "https://kivo.chat/a.png"}}}},
          {"extra", {{"k", 1}}},
          {"ongoing", false},
          {"autoCancel", true},
          {"silent", false}},
         {exe, "i", "T", "B", "bell"}},
        {"interval schedule", {{"schedule", {{"interval", {{"interval", {{"hour", 9}, {"minute", 30}}}}}}}},
         {exe, exe, "KIVO", "", std::nullopt}},
        {"every schedule", {{"schedule", {{"every", {{"interval", "day"}, {"count", 2}}}}}},
         {exe, exe, "KIVO", "", std::nullopt}},
        {"unknown fields are ignored", {{"title", "T"}, {"actions", 5}}, {exe, exe, "T", "", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one recorder, so the calls of the previous case must go before this one
        // is counted.
        recorder.calls.clear();
        EXPECT_EQ(f.invoke(*service, "notify", {{"options", c.options}}), PageAnswer::of(nullptr));
        // Ends the test if nothing arrived, because the next line reads the first element.
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls[0], c.expected);
    }
}

// The detail starts with the path to the bad value, such as attachments[0].url or
// schedule.at.date. A wrong type and a wrong value are worded differently: 1.5 is not an integer
// at all, so it is an invalid type, while 4294967296 is an integer above the 32-bit maximum of
// 2147483647, so it is an invalid value.
TEST_F(NotificationServiceTest, WrongArgumentsAreRejectedAndNothingIsShown) {
    struct Case {
        const char* name;
        // The complete arguments, not just the options, so that a case can leave the options out.
        json body;
        // For the malformed attachment URL this is built from the message of Url::parse, so the
        // case follows the parser's wording.
        std::string error;
    } cases[] = {
        {"no options", json::object(), optionsError("command notify missing required key options")},
        {"options not an object", {{"options", "Hello"}},
         optionsError("options: invalid type: string \"Hello\", expected a map of notification options")},
        {"groupSummary as a string", {{"options", {{"title", "T"}, {"groupSummary", "yes"}}}},
         optionsError("groupSummary: invalid type: string \"yes\", expected a boolean")},
        {"title as a number", {{"options", {{"title", 5}}}},
         optionsError("title: invalid type: integer `5`, expected a string")},
        {"body as a boolean", {{"options", {{"body", true}}}},
         optionsError("body: invalid type: boolean `true`, expected a string")},
        {"sound as an object", {{"options", {{"sound", json::object()}}}},
         optionsError("sound: invalid type: map, expected a string")},
        {"icon as a list", {{"options", {{"icon", json::array()}}}},
         optionsError("icon: invalid type: sequence, expected a string")},
        {"id not an integer", {{"options", {{"id", 1.5}}}},
         optionsError("id: invalid type: floating point `1.5`, expected i32")},
        {"id out of range", {{"options", {{"id", 4294967296}}}},
         optionsError("id: invalid value: integer `4294967296`, expected i32")},
        {"channelId", {{"options", {{"channelId", 1}}}}, optionsError("channelId: invalid type: integer `1`, expected a string")},
        {"largeBody", {{"options", {{"largeBody", 1}}}}, optionsError("largeBody: invalid type: integer `1`, expected a string")},
        {"summary", {{"options", {{"summary", false}}}}, optionsError("summary: invalid type: boolean `false`, expected a string")},
        {"actionTypeId", {{"options", {{"actionTypeId", 1}}}}, optionsError("actionTypeId: invalid type: integer `1`, expected a string")},
        {"group", {{"options", {{"group", 1}}}}, optionsError("group: invalid type: integer `1`, expected a string")},
        {"largeIcon", {{"options", {{"largeIcon", 1}}}}, optionsError("largeIcon: invalid type: integer `1`, expected a string")},
        {"iconColor", {{"options", {{"iconColor", 1}}}}, optionsError("iconColor: invalid type: integer `1`, expected a string")},
        {"ongoing", {{"options", {{"ongoing", "no"}}}}, optionsError("ongoing: invalid type: string \"no\", expected a boolean")},
        {"autoCancel", {{"options", {{"autoCancel", 0}}}}, optionsError("autoCancel: invalid type: integer `0`, expected a boolean")},
        {"silent", {{"options", {{"silent", "true"}}}}, optionsError("silent: invalid type: string \"true\", expected a boolean")},
        {"inboxLines not a list", {{"options", {{"inboxLines", "a"}}}},
         optionsError("inboxLines: invalid type: string \"a\", expected a sequence of strings")},
        {"inboxLines with a number", {{"options", {{"inboxLines", {"a", 2}}}}},
         optionsError("inboxLines[1]: invalid type: integer `2`, expected a string")},
        {"extra not an object", {{"options", {{"extra", "x"}}}}, optionsError("extra: invalid type: string \"x\", expected a map")},
        {"attachment without url", {{"options", {{"attachments", {{{"id", "a"}}}}}}},
         optionsError("attachments[0].url: missing field `url`")},
        {"attachment url not a URL", {{"options", {{"attachments", {{{"id", "a"}, {"url", "not a url"}}}}}}},
         optionsError("attachments[0].url: " + Url::parse("not a url").error())},
        {"schedule of no known form", {{"options", {{"schedule", {{"sometime", json::object()}}}}}},
         optionsError("schedule: unknown variant `sometime`, expected one of `at`, `interval`, `every`")},
        {"schedule with two forms",
         {{"options", {{"schedule", {{"at", {{"date", "2026-01-01T00:00:00Z"}}}, {"every", json::object()}}}}}},
         optionsError("schedule: invalid value: map, expected an object with exactly one of `at`, `interval`, `every`")},
        {"schedule at without a date", {{"options", {{"schedule", {{"at", json::object()}}}}}},
         optionsError("schedule.at.date: missing field `date`")},
        {"schedule at with repeating as text",
         {{"options", {{"schedule", {{"at", {{"date", "2026-01-01T00:00:00Z"}, {"repeating", "no"}}}}}}}},
         optionsError("schedule.at.repeating: invalid type: string \"no\", expected a boolean")},
        {"schedule every of an unknown unit", {{"options", {{"schedule", {{"every", {{"interval", "fortnight"}, {"count", 1}}}}}}}},
         optionsError("schedule.every.interval: invalid value: string \"fortnight\", expected one of `year`, `month`, "
                      "`twoWeeks`, `week`, `day`, `hour`, `minute`, `second`")},
        {"schedule interval hour as text", {{"options", {{"schedule", {{"interval", {{"interval", {{"hour", "9"}}}}}}}}}},
         optionsError("schedule.interval.interval.hour: invalid type: string \"9\", expected u8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.invoke(*service, "notify", c.body), PageAnswer::error(c.error));
    }
    // A bytes payload has no keys to look up, yet the error still has the form of a wrong options
    // argument.
    EXPECT_EQ(f.invokeBytes(*service, "notify", {1, 2}),
              PageAnswer::error(optionsError("command notify expected a value for key options but the IPC call used "
                                             "a bytes payload")));
    // The recorder is not cleared in this test, so one check at the end covers all the rejected
    // calls above.
    EXPECT_TRUE(recorder.calls.empty()) << "a rejected call showed a notification";
}

TEST_F(NotificationServiceTest, PermissionIsAlwaysGrantedAndOtherNamesDoNotExist) {
    EXPECT_EQ(f.invoke(*service, "request_permission"), PageAnswer::of("granted"));
    EXPECT_EQ(f.invoke(*service, "is_permission_granted"), PageAnswer::of(true));
    // These are looked up, not invoked: an unregistered name gives a null command.
    for (const char* name : {"show", "batch", "cancel", "get_pending", "get_active", "remove_active",
                             "register_action_types", "register_listener", "check_permissions", "permission_state",
                             "list_channels", "create_channel", "delete_channel"})
        EXPECT_EQ(service->command(name), nullptr) << name;
}

// The placeholder must have been replaced by false, which ties this test to builds for platforms
// other than Windows. If it were left in, the page's script would meet a name that nothing
// defines.
TEST_F(NotificationServiceTest, PageScriptIsForThisPlatform) {
    const std::string script = service->pageScript();
    EXPECT_EQ(script.find("__TEMPLATE_windows__"), std::string::npos);
    EXPECT_NE(script.find("const isWindows = false"), std::string::npos);
    EXPECT_NE(script.find("'Readonly property'"), std::string::npos);
}

// Reads the arguments of a Notify message back the way a server does.
struct ReadNotify {
    std::string signature, destination, path, interface, member;
    std::string appName;
    // Starts at a value the message should not hold, so that the expected 0 can only come from
    // reading it. The timeout below starts at 0 for the same reason, as -1 is expected there.
    dbus_uint32_t replacesId = 99;
    std::string appIcon, summary, body;
    std::vector<std::string> actions;
    std::vector<std::pair<std::string, std::string>> hints;  // key, "<type>:<value>"
    dbus_int32_t expireTimeout = 0;
};

// Walks the arguments strictly in signature order, because a D-Bus iterator only moves forward.
// The header fields are filled in first, so they can still be compared when the arguments have
// another shape.
ReadNotify readNotify(DBusMessage* m) {
    ReadNotify r;
    // The libdbus getters return null for a header field that is not set, and a std::string must
    // not be built from null.
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    r.signature = text(dbus_message_get_signature(m));
    r.destination = text(dbus_message_get_destination(m));
    r.path = text(dbus_message_get_path(m));
    r.interface = text(dbus_message_get_interface(m));
    r.member = text(dbus_message_get_member(m));
    // The reads below trust these types: application name, replaced id, icon, summary and body
    // (susss), a list of actions (as), a dictionary of hints (a{sv}) and the timeout (i). With
    // another signature they would read the wrong kind of value, so the function stops here.
    if (r.signature != "susssasa{sv}i") return r;
    DBusMessageIter it, sub;
    // The pointer that libdbus hands out belongs to the message, so the text is copied before it
    // is returned.
    auto string = [&](DBusMessageIter* i) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(i, &s);
        return text(s);
    };
    dbus_message_iter_init(m, &it);
    r.appName = string(&it);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &r.replacesId);
    dbus_message_iter_next(&it);
    r.appIcon = string(&it);
    dbus_message_iter_next(&it);
    r.summary = string(&it);
    dbus_message_iter_next(&it);
    r.body = string(&it);
    dbus_message_iter_next(&it);
    // The sub-iterator reports an invalid type at the end of the array, which ends the loop, at
    // once for an empty list. The outer iterator stays on the array meanwhile and is moved on
    // afterwards.
    for (dbus_message_iter_recurse(&it, &sub); dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING;
         dbus_message_iter_next(&sub))
        r.actions.push_back(string(&sub));
    dbus_message_iter_next(&it);
    // Each hint is a dictionary entry that holds a key and a variant, so reading its value takes
    // two more levels of recursion.
    for (dbus_message_iter_recurse(&it, &sub); dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&sub)) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&sub, &entry);
        std::string key = string(&entry);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        const int type = dbus_message_iter_get_arg_type(&variant);
        // The D-Bus type code is itself a character: a string hint "bell" is kept as "s:bell". For
        // any other type only the code and the colon are kept, so a hint of a wrong type still
        // shows up in the comparison.
        r.hints.emplace_back(key, std::string(1, static_cast<char>(type)) + ":" +
                                      (type == DBUS_TYPE_STRING ? string(&variant) : std::string()));
    }
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &r.expireTimeout);
    return r;
}

// Builds each message with notifyMessage and reads it back with readNotify, so what is compared is
// what a server would receive, not the way it was put together.
TEST(NotifyMessage, CarriesTheCallWithTheFixedArguments) {
    struct Case {
        const char* name;
        NotifyCall call;
        std::vector<std::pair<std::string, std::string>> hints;
        // Given apart from the call because it can differ: D-Bus strings must be valid UTF-8, so
        // the byte FF becomes U+FFFD, the bytes EF BF BD. The literals are split before the b
        // because it would otherwise be read as another hex digit of the escape.
        std::string summary;
        // Passed on to notifyMessage. When true, the body has &, < and > escaped, including the &
        // of text that already looks escaped: &amp; becomes &amp;amp;. Double quotes stay, and the
        // summary is left alone either way.
        bool bodyMarkup = false;
        std::optional<std::string> body;  // none: the call's own
    } cases[] = {
        {"no sound", {"kivo-desktop", "kivo-desktop", "Hello", "", std::nullopt}, {}, "Hello", false, std::nullopt},
        {"sound", {"kivo-desktop", "mail", "T", "B", "bell"}, {{"sound-name", "s:bell"}}, "T", false, std::nullopt},
        {"invalid UTF-8 is repaired", {"kivo-desktop", "kivo-desktop", "a\xff" "b", "", std::nullopt}, {},
         "a\xEF\xBF\xBD" "b", false, std::nullopt},
        {"markup as text for a server without markup", {"k", "k", "<b>T</b>", "<a href=\"x\">a</a> & b", std::nullopt},
         {}, "<b>T</b>", false, std::nullopt},
        {"markup escaped in the body for a server that renders it",
         {"k", "k", "<b>T</b>", "<a href=\"x\">a</a> & b <img src=\"file:///x\"/> &amp;", std::nullopt}, {},
         "<b>T</b>", true, "&lt;a href=\"x\"&gt;a&lt;/a&gt; &amp; b &lt;img src=\"file:///x\"/&gt; &amp;amp;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DBusMessagePtr message = notifyMessage(c.call, c.bodyMarkup);
        // The lines below dereference the message, so a failed build ends the test here.
        ASSERT_TRUE(message);
        const ReadNotify r = readNotify(message.get());
        EXPECT_EQ(r.signature, "susssasa{sv}i");
        EXPECT_EQ(r.destination, "org.freedesktop.Notifications");
        EXPECT_EQ(r.path, "/org/freedesktop/Notifications");
        EXPECT_EQ(r.interface, "org.freedesktop.Notifications");
        EXPECT_EQ(r.member, "Notify");
        EXPECT_EQ(r.appName, c.call.appName);
        // In the notification protocol 0 replaces nothing and asks for a new notification.
        EXPECT_EQ(r.replacesId, 0u);
        EXPECT_EQ(r.appIcon, c.call.appIcon);
        EXPECT_EQ(r.summary, c.summary);
        EXPECT_EQ(r.body, c.body.value_or(c.call.body));
        EXPECT_TRUE(r.actions.empty());
        EXPECT_EQ(r.hints, c.hints);
        // In the same protocol -1 leaves it to the server when the notification expires.
        EXPECT_EQ(r.expireTimeout, -1);
        EXPECT_FALSE(dbus_message_get_no_reply(message.get())) << "the server sees an ordinary method call";
    }
}

// Bodies are escaped unless the server's capabilities say it shows them as
// plain text.
TEST(NotifyMessage, BodiesAreEscapedUnlessTheServerShowsPlainText) {
    // Builds a reply with one array of strings, the shape in which a server lists its
    // capabilities.
    auto capabilities = [](std::vector<const char*> names) {
        DBusMessagePtr reply(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
        DBusMessageIter iter, list;
        dbus_message_iter_init_append(reply.get(), &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &list);
        // The name is taken by reference because libdbus wants the address of the char pointer,
        // not the pointer itself.
        for (const char*& name : names) dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &name);
        // An opened container has to be closed before the message is used, or its array is left
        // incomplete.
        dbus_message_iter_close_container(&iter, &list);
        return reply;
    };
    struct Case {
        const char* name;
        DBusMessagePtr reply;
        // The expected result of serverRendersBodyMarkup. It is false only for a readable list
        // without body-markup; a missing, failed or oddly shaped answer counts as true, so in
        // doubt the body is escaped.
        bool escaped;
    } cases[] = {
        {"plain bodies", capabilities({"body", "sound"}), false},
        {"markup in bodies", capabilities({"body", "body-markup", "body-hyperlinks"}), true},
        {"no answer", nullptr, true},
        {"an error", DBusMessagePtr(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR)), true},
        {"an answer of another shape", DBusMessagePtr(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serverRendersBodyMarkup(c.reply.get()), c.escaped);
    }
}

// Posting must succeed and return promptly even though the address leads to no bus.
TEST(NotificationSender, WithoutABusPostingNeverWaits) {
    // The clock also covers the end of the inner block, so a sender whose destructor waited for
    // undelivered posts would fail as well.
    const auto begin = std::chrono::steady_clock::now();
    {
        NotificationSender sender("unix:path=/nonexistent/kivo-test-bus");
        for (int i = 0; i < 200; ++i) EXPECT_TRUE(sender.post({"a", "a", "s", "b", std::nullopt}));
    }
    // Two seconds for 200 posts leaves 10 ms for each, so even a short connection wait in every
    // post would go over the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kivo
