#include "state/window_state_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "core/main_thread.h"
#include "core/window_geometry.h"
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
        return innerSizeOf(*window);
    }
    Result<PixelPoint> outerPosition() const override {
        auto window = gtk();
        if (!window) return std::move(window).takeError();
        return outerPositionOf(*window);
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
        return monitorAreasOf(GTK_WIDGET(*window));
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

}  // namespace

WindowStateSeams gtkWindowStateSeams() {
    WindowStateSeams seams;
    seams.controls = [](const std::shared_ptr<Window>& window) -> std::shared_ptr<WindowControls> {
        return std::make_shared<GtkWindowControls>(window);
    };
    seams.follow = [](const std::shared_ptr<Window>& window, std::function<void(const WindowChange&)> onChange) {
        GtkWidget* widget = window->gtkWindow();
        if (!widget) return;
        followGeometry(widget, [onChange = std::move(onChange)](const GeometryChange& change) {
            if (change.size) onChange({WindowChange::Kind::Resized, {}, *change.size});
            if (change.position) onChange({WindowChange::Kind::Moved, *change.position, {}});
        });
    };
    return seams;
}

}  // namespace kivo
