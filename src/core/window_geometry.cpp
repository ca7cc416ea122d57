/*
 * Reads a GTK window's size, corner and monitor work areas in physical pixels, multiplying GTK's
 * logical values by a scale factor. The reading functions keep no state and ask GTK afresh on each
 * call. Following a window is the exception: followGeometry hands a Follower to the signal
 * connection, and onConfigure compares each configure event with it and passes on only what
 * differs.
 */
#include "core/window_geometry.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

namespace kivo {

namespace {

// Negative sides are clamped before the cast, since -1 would wrap to a huge unsigned value; 800 by
// 600 at scale 2 gives 1600 by 1200.
PixelSize physicalSize(int width, int height, int scale) {
    const auto factor = static_cast<std::uint32_t>(std::max(scale, 1));
    return {static_cast<std::uint32_t>(std::max(width, 0)) * factor,
            static_cast<std::uint32_t>(std::max(height, 0)) * factor};
}

// The frame's corner as the window system last reported it.
PixelPoint frameOriginOf(GtkWidget* window) {
    // Stays 0, 0 while the widget has no GdkWindow.
    int x = 0, y = 0;
    if (GdkWindow* native = gtk_widget_get_window(window)) gdk_window_get_root_origin(native, &x, &y);
    const int scale = gtk_widget_get_scale_factor(window);
    return {x * scale, y * scale};
}

// What one window last reported, so that a report that changed neither
// place nor size passes nothing on.
struct Follower {
    std::function<void(const GeometryChange&)> onChange;
    std::optional<PixelSize> size;
    std::optional<PixelPoint> position;
};

gboolean onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* follower = static_cast<Follower*>(data);
    const PixelSize size = innerSizeOf(GTK_WINDOW(widget));
    const PixelPoint position = frameOriginOf(widget);
    GeometryChange change;
    // An empty optional differs from every value, so the first event reports both size and
    // position. The new values are stored before the handler runs; a later pure move then leaves
    // `size` empty.
    if (follower->size != size) change.size = follower->size = size;
    if (follower->position != position) change.position = follower->position = position;
    if (!change.size && !change.position) return FALSE;
    // A copy: the handler may end the window, and this follower with it.
    auto onChange = follower->onChange;
    onChange(change);
    // FALSE lets the event go on to the remaining handlers, GTK's own included.
    return FALSE;
}

}  // namespace

PixelSize innerSizeOf(GtkWindow* window) {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return physicalSize(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

PixelPoint outerPositionOf(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    int x = 0, y = 0;
    GdkWindow* native = gtk_widget_get_window(widget);
    // An unmapped window has no frame to measure, so GTK's own record of its position is used
    // instead.
    if (native && gtk_widget_get_mapped(widget)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        x = frame.x;
        y = frame.y;
    } else {
        gtk_window_get_position(window, &x, &y);
    }
    const int scale = gtk_widget_get_scale_factor(widget);
    return {x * scale, y * scale};
}

std::vector<MonitorArea> monitorAreasOf(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    std::vector<MonitorArea> areas;
    for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        // The 64-bit type widens the products below. Each monitor uses its own scale: x 1920 at
        // scale 2 becomes 3840.
        const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        const MonitorArea scaled{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
        // The primary goes to the front and the others keep GDK's order: A, B (primary), C becomes
        // B, A, C. With no primary, the order is unchanged.
        if (monitor == primary) {
            areas.insert(areas.begin(), scaled);
        } else {
            areas.push_back(scaled);
        }
    }
    return areas;
}

void followGeometry(GtkWidget* window, std::function<void(const GeometryChange&)> onChange) {
    // The connection owns the Follower and deletes it when the handler is disconnected, at the
    // latest with the widget. Every call adds an independent follower.
    g_signal_connect_data(window, "configure-event", G_CALLBACK(onConfigure),
                          new Follower{std::move(onChange), std::nullopt, std::nullopt},
                          [](gpointer data, GClosure*) { delete static_cast<Follower*>(data); },
                          static_cast<GConnectFlags>(0));
}

}  // namespace kivo
