// The window service's commands as the page calls them, without a display:
// which window a call acts on, its argument errors, the badge count, where
// each command runs, and what each answers over fake window controls. What
// GTK answers is tested end to end (tests/e2e/test_window_service.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/services/window_service.h"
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
using testing::FakeWindowControls;
using testing::fakeWindowControls;

// Calls the window service over fakes and compares the page's answer with what the fakes recorded.
// WindowServiceTest uses FakeWindow objects, entered in the host by label, to check which window
// is chosen, how arguments are read and what reaches the badge callback, which fills badges with
// BadgeCall entries. WindowCommandsTest adds fake controls, whose fields a test sets before a
// command and whose log it reads afterwards. Windows must be in the host's map before a call,
// because without them commands that act on a window answer "window not found".
struct BadgeCall {
    std::string desktopId;
    std::optional<std::int64_t> count;
    // Lets whole lists of calls be compared. An empty count and a count of 0 are different values
    // here, which the badge test depends on.
    bool operator==(const BadgeCall&) const = default;
};

// Gives the service a badge callback that records its arguments, and no window controls. No window
// is registered at first, so a test that needs one calls addWindow.
class WindowServiceTest : public ::testing::Test {
protected:
    WindowServiceTest() {
        // The badge's desktop id is built from this name, which gives "KIVO.desktop" in the
        // expected calls.
        f.host.identityValue.productName = "KIVO";
        service = f.add(std::make_shared<WindowService>(
            [this](const std::string& desktopId, std::optional<std::int64_t> count) {
                badges.push_back({desktopId, count});
            }));
    }

    // The host and the caller share the window, so a test can read its calls after the service has
    // used it. Adding a label a second time replaces the earlier window.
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
        // Stops at a missing command, since the next check reads through the pointer.
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->runsOn, RunsOn::MainThread) << name;
    }
    // Checked apart from kCommands because it needs no window: in that list it would fail the test
    // that expects "window not found" from each entry.
    const auto* all = service->command("get_all_windows");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->runsOn, RunsOn::MainThread);
}

TEST_F(WindowServiceTest, CommandsLinuxLacksAreLeftToRoutingsNotFound) {
    // Routing answers "Command <name> not found" for a command the service
    // does not have (bridge/trust/dispatch.cpp).
    for (const char* name : {"activity_name", "scene_identifier", "start_dragging", "close"})
        EXPECT_EQ(service->command(name), nullptr) << name;
}

// No window is added, so both ways of choosing one must fail alike: the caller's own window, and
// one named by label.
TEST_F(WindowServiceTest, WithoutTheWindowEveryCommandAnswersWindowNotFound) {
    for (const auto& [name, body] : kCommands) {
        EXPECT_EQ(f.invoke(*service, name, body), PageAnswer::error("window not found")) << name << " (caller's)";
        // A copy, because kCommands is shared by several tests and the label belongs to this call
        // alone.
        json named = body;
        named["label"] = "main";
        EXPECT_EQ(f.invoke(*service, name, named), PageAnswer::error("window not found")) << name << " (named)";
    }
    // set_badge_count is among the commands run above with the valid count 3, so an empty list
    // shows that the window is looked up before a badge is set.
    EXPECT_TRUE(badges.empty());
}

// The host knows the label this time, so finding the window by name works. The command must still
// give the same text when there is no native window behind it.
TEST_F(WindowServiceTest, AWindowWhoseGtkObjectIsGoneIsNotFound) {
    addWindow("main");
    for (const char* name : {"title", "is_visible", "inner_size", "theme", "internal_toggle_maximize"})
        EXPECT_EQ(f.invoke(*service, name), PageAnswer::error("window not found")) << name;
    EXPECT_EQ(f.invoke(*service, "set_title", {{"value", "x"}}), PageAnswer::error("window not found"));
}

// A missing, null or empty label means the caller's own window, so the null and empty rows are
// called from "other": a service that always took "main" would fail them. "Main" finds nothing
// because case counts.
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
        // Both logs are compared in each case, so a command that reaches the wrong window, or both
        // windows, is noticed even when its answer is right.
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
        // The windows are shared by all the cases, so old entries would otherwise count against
        // the next one.
        main->calls.clear();
        other->calls.clear();
        EXPECT_EQ(f.invoke(*service, c.command, c.body, c.caller), c.answer) << c.name;
        EXPECT_EQ(main->calls, c.mainCalls) << c.name;
        EXPECT_EQ(other->calls, c.otherCalls) << c.name;
    }
}

// The window "main" exists, so the errors come from the arguments. The detail has two styles:
// strings and missing keys use the JSON reader's or the payload's wording, while numbers use
// "invalid type" with the value and the expected number type.
TEST_F(WindowServiceTest, ArgumentErrors) {
    addWindow("main");
    const auto error = [](const char* key, const char* command, const std::string& detail) {
        return PageAnswer::error("invalid args `" + std::string(key) + "` for command `" + command + "`: " + detail);
    };
    struct Case {
        const char* name;
        const char* command;
        // Holds either JSON or raw bytes, so both kinds of payload fit in one table.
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
        // The two kinds of body have separate entry points in the fixture, so the kind held by the
        // row picks the call.
        const PageAnswer answer = std::holds_alternative<Bytes>(c.body)
                                      ? f.invokeBytes(*service, c.command, std::get<Bytes>(c.body))
                                      : f.invoke(*service, c.command, std::get<json>(c.body));
        EXPECT_EQ(answer, c.answer) << c.name;
    }
    // The refused counts, "5", 1.5 and true, must not reach the callback in a converted form.
    EXPECT_TRUE(badges.empty());
}

// Zero, null and an absent value all reach the callback as an empty count, while -2 is passed on
// unchanged. 5000000000 is above 2147483647, the largest signed 32-bit number, so it shows that
// the count is not cut down on the way.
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
        // Comparing the whole list also requires exactly one call per command, not just the right
        // count.
        EXPECT_EQ(badges, (std::vector<BadgeCall>{{"KIVO.desktop", c.count}})) << c.name;
    }
    badges.clear();
    // The value is valid, so only the label can stop this call, and it has to do so before the
    // callback runs.
    EXPECT_EQ(f.invoke(*service, "set_badge_count", {{"value", 1}, {"label", "nope"}}),
              PageAnswer::error("window not found"));
    EXPECT_TRUE(badges.empty());
}

TEST_F(WindowServiceTest, AllWindowsByLabel) {
    // Without windows the answer is an empty array and not null, so the page can loop over it
    // unconditionally.
    EXPECT_EQ(f.invoke(*service, "get_all_windows"), PageAnswer::of(json::array()));
    addWindow("main");
    addWindow("second");
    // It takes no label: one naming nothing changes nothing.
    EXPECT_EQ(f.invoke(*service, "get_all_windows", {{"label", "nope"}}), PageAnswer::of(json{"main", "second"}));
}

// The commands over fake controls: what each reads or does, and what the
// page gets back.
class WindowCommandsTest : public ::testing::Test {
protected:
    // The badge callback does nothing here, since these tests look at the controls. Passing
    // fakeWindowControls makes the service act on the fake state held by the window instead of on
    // GTK.
    WindowCommandsTest() {
        service = f.add(std::make_shared<WindowService>([](const std::string&, std::optional<std::int64_t>) {},
                                                        fakeWindowControls()));
        f.host.windowsByLabel["main"] = window;
    }

    // Gives a reference to the object the service also uses, so a field set here is seen by the
    // next command.
    FakeWindowControls& controls() { return *window->controls; }

    ServiceFixture f;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>("main");
    std::shared_ptr<WindowService> service;
};

// Builds a monitor 1080 high at y 0, with a strip of 32 kept free at the top: the work area starts
// at y 32 and is 1080 - 32 = 1048 high. Width and x are the same for both areas.
MonitorInfo monitorNamed(std::optional<std::string> name, std::int32_t x, std::uint32_t width, int scale) {
    return {name, {{x, 0}, {width, 1080}}, {{x, 32}, {width, 1048}}, scale};
}

// The page's form of monitorNamed("left", 0, 1920, 1). The work area is nested under its own key,
// with position and size inside it.
const json kLeftMonitor = {{"name", "left"},
                           {"size", {{"width", 1920}, {"height", 1080}}},
                           {"position", {{"x", 0}, {"y", 0}}},
                           {"workArea", {{"position", {{"x", 0}, {"y", 32}}}, {"size", {{"width", 1920}, {"height", 1048}}}}},
                           {"scaleFactor", 1}};
// The page's form of monitorNamed(std::nullopt, 1920, 2560, 2): a monitor without a name gives
// null, not an empty text. It starts at x 1920, exactly where the left one ends.
const json kRightMonitor = {{"name", nullptr},
                            {"size", {{"width", 2560}, {"height", 1080}}},
                            {"position", {{"x", 1920}, {"y", 0}}},
                            {"workArea", {{"position", {{"x", 1920}, {"y", 32}}}, {"size", {{"width", 2560}, {"height", 1048}}}}},
                            {"scaleFactor", 2}};

// The default geometry fits a frame around the content: the inner position (321, 170) lies 1 right
// of and 30 below the outer (320, 140), and the outer size is 1280 + 1 + 1 by 800 + 30 + 1. Mixing
// up inner and outer therefore shows in both position and size.
TEST_F(WindowCommandsTest, EachCommandReadsOrSteersTheWindowsControls) {
    // Builds a setup step with both monitors and the index of the primary one, or none. With 1 the
    // right monitor is primary, and with nullopt the first in the list is expected. The inner
    // lambda copies the index because it runs long after this call.
    const auto twoMonitors = [](std::optional<std::size_t> primary) {
        return [primary](FakeWindowControls& w) {
            w.displays = {{monitorNamed("left", 0, 1920, 1), monitorNamed(std::nullopt, 1920, 2560, 2)}, primary};
        };
    };
    // Used where the default state will do. The loop calls setUp without testing it, and calling
    // an empty std::function throws.
    const auto nothing = [](FakeWindowControls&) {};
    struct Case {
        const char* name;
        const char* command;
        json body;
        // Changes the fresh controls just before the command runs.
        std::function<void(FakeWindowControls&)> setUp;
        PageAnswer answer;
        // What the command did to the window. It stays empty for reads, and also for commands that
        // decide to do nothing, such as toggling a window that cannot be resized.
        std::vector<std::string> log;
    } cases[] = {
        {"scale factor", "scale_factor", json::object(), [](FakeWindowControls& w) { w.scale = 2; },
         PageAnswer::of(2), {}},
        {"inner size", "inner_size", json::object(), nothing, PageAnswer::of({{"width", 1280}, {"height", 800}}), {}},
        {"inner position", "inner_position", json::object(), nothing, PageAnswer::of({{"x", 321}, {"y", 170}}), {}},
        {"outer size", "outer_size", json::object(), nothing, PageAnswer::of({{"width", 1282}, {"height", 831}}), {}},
        {"outer position", "outer_position", json::object(), nothing, PageAnswer::of({{"x", 320}, {"y", 140}}), {}},
        {"outer position where the window system gives none", "outer_position", json::object(),
         [](FakeWindowControls& w) { w.positionKnown = false; }, PageAnswer::of({{"x", 0}, {"y", 0}}), {}},
        {"a failing read", "inner_position", json::object(),
         [](FakeWindowControls& w) {
             // The message must reach the page word for word, with nothing put in front. It is
             // keyed by the control that fails, innerPosition, and not by the command
             // inner_position.
             w.failing["innerPosition"] = "runtime error: the window has not been shown yet, so it has no native window";
         },
         PageAnswer::error("runtime error: the window has not been shown yet, so it has no native window"), {}},
        {"maximised", "is_maximized", json::object(), [](FakeWindowControls& w) { w.maximized = true; },
         PageAnswer::of(true), {}},
        {"not resizable", "is_resizable", json::object(), [](FakeWindowControls& w) { w.resizable = false; },
         PageAnswer::of(false), {}},
        {"title", "title", json::object(), nothing, PageAnswer::of("KIVO"), {}},
        {"dark theme", "theme", json::object(), [](FakeWindowControls& w) { w.themeText = "dark"; },
         PageAnswer::of("dark"), {}},
        {"the primary monitor the window system names", "primary_monitor", json::object(), twoMonitors(1),
         PageAnswer::of(kRightMonitor), {}},
        {"none named (Wayland): the first monitor", "primary_monitor", json::object(), twoMonitors(std::nullopt),
         PageAnswer::of(kLeftMonitor), {}},
        {"no monitor at all", "primary_monitor", json::object(), nothing, PageAnswer::of(nullptr), {}},
        {"every monitor", "available_monitors", json::object(), twoMonitors(1),
         PageAnswer::of(json{kLeftMonitor, kRightMonitor}), {}},
        {"the monitor at a point", "monitor_from_point", {{"x", 1920}, {"y", 5.5}}, twoMonitors(0),
         PageAnswer::of(kRightMonitor), {}},
        {"no monitor at a point", "monitor_from_point", {{"x", -1}, {"y", 0}}, twoMonitors(0), PageAnswer::of(nullptr),
         {}},
        {"the current monitor", "current_monitor", json::object(),
         [](FakeWindowControls& w) { w.current = monitorNamed("left", 0, 1920, 1); }, PageAnswer::of(kLeftMonitor),
         {}},
        {"no current monitor before the first show", "current_monitor", json::object(), nothing,
         PageAnswer::of(nullptr), {}},
        {"the cursor", "cursor_position", json::object(), [](FakeWindowControls& w) { w.cursor = {12.5, 7}; },
         PageAnswer::of({{"x", 12.5}, {"y", 7.0}}), {}},
        {"set the title", "set_title", {{"value", "Chat"}}, nothing, PageAnswer::of(nullptr), {"setTitle(Chat)"}},
        {"show", "show", json::object(), nothing, PageAnswer::of(nullptr), {"show"}},
        {"unminimize", "unminimize", json::object(), nothing, PageAnswer::of(nullptr), {"unminimize"}},
        {"focus", "set_focus", json::object(), nothing, PageAnswer::of(nullptr), {"focus"}},
        {"maximise", "internal_toggle_maximize", json::object(), nothing, PageAnswer::of(nullptr), {"maximize"}},
        {"restore", "internal_toggle_maximize", json::object(), [](FakeWindowControls& w) { w.maximized = true; },
         PageAnswer::of(nullptr), {"unmaximize"}},
        {"a window of fixed size is not maximised", "internal_toggle_maximize", json::object(),
         [](FakeWindowControls& w) { w.resizable = false; }, PageAnswer::of(nullptr), {}},
        {"a gone window is not found", "is_visible", json::object(), [](FakeWindowControls& w) { w.present = false; },
         PageAnswer::error("window not found"), {}},
        {"showing a gone window does nothing", "show", json::object(),
         [](FakeWindowControls& w) { w.present = false; }, PageAnswer::of(nullptr), {}},
    };
    // Among the point rows, x 1920 is the first column of the right monitor. The left one is
    // primary there, so an answer that fell back to the primary would be wrong. A gone window is
    // an error for a read, while "show" on it still answers null and logs nothing.
    for (const auto& c : cases) {
        *window->controls = FakeWindowControls{};
        // The controls were just overwritten with defaults, so a setting such as maximized does
        // not carry over from the row before. The setup has to follow that reset, or it would be
        // wiped out.
        c.setUp(controls());
        EXPECT_EQ(f.invoke(*service, c.command, c.body), c.answer) << c.name;
        // Checked besides the answer because the toggle answers null whether it maximizes,
        // restores or does nothing; the log tells these apart.
        EXPECT_EQ(controls().log, c.log) << c.name;
    }
}

// The page's answer and the theme-changed event come from one rule: a window
// that reads dark when the page asks also holds dark for its events, so
// settings that change nothing send no event.
TEST_F(WindowCommandsTest, TheThemeAnswerAndTheThemeEventsAgree) {
    controls().themeText = "dark";
    EXPECT_EQ(f.invoke(*service, "theme"), PageAnswer::of("dark"));
    std::vector<std::string> events;
    // Following starts while the theme is already dark, so dark is the value that later changes
    // are compared with, and starting must not itself send an event.
    followTheme(controls(), [&](const std::string& theme) { events.push_back(theme); });
    // Announces a change of settings while the theme text stays "dark". Sending an event for each
    // announcement would fail the next check.
    controls().themeSettingsChanged();
    EXPECT_TRUE(events.empty());
    // The text is changed before the announcement, because that is when the theme is read again.
    controls().themeText = "light";
    controls().themeSettingsChanged();
    EXPECT_EQ(f.invoke(*service, "theme"), PageAnswer::of("light"));
    // Exactly one event, and with the same value the page has just been given.
    EXPECT_EQ(events, std::vector<std::string>{"light"});
}

}  // namespace
}  // namespace kivo
