#include "bridge/app_service.h"

#include "app/shell_app.h"

namespace kivo {

AppService::AppService() : Service("app") {
    addCommand(
        "version", [this](Invocation& call) { call.resolver->resolve(app_->context().identity().versionText); },
        RunsOn::MainThread);
}

Status AppService::start(ShellApp& app, const nlohmann::json&) {
    app_ = &app;
    return {};
}

}  // namespace kivo
