// kivo:// deep links: the current link, launch-argument handling and the
// desktop registration of the configured schemes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/service.h"

namespace kivo {

class DeepLinkService : public Service {
public:
    DeepLinkService();

    Status start(ShellApp& app, const nlohmann::json& section) override;

    // Looks for exactly one argument after the program path naming a URL of
    // a configured scheme; stores it and tells the page.
    void handleLaunchArguments(const std::vector<std::string>& argv);

    Status registerAllSchemes();

    std::optional<std::vector<std::string>> currentLinks() const;

private:
    ShellApp* app_ = nullptr;
    std::vector<std::string> schemes_;
    bool configured_ = false;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

}  // namespace kivo
