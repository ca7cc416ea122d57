#include "app/services.h"

#include "app/setup.h"
#include "app/shell_app.h"
#include "bridge/app_service.h"
#include "bridge/channel_service.h"
#include "bridge/event_service.h"
#include "integration/deep_link.h"
#include "integration/single_instance.h"

namespace kivo {

namespace {

// A service that has its name and hooks but no commands yet.
class PlainService : public Service {
public:
    using Service::Service;
};

void handOverSecondLaunch(ShellApp& app, const std::vector<std::string>& argv, const std::string& /*cwd*/) {
    if (auto deepLink = app.service<DeepLinkService>("deep-link")) deepLink->handleLaunchArguments(argv);
    showMainWindow(app);
}

}  // namespace

void registerIntegrationServices(ServiceList& services) {
    services.add(std::make_shared<SingleInstanceGuard>(handOverSecondLaunch));
    services.add(std::make_shared<DeepLinkService>());
    services.add(std::make_shared<PlainService>("notification"));
    services.add(std::make_shared<PlainService>("updater"));
    services.add(std::make_shared<PlainService>("window-state"));
    services.add(std::make_shared<PlainService>("opener"));
    services.add(std::make_shared<PlainService>("os"));
    services.add(std::make_shared<PlainService>("process"));
}

void appendBridgeServices(ServiceList& services) {
    services.add(std::make_shared<PlainService>("path"));
    services.add(std::make_shared<EventService>());
    for (const char* name : {"window", "webview"}) services.add(std::make_shared<PlainService>(name));
    services.add(std::make_shared<AppService>());
    for (const char* name : {"resources", "image", "menu", "tray"}) services.add(std::make_shared<PlainService>(name));
    services.add(std::make_shared<ChannelFetchService>());
}

}  // namespace kivo
