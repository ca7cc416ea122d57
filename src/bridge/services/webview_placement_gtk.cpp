#include "bridge/services/webview_placement.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>

#include "core/window.h"

namespace kivo {

// Counted from the window's client area, the content below the title bar
// (the rule of core/window_controls_gtk.cpp): under client-side decorations
// the toplevel's own corner lies out in the shadow, above GTK's title bar.
Result<PixelPoint> webViewPosition(const Window& window) {
    GtkWidget* view = GTK_WIDGET(window.webView());
    GtkWidget* toplevel = gtk_widget_get_toplevel(view);
    GtkWidget* content = GTK_IS_BIN(toplevel) ? gtk_bin_get_child(GTK_BIN(toplevel)) : nullptr;
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(view, content ? content : toplevel, 0, 0, &x, &y))
        return makeError("runtime error: the web view is not placed in its window");
    const int scale = gtk_widget_get_scale_factor(view);
    return PixelPoint{x * scale, y * scale};
}

PixelSize webViewSize(const Window& window) {
    GtkWidget* view = GTK_WIDGET(window.webView());
    const int scale = gtk_widget_get_scale_factor(view);
    return {static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_width(view)) * scale),
            static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_height(view)) * scale)};
}

}  // namespace kivo
