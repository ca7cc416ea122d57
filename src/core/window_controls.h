// The one way to read and steer a window: its size and place in physical
// (device) pixels, its monitors, its state flags, title and theme, and the
// toggles the page, the menus and the saved window state use. The GTK side
// implements it (core/window_controls_gtk.h); tests fake it
// (tests/core/fake_window.h), so the decisions above it run without a
// display.
//
// Physical pixels are the unit the screen, other programs, the page and the
// saved state count in. GDK counts logical pixels; the implementation
// converts, so nothing else multiplies by the scale factor.
//
// Main thread only. A controls object is made for one window when needed:
//
//   auto controls = controlsFor(window);
//   if (auto done = toggleMaximized(*controls); !done) return done.error();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kivo {

class Window;

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PixelPoint&) const = default;
};

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct PixelRect {
    PixelPoint position;
    PixelSize size;
    bool operator==(const PixelRect&) const = default;
};

// A monitor's work area (what panels and docks leave free), in its own scale.
struct MonitorArea {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const MonitorArea&) const = default;
};

// A monitor as the page sees it.
struct MonitorInfo {
    std::optional<std::string> name;  // the model, when the monitor says
    PixelRect geometry;
    PixelRect workArea;
    int scaleFactor = 1;
    bool operator==(const MonitorInfo&) const = default;
};

// The monitors of a window's display in the window system's order, and the
// one it names primary, if it names one.
struct MonitorList {
    std::vector<MonitorInfo> monitors;
    std::optional<std::size_t> primary;
};

// What changed with one report of the window system: the new inner size, the
// new outer position, or both; a report that changed neither is not passed
// on.
struct GeometryChange {
    std::optional<PixelSize> size;
    std::optional<PixelPoint> position;
};

class WindowControls {
public:
    virtual ~WindowControls() = default;

    // False once the window is gone (closed, or being destroyed). Every read
    // and toggle of a gone window fails with "window not found", apart from
    // show, unminimize and focus, which then do nothing.
    virtual bool exists() const = 0;

    virtual Result<int> scaleFactor() const = 0;
    // Places and sizes follow one rule under the window manager's and under
    // client-side decorations alike (surfaceLayoutOf in window_controls_gtk.cpp
    // says it in full): the window is what the desktop shows, title bar in and
    // shadow out; the client area is what lies below the title bar.
    //
    // The client area's size, without the title bar and frame around it.
    virtual Result<PixelSize> innerSize() const = 0;
    // Where the client area starts on screen; where the window system keeps
    // places to itself, where it starts from the window's corner (as that
    // reads 0, 0). An error before the window was first shown, when it has
    // no place on screen yet.
    virtual Result<PixelPoint> innerPosition() const = 0;
    // The window's corner, title bar included: where a move puts the window.
    // Before the window is first shown, the place it was asked to open at.
    // None where the window system keeps windows' places from the programs
    // that own them (Wayland): there a place read would be made up.
    virtual Result<std::optional<PixelPoint>> outerPosition() const = 0;
    // The whole window as the desktop shows it, without a shadow; an error
    // before first shown.
    virtual Result<PixelSize> outerSize() const = 0;

    virtual Result<bool> isMaximized() const = 0;
    virtual Result<bool> isMinimized() const = 0;
    virtual Result<bool> isFullscreen() const = 0;
    virtual Result<bool> isVisible() const = 0;
    virtual Result<bool> isDecorated() const = 0;
    virtual Result<bool> isFocused() const = 0;
    virtual Result<bool> isResizable() const = 0;
    virtual Result<bool> isMaximizable() const = 0;
    virtual Result<bool> isMinimizable() const = 0;
    virtual Result<bool> isClosable() const = 0;
    virtual Result<bool> isEnabled() const = 0;
    virtual Result<bool> isAlwaysOnTop() const = 0;
    virtual Result<std::string> title() const = 0;
    // "dark" or "light", by desktopThemeOf (below).
    virtual Result<std::string> theme() const = 0;

    // The work area of every monitor of the window's display, the primary
    // one (primaryMonitorOf, below) first: where a window may be placed.
    virtual Result<std::vector<MonitorArea>> monitors() const = 0;
    virtual Result<MonitorList> monitorList() const = 0;
    // The monitor the window is on; none before it was first shown.
    virtual Result<std::optional<MonitorInfo>> currentMonitor() const = 0;
    // The pointer, in physical pixels of the screen.
    virtual Result<std::pair<double, double>> cursorPosition() const = 0;

    virtual Status setTitle(const std::string& title) = 0;
    virtual Status setDecorated(bool decorated) = 0;
    // Does nothing where outerPosition has none to give.
    virtual Status setOuterPosition(PixelPoint position) = 0;
    virtual Status setInnerSize(PixelSize size) = 0;
    virtual Status maximize() = 0;
    virtual Status unmaximize() = 0;
    virtual Status minimize() = 0;
    virtual Status setFullscreen(bool fullscreen) = 0;
    virtual Status show() = 0;  // with all children
    virtual Status unminimize() = 0;
    virtual Status focus() = 0;  // raise and give the keyboard focus
    virtual Status showAndFocus() = 0;
    // As the title bar's close button does: the close-request handlers are
    // asked first.
    virtual Status close() = 0;

    // Calls `onChange` on every report of the window system that changed the
    // inner size or the frame's corner, for as long as the window lives; a
    // place is passed on only where outerPosition gives one. A handler may
    // end the window.
    virtual void followGeometry(std::function<void(const GeometryChange&)> onChange) = 0;
    // Calls `onSettings` with theme() each time the desktop's theme settings
    // change, for as long as the window lives (followTheme below passes on
    // only real changes).
    virtual void followThemeSettings(std::function<void(const std::string& theme)> onSettings) = 0;
};

// The controls of a window: the GTK ones in the program, fakes in tests.
using WindowControlsFor = std::function<std::shared_ptr<WindowControls>(const std::shared_ptr<Window>&)>;

// The theme rule, once for every reader: dark when the desktop prefers dark
// applications, or when the theme in use is a dark variant. The override
// (GTK_THEME) and the theme's name count a variant however it is written:
// after a colon, as GTK_THEME names it ("Adwaita:dark"), or as a suffix
// ("Adwaita-dark").
std::string desktopThemeOf(bool preferDark, const char* themeName, const char* gtkThemeOverride);

// The monitor the desktop treats as primary: the one the window system names,
// else the first (GDK names none on Wayland); none only without monitors.
std::optional<MonitorInfo> primaryMonitorOf(const MonitorList& list);

// The monitor whose rectangle holds the point (physical pixels), if any.
std::optional<MonitorInfo> monitorAt(const MonitorList& list, double x, double y);

// Maximises a window that is not maximised and restores one that is. A window
// that cannot change its size is left alone: maximising is not its to do.
Status toggleMaximized(WindowControls& window);

// Calls `onChange` when the window's theme differs from the one it had when
// this was called, or at the change before.
void followTheme(WindowControls& window, std::function<void(const std::string& theme)> onChange);

}  // namespace kivo
