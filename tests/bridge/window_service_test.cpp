// The window service's commands as the page calls them, without a display:
// which window a call acts on, its argument errors, the badge count, and
// where each command runs. What GTK answers is tested end to end
// (tests/e2e/test_window_service.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/window_service.h"
#include "core/window.h"
#include "fake_window.h"
#include "service_fixture.h"

namespace kivo {
namespace {

using testing::Caller;
using testing::PageAnswer;
using testing::ServiceFixture;
using nlohmann::json;
using RunsOn = Service::RunsOn;

using testing::FakeWindow;

// One call of the service's badge callback, kept so that a test can compare the whole record with
// ==. An empty count is how the service asks for the badge to be hidden.
struct BadgeCall {
    std::string desktopId;
    std::optional<std::int64_t> count;
    bool operator==(const BadgeCall&) const = default;
};

// Holds the service in a fake host that starts without windows; a test adds those it wants by
// label. gtest makes a new fixture for every test, so windows and badge calls do not carry over.
class WindowServiceTest : public ::testing::Test {
protected:
    WindowServiceTest() {
        // The badge test expects the desktop id "KIVO.desktop", which is this name with ".desktop"
        // after it.
        f.host.identityValue.productName = "KIVO";
        service = f.add(std::make_shared<WindowService>(
            [this](const std::string& desktopId, std::optional<std::int64_t> count) {
                badges.push_back({desktopId, count});
            }));
    }

    // The host finds the fake under this label, and the returned pointer lets the test read which
    // calls reached it. The fake has no GTK object, so commands such as title still answer "window
    // not found", while show, unminimize and set_focus are recorded in calls.
    std::shared_ptr<FakeWindow> addWindow(const std::string& label) {
        auto window = std::make_shared<FakeWindow>(label);
        f.host.windowsByLabel[label] = window;
        return window;
    }

    ServiceFixture f;
    std::vector<BadgeCall> badges;
    std::shared_ptr<WindowService> service;
};

// Every command of the service with a body that is valid for it.
const std::vector<std::pair<const char*, json>> kCommands = {
    {"scale_factor", json::object()},
    {"inner_position", json::object()},
    {"outer_position", json::object()},
    {"inner_size", json::object()},
    {"outer_size", json::object()},
    {"is_fullscreen", json::object()},
    {"is_minimized", json::object()},
    {"is_maximized", json::object()},
    {"is_focused", json::object()},
    {"is_decorated", json::object()},
    {"is_resizable", json::object()},
    {"is_maximizable", json::object()},
    {"is_minimizable", json::object()},
    {"is_closable", json::object()},
    {"is_visible", json::object()},
    {"is_enabled", json::object()},
    {"is_always_on_top", json::object()},
    {"title", json::object()},
    {"theme", json::object()},
    {"current_monitor", json::object()},
    {"primary_monitor", json::object()},
    {"available_monitors", json::object()},
    {"monitor_from_point", {{"x", 10}, {"y", 20.5}}},
    {"cursor_position", json::object()},
    {"set_title", {{"value", "t"}}},
    {"set_focus", json::object()},
    {"show", json::object()},
    {"unminimize", json::object()},
    {"set_badge_count", {{"value", 3}}},
    {"internal_toggle_maximize", json::object()},
};

TEST_F(WindowServiceTest, EveryCommandRunsOnTheMainThread) {
    for (const auto& [name, body] : kCommands) {
        const auto* command = service->command(name);
        // Fatal, because the next line reads through the pointer.
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->runsOn, RunsOn::MainThread) << name;
    }
    // Checked apart from the table: this command acts on no single window and answers an empty
    // list when there is none, so it would not fit the test that expects "window not found" for
    // each entry.
    const auto* all = service->command("get_all_windows");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->runsOn, RunsOn::MainThread);
}

TEST_F(WindowServiceTest, CommandsLinuxLacksAreLeftToRoutingsNotFound) {
    // Routing answers "Command <name> not found" for a command the service
    // does not have (bridge/dispatch.cpp).
    for (const char* name : {"activity_name", "scene_identifier", "start_dragging", "close"})
        EXPECT_EQ(service->command(name), nullptr) << name;
}

// No window is added here. The bodies in the table have to be valid, because arguments are read
// before the window is looked up and a bad one would give an argument error instead. A new command
// that acts on a window belongs in the table to be covered here.
TEST_F(WindowServiceTest, WithoutTheWindowEveryCommandAnswersWindowNotFound) {
    for (const auto& [name, body] : kCommands) {
        EXPECT_EQ(f.invoke(*service, name, body), PageAnswer::error("window not found")) << name << " (caller's)";
        json named = body;
        named["label"] = "main";
        EXPECT_EQ(f.invoke(*service, name, named), PageAnswer::error("window not found")) << name << " (named)";
    }
    // set_badge_count is among the commands, so this shows that the lookup fails before the badge
    // is touched.
    EXPECT_TRUE(badges.empty());
}

TEST_F(WindowServiceTest, AWindowWhoseGtkObjectIsGoneIsNotFound) {
    addWindow("main");
    for (const char* name : {"title", "is_visible", "inner_size", "theme", "internal_toggle_maximize"})
        EXPECT_EQ(f.invoke(*service, name), PageAnswer::error("window not found")) << name;
    // Kept out of the loop because it needs a value; without one the missing key would be reported
    // first.
    EXPECT_EQ(f.invoke(*service, "set_title", {{"value", "x"}}), PageAnswer::error("window not found"));
}

// Each call must reach one window and leave the other alone, or reach neither when the label is
// unknown. The cases called from the second window show that an absent choice falls back to the
// caller and not to a fixed "main".
TEST_F(WindowServiceTest, TheLabelChoosesTheWindow) {
    auto main = addWindow("main");
    auto other = addWindow("other");
    const Caller fromMain{"main", "main", "document-1", {}};
    const Caller fromOther{"other", "other", "document-2", {}};
    struct Case {
        const char* name;
        const char* command;
        json body;
        Caller caller;
        PageAnswer answer;
        std::vector<std::string> mainCalls;
        std::vector<std::string> otherCalls;
    } cases[] = {
        {"no label: the caller's", "show", json::object(), fromMain, PageAnswer::of(nullptr), {"show"}, {}},
        {"null label: the caller's", "unminimize", {{"label", nullptr}}, fromOther, PageAnswer::of(nullptr), {},
         {"unminimize"}},
        {"empty label: the caller's", "set_focus", {{"label", ""}}, fromOther, PageAnswer::of(nullptr), {},
         {"setFocus"}},
        {"another window by label", "show", {{"label", "other"}}, fromMain, PageAnswer::of(nullptr), {}, {"show"}},
        {"a label naming no window", "show", {{"label", "nope"}}, fromMain, PageAnswer::error("window not found"),
         {}, {}},
        {"labels match exactly", "show", {{"label", "Main"}}, fromMain, PageAnswer::error("window not found"), {},
         {}},
    };
    for (const auto& c : cases) {
        // Both fakes serve all the cases, so calls left from the case before would be counted
        // again.
        main->calls.clear();
        other->calls.clear();
        EXPECT_EQ(f.invoke(*service, c.command, c.body, c.caller), c.answer) << c.name;
        EXPECT_EQ(main->calls, c.mainCalls) << c.name;
        EXPECT_EQ(other->calls, c.otherCalls) << c.name;
    }
}

TEST_F(WindowServiceTest, ArgumentErrors) {
    // The caller's window exists, so the lookup cannot be what fails. Only the last case names a
    // missing window, to show that the value is read first.
    addWindow("main");
    // Puts the common wrapper around a detail, so each case gives only the key that is blamed, the
    // command and its own ending.
    const auto error = [](const char* key, const char* command, const std::string& detail) {
        return PageAnswer::error("invalid args `" + std::string(key) + "` for command `" + command + "`: " + detail);
    };
    // Wrong types are worded in two ways: numbers name the value found and the type expected,
    // texts carry the JSON library's own message. A bytes body has no keys, so the first key the
    // command asks for is blamed: value for set_title, label for title.
    struct Case {
        const char* name;
        const char* command;
        InvokeBody body;
        PageAnswer answer;
    } cases[] = {
        {"title without a value", "set_title", json::object(),
         error("value", "set_title", "command set_title missing required key value")},
        {"title not a text", "set_title", json{{"value", 5}},
         error("value", "set_title", "[json.exception.type_error.302] type must be string, but is number")},
        {"title as bytes", "set_title", Bytes{1},
         error("value", "set_title",
               "command set_title expected a value for key value but the IPC call used a bytes payload")},
        {"badge as text", "set_badge_count", json{{"value", "5"}},
         error("value", "set_badge_count", "invalid type: string \"5\", expected i64")},
        {"badge with a fraction", "set_badge_count", json{{"value", 1.5}},
         error("value", "set_badge_count", "invalid type: floating point `1.5`, expected i64")},
        {"badge as a boolean", "set_badge_count", json{{"value", true}},
         error("value", "set_badge_count", "invalid type: boolean `true`, expected i64")},
        {"point without x", "monitor_from_point", json{{"y", 1}},
         error("x", "monitor_from_point", "command monitor_from_point missing required key x")},
        {"point without y", "monitor_from_point", json{{"x", 1}},
         error("y", "monitor_from_point", "command monitor_from_point missing required key y")},
        {"point with a text x", "monitor_from_point", json{{"x", "1"}, {"y", 1}},
         error("x", "monitor_from_point", "invalid type: string \"1\", expected f64")},
        {"label not a text", "show", json{{"label", 5}},
         error("label", "show", "[json.exception.type_error.302] type must be string, but is number")},
        {"label as bytes", "title", Bytes{1},
         error("label", "title", "command title expected a value for key label but the IPC call used a bytes payload")},
        // The other arguments are read before the window is looked up.
        {"bad title for a missing window", "set_title", json{{"value", 1}, {"label", "nope"}},
         error("value", "set_title", "[json.exception.type_error.302] type must be string, but is number")},
    };
    for (const auto& c : cases) {
        // The body is either JSON or raw bytes, and the fixture has a separate call for each.
        const PageAnswer answer = std::holds_alternative<Bytes>(c.body)
                                      ? f.invokeBytes(*service, c.command, std::get<Bytes>(c.body))
                                      : f.invoke(*service, c.command, std::get<json>(c.body));
        EXPECT_EQ(answer, c.answer) << c.name;
    }
    EXPECT_TRUE(badges.empty());
}

// Zero, null and a missing value all become an empty count. Other numbers pass unchanged, even -2,
// and 5000000000 is above 4294967295, so it shows that the count is not cut to 32 bits.
TEST_F(WindowServiceTest, BadgeCountZeroOrNullHidesIt) {
    addWindow("main");
    struct Case {
        const char* name;
        json body;
        std::optional<std::int64_t> count;
    } cases[] = {
        {"a count", {{"value", 5}}, 5},
        {"zero", {{"value", 0}}, std::nullopt},
        {"null", {{"value", nullptr}}, std::nullopt},
        {"absent", json::object(), std::nullopt},
        {"negative", {{"value", -2}}, -2},
        {"beyond 32 bits", {{"value", 5000000000}}, 5000000000},
    };
    for (const auto& c : cases) {
        badges.clear();
        EXPECT_EQ(f.invoke(*service, "set_badge_count", c.body), PageAnswer::of(nullptr)) << c.name;
        // Comparing the whole list also proves that the callback ran exactly once.
        EXPECT_EQ(badges, (std::vector<BadgeCall>{{"KIVO.desktop", c.count}})) << c.name;
    }
    badges.clear();
    // The callback gets a desktop id and no window, yet the label must still name an existing
    // window before the count is passed on.
    EXPECT_EQ(f.invoke(*service, "set_badge_count", {{"value", 1}, {"label", "nope"}}),
              PageAnswer::error("window not found"));
    EXPECT_TRUE(badges.empty());
}

TEST_F(WindowServiceTest, AllWindowsByLabel) {
    // Having no windows gives an empty list, not an error.
    EXPECT_EQ(f.invoke(*service, "get_all_windows"), PageAnswer::of(json::array()));
    addWindow("main");
    addWindow("second");
    // It takes no label: one naming nothing changes nothing.
    EXPECT_EQ(f.invoke(*service, "get_all_windows", {{"label", "nope"}}), PageAnswer::of(json{"main", "second"}));
}

}  // namespace
}  // namespace kivo
