#include "update/update_check.h"

#include "common/http_header.h"
#include "common/percent_encoding.h"
#include "core/arguments.h"

namespace kivo {

namespace {

using Json = nlohmann::json;

Error wrongType(std::string_view key, const Json& value, std::string_view expected) {
    return makeError(std::string(key) + ": invalid type: " + describeJsonValue(value) + ", expected " +
                     std::string(expected));
}

// The member under `key` or, when it has one, its kebab-case spelling;
// null when neither is there.
const Json* member(const Json& object, std::string_view key, std::string_view alias = {}) {
    if (auto it = object.find(key); it != object.end()) return &*it;
    if (!alias.empty())
        if (auto it = object.find(alias); it != object.end()) return &*it;
    return nullptr;
}

Status readBool(const Json& object, std::string_view key, std::string_view alias, bool& out) {
    const Json* value = member(object, key, alias);
    if (!value || value->is_null()) return {};
    if (!value->is_boolean()) return wrongType(key, *value, "a boolean");
    out = value->get<bool>();
    return {};
}

Result<std::vector<std::string>> readStrings(const Json& value, std::string_view key) {
    if (!value.is_array()) return wrongType(key, value, "a sequence");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return wrongType(key, item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<UpdaterConfig::Windows> readWindows(const Json& value) {
    if (!value.is_object()) return wrongType("windows", value, "struct WindowsConfig");
    UpdaterConfig::Windows windows;
    if (const Json* mode = member(value, "installMode", "install-mode"); mode && !mode->is_null()) {
        if (!mode->is_string()) return wrongType("windows.installMode", *mode, "a string");
        const auto text = mode->get<std::string>();
        if (text != "passive" && text != "basicUi" && text != "quiet")
            return makeError("windows.installMode: unknown variant `" + text +
                             "`, expected one of `passive`, `basicUi`, `quiet`");
        windows.installMode = text;
    }
    if (const Json* args = member(value, "installerArgs", "installer-args"); args && !args->is_null()) {
        auto list = readStrings(*args, "windows.installerArgs");
        if (!list) return std::move(list).takeError();
        windows.installerArgs = std::move(*list);
    }
    return windows;
}

Result<std::string> readString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || value->is_null()) return makeError("missing field `" + std::string(key) + "`");
    if (!value->is_string()) return wrongType(key, *value, "a string");
    return value->get<std::string>();
}

std::optional<PlatformRelease> readRelease(const Json& object) {
    const Json* url = member(object, "url");
    const Json* signature = member(object, "signature");
    if (!url || !url->is_string() || !signature || !signature->is_string()) return std::nullopt;
    return PlatformRelease{url->get<std::string>(), signature->get<std::string>()};
}

// A download address must be an absolute URL.
Status checkUrl(const std::string& text, std::string_view key) {
    auto url = Url::parse(text);
    if (!url) return makeError(std::string(key) + ": " + url.error());
    return {};
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

Result<UpdaterConfig> parseUpdaterConfig(const Json& section) {
    if (!section.is_object()) return makeError("invalid type: " + describeJsonValue(section) + ", expected struct Config");
    UpdaterConfig config;
    if (const Json* endpoints = member(section, "endpoints"); endpoints && !endpoints->is_null()) {
        auto texts = readStrings(*endpoints, "endpoints");
        if (!texts) return std::move(texts).takeError();
        for (const auto& text : *texts) {
            auto url = Url::parse(text);
            if (!url) return makeError("endpoints: " + url.error());
            config.endpoints.push_back(std::move(*url));
        }
    }
    auto pubkey = readString(section, "pubkey");
    if (!pubkey) return std::move(pubkey).takeError();
    config.pubkey = std::move(*pubkey);
    struct Flag {
        const char* key;
        const char* alias;
        bool* out;
    };
    const Flag flags[] = {
        {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
         &config.dangerousInsecureTransportProtocol},
        {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", &config.dangerousAcceptInvalidCerts},
        {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames", &config.dangerousAcceptInvalidHostnames},
        {"requireSignedVersion", "require-signed-version", &config.requireSignedVersion},
        {"allowDowngrades", "", &config.allowDowngrades},
    };
    for (const auto& flag : flags)
        if (auto read = readBool(section, flag.key, flag.alias, *flag.out); !read) return std::move(read).takeError();
    if (const Json* windows = member(section, "windows"); windows && !windows->is_null()) {
        auto read = readWindows(*windows);
        if (!read) return std::move(read).takeError();
        config.windows = std::move(*read);
    }
    if (!config.dangerousInsecureTransportProtocol)
        for (const auto& endpoint : config.endpoints)
            if (endpoint.scheme() != "https")
                return makeError("The configured updater endpoint must use a secure protocol like `https`.");
    return config;
}

const std::string* findHeader(const HeaderPairs& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (headerNamesEqual(key, name)) return &value;
    return nullptr;
}

void setHeader(HeaderPairs& headers, std::string name, std::string value) {
    for (auto& entry : headers) {
        if (headerNamesEqual(entry.first, name)) {
            entry = {std::move(name), std::move(value)};
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string bundleTypeName(const std::optional<PackageKind>& kind) {
    return kind ? std::string(packageKindName(*kind)) : "unknown";
}

Result<Url> expandEndpoint(const Url& endpoint, const EndpointValues& values) {
    std::string text = endpoint.href();
    const std::string version = percentEncodeControlsPlusDel(values.currentVersion.toString());
    const std::pair<const char*, const std::string*> variables[] = {
        {"current_version", &version}, {"target", &values.target}, {"arch", &values.arch},
        {"bundle_type", &values.bundleType}};
    for (const auto& [name, value] : variables) replaceAll(text, "%7B%7B" + std::string(name) + "%7D%7D", *value);
    for (const auto& [name, value] : variables) replaceAll(text, "{{" + std::string(name) + "}}", *value);
    return Url::parse(text);
}

Result<UpdateManifest> parseUpdateManifest(const Json& body) {
    if (!body.is_object()) return makeError("invalid type: " + describeJsonValue(body) + ", expected a map");
    UpdateManifest manifest;
    const Json* version = member(body, "version", "name");
    if (!version || version->is_null()) return makeError("missing field `version`");
    if (!version->is_string()) return wrongType("version", *version, "a string");
    std::string_view text = version->get_ref<const std::string&>();
    while (text.starts_with('v')) text.remove_prefix(1);
    auto parsed = SemVer::parse(text);
    if (!parsed) return std::move(parsed).takeError();
    manifest.version = std::move(*parsed);

    if (const Json* notes = member(body, "notes"); notes && !notes->is_null()) {
        if (!notes->is_string()) return wrongType("notes", *notes, "a string");
        manifest.notes = notes->get<std::string>();
    }
    if (const Json* date = member(body, "pub_date"); date && !date->is_null()) {
        if (!date->is_string()) return wrongType("pub_date", *date, "a string");
        auto when = DateTime::parseRfc3339(date->get<std::string>());
        if (!when) return makeError("invalid value for `pub_date`: " + when.error());
        manifest.pubDate = *when;
    }
    if (const Json* platforms = member(body, "platforms"); platforms && !platforms->is_null()) {
        if (!platforms->is_object()) return wrongType("platforms", *platforms, "a map");
        std::vector<std::pair<std::string, PlatformRelease>> entries;
        for (const auto& [key, entry] : platforms->items()) {
            if (!entry.is_object()) return wrongType("platforms." + key, entry, "struct ReleaseManifestPlatform");
            auto url = readString(entry, "url");
            if (!url) return makeError("platforms." + key + ": " + url.error());
            if (auto checked = checkUrl(*url, "platforms." + key + ".url"); !checked) return std::move(checked).takeError();
            auto signature = readString(entry, "signature");
            if (!signature) return makeError("platforms." + key + ": " + signature.error());
            entries.emplace_back(key, PlatformRelease{std::move(*url), std::move(*signature)});
        }
        manifest.platforms = std::move(entries);
        return manifest;
    }
    const Json* url = member(body, "url");
    if (!url || url->is_null()) return makeError("the `url` field was not set on the updater response");
    if (!url->is_string()) return wrongType("url", *url, "a string");
    if (auto checked = checkUrl(url->get<std::string>(), "url"); !checked) return std::move(checked).takeError();
    const Json* signature = member(body, "signature");
    if (!signature || signature->is_null()) return makeError("the `signature` field was not set on the updater response");
    if (!signature->is_string()) return wrongType("signature", *signature, "a string");
    manifest.release = readRelease(body);
    return manifest;
}

bool shouldOffer(const SemVer& offered, const SemVer& current, bool allowDowngrades) {
    return allowDowngrades ? offered != current : offered > current;
}

std::vector<std::string> platformCandidates(const std::string& target, const std::string& arch,
                                            const std::optional<PackageKind>& kind) {
    std::vector<std::string> keys;
    if (kind) keys.push_back(target + "-" + arch + "-" + std::string(packageKindName(*kind)));
    keys.push_back(target + "-" + arch);
    return keys;
}

Result<PlatformRelease> resolveRelease(const UpdateManifest& manifest, const std::optional<std::string>& pageTarget,
                                       const std::vector<std::string>& candidates) {
    if (!manifest.platforms) return *manifest.release;
    auto lookup = [&](const std::string& key) -> const PlatformRelease* {
        for (const auto& [name, release] : *manifest.platforms)
            if (name == key) return &release;
        return nullptr;
    };
    if (pageTarget) {
        if (const auto* release = lookup(*pageTarget)) return *release;
        return makeError("the platform `" + *pageTarget + "` was not found in the response `platforms` object");
    }
    for (const auto& key : candidates)
        if (const auto* release = lookup(key)) return *release;
    std::string list = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) list += (i ? ", \"" : "\"") + candidates[i] + "\"";
    list += "]";
    return makeError("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace kivo
