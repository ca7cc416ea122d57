// The registration list: every service the shell runs, in the order their
// hooks run and their page scripts go into pages.
//
// Adding a service
// ----------------
// 1. Write it as one unit in the folder of its area (src/bridge,
//    src/integration, src/update or src/state): a class derived from Service
//    (core/service.h) whose constructor names it and adds its commands.
//    Each command states where it runs:
//        addCommand("get_current", RunsOn::MainThread, [this](Invocation& call) {...});
//    RunsOn::MainThread for commands that only read or change main-thread
//    state (windows, web views, the bridge's listeners and queues) and
//    answer at once; RunsOn::WorkerPool for anything that may block (files,
//    processes, the bus, the network). Worker-pool commands that touch
//    windows post that work with host().postToMain.
// 2. Read arguments with core/arguments.h and answer through the call's
//    resolver exactly once; page channels come from core/channel.h.
// 3. Reach the application only through host() (core/host.h): windows by
//    label, emit, exit and restart, posting to the main thread. host() is
//    there from start() on; override start(section) only when the service
//    reads its configuration section or sets something up.
// 4. A page script is one .js file: put it beside the service's sources and
//    add it to KIVO_PAGE_SCRIPTS in src/CMakeLists.txt; the build generates
//    generated::script_<name>_js_text() in "generated/page_data.h", and the
//    service returns it from pageScript().
// 5. Grant its commands in src/bridge/trust/permissions.json.
// 6. Add one line to the list below, at its place in the order.
// 7. Test its commands table-driven through the service fixture
//    (tests/core/service_fixture.h), without GTK or WebKit.
#include "app/services.h"

#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/setup.h"
#include "app/shell_app.h"
#include "core/tray_indicator.h"
#include "bridge/services/app_service.h"
#include "bridge/channels/channel_service.h"
#include "bridge/events/event_service.h"
#include "bridge/services/image_service.h"
#include "bridge/services/menu_gtk.h"
#include "bridge/services/menu_service.h"
#include "bridge/transport/page_bridge.h"
#include "bridge/services/path_service.h"
#include "bridge/services/resources_service.h"
#include "bridge/services/tray_service.h"
#include "bridge/services/webview_service.h"
#include "bridge/services/window_service.h"
#include "integration/deep_link.h"
#include "integration/notification_service.h"
#include "integration/opener_service.h"
#include "integration/os_service.h"
#include "integration/process_service.h"
#include "integration/single_instance.h"
#include "state/window_state_gtk.h"
#include "state/window_state_service.h"
#include "update/updater_service.h"

namespace kivo {

namespace {

// Page-built tray icons go through the same indicator library as the shell's.
TrayFactory indicatorTrays(const Host& host) {
    return [&host](const std::string& trayId) -> Result<std::shared_ptr<TrayHandle>> {
        auto tray = IndicatorTray::create(host.identity().identifier, trayId);
        if (!tray) return std::move(tray).takeError();
        return std::shared_ptr<TrayHandle>(std::move(*tray));
    };
}

void handOverSecondLaunch(Host& host, const std::vector<std::string>& argv, const std::string& /*cwd*/,
                          const std::string& activationToken) {
    if (auto deepLink = host.serviceAs<DeepLinkService>("deep-link")) deepLink->handleLaunchArguments(argv);
    // Posted before the window work of showMainWindow, so its focus request
    // carries the later launch's token.
    if (!activationToken.empty())
        host.postToMain([activationToken] { useActivationTokenForNextFocus(activationToken); });
    showMainWindow(host);
}

}  // namespace

void registerServices(ServiceList& services, ShellApp& app, std::shared_future<std::string> osVersion) {
    // Desktop integration, the guard first: a second launch ends in its start hook.
    services.add(std::make_shared<SingleInstanceGuard>(handOverSecondLaunch, [&app] { app.dropWindowsAndTrays(); }));
    services.add(std::make_shared<DeepLinkService>());
    services.add(std::make_shared<NotificationService>());
    services.add(std::make_shared<UpdaterService>());
    services.add(std::make_shared<WindowStateService>(gtkWindowStateSeams()));
    services.add(std::make_shared<OpenerService>());
    services.add(std::make_shared<OsService>(std::move(osVersion)));
    services.add(std::make_shared<ProcessService>());
    // The bridge's own services.
    services.add(std::make_shared<PathService>());
    services.add(std::make_shared<EventService>(app.bridge()));
    services.add(std::make_shared<WindowService>());
    services.add(std::make_shared<WebviewService>());
    services.add(std::make_shared<AppService>());
    services.add(std::make_shared<ResourcesService>());
    services.add(std::make_shared<ImageService>());
    services.add(std::make_shared<MenuService>(makeGtkMenuPresenter([&app](const std::string& url) {
        if (auto opener = app.serviceAs<OpenerService>("opener")) opener->openNewWindowRequest(url);
    })));
    services.add(std::make_shared<TrayService>(indicatorTrays(app)));
    services.add(std::make_shared<ChannelFetchService>(
        [&app](const std::string& webview) { return app.bridge().channelQueue(webview); }));
}

}  // namespace kivo
