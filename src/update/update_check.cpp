/*
 * Turns the updater's JSON settings and an update server's JSON answer into checked values, and
 * picks the release that fits this installation. The functions share no state and do no network or
 * file work; each takes its input as arguments and returns a value or an error. Settings become an
 * UpdaterConfig, whose endpoint templates expandEndpoint fills in to get the address to ask. The
 * answer becomes an UpdateManifest, whose version shouldOffer compares with the current one. The
 * keys from platformCandidates then lead resolveRelease to one URL and signature, and it relies on
 * the shape that parseUpdateManifest guarantees.
 */
#include "update/update_check.h"

#include <cstdint>

#include "common/http_header.h"
#include "common/percent_encoding.h"
#include "core/arguments.h"

namespace kivo {

namespace {

using Json = nlohmann::json;

// Builds the error for a value of the wrong JSON type and attaches the field's name, so that the
// message leads to the faulty setting.
Error wrongType(std::string_view key, const Json& value, std::string_view expected) {
    return atField(key, wrongTypeError(value, expected));
}

// The member under `key` or, when it has one, its kebab-case spelling;
// null when neither is there.
const Json* member(const Json& object, std::string_view key, std::string_view alias = {}) {
    // The main spelling wins even when its value is null: with {"installMode": null,
    // "install-mode": "quiet"} the caller gets the null and never sees "quiet".
    if (auto it = object.find(key); it != object.end()) return &*it;
    // An empty alias means the key has no second spelling. Without this test a member whose name
    // is the empty string would be taken for it.
    if (!alias.empty())
        if (auto it = object.find(alias); it != object.end()) return &*it;
    return nullptr;
}

// A missing or null member is a success that leaves `out` untouched, so the caller's default
// stands. Only a value that is there and is not a boolean fails, and numbers or strings such as
// "true" are not converted.
Status readBool(const Json& object, std::string_view key, std::string_view alias, bool& out) {
    const Json* value = member(object, key, alias);
    if (!value || value->is_null()) return {};
    if (!value->is_boolean()) return wrongType(key, *value, "a boolean");
    out = value->get<bool>();
    return {};
}

// Decodes the whole list or fails, adding the field's name to the decoder's error. The caller
// tests for null first where null should mean "not set".
Result<std::vector<std::string>> readStrings(const Json& value, std::string_view key) {
    auto texts = decodeTextList(value);
    if (!texts) return atField(key, std::move(texts).takeError());
    return texts;
}

// Both members are optional and keep the defaults of UpdaterConfig::Windows when missing or null.
// The first bad member ends the parse, so a partly filled struct never reaches the caller.
Result<UpdaterConfig::Windows> readWindows(const Json& value) {
    if (!value.is_object()) return wrongType("windows", value, "struct WindowsConfig");
    UpdaterConfig::Windows windows;
    if (const Json* mode = member(value, "installMode", "install-mode"); mode && !mode->is_null()) {
        if (!mode->is_string()) return wrongType("windows.installMode", *mode, "a string");
        const auto text = mode->get<std::string>();
        // The match is exact, including case: "basicUi" passes, while "basicui" is reported as an
        // unknown variant.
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

// A null counts as missing here.
Result<std::string> readString(const Json& object, std::string_view key) {
    const Json* value = jsonMember(object, key);
    if (!value) return missingFieldError(key);
    auto text = decodeText(*value);
    if (!text) return atField(key, std::move(text).takeError());
    return text;
}

// Gives a release only when both members are strings, and nothing otherwise, without saying which
// one was wrong. Callers that need a precise error must test the members first, as
// parseUpdateManifest does.
std::optional<PlatformRelease> readRelease(const Json& object) {
    const Json* url = member(object, "url");
    const Json* signature = member(object, "signature");
    if (!url || !url->is_string() || !signature || !signature->is_string()) return std::nullopt;
    return PlatformRelease{url->get<std::string>(), signature->get<std::string>()};
}

// A download address must be an absolute URL.
Status checkUrl(const std::string& text, std::string_view key) {
    // The parsed form is used only for the test and then dropped; the manifest keeps the address
    // as the server spelled it.
    auto url = Url::parse(text);
    if (!url) return makeError(std::string(key) + ": " + url.error());
    return {};
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again within the same call and the loop ends. `from` must not be empty, because an
// empty search text matches at every position.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// Only `pubkey` is required. The other members may be missing or null and then keep the defaults
// of UpdaterConfig. The first error stops the parse, so the order of the steps decides which of
// several mistakes is reported.
Result<UpdaterConfig> parseUpdaterConfig(const Json& section) {
    if (!section.is_object()) return wrongTypeError(section, "struct Config");
    UpdaterConfig config;
    if (const Json* endpoints = member(section, "endpoints"); endpoints && !endpoints->is_null()) {
        auto texts = readStrings(*endpoints, "endpoints");
        if (!texts) return std::move(texts).takeError();
        // The endpoints keep the order of the settings. One address that does not parse rejects
        // the whole configuration instead of being skipped.
        for (const auto& text : *texts) {
            auto url = Url::parse(text);
            if (!url) return makeError("endpoints: " + url.error());
            config.endpoints.push_back(std::move(*url));
        }
    }
    // Presence and type are all that is checked here; a key with malformed content is not noticed
    // at this point.
    auto pubkey = readString(section, "pubkey");
    if (!pubkey) return std::move(pubkey).takeError();
    config.pubkey = std::move(*pubkey);
    struct Flag {
        const char* key;
        const char* alias;
        bool* out;
    };
    // Each row ties a setting to the field it fills. The pointers refer to the local `config`, so
    // the table must be used up before that object is returned. A new boolean setting needs just
    // one more row, with "" when it has no second spelling.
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
    // This has to come after the flags are read, because one of them switches the check off. Run
    // earlier, it would see the default and could refuse a plain http endpoint that the settings
    // allow.
    if (!config.dangerousInsecureTransportProtocol)
        for (const auto& endpoint : config.endpoints)
            if (endpoint.scheme() != "https")
                return makeError("The configured updater endpoint must use a secure protocol like `https`.");
    return config;
}

// An installation of undetermined kind still needs a text for the `bundle_type` placeholder, hence
// "unknown" in place of an empty value.
std::string bundleTypeName(const std::optional<PackageKind>& kind) {
    return kind ? std::string(packageKindName(*kind)) : "unknown";
}

Result<Url> expandEndpoint(const Url& endpoint, const EndpointValues& values) {
    // The serialized URL can hold a placeholder in two spellings: URL parsing encodes braces in a
    // path as %7B and %7D but leaves them alone in a query. Both are therefore looked for below.
    std::string text = endpoint.href();
    // Every value is data, never URL syntax: the page chooses the target, and
    // a "/", "?", "#" or "%" of its own would move the request to another path
    // or query of the update host ("../../pkg/evil.json?"). Encoding cannot
    // hide a segment that is only dots, which the URL parser resolves as "."
    // or "..", so such a value is refused.
    const std::string version = values.currentVersion.toString();
    // The table holds pointers, so `version` is a named local that outlives it; the address of a
    // temporary string could not be stored here.
    const std::pair<const char*, const std::string*> variables[] = {
        {"current_version", &version}, {"target", &values.target}, {"arch", &values.arch},
        {"bundle_type", &values.bundleType}};
    for (const auto& [name, value] : variables) {
        // A dots-only value is refused only when the endpoint really uses that placeholder. A
        // target of ".." does no harm to a template without {{target}} and passes.
        if (*value != "." && *value != "..") continue;
        if (text.find("{{" + std::string(name) + "}}") != std::string::npos ||
            text.find("%7B%7B" + std::string(name) + "%7D%7D") != std::string::npos)
            return makeError("the template value `" + *value + "` of `" + name + "` is not allowed");
    }
    // With target "linux" and version 1.2.0, the path `/%7B%7Btarget%7D%7D` becomes `/linux` here
    // and the query `?v={{current_version}}` becomes `?v=1.2.0` in the next loop. A target of
    // "a/b" goes in as "a%2Fb" and stays one path segment.
    for (const auto& [name, value] : variables)
        replaceAll(text, "%7B%7B" + std::string(name) + "%7D%7D", percentEncode(*value, kComponentSet));
    for (const auto& [name, value] : variables)
        replaceAll(text, "{{" + std::string(name) + "}}", percentEncode(*value, kComponentSet));
    // The text is parsed again because the substitution changed it, and a result that is no longer
    // a valid URL comes back as an error.
    return Url::parse(text);
}

// Text that does not parse is refused whatever the flag says. The flag adds http and nothing else,
// so other schemes such as ftp or file stay refused.
bool allowedTransport(std::string_view url, bool insecureTransportAllowed) {
    auto parsed = Url::parse(url);
    if (!parsed) return false;
    return parsed->scheme() == "https" || (insecureTransportAllowed && parsed->scheme() == "http");
}

// Accepts two shapes: a `platforms` map with one release per key, or a single `url` and
// `signature` at the top level. On success exactly one of `platforms` and `release` is filled in
// by this function, which resolveRelease depends on.
Result<UpdateManifest> parseUpdateManifest(const Json& body) {
    if (!body.is_object()) return wrongTypeError(body, "a map");
    UpdateManifest manifest;
    const Json* version = member(body, "version", "name");
    if (!version || version->is_null()) return missingFieldError("version");
    if (!version->is_string()) return wrongType("version", *version, "a string");
    // The view points into `body`, which outlives it; a view of a string returned by value would
    // dangle. Stripping every leading "v" turns "v1.2.0" into "1.2.0", since the version parser is
    // given the bare number.
    std::string_view text = version->get_ref<const std::string&>();
    while (text.starts_with('v')) text.remove_prefix(1);
    auto parsed = SemVer::parse(text);
    if (!parsed) return std::move(parsed).takeError();
    manifest.version = std::move(*parsed);

    if (const Json* notes = member(body, "notes"); notes && !notes->is_null()) {
        if (!notes->is_string()) return wrongType("notes", *notes, "a string");
        manifest.notes = notes->get<std::string>();
    }
    // The date is optional, but one that is present must be valid RFC 3339 text, or the whole
    // manifest is rejected.
    if (const Json* date = member(body, "pub_date"); date && !date->is_null()) {
        if (!date->is_string()) return wrongType("pub_date", *date, "a string");
        auto when = DateTime::parseRfc3339(date->get<std::string>());
        if (!when) return makeError("invalid value for `pub_date`: " + when.error());
        manifest.pubDate = *when;
    }
    // A `platforms` object decides the shape, and top-level `url` and `signature` are then
    // ignored. A null falls through to the single release, while an empty object counts as present
    // and leaves no platform to be found later.
    if (const Json* platforms = member(body, "platforms"); platforms && !platforms->is_null()) {
        if (!platforms->is_object()) return wrongType("platforms", *platforms, "a map");
        std::vector<std::pair<std::string, PlatformRelease>> entries;
        for (const auto& [key, entry] : platforms->items()) {
            // Every entry is checked, including those for other systems, so one malformed entry
            // makes the manifest fail for all platforms.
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
    // Both members were found to be strings just above, so readRelease cannot return nothing here.
    manifest.release = readRelease(body);
    return manifest;
}

// On version 1.2.0, an offer of 1.3.0 is accepted either way, 1.1.0 only with downgrades allowed,
// and 1.2.0 never, so the installed version is not offered again.
bool shouldOffer(const SemVer& offered, const SemVer& current, bool allowDowngrades) {
    return allowDowngrades ? offered != current : offered > current;
}

// Ordered from specific to general, since resolveRelease takes the first key that matches. For
// "linux", "x86_64" and a kind named "deb" the keys are "linux-x86_64-deb" and "linux-x86_64";
// without a kind only the second remains.
std::vector<std::string> platformCandidates(const std::string& target, const std::string& arch,
                                            const std::optional<PackageKind>& kind) {
    std::vector<std::string> keys;
    if (kind) keys.push_back(target + "-" + arch + "-" + std::string(packageKindName(*kind)));
    keys.push_back(target + "-" + arch);
    return keys;
}

Result<PlatformRelease> resolveRelease(const UpdateManifest& manifest, const std::optional<std::string>& pageTarget,
                                       const std::vector<std::string>& candidates) {
    // A manifest without a platform map must carry a release, because it is dereferenced untested.
    // Neither the page's target nor the candidates matter in this case.
    if (!manifest.platforms) return *manifest.release;
    // Compares whole keys, case included, and takes the first match. The pointer refers into
    // `manifest`, so the results below are copied out before returning.
    auto lookup = [&](const std::string& key) -> const PlatformRelease* {
        for (const auto& [name, release] : *manifest.platforms)
            if (name == key) return &release;
        return nullptr;
    };
    // A target named by the page is looked up as it stands and has no fallback: if it is missing,
    // the candidates are not tried, so the page never gets a release for a platform it did not ask
    // for.
    if (pageTarget) {
        if (const auto* release = lookup(*pageTarget)) return *release;
        return makeError("the platform `" + *pageTarget + "` was not found in the response `platforms` object");
    }
    for (const auto& key : candidates)
        if (const auto* release = lookup(key)) return *release;
    // Lists the keys that were tried, in order, for the message: two candidates give
    // ["linux-x86_64-deb", "linux-x86_64"], and an empty list gives [].
    std::string list = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) list += (i ? ", \"" : "\"") + candidates[i] + "\"";
    list += "]";
    return makeError("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

namespace {

// The registered reason phrases of HTTP status codes (RFC 9110 and the
// registry's other common entries).
std::string_view reasonPhrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // A server may send any number, so a code outside the table, such as 599, still yields a
        // readable text.
        default: return "<unknown status code>";
    }
}

}  // namespace

// The backticks are part of the message: 404 gives "`Download request failed with status: 404 Not
// Found`".
std::string downloadStatusError(long status) {
    return "`Download request failed with status: " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
           "`";
}

}  // namespace kivo
