// The decisions every reader of a window shares: the theme rule, the primary
// monitor, the monitor at a point, the maximise toggle and the following of
// theme changes, over fake controls.
#include "core/window_controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_window.h"

namespace kivo {
namespace {

using testing::FakeWindowControls;

// Any one sign is enough for dark: the preference, a theme name ending in "-dark", or an override
// ending in "-dark" or ":dark". An override cannot turn dark off again: "Adwaita-dark" with
// "Adwaita:light" is still dark. The word counts only as the whole ending, so "Darkly",
// "dark-Adwaita" and "Adwaita-darker" are light. A null pointer means the name is not set.
TEST(DesktopTheme, OneRuleForTheSettingsAndTheOverride) {
    struct Case {
        const char* name;
        bool preferDark;
        const char* themeName;
        const char* override;
        const char* theme;
    } cases[] = {
        {"a light theme", false, "Adwaita", nullptr, "light"},
        {"no theme name at all", false, nullptr, nullptr, "light"},
        {"the desktop prefers dark", true, "Adwaita", nullptr, "dark"},
        {"a dark theme by name", false, "Adwaita-dark", nullptr, "dark"},
        {"the override names the dark variant after a colon", false, "Adwaita", "Adwaita:dark", "dark"},
        {"the override names a dark theme", false, "Adwaita", "Adwaita-dark", "dark"},
        {"the override names a light theme", false, "Adwaita", "Adwaita", "light"},
        {"the override names a light variant", false, "Adwaita-dark", "Adwaita:light", "dark"},
        {"dark only as a suffix", false, "Darkly", "dark-Adwaita", "light"},
        {"a longer suffix is another theme", false, "Adwaita-darker", "Adwaita:darkest", "light"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopThemeOf(c.preferDark, c.themeName, c.override), c.theme) << c.name;
}

// The second rectangle starts 30 lower and is 30 shorter: 1920x1080 at 0,0 gives 1920x1050 at
// 0,30. As the two differ, code that used the wrong one would be noticed. The height is unsigned
// and must be at least 30, or the subtraction wraps.
MonitorInfo monitor(const char* name, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    return {name, {{x, y}, {width, height}}, {{x, y + 30}, {width, height - 30}}, 1};
}

// The number beside the list is a zero-based index, so 1 picks "right". An index past the end,
// such as 3 with one monitor, falls back to the first instead of being used, and only an empty
// list gives no monitor.
TEST(PrimaryMonitor, TheNamedOneElseTheFirst) {
    const MonitorInfo left = monitor("left", 0, 0, 1920, 1080);
    const MonitorInfo right = monitor("right", 1920, 0, 1280, 1024);
    struct Case {
        const char* name;
        MonitorList list;
        std::optional<MonitorInfo> primary;
    } cases[] = {
        {"the window system names one", {{left, right}, 1}, right},
        {"none named (Wayland): the first", {{left, right}, std::nullopt}, left},
        {"one monitor, none named", {{right}, std::nullopt}, right},
        {"a name past the list: the first", {{left}, 3}, left},
        {"no monitor at all", {{}, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(primaryMonitorOf(c.list), c.primary) << c.name;
}

// Left and top edges belong to a monitor, right and bottom edges do not, so x = 1920 falls to the
// second monitor alone. At 2000,1030 the point is within the second one's width but below its
// height of 1024. The -0.5 must be compared as a fraction: cut to 0 it would land on the first
// monitor. The corner 0,0 lies outside the rectangle that starts at y = 30, so the full one must
// be used.
TEST(MonitorAt, TheMonitorWhoseRectangleHoldsThePoint) {
    const MonitorInfo left = monitor("left", 0, 0, 1920, 1080);
    const MonitorInfo right = monitor("right", 1920, 0, 1280, 1024);
    const MonitorList list{{left, right}, std::nullopt};
    struct Case {
        const char* name;
        double x, y;
        std::optional<MonitorInfo> found;
    } cases[] = {
        {"the corner", 0, 0, left},
        {"the last pixel of the first", 1919.5, 1079.5, left},
        {"the first pixel of the second", 1920, 0, right},
        {"below the shorter one", 2000, 1030, std::nullopt},
        {"left of everything", -0.5, 10, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(monitorAt(list, c.x, c.y), c.found) << c.name;
}

// A window of fixed size is left in whichever state it is in, and the call still succeeds. The log
// holds the changes made to the window and not the reads, so an empty log means that nothing was
// touched.
TEST(ToggleMaximized, OnlyAResizableWindowIsMaximisedOrRestored) {
    struct Case {
        const char* name;
        bool resizable;
        bool maximized;
        std::vector<std::string> log;
        bool maximizedAfter;
    } cases[] = {
        {"a normal window is maximised", true, false, {"maximize"}, true},
        {"a maximised window is restored", true, true, {"unmaximize"}, false},
        {"a window of fixed size is left alone", false, false, {}, false},
        {"a maximised window of fixed size too", false, true, {}, true},
    };
    for (const auto& c : cases) {
        FakeWindowControls window;
        window.resizable = c.resizable;
        window.maximized = c.maximized;
        ASSERT_TRUE(toggleMaximized(window)) << c.name;
        EXPECT_EQ(window.log, c.log) << c.name;
        EXPECT_EQ(window.maximized, c.maximizedAfter) << c.name;
    }

    FakeWindowControls twice;
    ASSERT_TRUE(toggleMaximized(twice));
    ASSERT_TRUE(toggleMaximized(twice));
    EXPECT_FALSE(twice.maximized) << "twice returns the window to where it started";

    // Either read can fail. Its error must come back word for word, and no change may be made on a
    // state that is only half known.
    for (const char* read : {"isResizable", "isMaximized"}) {
        FakeWindowControls failing;
        failing.failing[read] = "runtime error: gone";
        auto toggled = toggleMaximized(failing);
        ASSERT_FALSE(toggled) << read;
        EXPECT_EQ(toggled.error(), "runtime error: gone") << read;
        EXPECT_TRUE(failing.log.empty()) << read;
    }
}

TEST(FollowTheme, StartsFromTheThemeTheWindowReportsAndPassesOnOnlyChanges) {
    FakeWindowControls window;
    // Set before following begins, because the theme reported at that moment is what the first
    // notification is compared with.
    window.themeText = "dark";
    std::vector<std::string> changes;
    followTheme(window, [&](const std::string& theme) { changes.push_back(theme); });
    // A settings change that leaves the theme as it was is no change.
    window.themeSettingsChanged();
    EXPECT_TRUE(changes.empty());
    window.themeText = "light";
    window.themeSettingsChanged();
    // The second notification finds "light" again and passes nothing on, so the four notifications
    // in this test yield two changes.
    window.themeSettingsChanged();
    window.themeText = "dark";
    window.themeSettingsChanged();
    EXPECT_EQ(changes, (std::vector<std::string>{"light", "dark"}));
}

}  // namespace
}  // namespace kivo
