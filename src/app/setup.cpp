/*
 * Sets up the desktop side of the shell once its main window exists, and answers the tray menu. A
 * chosen item comes back through the application's menu listeners to the handler here, which
 * either requests exit or queues the main window's operations on the main thread.
 */
#include "app/setup.h"

#include "core/fatal.h"
#include "core/startup_trace.h"
#include "app/main_window.h"
#include "app/shell_app.h"
#include "app/tray.h"
#include "integration/deep_link.h"

namespace kivo {

Status runSetupStep(ShellApp& app) {
    auto deepLink = app.serviceAs<DeepLinkService>("deep-link");
    // Without the service this step is skipped, but a failed registration ends setup before the
    // tray is built.
    if (deepLink) {
        if (auto registered = deepLink->registerAllSchemes(); !registered) return registered;
    }
    traceStartup("deep-link schemes registered");

    TrayIconOptions options;
    options.id = "main";
    const RgbaImage icon = app.context().windowIcon();
    if (icon.pixels.empty()) fatal("bundled icon");
    options.image = icon;
    options.tooltip = "KIVO";
    options.menu = std::vector<TrayMenuItem>{{"open", "Open KIVO", true}, {"quit", "Quit KIVO", true}};
    // Listeners get just an item id, so the ids in the menu above must match the handler's
    // comparisons.
    app.addMenuListener(handleTrayMenuEvent);
    auto tray = TrayIcon::build(app, options);
    if (!tray) return std::move(tray).takeError();
    app.addTrayIcon(std::move(*tray));
    traceStartup("shell tray built");
    return {};
}

void handleTrayMenuEvent(ShellApp& app, const std::string& itemId) {
    if (itemId == "open") {
        showMainWindow(app);
    } else if (itemId == "quit") {
        app.requestExit(0);
    }
}

void showMainWindow(Host& host) {
    auto window = host.window("main");
    if (!window) return;
    // Each operation travels on its own; one that cannot be delivered does
    // not stop the others.
    std::weak_ptr<Window> weak = window;
    // A weak pointer keeps the queued work from extending the window's life; if the window goes
    // first, the operation does nothing.
    host.postToMain([weak] { if (auto w = weak.lock()) w->show(); });
    host.postToMain([weak] { if (auto w = weak.lock()) w->unminimize(); });
    host.postToMain([weak] { if (auto w = weak.lock()) w->setFocus(); });
}

}  // namespace kivo
