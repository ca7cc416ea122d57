#include "integration/deep_link.h"

#include "app/shell_app.h"

namespace kivo {

DeepLinkService::DeepLinkService() : Service("deep-link") {
    addCommand("get_current", [this](Invocation& call) {
        auto links = currentLinks();
        call.resolver->resolve(links ? nlohmann::json(*links) : nlohmann::json(nullptr));
    });
}

Status DeepLinkService::start(ShellApp& app, const nlohmann::json& section) {
    app_ = &app;
    configured_ = !section.is_null();
    handleLaunchArguments(app.arguments());
    return {};
}

void DeepLinkService::handleLaunchArguments(const std::vector<std::string>&) {}

Status DeepLinkService::registerAllSchemes() { return {}; }

std::optional<std::vector<std::string>> DeepLinkService::currentLinks() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace kivo
