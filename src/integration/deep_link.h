// kivo:// deep links: the current link, launch-argument handling and the
// desktop registration of the configured schemes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/service.h"

namespace kivo {

// The union, in order, of the schemes of the section's desktop entry or
// entries; none when the section is null (deep links off).
std::optional<std::vector<std::string>> configuredSchemes(const nlohmann::json& section);

// The deep link a command line carries: exactly one argument after the
// program path, an absolute URL of one of `schemes`, serialised.
std::optional<std::string> deepLinkFromArguments(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& schemes);

class DeepLinkService : public Service {
public:
    DeepLinkService();

    Status start(const nlohmann::json& section) override;
    void onEvent(const AppEvent& event) override;

    // Stores the link of a command line, if it carries one, and emits
    // "deep-link://new-url" with it. Any thread.
    void handleLaunchArguments(const std::vector<std::string>& argv);

    // Writes or updates the handler desktop entry for `scheme`, then runs
    // update-desktop-database and xdg-mime. Main thread.
    Status registerScheme(const std::string& scheme);
    Status registerAllSchemes();

    std::optional<std::vector<std::string>> currentLinks() const;

private:
    std::optional<std::vector<std::string>> schemes_;
    std::string productName_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

}  // namespace kivo
