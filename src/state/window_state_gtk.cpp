#include "state/window_state_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <optional>

#include "core/main_thread.h"
#include "core/window.h"

namespace kivo {

namespace {

// GDK counts logical pixels; the saved state counts device pixels, as the
// screen does, so a record stays right when the scale changes.
int toLogical(std::int64_t physical, int scale) { return static_cast<int>(physical / std::max(scale, 1)); }

class GtkWindowControls final : public WindowControls {
public:
    explicit GtkWindowControls(std::shared_ptr<Window> window) : window_(std::move(window)) {}

    bool exists() const override { return window_->gtkWindow() != nullptr; }

    Result<PixelSize> innerSize() const override {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        int width = 0, height = 0;
        gtk_window_get_size(*window, &width, &height);
        const auto scale = static_cast<std::uint32_t>(this->scale());
        return PixelSize{static_cast<std::uint32_t>(std::max(width, 0)) * scale,
                         static_cast<std::uint32_t>(std::max(height, 0)) * scale};
    }

    Result<PixelPoint> outerPosition() const override {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        int x = 0, y = 0;
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(*window));
        if (native && gtk_widget_get_mapped(GTK_WIDGET(*window))) {
            // The frame's corner, title bar included: where a move puts it.
            GdkRectangle frame{};
            gdk_window_get_frame_extents(native, &frame);
            x = frame.x;
            y = frame.y;
        } else {
            // Not on screen yet: the place it was asked to open at.
            gtk_window_get_position(*window, &x, &y);
        }
        return PixelPoint{x * scale(), y * scale()};
    }

    Result<bool> isMaximized() const override {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        return gtk_window_is_maximized(*window) != FALSE;
    }
    Result<bool> isMinimized() const override { return hasState(GDK_WINDOW_STATE_ICONIFIED); }
    Result<bool> isFullscreen() const override { return hasState(GDK_WINDOW_STATE_FULLSCREEN); }
    Result<bool> isVisible() const override {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        return gtk_widget_get_visible(GTK_WIDGET(*window)) != FALSE;
    }
    Result<bool> isDecorated() const override {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        return gtk_window_get_decorated(*window) != FALSE;
    }

    Result<std::vector<MonitorArea>> monitors() const override {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*window));
        std::vector<MonitorArea> areas;
        for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            if (!monitor) continue;
            const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            areas.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale});
        }
        return areas;
    }

    Status setDecorated(bool decorated) override {
        return onGtk([decorated](GtkWindow* window) { gtk_window_set_decorated(window, decorated); });
    }
    Status setOuterPosition(PixelPoint position) override {
        const int scale = this->scale();
        return onGtk([position, scale](GtkWindow* window) {
            // A saved place wins over the configured centring.
            gtk_window_set_position(window, GTK_WIN_POS_NONE);
            gtk_window_move(window, toLogical(position.x, scale), toLogical(position.y, scale));
        });
    }
    Status setInnerSize(PixelSize size) override {
        const int scale = this->scale();
        return onGtk([size, scale](GtkWindow* window) {
            // GTK refuses a side of 0; the size limits of the window still apply.
            gtk_window_resize(window, std::max(toLogical(size.width, scale), 1),
                              std::max(toLogical(size.height, scale), 1));
        });
    }
    Status maximize() override { return onGtk(gtk_window_maximize); }
    Status setFullscreen(bool fullscreen) override {
        return onGtk(fullscreen ? gtk_window_fullscreen : gtk_window_unfullscreen);
    }
    Status showAndFocus() override {
        if (!exists()) return makeError("window not found");
        window_->show();
        window_->setFocus();
        return {};
    }

private:
    Result<GtkWindow*> gtk() const {
        requireMainThread("window state");
        GtkWidget* widget = window_->gtkWindow();
        if (!widget) return makeError("window not found");
        return GTK_WINDOW(widget);
    }
    int scale() const {
        GtkWidget* widget = window_->gtkWindow();
        return widget ? gtk_widget_get_scale_factor(widget) : 1;
    }
    Result<bool> hasState(GdkWindowState state) const {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(*window));
        return native && (gdk_window_get_state(native) & state) != 0;
    }
    template <class Operation>
    Status onGtk(Operation operation) {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        operation(*window);
        return {};
    }

    std::shared_ptr<Window> window_;
};

// What one window last reported, so that a configure event that changed
// neither place nor size reports nothing.
struct Follower {
    std::function<void(const WindowChange&)> onChange;
    std::optional<PixelPoint> position;
    std::optional<PixelSize> size;
};

gboolean onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* follower = static_cast<Follower*>(data);
    const int scale = gtk_widget_get_scale_factor(widget);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    const PixelSize size{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                         static_cast<std::uint32_t>(std::max(height, 0) * scale)};
    int x = 0, y = 0;
    if (GdkWindow* native = gtk_widget_get_window(widget)) gdk_window_get_root_origin(native, &x, &y);
    const PixelPoint position{x * scale, y * scale};
    // Copies: a handler may end the window, and this state with it.
    auto onChange = follower->onChange;
    const bool resized = follower->size != size;
    const bool moved = follower->position != position;
    follower->size = size;
    follower->position = position;
    if (resized) onChange({WindowChange::Kind::Resized, {}, size});
    if (moved) onChange({WindowChange::Kind::Moved, position, {}});
    return FALSE;
}

}  // namespace

WindowStateSeams gtkWindowStateSeams() {
    WindowStateSeams seams;
    seams.controls = [](const std::shared_ptr<Window>& window) -> std::shared_ptr<WindowControls> {
        return std::make_shared<GtkWindowControls>(window);
    };
    seams.follow = [](const std::shared_ptr<Window>& window, std::function<void(const WindowChange&)> onChange) {
        GtkWidget* widget = window->gtkWindow();
        if (!widget) return;
        g_signal_connect_data(widget, "configure-event", G_CALLBACK(onConfigure),
                              new Follower{std::move(onChange), std::nullopt, std::nullopt},
                              [](gpointer data, GClosure*) { delete static_cast<Follower*>(data); },
                              static_cast<GConnectFlags>(0));
    };
    return seams;
}

}  // namespace kivo
