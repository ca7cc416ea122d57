// Self-update for the page: "check" asks the configured endpoints whether a
// newer signed release is published and, when one is offered, leaves a
// `PendingUpdate` in the calling web view's resource table for the download.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/package_kind.h"
#include "core/resources.h"
#include "core/service.h"
#include "update/http_client.h"
#include "update/update_check.h"

namespace kivo {

// An offered release, kept for the download: what was offered, where it is
// and the settings the check was made with.
struct PendingUpdate : Resource {
    std::string currentVersion;
    std::string version;  // canonical SemVer text
    std::optional<DateTime> date;
    std::optional<std::string> body;
    std::string rawJson;  // the manifest as the endpoint sent it
    std::string downloadUrl;
    std::string signature;
    HttpSettings settings;  // without the manifest's Accept header
    std::string pubkey;
    bool requireSignedVersion = false;
    std::string installPath;  // the file an AppImage install replaces
};

class UpdaterService : public Service {
public:
    using Fetch = std::function<Result<HttpResponse>(const std::string& url, const HttpSettings& settings)>;

    struct Options {
        Fetch fetch;                               // default: httpGet
        std::optional<PackageKind> packageKind;    // default: read from the program's marker
        bool packageKindGiven = false;             // packageKind holds the answer, none included
        std::optional<std::string> executablePath;  // default: the running executable
    };

    UpdaterService();
    explicit UpdaterService(Options options);

    // Reads the configuration; a malformed section or an endpoint that is
    // not https fails the start-up.
    Status start(const nlohmann::json& section) override;

    const UpdaterConfig& config() const { return config_; }

private:
    void check(Invocation& call);

    Fetch fetch_;
    std::optional<PackageKind> packageKind_;
    std::optional<std::string> executablePath_;
    UpdaterConfig config_;
};

}  // namespace kivo
