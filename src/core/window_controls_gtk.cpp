#include "core/window_controls_gtk.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/gobject_ptr.h"
#include "core/main_thread.h"
#include "core/window.h"

namespace kivo {

namespace {

PixelSize toPhysicalSize(int width, int height, int scale) {
    const auto factor = static_cast<std::uint32_t>(std::max(scale, 1));
    return {static_cast<std::uint32_t>(std::max(width, 0)) * factor,
            static_cast<std::uint32_t>(std::max(height, 0)) * factor};
}

PixelPoint toPhysicalPoint(int x, int y, int scale) { return {x * scale, y * scale}; }

PixelRect toPhysicalRect(const GdkRectangle& area, int scale) {
    return {toPhysicalPoint(area.x, area.y, scale), toPhysicalSize(area.width, area.height, scale)};
}

int toLogical(std::int64_t physical, int scale) { return static_cast<int>(physical / std::max(scale, 1)); }

// Wayland keeps every window's place to the compositor: a client can neither
// read nor choose it, and what GDK reports there is made up.
bool placesItsOwnWindows(GtkWidget* widget) {
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget))) return false;
#endif
    (void)widget;
    return true;
}

GdkWindowState nativeState(GtkWidget* widget) {
    GdkWindow* native = gtk_widget_get_window(widget);
    return native ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

std::string themeOf(GtkWidget* widget) {
    gboolean preferDark = FALSE;
    gchar* themeName = nullptr;
    g_object_get(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme", &preferDark,
                 "gtk-theme-name", &themeName, nullptr);
    GCharPtr ownedName(themeName);
    return desktopThemeOf(preferDark, ownedName.get(), g_getenv("GTK_THEME"));
}

MonitorInfo monitorInfoOf(GdkMonitor* monitor) {
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    GdkRectangle workArea{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workArea);
    const char* model = gdk_monitor_get_model(monitor);
    return {model ? std::optional<std::string>(model) : std::nullopt, toPhysicalRect(geometry, scale),
            toPhysicalRect(workArea, scale), scale};
}

// The display's monitors with their GDK objects, in GDK's order.
std::vector<GdkMonitor*> gdkMonitorsOf(GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    std::vector<GdkMonitor*> monitors;
    for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i)
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(monitor);
    return monitors;
}

MonitorList monitorListOf(GtkWidget* widget) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(gtk_widget_get_display(widget));
    MonitorList list;
    for (GdkMonitor* monitor : gdkMonitorsOf(widget)) {
        if (monitor == primary) list.primary = list.monitors.size();
        list.monitors.push_back(monitorInfoOf(monitor));
    }
    return list;
}

// Where the window and its client area lie inside the window's own surface,
// in logical pixels.
//
// The rule for every place and size the page reads: the window is what the
// desktop shows as the window, title bar included and never the shadow; its
// client area is what lies below the title bar. Under X11 with the window
// manager's decorations the surface is the client area and the frame is the
// manager's. Under client-side decorations (GNOME, and every Wayland
// desktop GTK 3 runs on) GTK draws the title bar and an invisible shadow
// margin into the surface itself: the window is then the title bar with the
// client area below it, and the margin counts nowhere. So outer_size is the
// window, inner_size and inner_position the client area, outer_position the
// window's corner, webview_position the web view's place in the client area,
// and the differences between inner and outer mean the title bar under both.
// Where the window system keeps places to itself (Wayland) the window's
// corner reads as 0, 0, and the client area's corner is taken from there.
struct SurfaceLayout {
    GdkRectangle window{};
    GdkRectangle client{};
};

// The title bar GTK draws under client-side decorations: an internal child
// of the window, next to its content, styled "titlebar"; null when the
// window manager draws it or the window shows none (full screen).
GtkWidget* drawnTitleBar(GtkWidget* window, GtkWidget* content) {
    struct Search {
        GtkWidget* content;
        GtkWidget* found;
    } search{content, nullptr};
    gtk_container_forall(
        GTK_CONTAINER(window),
        +[](GtkWidget* child, gpointer data) {
            auto* s = static_cast<Search*>(data);
            if (child != s->content && !s->found && gtk_widget_get_visible(child) &&
                gtk_style_context_has_class(gtk_widget_get_style_context(child), "titlebar"))
                s->found = child;
        },
        &search);
    return search.found;
}

SurfaceLayout surfaceLayoutOf(GtkWidget* window) {
    SurfaceLayout layout;
    if (GdkWindow* native = gtk_widget_get_window(window))
        layout.window = {0, 0, gdk_window_get_width(native), gdk_window_get_height(native)};
    layout.client = layout.window;
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    // Until the content is on screen it has no place yet: the surface
    // stands for both.
    if (!content || !gtk_widget_get_mapped(content)) return layout;
    // A child without a surface of its own is placed in its window's.
    gtk_widget_get_allocation(content, &layout.client);
    layout.window = layout.client;
    if (GtkWidget* titleBar = drawnTitleBar(window, content)) {
        GdkRectangle bar{};
        gtk_widget_get_allocation(titleBar, &bar);
        layout.window.y = std::min(bar.y, layout.client.y);
        layout.window.height = layout.client.y + layout.client.height - layout.window.y;
    }
    return layout;
}

// The window's corner on screen, title bar included, in logical pixels: as
// the window system last reported it once the window is on screen, and
// before that the place it was asked to open at.
PixelPoint logicalOuterPosition(GtkWidget* widget) {
    int x = 0, y = 0;
    GdkWindow* native = gtk_widget_get_window(widget);
    if (native && gtk_widget_get_mapped(widget)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        const SurfaceLayout layout = surfaceLayoutOf(widget);
        x = frame.x + layout.window.x;
        y = frame.y + layout.window.y;
    } else {
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    }
    return {x, y};
}

// What one window last reported, so that a report that changed neither
// place nor size passes nothing on.
struct GeometryFollower {
    std::function<void(const GeometryChange&)> onChange;
    std::optional<PixelSize> size;
    std::optional<PixelPoint> position;
};

gboolean onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* follower = static_cast<GeometryFollower*>(data);
    const int scale = gtk_widget_get_scale_factor(widget);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    const PixelSize size = toPhysicalSize(width, height, scale);
    GeometryChange change;
    if (follower->size != size) change.size = follower->size = size;
    if (placesItsOwnWindows(widget)) {
        const PixelPoint logical = logicalOuterPosition(widget);
        const PixelPoint position = toPhysicalPoint(logical.x, logical.y, scale);
        if (follower->position != position) change.position = follower->position = position;
    }
    if (!change.size && !change.position) return FALSE;
    // A copy: the handler may end the window, and this follower with it.
    auto onChange = follower->onChange;
    onChange(change);
    return FALSE;
}

// The theme settings of one window's screen, watched while the window lives.
struct ThemeWatch {
    GtkWidget* widget = nullptr;
    GObjectPtr<GtkSettings> settings;
    std::vector<gulong> handlers;
    std::function<void(const std::string&)> onSettings;

    ThemeWatch() = default;
    ThemeWatch(const ThemeWatch&) = delete;
    ThemeWatch& operator=(const ThemeWatch&) = delete;
    ~ThemeWatch() { stop(); }

    void stop() {
        for (gulong id : handlers) g_signal_handler_disconnect(settings.get(), id);
        handlers.clear();
    }
};

void onThemeSetting(GObject*, GParamSpec*, gpointer data) {
    auto* watch = static_cast<ThemeWatch*>(data);
    // A copy, as the handler may end the window and the watch with it.
    auto onSettings = watch->onSettings;
    onSettings(themeOf(watch->widget));
}

class GtkWindowControls final : public WindowControls {
public:
    explicit GtkWindowControls(std::shared_ptr<Window> window) : window_(std::move(window)) {}

    bool exists() const override { return window_ && window_->gtkWindow() != nullptr; }

    Result<int> scaleFactor() const override {
        return read([](GtkWidget* w) { return gtk_widget_get_scale_factor(w); });
    }
    Result<PixelSize> innerSize() const override {
        return read([](GtkWidget* w) {
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(w), &width, &height);
            return toPhysicalSize(width, height, gtk_widget_get_scale_factor(w));
        });
    }
    Result<PixelPoint> innerPosition() const override {
        auto native = nativeWindow();
        if (!native) return std::move(native).takeError();
        const SurfaceLayout layout = surfaceLayoutOf(window_->gtkWindow());
        // Counted from the window's corner where that reads as 0, 0.
        int x = layout.client.x - layout.window.x, y = layout.client.y - layout.window.y;
        if (placesItsOwnWindows(window_->gtkWindow())) {
            gdk_window_get_origin(*native, &x, &y);
            x += layout.client.x;
            y += layout.client.y;
        }
        return toPhysicalPoint(x, y, gdk_window_get_scale_factor(*native));
    }
    Result<std::optional<PixelPoint>> outerPosition() const override {
        return read([](GtkWidget* w) -> std::optional<PixelPoint> {
            if (!placesItsOwnWindows(w)) return std::nullopt;
            const PixelPoint logical = logicalOuterPosition(w);
            return toPhysicalPoint(logical.x, logical.y, gtk_widget_get_scale_factor(w));
        });
    }
    Result<PixelSize> outerSize() const override {
        auto native = nativeWindow();
        if (!native) return std::move(native).takeError();
        GdkRectangle extents{};
        gdk_window_get_frame_extents(*native, &extents);
        // The window manager's frame around the surface, less what of the
        // surface is shadow.
        const SurfaceLayout layout = surfaceLayoutOf(window_->gtkWindow());
        const int width = extents.width - (gdk_window_get_width(*native) - layout.window.width);
        const int height = extents.height - (gdk_window_get_height(*native) - layout.window.height);
        return toPhysicalSize(width, height, gtk_widget_get_scale_factor(window_->gtkWindow()));
    }

    // The window system's own word once the window is on screen: GTK learns
    // of a new state one event after it, and on Wayland the resize to the
    // maximised size comes in between.
    Result<bool> isMaximized() const override {
        return read([](GtkWidget* w) {
            if (gtk_widget_get_window(w)) return (nativeState(w) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            return gtk_window_is_maximized(GTK_WINDOW(w)) != FALSE;
        });
    }
    Result<bool> isMinimized() const override { return hasState(GDK_WINDOW_STATE_ICONIFIED); }
    Result<bool> isFullscreen() const override { return hasState(GDK_WINDOW_STATE_FULLSCREEN); }
    Result<bool> isVisible() const override {
        return read([](GtkWidget* w) { return gtk_widget_get_visible(w) != FALSE; });
    }
    Result<bool> isDecorated() const override { return flag(gtk_window_get_decorated); }
    // Active is the window manager's word; toplevel focus also covers the
    // moment before it has said so for a window that just got the keyboard.
    Result<bool> isFocused() const override {
        return flag([](GtkWindow* w) -> gboolean { return gtk_window_is_active(w) || gtk_window_has_toplevel_focus(w); });
    }
    Result<bool> isResizable() const override { return flag(gtk_window_get_resizable); }
    // GTK has no switch that forbids maximising or minimising a window:
    // window managers offer both for ordinary windows and dialogs, and
    // maximising only to windows that can change size.
    Result<bool> isMaximizable() const override {
        return flag([](GtkWindow* w) -> gboolean { return gtk_window_get_resizable(w) && hasMinimizableKind(w); });
    }
    Result<bool> isMinimizable() const override {
        return flag([](GtkWindow* w) -> gboolean { return hasMinimizableKind(w); });
    }
    Result<bool> isClosable() const override { return flag(gtk_window_get_deletable); }
    Result<bool> isEnabled() const override {
        return read([](GtkWidget* w) { return gtk_widget_get_sensitive(w) != FALSE; });
    }
    // GTK keeps no getter for keep-above; the window manager's state says it.
    Result<bool> isAlwaysOnTop() const override { return hasState(GDK_WINDOW_STATE_ABOVE); }
    Result<std::string> title() const override {
        return read([](GtkWidget* w) {
            const char* title = gtk_window_get_title(GTK_WINDOW(w));
            return std::string(title ? title : "");
        });
    }
    Result<std::string> theme() const override { return read(themeOf); }

    Result<std::vector<MonitorArea>> monitors() const override {
        return read([](GtkWidget* w) {
            const MonitorList list = monitorListOf(w);
            std::vector<MonitorArea> areas;
            for (std::size_t i = 0; i < list.monitors.size(); ++i) {
                const PixelRect& work = list.monitors[i].workArea;
                const MonitorArea area{work.position.x, work.position.y, work.size.width, work.size.height};
                if (list.primary == i)
                    areas.insert(areas.begin(), area);
                else
                    areas.push_back(area);
            }
            return areas;
        });
    }
    Result<MonitorList> monitorList() const override { return read(monitorListOf); }
    Result<std::optional<MonitorInfo>> currentMonitor() const override {
        return read([](GtkWidget* w) -> std::optional<MonitorInfo> {
            GdkWindow* native = gtk_widget_get_window(w);
            if (!native) return std::nullopt;
            GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(w), native);
            if (!monitor) return std::nullopt;
            return monitorInfoOf(monitor);
        });
    }
    Result<std::pair<double, double>> cursorPosition() const override {
        auto widget = gtk();
        if (!widget) return std::move(widget).takeError();
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(*widget));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return makeError("runtime error: the display has no pointer device");
        double x = 0, y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
        const double scale = gtk_widget_get_scale_factor(*widget);
        return std::pair{x * scale, y * scale};
    }

    Status setTitle(const std::string& title) override {
        return act([&](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
    }
    Status setDecorated(bool decorated) override {
        return act([decorated](GtkWindow* w) { gtk_window_set_decorated(w, decorated); });
    }
    Status setOuterPosition(PixelPoint position) override {
        return act([position](GtkWindow* w) {
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            // A saved place wins over the configured centring.
            gtk_window_set_position(w, GTK_WIN_POS_NONE);
            gtk_window_move(w, toLogical(position.x, scale), toLogical(position.y, scale));
        });
    }
    Status setInnerSize(PixelSize size) override {
        return act([size](GtkWindow* w) {
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
            // GTK refuses a side of 0; the size limits of the window still apply.
            gtk_window_resize(w, std::max(toLogical(size.width, scale), 1), std::max(toLogical(size.height, scale), 1));
        });
    }
    Status maximize() override { return act(gtk_window_maximize); }
    Status unmaximize() override { return act(gtk_window_unmaximize); }
    Status minimize() override { return act(gtk_window_iconify); }
    Status setFullscreen(bool fullscreen) override {
        return act(fullscreen ? gtk_window_fullscreen : gtk_window_unfullscreen);
    }
    // The routines the tray and a second launch use as well: the window's own.
    Status show() override {
        if (window_) window_->show();
        return {};
    }
    Status unminimize() override {
        if (window_) window_->unminimize();
        return {};
    }
    Status focus() override {
        if (window_) window_->setFocus();
        return {};
    }
    Status showAndFocus() override {
        if (!exists()) return makeError("window not found");
        window_->show();
        window_->setFocus();
        return {};
    }
    Status close() override { return act(gtk_window_close); }

    void followGeometry(std::function<void(const GeometryChange&)> onChange) override {
        if (!exists()) return;
        GtkWidget* widget = window_->gtkWindow();
        g_signal_connect_data(widget, "configure-event", G_CALLBACK(onConfigure),
                              new GeometryFollower{std::move(onChange), std::nullopt, std::nullopt},
                              [](gpointer data, GClosure*) { delete static_cast<GeometryFollower*>(data); },
                              static_cast<GConnectFlags>(0));
    }

    void followThemeSettings(std::function<void(const std::string&)> onSettings) override {
        if (!exists()) return;
        GtkWidget* widget = window_->gtkWindow();
        auto* watch = new ThemeWatch{};
        watch->widget = widget;
        watch->settings.reset(GTK_SETTINGS(g_object_ref(gtk_widget_get_settings(widget))));
        watch->onSettings = std::move(onSettings);
        for (const char* signal : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"})
            watch->handlers.push_back(g_signal_connect(watch->settings.get(), signal, G_CALLBACK(onThemeSetting), watch));
        // The settings outlive the window: their handlers go with it.
        g_signal_connect_data(
            widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<ThemeWatch*>(data)->stop(); }),
            watch, [](gpointer data, GClosure*) { delete static_cast<ThemeWatch*>(data); }, static_cast<GConnectFlags>(0));
    }

private:
    static bool hasMinimizableKind(GtkWindow* window) {
        const GdkWindowTypeHint hint = gtk_window_get_type_hint(window);
        return hint == GDK_WINDOW_TYPE_HINT_NORMAL || hint == GDK_WINDOW_TYPE_HINT_DIALOG;
    }

    // A window whose GTK object is gone is on its way out of the
    // application's table; to the page it no longer exists.
    Result<GtkWidget*> gtk() const {
        requireMainThread("window controls");
        GtkWidget* widget = window_ ? window_->gtkWindow() : nullptr;
        if (!widget) return makeError("window not found");
        return widget;
    }
    // The X or Wayland window behind it. GTK creates it when the window is
    // first shown; a window that was never shown has no place on screen yet.
    Result<GdkWindow*> nativeWindow() const {
        auto widget = gtk();
        if (!widget) return std::move(widget).takeError();
        GdkWindow* native = gtk_widget_get_window(*widget);
        if (!native) return makeError("runtime error: the window has not been shown yet, so it has no native window");
        return native;
    }
    template <class Read>
    auto read(Read reading) const -> Result<decltype(reading(std::declval<GtkWidget*>()))> {
        auto widget = gtk();
        if (!widget) return std::move(widget).takeError();
        return reading(*widget);
    }
    template <class Query>
    Result<bool> flag(Query query) const {
        return read([&](GtkWidget* w) { return query(GTK_WINDOW(w)) != FALSE; });
    }
    Result<bool> hasState(GdkWindowState state) const {
        return read([state](GtkWidget* w) { return (nativeState(w) & state) != 0; });
    }
    template <class Operation>
    Status act(Operation operation) {
        auto widget = gtk();
        if (!widget) return std::move(widget).takeError();
        operation(GTK_WINDOW(*widget));
        return {};
    }

    std::shared_ptr<Window> window_;
};

}  // namespace

std::shared_ptr<WindowControls> gtkControlsOf(const std::shared_ptr<Window>& window) {
    return std::make_shared<GtkWindowControls>(window);
}

WindowControlsFor gtkWindowControls() { return gtkControlsOf; }

}  // namespace kivo
