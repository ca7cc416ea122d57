#include "bridge/services/webview_service.h"

#include <gtk/gtk.h>

#include "core/arguments.h"
#include "core/window.h"

namespace kivo {

namespace {

// Pages read members in the order they are written, so these objects keep it.
using OrderedJson = nlohmann::ordered_json;

// The window whose web view `label` names: absent or empty means the caller's.
Result<std::shared_ptr<Window>> webviewWindow(Host& host, const Invocation& call) {
    auto label = optionalArg<std::string>(call, "label");
    if (!label) return std::move(label).takeError();
    const std::string& name = *label && !(*label)->empty() ? **label : call.webviewLabel;
    auto window = host.window(name);
    if (!window || !window->webView()) return makeError("webview not found");
    return window;
}

}  // namespace

// internal_toggle_devtools is not in this build: without a command of that
// name, routing answers the not-found text.
WebviewService::WebviewService() : Service("webview") {
    addCommand("get_all_webviews", RunsOn::MainThread, [this](Invocation& call) {
        OrderedJson list = OrderedJson::array();
        for (const auto& window : host().windows())
            list.push_back(OrderedJson{{"window_label", window->label()}, {"label", window->label()}});
        call.resolver->resolveJsonText(list.dump());
    });
    addCommand("webview_position", RunsOn::MainThread, [this](Invocation& call) {
        auto window = webviewWindow(host(), call);
        if (!window) return call.resolver->reject(window.error());
        GtkWidget* view = GTK_WIDGET((*window)->webView());
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y))
            return call.resolver->reject("runtime error: the web view is not placed in its window");
        const int scale = gtk_widget_get_scale_factor(view);
        call.resolver->resolveJsonText(OrderedJson{{"x", x * scale}, {"y", y * scale}}.dump());
    });
    addCommand("webview_size", RunsOn::MainThread, [this](Invocation& call) {
        auto window = webviewWindow(host(), call);
        if (!window) return call.resolver->reject(window.error());
        GtkWidget* view = GTK_WIDGET((*window)->webView());
        const int scale = gtk_widget_get_scale_factor(view);
        const auto width = static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_width(view)) * scale);
        const auto height = static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_height(view)) * scale);
        call.resolver->resolveJsonText(OrderedJson{{"width", width}, {"height", height}}.dump());
    });
}

}  // namespace kivo
