#include "bridge/window_service.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/page_scripts.h"
#include "core/arguments.h"
#include "core/gobject_ptr.h"
#include "core/window.h"
#include "core/window_geometry.h"

namespace kivo {

namespace {

using json = nlohmann::ordered_json;

// ---- libunity, loaded when first needed -------------------------------------

// libunity's launcher entry, an opaque GObject.
struct UnityLauncherEntry;

struct UnityLibrary {
    // Returns a new reference to the library's one entry for that id.
    UnityLauncherEntry* (*entryForDesktopId)(const char* desktopId) = nullptr;
    void (*setCount)(UnityLauncherEntry* entry, gint64 count) = nullptr;
    void (*setCountVisible)(UnityLauncherEntry* entry, gboolean visible) = nullptr;
};

// The badge is a nicety of some desktops, so the library is optional: it is
// looked up at run time under the sonames distributions have shipped, and
// stays loaded for the rest of the process once found (its entries announce
// themselves on the session bus and must outlive every call).
std::optional<UnityLibrary> loadUnity() {
    for (const char* file : {"libunity.so.4", "libunity.so.6", "libunity.so.9"}) {
        void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (!handle) continue;
        UnityLibrary library;
        library.entryForDesktopId = reinterpret_cast<decltype(library.entryForDesktopId)>(
            dlsym(handle, "unity_launcher_entry_get_for_desktop_id"));
        library.setCount =
            reinterpret_cast<decltype(library.setCount)>(dlsym(handle, "unity_launcher_entry_set_count"));
        library.setCountVisible = reinterpret_cast<decltype(library.setCountVisible)>(
            dlsym(handle, "unity_launcher_entry_set_count_visible"));
        if (library.entryForDesktopId && library.setCount && library.setCountVisible) return library;
        // Nothing of it has been called yet, so it can go again.
        dlclose(handle);
    }
    return std::nullopt;
}

const std::optional<UnityLibrary>& unityLibrary() {
    static const std::optional<UnityLibrary> library = loadUnity();
    return library;
}

// ---- geometry in physical pixels ----------------------------------------------

// GDK speaks logical pixels; the page gets device pixels, as the screen and
// other programs count them.
json physicalPosition(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

json physicalSize(int width, int height, int scale) {
    return {{"width", static_cast<std::uint32_t>(std::max(width, 0)) * static_cast<std::uint32_t>(scale)},
            {"height", static_cast<std::uint32_t>(std::max(height, 0)) * static_cast<std::uint32_t>(scale)}};
}

json monitorObject(GdkMonitor* monitor) {
    if (!monitor) return json(nullptr);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    GdkRectangle workArea{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workArea);
    const char* model = gdk_monitor_get_model(monitor);
    return {
        {"name", model ? json(model) : json(nullptr)},
        {"size", physicalSize(geometry.width, geometry.height, scale)},
        {"position", physicalPosition(geometry.x, geometry.y, scale)},
        {"workArea",
         {{"position", physicalPosition(workArea.x, workArea.y, scale)},
          {"size", physicalSize(workArea.width, workArea.height, scale)}}},
        {"scaleFactor", scale},
    };
}

std::vector<GdkMonitor*> monitorsOf(GdkDisplay* display) {
    std::vector<GdkMonitor*> monitors;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(monitor);
    return monitors;
}

// ---- the GTK side of a window ------------------------------------------------------

// A window whose GTK object is gone is on its way out of the application's
// table; to the page it no longer exists.
Result<GtkWindow*> gtkWindowOf(Window& window) {
    GtkWidget* widget = window.gtkWindow();
    if (!widget) return makeError("window not found");
    return GTK_WINDOW(widget);
}

GtkWidget* widgetOf(GtkWindow* window) { return GTK_WIDGET(window); }

// The X or Wayland window behind it. GTK creates it when the window is first
// shown; a window that was never shown has no place on screen yet.
Result<GdkWindow*> nativeWindowOf(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(widgetOf(window));
    if (!native) return makeError("runtime error: the window has not been shown yet, so it has no native window");
    return native;
}

GdkWindowState windowState(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(widgetOf(window));
    return native ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

bool isDarkThemeName(const char* name) {
    if (!name) return false;
    const std::string_view text(name);
    return text.ends_with(":dark") || text.ends_with("-dark");
}

// GTK has no switch that forbids maximising or minimising a window: window
// managers offer both for ordinary windows and dialogs, and maximising only to
// windows that can change size. So a window counts as minimizable when its
// type hint is normal or dialog, and as maximizable when it also is resizable.
bool hasMinimizableKind(GtkWindow* window) {
    const GdkWindowTypeHint hint = gtk_window_get_type_hint(window);
    return hint == GDK_WINDOW_TYPE_HINT_NORMAL || hint == GDK_WINDOW_TYPE_HINT_DIALOG;
}

// A GtkWindow query that returns a boolean; the window's GTK object is there.
using Flag = bool (*)(GtkWindow*);

const std::array<std::pair<const char*, Flag>, 12> kFlags{{
    {"is_fullscreen", [](GtkWindow* w) { return (windowState(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
    {"is_minimized", [](GtkWindow* w) { return (windowState(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
    {"is_maximized", [](GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; }},
    // Active is the window manager's word; toplevel focus also covers the
    // moment before it has said so for a window that just got the keyboard.
    {"is_focused", [](GtkWindow* w) { return gtk_window_is_active(w) || gtk_window_has_toplevel_focus(w); }},
    {"is_decorated", [](GtkWindow* w) { return gtk_window_get_decorated(w) != FALSE; }},
    {"is_resizable", [](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; }},
    {"is_maximizable", [](GtkWindow* w) { return gtk_window_get_resizable(w) && hasMinimizableKind(w); }},
    {"is_minimizable", [](GtkWindow* w) { return hasMinimizableKind(w); }},
    {"is_closable", [](GtkWindow* w) { return gtk_window_get_deletable(w) != FALSE; }},
    {"is_visible", [](GtkWindow* w) { return gtk_widget_get_visible(widgetOf(w)) != FALSE; }},
    {"is_enabled", [](GtkWindow* w) { return gtk_widget_get_sensitive(widgetOf(w)) != FALSE; }},
    // GTK keeps no getter for keep-above; the window manager's state says it.
    {"is_always_on_top", [](GtkWindow* w) { return (windowState(w) & GDK_WINDOW_STATE_ABOVE) != 0; }},
}};

// An action on the window's GTK object.
WindowService::Action onGtk(std::function<Result<json>(GtkWindow*)> query) {
    return [query = std::move(query)](Window& window) -> Result<json> {
        auto gtk = gtkWindowOf(window);
        if (!gtk) return std::move(gtk).takeError();
        return query(*gtk);
    };
}

void unityBadge(const std::string& desktopId, std::optional<std::int64_t> count) {
    const auto& library = unityLibrary();
    if (!library) return;
    GObjectPtr<UnityLauncherEntry> entry(library->entryForDesktopId(desktopId.c_str()));
    if (!entry) return;
    if (count) library->setCount(entry.get(), *count);
    library->setCountVisible(entry.get(), count.has_value());
}

}  // namespace

LauncherBadge unityLauncherBadge() { return unityBadge; }

WindowService::WindowService(LauncherBadge badge) : Service("window"), badge_(std::move(badge)) {
    addCommand("get_all_windows", RunsOn::MainThread, [this](Invocation& call) {
        nlohmann::json labels = nlohmann::json::array();
        for (const auto& window : host().windows()) labels.push_back(window->label());
        call.resolver->resolve(std::move(labels));
    });

    for (const auto& [name, flag] : kFlags) {
        addWindowCommand(name, onGtk([flag = flag](GtkWindow* window) -> Result<json> { return json(flag(window)); }));
    }

    addWindowCommand("scale_factor", onGtk([](GtkWindow* window) -> Result<json> {
                         return json(gtk_widget_get_scale_factor(widgetOf(window)));
                     }));
    // The client area: where the window's content starts on screen, and its
    // size without what the window manager draws around it.
    addWindowCommand("inner_position", onGtk([](GtkWindow* window) -> Result<json> {
                         auto native = nativeWindowOf(window);
                         if (!native) return std::move(native).takeError();
                         int x = 0;
                         int y = 0;
                         gdk_window_get_origin(*native, &x, &y);
                         return physicalPosition(x, y, gdk_window_get_scale_factor(*native));
                     }));
    addWindowCommand("inner_size", onGtk([](GtkWindow* window) -> Result<json> {
                         const PixelSize size = innerSizeOf(window);
                         return json{{"width", size.width}, {"height", size.height}};
                     }));
    // The whole window as the desktop shows it, frame and title bar included.
    const auto frame = [](GtkWindow* window) -> Result<GdkRectangle> {
        auto native = nativeWindowOf(window);
        if (!native) return std::move(native).takeError();
        GdkRectangle extents{};
        gdk_window_get_frame_extents(*native, &extents);
        return extents;
    };
    addWindowCommand("outer_position", onGtk([frame](GtkWindow* window) -> Result<json> {
                         auto extents = frame(window);
                         if (!extents) return std::move(extents).takeError();
                         return physicalPosition(extents->x, extents->y, gtk_widget_get_scale_factor(widgetOf(window)));
                     }));
    addWindowCommand("outer_size", onGtk([frame](GtkWindow* window) -> Result<json> {
                         auto extents = frame(window);
                         if (!extents) return std::move(extents).takeError();
                         return physicalSize(extents->width, extents->height,
                                             gtk_widget_get_scale_factor(widgetOf(window)));
                     }));

    addWindowCommand("title", onGtk([](GtkWindow* window) -> Result<json> {
                         const char* title = gtk_window_get_title(window);
                         return json(title ? title : "");
                     }));
    addWindowCommand("theme", onGtk([](GtkWindow* window) -> Result<json> {
                         gboolean preferDark = FALSE;
                         gchar* themeName = nullptr;
                         g_object_get(gtk_widget_get_settings(widgetOf(window)), "gtk-application-prefer-dark-theme",
                                      &preferDark, "gtk-theme-name", &themeName, nullptr);
                         GCharPtr ownedName(themeName);
                         // GTK_THEME overrides the setting and names a variant
                         // after a colon, as in "Adwaita:dark".
                         const bool dark = preferDark || isDarkThemeName(g_getenv("GTK_THEME")) ||
                                           isDarkThemeName(ownedName.get());
                         return json(dark ? "dark" : "light");
                     }));

    addWindowCommand("current_monitor", onGtk([](GtkWindow* window) -> Result<json> {
                         GdkWindow* native = gtk_widget_get_window(widgetOf(window));
                         if (!native) return json(nullptr);
                         return monitorObject(
                             gdk_display_get_monitor_at_window(gtk_widget_get_display(widgetOf(window)), native));
                     }));
    addWindowCommand("primary_monitor", onGtk([](GtkWindow* window) -> Result<json> {
                         return monitorObject(gdk_display_get_primary_monitor(gtk_widget_get_display(widgetOf(window))));
                     }));
    addWindowCommand("available_monitors", onGtk([](GtkWindow* window) -> Result<json> {
                         json monitors = json::array();
                         for (GdkMonitor* monitor : monitorsOf(gtk_widget_get_display(widgetOf(window))))
                             monitors.push_back(monitorObject(monitor));
                         return monitors;
                     }));
    addCommand("monitor_from_point", RunsOn::MainThread, [this](Invocation& call) {
        auto x = argWith<double>(call, "x", decodeF64);
        if (!x) return call.resolver->reject(x.error());
        auto y = argWith<double>(call, "y", decodeF64);
        if (!y) return call.resolver->reject(y.error());
        actOnTarget(call, onGtk([x = *x, y = *y](GtkWindow* window) -> Result<json> {
                        for (GdkMonitor* monitor : monitorsOf(gtk_widget_get_display(widgetOf(window)))) {
                            const int scale = gdk_monitor_get_scale_factor(monitor);
                            GdkRectangle area{};
                            gdk_monitor_get_geometry(monitor, &area);
                            const double left = static_cast<double>(area.x) * scale;
                            const double top = static_cast<double>(area.y) * scale;
                            if (x >= left && x < left + static_cast<double>(area.width) * scale && y >= top &&
                                y < top + static_cast<double>(area.height) * scale)
                                return monitorObject(monitor);
                        }
                        return json(nullptr);
                    }));
    });
    addWindowCommand("cursor_position", onGtk([](GtkWindow* window) -> Result<json> {
                         GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widgetOf(window)));
                         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                         if (!pointer) return makeError("runtime error: the display has no pointer device");
                         double x = 0;
                         double y = 0;
                         gdk_device_get_position_double(pointer, nullptr, &x, &y);
                         const double scale = gtk_widget_get_scale_factor(widgetOf(window));
                         return json{{"x", x * scale}, {"y", y * scale}};
                     }));

    addCommand("set_title", RunsOn::MainThread, [this](Invocation& call) {
        auto title = arg<std::string>(call, "value");
        if (!title) return call.resolver->reject(title.error());
        actOnTarget(call, onGtk([title = std::move(*title)](GtkWindow* window) -> Result<json> {
                        gtk_window_set_title(window, title.c_str());
                        return json(nullptr);
                    }));
    });
    // The routines the tray and a second launch use as well (Window seam).
    addWindowCommand("set_focus", [](Window& window) -> Result<json> {
        window.setFocus();
        return json(nullptr);
    });
    addWindowCommand("show", [](Window& window) -> Result<json> {
        window.show();
        return json(nullptr);
    });
    addWindowCommand("unminimize", [](Window& window) -> Result<json> {
        window.unminimize();
        return json(nullptr);
    });
    addWindowCommand("internal_toggle_maximize", onGtk([](GtkWindow* window) -> Result<json> {
                         // A window of fixed size is not the page's to maximise.
                         if (!gtk_window_get_resizable(window)) return json(nullptr);
                         if (gtk_window_is_maximized(window))
                             gtk_window_unmaximize(window);
                         else
                             gtk_window_maximize(window);
                         return json(nullptr);
                     }));
    addCommand("set_badge_count", RunsOn::MainThread, [this](Invocation& call) {
        auto value = optionalArgWith<std::int64_t>(call, "value", decodeI64);
        if (!value) return call.resolver->reject(value.error());
        // 0 means nothing to count: the badge goes away, as for null.
        std::optional<std::int64_t> count = *value;
        if (count == 0) count.reset();
        actOnTarget(call, [this, count](Window&) -> Result<json> {
            badge_(host().identity().productName + ".desktop", count);
            return json(nullptr);
        });
    });
    // activity_name and scene_identifier name concepts Linux does not have.
    // They are left unregistered, so routing answers them with the same
    // "Command <name> not found" as any command a service lacks.
}

Result<std::shared_ptr<Window>> WindowService::targetWindow(const Invocation& call) const {
    auto label = optionalArg<std::string>(call, "label");
    if (!label) return std::move(label).takeError();
    const std::string& name = *label && !(*label)->empty() ? **label : call.windowLabel;
    auto window = host().window(name);
    if (!window) return makeError("window not found");
    return window;
}

void WindowService::actOnTarget(Invocation& call, const Action& action) const {
    auto window = targetWindow(call);
    if (!window) return call.resolver->reject(window.error());
    auto outcome = action(**window);
    if (!outcome) return call.resolver->reject(outcome.error());
    call.resolver->resolveJsonText(outcome->dump(-1, ' ', false, json::error_handler_t::replace));
}

void WindowService::addWindowCommand(std::string name, Action action) {
    addCommand(std::move(name), RunsOn::MainThread,
               [this, action = std::move(action)](Invocation& call) { actOnTarget(call, action); });
}

std::string WindowService::pageScript() const { return windowDragPageScript(); }

}  // namespace kivo
