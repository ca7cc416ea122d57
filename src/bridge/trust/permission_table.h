// The build-time table of bridge commands a page may call: for each command
// key ("plugin:window|set_focus"), the grants that let it through, each for
// local content of the shell or for remote pages matching a URL pattern, in
// windows and web views whose labels match glob patterns.
//
//   auto table = PermissionTable::fromJson(data);   // the permissions data file
//   auto caller = CallerContext::of(pageUrl);       // local or remote
//   auto grants = table->resolve("plugin:window|set_focus", "main", "main", caller);
//   if (grants.empty()) refuse();
//
// The table never changes after it is built, so lookups need no lock; only the
// remote patterns' answer memo below has one of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/trust/page_origins.h"
#include "common/glob.h"
#include "common/result.h"
#include "common/url.h"
#include "common/url_pattern.h"
#include "core/scope.h"

namespace kivo {

// Where a calling page's content comes from. Local content is the shell's own
// asset origin, lumen://localhost.
struct CallerContext {
    bool local = false;
    std::string href;  // the page URL, serialised once for every grant it is tested against
    static CallerContext of(const Url& pageUrl);
};

// A remote grant's page URL pattern. A page asks with the same URL call after
// call and matching costs a URL parse plus a regex per component, so answers
// are remembered (a bounded number of URLs; the memo starts over when full).
class RemotePattern {
public:
    explicit RemotePattern(UrlPattern pattern) : pattern_(std::move(pattern)) {}
    bool test(const std::string& href) const;

private:
    static constexpr std::size_t kMaxRemembered = 64;
    UrlPattern pattern_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, bool> answers_;
};

struct ResolvedGrant {
    bool local = false;  // local grants match local callers only
    std::shared_ptr<const RemotePattern> remote;  // remote grants: the page URL pattern
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::optional<std::uint64_t> scopeId;

    bool matchesContext(const CallerContext& caller) const;
};

class PermissionTable final : public ScopeSource {
public:
    // Data layout: {"remoteUrls": [...], "windows": [...], "webviews": [...],
    // "allow": {service: [command...]}, "deny": {...}, "commandScopes":
    // {id: {"allow": [...], "deny": [...]}}, "globalScopes": {service: {...}}}.
    // Every allowed or denied command gets one local grant and one remote
    // grant per URL. A URL pattern that does not parse is an error.
    static Result<PermissionTable> fromJson(const nlohmann::json& data);

    // The grants that let `commandKey` through for this caller, in table
    // order; empty when refused.
    std::vector<const ResolvedGrant*> resolve(std::string_view commandKey, std::string_view windowLabel,
                                              std::string_view webviewLabel, const CallerContext& caller) const;

    Result<ScopeLists> commandScope(std::uint64_t scopeId) const override;
    ScopeLists globalScope(std::string_view service) const override;

    std::size_t allowedCommandCount() const { return allowed_.size(); }

    // The origins of the pages the table grants anything: each remote
    // pattern that names a single origin, then the shell's local page. Only
    // their documents get the bridge.
    const std::vector<PageOrigin>& pageOrigins() const { return pageOrigins_; }

private:
    using GrantMap = std::map<std::string, std::vector<ResolvedGrant>, std::less<>>;
    GrantMap allowed_;
    GrantMap denied_;
    std::map<std::uint64_t, ScopeLists> commandScopes_;
    std::map<std::string, ScopeLists, std::less<>> globalScopes_;
    std::vector<PageOrigin> pageOrigins_;
};

}  // namespace kivo
