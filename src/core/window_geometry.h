// A window's place and size in physical (device) pixels, the unit the
// screen, other programs, the page and the saved state count in. GDK counts
// logical pixels; the reads below convert, so nothing else multiplies by
// the scale factor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace kivo {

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

struct MonitorArea {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Main thread only, on a live top-level window.

// The client area's size, without what the window manager draws around it.
PixelSize innerSizeOf(GtkWindow* window);

// The frame's corner, title bar included: where a move puts the window.
// Before the window is first shown, the place it was asked to open at.
PixelPoint outerPositionOf(GtkWindow* window);

// The work area of every monitor of the window's display (what panels and
// docks leave free), each in its own scale; the primary monitor first.
std::vector<MonitorArea> monitorAreasOf(GtkWidget* window);

// What changed with one report of the window system: the new size, the new
// position, or both; a report that changed neither is not passed on.
struct GeometryChange {
    std::optional<PixelSize> size;
    std::optional<PixelPoint> position;
};

// Calls `onChange` on every configure event of `window` that changed its
// inner size or the frame's corner; the handler goes with the window. A
// handler may end the window.
void followGeometry(GtkWidget* window, std::function<void(const GeometryChange&)> onChange);

}  // namespace kivo
