/*
 * Registers the commands through which a page reads and steers a window, and answers them in JSON.
 * A command that takes arguments besides `label` reads those first; actOnTarget then finds the
 * window, gets its controls, runs the command's action and settles the call with the value or the
 * error. The answer overloads turn typed results from the controls into the JSON an action
 * returns. get_all_windows stays off this path, as it has no target window.
 */
#include "bridge/services/window_service.h"

#include <array>
#include <utility>

#include "core/arguments.h"
#include "core/window.h"
#include "generated/page_data.h"

namespace kivo {

namespace {

using json = nlohmann::ordered_json;

json positionObject(PixelPoint point) { return {{"x", point.x}, {"y", point.y}}; }

json sizeObject(PixelSize size) { return {{"width", size.width}, {"height", size.height}}; }

// No monitor becomes null rather than an error, so the page can tell it from a failed read. A
// monitor without a name keeps its "name" member, set to null.
json monitorObject(const std::optional<MonitorInfo>& monitor) {
    if (!monitor) return json(nullptr);
    return {
        {"name", monitor->name ? json(*monitor->name) : json(nullptr)},
        {"size", sizeObject(monitor->geometry.size)},
        {"position", positionObject(monitor->geometry.position)},
        {"workArea", {{"position", positionObject(monitor->workArea.position)}, {"size", sizeObject(monitor->workArea.size)}}},
        {"scaleFactor", monitor->scaleFactor},
    };
}

// A read of the window's controls, answered as JSON.
template <class T>
Result<json> answer(Result<T> read) {
    if (!read) return std::move(read).takeError();
    return json(*read);
}

// Not a template, so it wins over the generic answer on an equal match; the same holds for
// PixelSize below. A new type that the JSON library cannot convert needs an overload of its own.
Result<json> answer(Result<PixelPoint> read) {
    if (!read) return std::move(read).takeError();
    return positionObject(*read);
}

Result<json> answer(Result<PixelSize> read) {
    if (!read) return std::move(read).takeError();
    return sizeObject(*read);
}

// An action with nothing to report answers null on success, so the call is still settled.
Result<json> answer(Status done) {
    if (!done) return std::move(done).takeError();
    return json(nullptr);
}

using Flag = Result<bool> (WindowControls::*)() const;

// Keep the size in step with the rows: a row too many does not compile, but a row too few leaves a
// null name and a null member pointer at the end, which the constructor's loop would register as
// well.
const std::array<std::pair<const char*, Flag>, 12> kFlags{{
    {"is_fullscreen", &WindowControls::isFullscreen},
    {"is_minimized", &WindowControls::isMinimized},
    {"is_maximized", &WindowControls::isMaximized},
    {"is_focused", &WindowControls::isFocused},
    {"is_decorated", &WindowControls::isDecorated},
    {"is_resizable", &WindowControls::isResizable},
    {"is_maximizable", &WindowControls::isMaximizable},
    {"is_minimizable", &WindowControls::isMinimizable},
    {"is_closable", &WindowControls::isClosable},
    {"is_visible", &WindowControls::isVisible},
    {"is_enabled", &WindowControls::isEnabled},
    {"is_always_on_top", &WindowControls::isAlwaysOnTop},
}};

}  // namespace

// The handlers capture `this`, so the service must stay at its address for as long as its commands
// can be called.
WindowService::WindowService(LauncherBadge badge, WindowControlsFor controlsFor)
    : Service("window"), badge_(std::move(badge)), controlsFor_(std::move(controlsFor)) {
    addCommand("get_all_windows", RunsOn::MainThread, [this](Invocation& call) {
        nlohmann::json labels = nlohmann::json::array();
        for (const auto& window : host().windows()) labels.push_back(window->label());
        call.resolver->resolve(std::move(labels));
    });

    // The handler takes its own copy of the member pointer, so it does not depend on the loop's
    // variables once the loop is done.
    for (const auto& [name, flag] : kFlags)
        addWindowCommand(name, [flag = flag](WindowControls& window) { return answer((window.*flag)()); });

    addWindowCommand("scale_factor", [](WindowControls& window) { return answer(window.scaleFactor()); });
    // The client area: where the window's content starts on screen, and its
    // size without what the window manager draws around it.
    addWindowCommand("inner_position", [](WindowControls& window) { return answer(window.innerPosition()); });
    addWindowCommand("inner_size", [](WindowControls& window) { return answer(window.innerSize()); });
    // The whole window as the desktop shows it, frame and title bar included.
    addWindowCommand("outer_position", [](WindowControls& window) -> Result<json> {
        auto position = window.outerPosition();
        if (!position) return std::move(position).takeError();
        // Where the window system keeps the place to itself (Wayland), there
        // is no place to give: the page gets the origin.
        return positionObject(position->value_or(PixelPoint{}));
    });
    addWindowCommand("outer_size", [](WindowControls& window) { return answer(window.outerSize()); });

    addWindowCommand("title", [](WindowControls& window) { return answer(window.title()); });
    addWindowCommand("theme", [](WindowControls& window) { return answer(window.theme()); });

    addWindowCommand("current_monitor", [](WindowControls& window) -> Result<json> {
        auto monitor = window.currentMonitor();
        if (!monitor) return std::move(monitor).takeError();
        return monitorObject(*monitor);
    });
    addWindowCommand("primary_monitor", [](WindowControls& window) -> Result<json> {
        auto list = window.monitorList();
        if (!list) return std::move(list).takeError();
        // The pick comes from the same monitor list that available_monitors reports, and an empty
        // pick reaches the page as null.
        return monitorObject(primaryMonitorOf(*list));
    });
    addWindowCommand("available_monitors", [](WindowControls& window) -> Result<json> {
        auto list = window.monitorList();
        if (!list) return std::move(list).takeError();
        // Starting from an array makes an empty monitor list come out as [] and not as null.
        json monitors = json::array();
        for (const MonitorInfo& monitor : list->monitors) monitors.push_back(monitorObject(monitor));
        return monitors;
    });
    // Both coordinates are decoded before the window is looked up, so a bad x is reported ahead of
    // a bad y, and either ahead of "window not found". The target window only supplies the monitor
    // list; the point need not lie inside it.
    addCommand("monitor_from_point", RunsOn::MainThread, [this](Invocation& call) {
        auto x = argWith<double>(call, "x", decodeF64);
        if (!x) return call.resolver->reject(x.error());
        auto y = argWith<double>(call, "y", decodeF64);
        if (!y) return call.resolver->reject(y.error());
        actOnTarget(call, [x = *x, y = *y](WindowControls& window) -> Result<json> {
            auto list = window.monitorList();
            if (!list) return std::move(list).takeError();
            return monitorObject(monitorAt(*list, x, y));
        });
    });
    addWindowCommand("cursor_position", [](WindowControls& window) -> Result<json> {
        auto cursor = window.cursorPosition();
        if (!cursor) return std::move(cursor).takeError();
        // The cursor is a pair, which the generic answer would turn into an array [x, y]; the
        // object is built here to give the members their names.
        return json{{"x", cursor->first}, {"y", cursor->second}};
    });

    addCommand("set_title", RunsOn::MainThread, [this](Invocation& call) {
        auto title = arg<std::string>(call, "value");
        if (!title) return call.resolver->reject(title.error());
        actOnTarget(call, [title = std::move(*title)](WindowControls& window) { return answer(window.setTitle(title)); });
    });
    // The routines the tray and a second launch use as well.
    addWindowCommand("set_focus", [](WindowControls& window) { return answer(window.focus()); });
    addWindowCommand("show", [](WindowControls& window) { return answer(window.show()); });
    addWindowCommand("unminimize", [](WindowControls& window) { return answer(window.unminimize()); });
    addWindowCommand("internal_toggle_maximize",
                     [](WindowControls& window) { return answer(toggleMaximized(window)); });
    addCommand("set_badge_count", RunsOn::MainThread, [this](Invocation& call) {
        auto value = optionalArgWith<std::int64_t>(call, "value", decodeI64);
        if (!value) return call.resolver->reject(value.error());
        // 0 means nothing to count: the badge goes away, as for null.
        std::optional<std::int64_t> count = *value;
        // An empty optional never equals 0, so only a real 0 is cleared: 0 becomes empty, while 5
        // or -2 passes on unchanged.
        if (count == 0) count.reset();
        // The badge belongs to the application, so the controls go unused. Going through
        // actOnTarget still means that a label naming no window rejects the call and leaves the
        // badge alone. A product name of "Notes" gives the id "Notes.desktop".
        actOnTarget(call, [this, count](WindowControls&) -> Result<json> {
            badge_(host().identity().productName + ".desktop", count);
            return json(nullptr);
        });
    });
    // activity_name and scene_identifier name concepts Linux does not have.
    // They are left unregistered, so routing answers them with the same
    // "Command <name> not found" as any command a service lacks.
}

// Called from window "settings", a label of "main" picks "main", while "" or no label picks
// "settings". A label that fails to decode is an error and does not fall back to the caller's
// window.
Result<std::shared_ptr<Window>> WindowService::targetWindow(const Invocation& call) const {
    auto label = optionalArg<std::string>(call, "label");
    if (!label) return std::move(label).takeError();
    const std::string& name = *label && !(*label)->empty() ? **label : call.windowLabel;
    auto window = host().window(name);
    if (!window) return makeError("window not found");
    return window;
}

// Each path settles the call exactly once, so an action returns its outcome and must not touch the
// resolver. The action runs before this method returns, and the controls are held only that long.
void WindowService::actOnTarget(Invocation& call, const Action& action) const {
    auto window = targetWindow(call);
    if (!window) return call.resolver->reject(window.error());
    auto controls = controlsFor_(*window);
    if (!controls) return call.resolver->reject("window not found");
    auto outcome = action(*controls);
    if (!outcome) return call.resolver->reject(outcome.error());
    // Text is sent instead of a JSON value to keep the members in order. With the default handler
    // dump throws on invalid UTF-8, which a window title might contain; `replace` substitutes the
    // bad bytes. The -1 keeps the output on one line.
    call.resolver->resolveJsonText(outcome->dump(-1, ' ', false, json::error_handler_t::replace));
}

void WindowService::addWindowCommand(std::string name, Action action) {
    addCommand(std::move(name), RunsOn::MainThread,
               [this, action = std::move(action)](Invocation& call) { actOnTarget(call, action); });
}

std::string WindowService::pageScript() const { return std::string(generated::script_window_drag_js_text()); }

}  // namespace kivo
