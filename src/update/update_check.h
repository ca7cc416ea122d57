// The update check without the network: the updater's configuration, the
// check's arguments, endpoint templates, the release manifest, whether its
// version is offered and which download applies to this system. The service
// (update/updater_service.h) puts these around the HTTP requests.
//
//   auto config = parseUpdaterConfig(section);              // at registration
//   auto url = expandEndpoint(config->endpoints[0], {...});  // per endpoint
//   auto manifest = parseUpdateManifest(body);               // per answer
//   if (shouldOffer(manifest->version, current, config->allowDowngrades)) ...
//   auto release = resolveRelease(*manifest, target, candidates);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/datetime.h"
#include "common/package_kind.h"
#include "common/result.h"
#include "common/semver.h"
#include "common/url.h"

namespace kivo {

struct UpdaterConfig {
    std::vector<Url> endpoints;
    std::string pubkey;
    bool dangerousInsecureTransportProtocol = false;
    bool dangerousAcceptInvalidCerts = false;
    bool dangerousAcceptInvalidHostnames = false;
    bool requireSignedVersion = false;
    bool allowDowngrades = false;
    struct Windows {
        std::string installMode = "passive";  // passive, basicUi or quiet
        std::vector<std::string> installerArgs;
    };
    std::optional<Windows> windows;  // accepted and checked; nothing on Linux reads it
};

// The updater's section of the built-in configuration. Keys are camelCase;
// the ones that have it also take their kebab-case spelling. Fails with the
// reader's message for a malformed section ("missing field `pubkey`", "…:
// invalid type: …"), and with "The configured updater endpoint must use a
// secure protocol like `https`." for an endpoint that is not https unless
// dangerousInsecureTransportProtocol allows it.
Result<UpdaterConfig> parseUpdaterConfig(const nlohmann::json& section);

// What the endpoint templates are filled with.
struct EndpointValues {
    SemVer currentVersion;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::string bundleType = "unknown";  // the package kind's URL name
};

// "deb", "rpm", "appimage", "msi", "nsis", or "unknown" without a kind.
std::string bundleTypeName(const std::optional<PackageKind>& kind);

// Replaces the template variables of the serialised endpoint (first the
// percent-encoded spellings "%7B%7Bname%7D%7D", then "{{name}}") and parses
// the result. Each value is percent-encoded as a URL component ("+" becomes
// "%2B", "/" "%2F", "%" "%25"), so it stays inside the part of the URL that
// names it; a value of "." or ".." where the template uses it fails.
Result<Url> expandEndpoint(const Url& endpoint, const EndpointValues& values);

// Whether the updater may fetch `url`: https, or http as well when the
// configuration allows insecure transport; never any other scheme.
bool allowedTransport(std::string_view url, bool insecureTransportAllowed);

struct PlatformRelease {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<DateTime> pubDate;
    // Either platforms (when the manifest has them) or the one release.
    std::optional<std::vector<std::pair<std::string, PlatformRelease>>> platforms;
    std::optional<PlatformRelease> release;
};

// A manifest from the JSON an endpoint answered. "name" stands in for
// "version", leading "v"s are dropped, unknown keys are ignored. Without
// "platforms", "url" and "signature" are required ("the `url` field was not
// set on the updater response", "the `signature` field …").
Result<UpdateManifest> parseUpdateManifest(const nlohmann::json& body);

// Offered when newer (SemVer order with build metadata as the last
// tie-break) or, with downgrades allowed, when different at all.
bool shouldOffer(const SemVer& offered, const SemVer& current, bool allowDowngrades);

// The platform keys tried in order when the page names no target:
// target-arch-installer (when the kind has one), then target-arch.
std::vector<std::string> platformCandidates(const std::string& target, const std::string& arch,
                                            const std::optional<PackageKind>& kind);

// The download that applies: the manifest's one release, the platform the
// page named (exactly), or the first candidate present.
Result<PlatformRelease> resolveRelease(const UpdateManifest& manifest, const std::optional<std::string>& pageTarget,
                                       const std::vector<std::string>& candidates);

// What a download answered with a status outside 200..299 fails with:
// "`Download request failed with status: 404 Not Found`", the standard
// reason phrase, or "<unknown status code>" for a code without one.
std::string downloadStatusError(long status);

}  // namespace kivo
