// Self-update for the page: "check" asks the configured endpoints whether a
// newer signed release is published and, when one is offered, leaves a
// `PendingUpdate` in the calling web view's resource table for the download.
#pragma once

#include <functional>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A downloaded release whose signature checked out, waiting to be installed.
struct DownloadedPackage : Resource {
    std::vector<std::uint8_t> bytes;
};

// The largest package a download accepts. The package is held in memory
// until it is installed, so a host that announces or sends more (a broken or
// hostile one) must not be able to grow the shell without bound. Our
// AppImage is under 20 MiB and one that bundled the web engine and its media
// stack would be some 200 MiB; the cap leaves room above that.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = std::uint64_t{512} << 20;

class UpdaterService : public Service {
public:
    using Fetch = std::function<Result<HttpResponse>(const std::string& url, const HttpSettings& settings)>;
    using StreamFetch = std::function<Result<HttpResponse>(const std::string& url, const HttpSettings& settings,
                                                           HttpStreamHandler& handler)>;

    struct Options {
        Fetch fetch;                               // default: httpGet
        StreamFetch streamFetch;                   // default: httpGetStreaming
        std::optional<PackageKind> packageKind;    // default: read from the program's marker
        bool packageKindGiven = false;             // packageKind holds the answer, none included
        std::optional<std::string> executablePath;  // default: the running executable
        std::uint64_t maxPackageBytes = kMaxUpdatePackageBytes;
    };

    UpdaterService();
    explicit UpdaterService(Options options);

    // Reads the configuration; a malformed section or an endpoint that is
    // not https fails the start-up.
    Status start(const nlohmann::json& section) override;

    const UpdaterConfig& config() const { return config_; }

private:
    void check(Invocation& call);
    void download(Invocation& call);
    void install(Invocation& call);
    void downloadAndInstall(Invocation& call);
    // Downloads and verifies the release of the pending update `rid`.
    Result<std::pair<PendingUpdate, std::shared_ptr<DownloadedPackage>>> fetchPackage(Invocation& call,
                                                                                       std::uint32_t rid);
    Status installPackage(const PendingUpdate& update, const DownloadedPackage& package);

    Fetch fetch_;
    StreamFetch streamFetch_;
    std::optional<PackageKind> packageKind_;
    std::optional<std::string> executablePath_;
    std::uint64_t maxPackageBytes_;
    UpdaterConfig config_;
};

}  // namespace kivo
