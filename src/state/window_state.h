// Window geometry that survives a restart: the saved records, the state
// file's format, and the steps that carry a record onto a window and a
// window's state back into its record.
//
// Plain C++: windows are reached through their controls
// (core/window_controls.h), which tests fake. Every coordinate and size here
// is in physical (device) pixels, as the file stores them. Where the window
// system keeps windows' places to itself (Wayland), the saved place is kept
// as it was and the window is left where the window system puts it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/window_controls.h"

namespace kivo {

// Which properties a save or restore covers; 64 and above is invalid.
namespace SavedStateFlags {
constexpr std::uint32_t Size = 1;         // inner width and height
constexpr std::uint32_t Position = 2;     // outer position (and the one before maximising)
constexpr std::uint32_t Maximized = 4;
constexpr std::uint32_t Visible = 8;
constexpr std::uint32_t Decorations = 16;
constexpr std::uint32_t Fullscreen = 32;
constexpr std::uint32_t All = 63;
}  // namespace SavedStateFlags

// The flags a page gave (none: all), or "Invalid state flags bits: N".
Result<std::uint32_t> checkStateFlags(std::optional<std::uint32_t> flags);

struct WindowStateRecord {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    // Where the window was before its latest move: the place to return to
    // when it is restored maximised.
    std::int32_t prevX = 0;
    std::int32_t prevY = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const WindowStateRecord&) const = default;
    // The record every window starts with; it counts as nothing saved.
    bool isEmpty() const { return *this == WindowStateRecord{}; }
};

// Records by window label.
using WindowStateTable = std::map<std::string, WindowStateRecord, std::less<>>;

// The state file's text: an object of records, each an object with all ten
// keys (unknown keys ignored) or an array of the ten values in key order.
// A missing key, a repeated key, a value of the wrong type or text that is
// not JSON rejects the file as a whole.
Result<WindowStateTable> parseWindowStateFile(std::string_view text);

// The file's text: pretty-printed, two spaces per level, keys in record order.
std::string serializeWindowStateFile(const WindowStateTable& table);

// Where a window saved at `place` with inner size `size` opens on the
// monitors there are now (their work areas, the primary one first): at its
// own place when its rectangle meets a monitor, else in the middle of the
// first one, so that a monitor gone since never leaves it out of sight; and
// never larger than the monitor it is on (the one it shares most with). As
// saved when there are no monitors to go by.
struct WindowPlacement {
    PixelPoint position;
    PixelSize size;
    bool operator==(const WindowPlacement&) const = default;
};
WindowPlacement placeOnMonitors(PixelPoint place, PixelSize size, const std::vector<MonitorArea>& monitors);

// A move or a resize the window system reported for a window.
struct WindowChange {
    enum class Kind { Moved, Resized };
    Kind kind = Kind::Moved;
    PixelPoint position;  // Moved: the new outer position
    PixelSize size;       // Resized: the new inner size
};

// Carries the record saved under `label` onto the window; with no record, or
// the empty one, records the window's present state under the label instead
// (and shows and focuses it when `flags` has Visible). The first failing
// window call ends the step with its error; what was done stays done.
Status applyWindowState(WindowStateTable& table, const std::string& label, WindowControls& window, std::uint32_t flags);

// Reads the window's present state into `record` for the properties in
// `flags`. Size and position are kept from before while the window is
// maximised or minimised, a size with a zero side is not taken, and neither
// is a place the window system does not give.
Status updateWindowState(WindowStateRecord& record, const WindowControls& window, std::uint32_t flags);

// The window moved to `to`: the old position becomes the previous one. A
// minimised window's moves, and a report of the place it already has, are
// not moves. `atMaximizedPlace` says whether the record's x and y are a
// maximised window's place, and is kept up to date here: a maximise is
// often reported as more than one move (the frame's border taken off, then
// the work area's corner), and only the first of them leaves the place to
// return to, which the later ones must not overwrite.
void recordWindowMove(WindowStateRecord& record, PixelPoint to, bool minimized, bool maximized,
                      bool& atMaximizedPlace);

// The window's inner size changed; kept only for a window that is neither
// maximised nor minimised, so the size to return to survives both.
void recordWindowResize(WindowStateRecord& record, PixelSize to, bool minimized, bool maximized);

}  // namespace kivo
