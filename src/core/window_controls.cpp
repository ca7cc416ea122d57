/*
 * Derives the theme name and picks monitors from values passed in, and drives a window only
 * through WindowControls. The theme follower keeps its state in the callback it installs, so that
 * state outlives the call.
 */
#include "core/window_controls.h"

#include <string_view>

namespace kivo {

namespace {

bool namesDarkVariant(const char* name) {
    if (!name) return false;
    const std::string_view text(name);
    return text.ends_with(":dark") || text.ends_with("-dark");
}

}  // namespace

std::string desktopThemeOf(bool preferDark, const char* themeName, const char* gtkThemeOverride) {
    // One dark hint suffices; a light override does not cancel it.
    const bool dark = preferDark || namesDarkVariant(gtkThemeOverride) || namesDarkVariant(themeName);
    return dark ? "dark" : "light";
}

std::optional<MonitorInfo> primaryMonitorOf(const MonitorList& list) {
    // An index past the end falls back to the first monitor.
    if (list.primary && *list.primary < list.monitors.size()) return list.monitors[*list.primary];
    if (list.monitors.empty()) return std::nullopt;
    return list.monitors.front();
}

std::optional<MonitorInfo> monitorAt(const MonitorList& list, double x, double y) {
    for (const MonitorInfo& monitor : list.monitors) {
        const double left = monitor.geometry.position.x;
        const double top = monitor.geometry.position.y;
        // Right and bottom edges are exclusive: with left 0 and width 1920, x = 1920 is already
        // outside.
        if (x >= left && x < left + monitor.geometry.size.width && y >= top &&
            y < top + monitor.geometry.size.height)
            return monitor;
    }
    return std::nullopt;
}

Status toggleMaximized(WindowControls& window) {
    auto resizable = window.isResizable();
    if (!resizable) return std::move(resizable).takeError();
    if (!*resizable) return {};
    auto maximized = window.isMaximized();
    if (!maximized) return std::move(maximized).takeError();
    return *maximized ? window.unmaximize() : window.maximize();
}

void followTheme(WindowControls& window, std::function<void(const std::string& theme)> onChange) {
    auto now = window.theme();
    // A theme that cannot be read counts as light, so a first report of "light" is then dropped.
    auto held = std::make_shared<std::string>(now ? *now : "light");
    window.followThemeSettings([held, onChange = std::move(onChange)](const std::string& theme) {
        if (theme == *held) return;
        *held = theme;
        onChange(theme);
    });
}

}  // namespace kivo
