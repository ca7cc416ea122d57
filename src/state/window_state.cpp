/*
 * Turns saved window geometry from text into a table of records and back, restores a record onto a
 * window, and keeps records current. Parsing goes from text through JSON to records. Restoring
 * fits the record to the present monitors before it moves or sizes the window; a window with
 * nothing saved has its state read into the table instead. Records are refreshed by asking the
 * window or from reported moves and resizes, and both ways keep the normal size while the window
 * is maximised or minimised. Nothing is remembered here between calls: the table, the records and
 * the maximised-place flag belong to the caller.
 */
#include "state/window_state.h"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "core/arguments.h"

namespace kivo {

namespace {

using json = nlohmann::json;

// The order is part of the file format: the array form is read by position, and recordFrom picks
// its values by these same indexes.
constexpr std::array<const char*, 10> kKeys{"width",   "height",    "x",       "y",         "prev_x",
                                            "prev_y",  "maximized", "visible", "decorated", "fullscreen"};

// The ten values in key order, from either form of a record.
std::optional<std::array<const json*, 10>> recordValues(const json& value) {
    // The pointers refer into `value`, so they are good only while that JSON document lives.
    std::array<const json*, 10> values{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto it = value.find(kKeys[i]);
            if (it == value.end()) return std::nullopt;
            values[i] = &*it;
        }
        return values;
    }
    // The array form has no names to tell values apart, so the length must match exactly; nine or
    // eleven values are refused.
    if (value.is_array() && value.size() == kKeys.size()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &value[i];
        return values;
    }
    return std::nullopt;
}

std::optional<WindowStateRecord> recordFrom(const json& value) {
    auto values = recordValues(value);
    if (!values) return std::nullopt;
    const auto& v = *values;
    // The page-argument decoders: as strict about types and ranges as the
    // file needs (no floats, no bools for numbers, nothing out of range).
    auto width = decodeJson<std::uint32_t>(*v[0]), height = decodeJson<std::uint32_t>(*v[1]);
    auto x = decodeI32(*v[2]), y = decodeI32(*v[3]), prevX = decodeI32(*v[4]), prevY = decodeI32(*v[5]);
    auto maximized = decodeJson<bool>(*v[6]), visible = decodeJson<bool>(*v[7]), decorated = decodeJson<bool>(*v[8]),
         fullscreen = decodeJson<bool>(*v[9]);
    // These test whether each value decoded, not what it holds: a width of 0 or a `maximized` of
    // false passes.
    if (!width || !height || !x || !y || !prevX || !prevY || !maximized || !visible || !decorated || !fullscreen)
        return std::nullopt;
    // Filled by position, so the order here must follow the order of the fields in
    // WindowStateRecord.
    return WindowStateRecord{*width, *height, *x, *y, *prevX, *prevY, *maximized, *visible, *decorated, *fullscreen};
}

// With a mask of several flags, one of them being set is enough.
bool has(std::uint32_t flags, std::uint32_t flag) { return (flags & flag) != 0; }

// The window states a record keeps as flags, each with its read.
struct StateRead {
    std::uint32_t flag;
    Result<bool> (WindowControls::*read)() const;
    bool WindowStateRecord::*field;
};
// A state kept as a bool is added here once, and both the first recording and later updates then
// read it through readStates.
constexpr std::array<StateRead, 4> kStateReads{{
    {SavedStateFlags::Maximized, &WindowControls::isMaximized, &WindowStateRecord::maximized},
    {SavedStateFlags::Visible, &WindowControls::isVisible, &WindowStateRecord::visible},
    {SavedStateFlags::Decorations, &WindowControls::isDecorated, &WindowStateRecord::decorated},
    {SavedStateFlags::Fullscreen, &WindowControls::isFullscreen, &WindowStateRecord::fullscreen},
}};

// Reads the states in `flags` into `record`; `skip` names one already read.
Status readStates(WindowStateRecord& record, const WindowControls& window, std::uint32_t flags,
                  std::uint32_t skip = 0) {
    for (const StateRead& state : kStateReads) {
        // The default `skip` of 0 equals none of the flags, so nothing is left out by it.
        if (!has(flags, state.flag) || state.flag == skip) continue;
        auto value = (window.*state.read)();
        // States read before the failing one have already been written to `record`.
        if (!value) return std::move(value).takeError();
        record.*state.field = *value;
    }
    return {};
}

}  // namespace

Result<std::uint32_t> checkStateFlags(std::optional<std::uint32_t> flags) {
    if (!flags) return SavedStateFlags::All;
    // The flags fill the bits up to 32, so 0 to 63 are all valid combinations and 64 is the first
    // refused. 0 passes and selects nothing.
    if (*flags > SavedStateFlags::All) return makeError("Invalid state flags bits: " + std::to_string(*flags));
    return *flags;
}

Result<WindowStateTable> parseWindowStateFile(std::string_view text) {
    // The JSON library keeps the last of two equal keys; the file is refused
    // instead, as a repeated key means it was not written by this program.
    std::vector<std::set<std::string>> openObjects;
    bool repeatedKey = false;
    // Keeps one set of keys for each object still open, so a key counts as repeated only within
    // its own object: "width" in two records is fine, twice in one record is not. Objects nested
    // under ignored keys are watched too.
    const json::parser_callback_t watchKeys = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: openObjects.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!openObjects.empty()) openObjects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!openObjects.empty() && !openObjects.back().insert(parsed.get<std::string>()).second)
                    repeatedKey = true;
                break;
            default: break;
        }
        // Returning false would drop the value from the parsed document.
        return true;
    };
    // With exceptions off, malformed text gives a discarded value, which has to be checked before
    // the document is used.
    const json document = json::parse(text.begin(), text.end(), watchKeys, /*allow_exceptions=*/false);
    if (document.is_discarded()) return makeError("the window state file is not JSON");
    if (repeatedKey) return makeError("the window state file repeats a key");
    if (!document.is_object()) return makeError("the window state file does not hold an object");
    WindowStateTable table;
    for (const auto& [label, value] : document.items()) {
        auto record = recordFrom(value);
        if (!record) return makeError("the window state of \"" + label + "\" is not a complete record");
        table.emplace(label, *record);
    }
    return table;
}

std::string serializeWindowStateFile(const WindowStateTable& table) {
    // The ordered type keeps keys as inserted; the plain json type would sort them by name. Labels
    // come in the table's own sorted order.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [label, record] : table) {
        document[label] = nlohmann::ordered_json{
            {"width", record.width},         {"height", record.height},       {"x", record.x},
            {"y", record.y},                 {"prev_x", record.prevX},        {"prev_y", record.prevY},
            {"maximized", record.maximized}, {"visible", record.visible},     {"decorated", record.decorated},
            {"fullscreen", record.fullscreen},
        };
    }
    return document.dump(2);
}

WindowPlacement placeOnMonitors(PixelPoint place, PixelSize size, const std::vector<MonitorArea>& monitors) {
    // Worked out in 64 bits, since a 32-bit place plus an unsigned 32-bit size can pass the 32-bit
    // range.
    const std::int64_t left = place.x, top = place.y;
    const std::int64_t right = left + size.width, bottom = top + size.height;
    const MonitorArea* home = nullptr;
    std::int64_t shared = 0;
    for (const MonitorArea& monitor : monitors) {
        const std::int64_t width = std::min(right, monitor.x + monitor.width) - std::max(left, monitor.x);
        const std::int64_t height = std::min(bottom, monitor.y + monitor.height) - std::max(top, monitor.y);
        // Finds the largest overlap. A window at x 1800, 800 wide and 600 high, across two
        // 1920x1080 monitors side by side shares 120x600 with the left and 680x600 with the right,
        // so the right one wins. Merely touching edges do not count, and on a tie the earlier
        // monitor stays.
        if (width > 0 && height > 0 && width * height > shared) {
            shared = width * height;
            home = &monitor;
        }
    }
    const bool away = home == nullptr;
    if (away && !monitors.empty()) home = &monitors.front();
    // Also covers a monitor without area, whose zero or negative sides would make no usable size
    // below.
    if (!home || home->width <= 0 || home->height <= 0) return {place, size};
    const PixelSize fitted{static_cast<std::uint32_t>(std::min<std::int64_t>(size.width, home->width)),
                           static_cast<std::uint32_t>(std::min<std::int64_t>(size.height, home->height))};
    // A window that meets a monitor keeps its place even when part of it hangs over the edge; only
    // its size is limited.
    if (!away) return {place, fitted};
    // The differences cannot be negative, as the size was fitted first. An 800x600 window on a
    // 1920x1080 monitor at 0,0 lands at 560,240.
    return {{static_cast<std::int32_t>(home->x + (home->width - fitted.width) / 2),
             static_cast<std::int32_t>(home->y + (home->height - fitted.height) / 2)},
            fitted};
}

Status applyWindowState(WindowStateTable& table, const std::string& label, WindowControls& window, std::uint32_t flags) {
    auto saved = table.find(label);
    if (saved != table.end() && !saved->second.isEmpty()) {
        // A copy, so what is restored stays fixed even if the table's entry changes during the
        // window calls below.
        const WindowStateRecord record = saved->second;
        if (has(flags, SavedStateFlags::Decorations))
            if (auto done = window.setDecorated(record.decorated); !done) return done;
        // The saved place and size are fitted to the monitors there are now:
        // a monitor that is gone would put the window where nobody sees it.
        const PixelPoint saved = record.maximized ? PixelPoint{record.prevX, record.prevY}
                                                  : PixelPoint{record.x, record.y};
        // For a maximised record, x and y are where the maximised window stood, so `saved` takes
        // the place before that.
        WindowPlacement placement{saved, {record.width, record.height}};
        // Either flag needs both values: the place decides which monitor limits the size, and the
        // size decides which monitor the place meets.
        if (has(flags, SavedStateFlags::Position | SavedStateFlags::Size)) {
            auto monitors = window.monitors();
            if (!monitors) return std::move(monitors).takeError();
            placement = placeOnMonitors(saved, placement.size, *monitors);
            if (has(flags, SavedStateFlags::Position) && !monitors->empty()) {
                // A window system that gives no place takes none either: it
                // puts the window on a monitor itself.
                auto present = window.outerPosition();
                if (!present) return std::move(present).takeError();
                // `present` was checked for an error above; this asks whether the successful
                // answer holds a place at all.
                if (*present)
                    if (auto done = window.setOuterPosition(placement.position); !done) return done;
            }
        }
        if (has(flags, SavedStateFlags::Size))
            if (auto done = window.setInnerSize(placement.size); !done) return done;
        // Comes after place and size, so that those describe the window as it is when not
        // maximised. A record that is not maximised changes nothing here, whereas fullscreen below
        // is set either way.
        if (has(flags, SavedStateFlags::Maximized) && record.maximized)
            if (auto done = window.maximize(); !done) return done;
        if (has(flags, SavedStateFlags::Fullscreen))
            if (auto done = window.setFullscreen(record.fullscreen); !done) return done;
        // Last, so the window is shown with everything else already applied. A record saved as
        // hidden does not hide the window.
        if (has(flags, SavedStateFlags::Visible) && record.visible)
            if (auto done = window.showAndFocus(); !done) return done;
        return {};
    }

    // Properties outside `flags` keep their defaults. With no flags at all the stored record stays
    // empty and still counts as nothing saved.
    WindowStateRecord present;
    if (has(flags, SavedStateFlags::Size)) {
        auto size = window.innerSize();
        if (!size) return std::move(size).takeError();
        present.width = size->width;
        present.height = size->height;
    }
    if (has(flags, SavedStateFlags::Position)) {
        auto position = window.outerPosition();
        if (!position) return std::move(position).takeError();
        if (*position) {
            present.x = (*position)->x;
            present.y = (*position)->y;
        }
    }
    if (auto read = readStates(present, window, flags); !read) return read;
    // Stored only once every read has succeeded, so a failure leaves the table as it was. This
    // adds the label or replaces its empty record.
    table[label] = present;
    if (has(flags, SavedStateFlags::Visible))
        if (auto done = window.showAndFocus(); !done) return done;
    return {};
}

Status updateWindowState(WindowStateRecord& record, const WindowControls& window, std::uint32_t flags) {
    bool maximized = false;
    bool minimized = false;
    // Size and position need this answer too, as they are taken only from a window in its normal
    // state.
    if (has(flags, SavedStateFlags::Size | SavedStateFlags::Position | SavedStateFlags::Maximized)) {
        auto value = window.isMaximized();
        if (!value) return std::move(value).takeError();
        maximized = *value;
    }
    if (has(flags, SavedStateFlags::Size | SavedStateFlags::Position)) {
        auto value = window.isMinimized();
        if (!value) return std::move(value).takeError();
        minimized = *value;
    }
    if (has(flags, SavedStateFlags::Maximized)) record.maximized = maximized;
    // Maximized is skipped because the answer above is already stored; the same reading then
    // decides both the flag and whether geometry is taken.
    if (auto read = readStates(record, window, flags, SavedStateFlags::Maximized); !read) return read;
    const bool normal = !maximized && !minimized;
    if (has(flags, SavedStateFlags::Size) && normal) {
        auto size = window.innerSize();
        if (!size) return std::move(size).takeError();
        if (size->width > 0 && size->height > 0) {
            record.width = size->width;
            record.height = size->height;
        }
    }
    // Leaves prevX and prevY alone; recordWindowMove maintains those.
    if (has(flags, SavedStateFlags::Position) && normal) {
        auto position = window.outerPosition();
        if (!position) return std::move(position).takeError();
        if (*position) {
            record.x = (*position)->x;
            record.y = (*position)->y;
        }
    }
    return {};
}

void recordWindowMove(WindowStateRecord& record, PixelPoint to, bool minimized, bool maximized,
                      bool& atMaximizedPlace) {
    if (minimized) return;
    // The window system reports a window's place again after a resize or a
    // state change. Taking such a report as a move would overwrite the
    // place before the last real move: a window restored maximised reports
    // its maximised place, which would replace the place to return to.
    if (to == PixelPoint{record.x, record.y}) return;
    // Example: a window at 300,200 is maximised and reports 290,180, then 0,0. The first report
    // saves 300,200 as the previous place and sets the flag; the second changes only x and y, so
    // 300,200 survives.
    if (!(maximized && atMaximizedPlace)) {
        record.prevX = record.x;
        record.prevY = record.y;
    }
    record.x = to.x;
    record.y = to.y;
    // A move while not maximised clears the flag, so the next maximise saves the place to return
    // to again.
    atMaximizedPlace = maximized;
}

void recordWindowResize(WindowStateRecord& record, PixelSize to, bool minimized, bool maximized) {
    // An 800x600 window maximised to 1920x1080 therefore keeps 800x600 in its record.
    if (minimized || maximized) return;
    record.width = to.width;
    record.height = to.height;
}

}  // namespace kivo
