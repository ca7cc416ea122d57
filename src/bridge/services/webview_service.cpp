#include "bridge/services/webview_service.h"

#include "bridge/services/webview_placement.h"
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
        auto position = webViewPosition(**window);
        if (!position) return call.resolver->reject(position.error());
        call.resolver->resolveJsonText(OrderedJson{{"x", position->x}, {"y", position->y}}.dump());
    });
    addCommand("webview_size", RunsOn::MainThread, [this](Invocation& call) {
        auto window = webviewWindow(host(), call);
        if (!window) return call.resolver->reject(window.error());
        const PixelSize size = webViewSize(**window);
        call.resolver->resolveJsonText(OrderedJson{{"width", size.width}, {"height", size.height}}.dump());
    });
}

}  // namespace kivo
