/*
 * Builds the command permission table from JSON and answers lookups against it. fromJson compiles
 * the remote patterns and label globs first, then expands each listed command into one local grant
 * plus one per remote pattern. resolve checks the caller's context against the denied grants, then
 * filters the allowed ones by context and label. The scope lists are stored separately and looked
 * up by id or service name.
 */
#include "bridge/trust/permission_table.h"

namespace kivo {

namespace {

using nlohmann::json;

// A pattern that is not a string throws here; fromJson catches it and returns an error.
std::vector<Glob> globsOf(const json& patterns) {
    std::vector<Glob> out;
    for (const auto& pattern : patterns) out.emplace_back(pattern.get<std::string>());
    return out;
}

ScopeLists scopeListsOf(const json& entry) {
    ScopeLists lists;
    if (auto allow = entry.find("allow"); allow != entry.end())
        for (const auto& value : *allow) lists.allow.push_back(value);
    if (auto deny = entry.find("deny"); deny != entry.end())
        for (const auto& value : *deny) lists.deny.push_back(value);
    return lists;
}

// The one origin a remote pattern names, when its scheme, host and port are
// plain text rather than wildcards or groups.
std::optional<PageOrigin> literalOrigin(const std::string& source, const UrlPattern& pattern) {
    // These characters mark pattern syntax: a protocol such as "http{s}?" can stand for several
    // origins, so it yields none.
    auto isLiteral = [](const std::string& component) {
        return component.find_first_of("*:(){}?+\\") == std::string::npos;
    };
    if (!isLiteral(pattern.protocol()) || !isLiteral(pattern.hostname()) || !isLiteral(pattern.port()))
        return std::nullopt;
    auto url = Url::parse(source);
    if (!url) return std::nullopt;
    auto origin = pageOriginOf(*url);
    // The source is read once as a pattern and once as a plain URL; the origin counts only when
    // both readings agree on all three parts.
    if (!origin || pattern.protocol() != origin->scheme || pattern.hostname() != origin->host ||
        pattern.port() != origin->port)
        return std::nullopt;
    return origin;
}

}  // namespace

CallerContext CallerContext::of(const Url& pageUrl) {
    CallerContext caller;
    caller.local = pageUrl.scheme() == "lumen" && pageUrl.hostname() == "localhost";
    caller.href = pageUrl.href();
    return caller;
}

bool RemotePattern::test(const std::string& href) const {
    {
        std::lock_guard lock(mutex_);
        if (auto known = answers_.find(href); known != answers_.end()) return known->second;
    }
    // Matching runs outside the lock so a slow test does not hold up other callers. Two threads
    // may both test the same URL; they reach the same answer, and emplace keeps the first.
    const bool matches = pattern_.test(href);
    std::lock_guard lock(mutex_);
    // With 64 answers stored, the next new URL empties the memo and is then stored alone.
    if (answers_.size() >= kMaxRemembered) answers_.clear();
    answers_.emplace(href, matches);
    return matches;
}

bool ResolvedGrant::matchesContext(const CallerContext& caller) const {
    if (caller.local) return local;
    // A grant that is neither local nor has a pattern matches nobody.
    return !local && remote && remote->test(caller.href);
}

Result<PermissionTable> PermissionTable::fromJson(const json& data) {
    PermissionTable table;
    try {
        std::vector<std::shared_ptr<const RemotePattern>> remotes;
        const json urls = data.value("remoteUrls", json::array());
        for (const auto& url : urls) {
            auto pattern = makeRemoteOriginPattern(url.get<std::string>());
            if (!pattern)
                return makeError("invalid remote URL pattern " + url.get<std::string>() + ": " + pattern.error());
            // The origin has to be read before the pattern is moved into its RemotePattern below.
            if (auto origin = literalOrigin(url.get<std::string>(), *pattern)) table.pageOrigins_.push_back(*origin);
            remotes.push_back(std::make_shared<const RemotePattern>(std::move(*pattern)));
        }
        const std::vector<Glob> windows = globsOf(data.value("windows", json::array()));
        const std::vector<Glob> webviews = globsOf(data.value("webviews", json::array()));

        // Two remote URLs give every command three grants, the local one first. The copies share
        // the RemotePattern objects, so an answer remembered for one command also serves the
        // others.
        auto grantsFor = [&]() {
            std::vector<ResolvedGrant> grants;
            ResolvedGrant local;
            local.local = true;
            local.windows = windows;
            local.webviews = webviews;
            grants.push_back(std::move(local));
            for (const auto& pattern : remotes) {
                ResolvedGrant remote;
                remote.remote = pattern;
                remote.windows = windows;
                remote.webviews = webviews;
                grants.push_back(std::move(remote));
            }
            return grants;
        };
        auto fill = [&](const char* key, GrantMap& into) {
            // The named copy keeps the JSON alive while items() refers to it. Service "window"
            // with command "set_focus" becomes "plugin:window|set_focus"; a command listed twice
            // simply has its grants assigned again.
            const json services = data.value(key, json::object());
            for (const auto& [service, commands] : services.items())
                for (const auto& command : commands)
                    into["plugin:" + service + "|" + command.get<std::string>()] = grantsFor();
        };
        fill("allow", table.allowed_);
        // Every allowed command has a local grant.
        if (!table.allowed_.empty()) table.pageOrigins_.push_back(PageOrigin{"lumen", "localhost", ""});
        fill("deny", table.denied_);

        const json commandScopes = data.value("commandScopes", json::object());
        // JSON object keys are text, so the id is converted; one that does not start with a number
        // throws and ends up as the error below.
        for (const auto& [id, entry] : commandScopes.items())
            table.commandScopes_[std::stoull(id)] = scopeListsOf(entry);
        const json globalScopes = data.value("globalScopes", json::object());
        for (const auto& [service, entry] : globalScopes.items())
            table.globalScopes_[service] = scopeListsOf(entry);
    } catch (const std::exception& e) {
        // Wrongly typed JSON values and unusable scope ids both arrive here, and the partly filled
        // table is discarded.
        return makeError(std::string("invalid permission data: ") + e.what());
    }
    return table;
}

std::vector<const ResolvedGrant*> PermissionTable::resolve(std::string_view commandKey, std::string_view windowLabel,
                                                           std::string_view webviewLabel,
                                                           const CallerContext& caller) const {
    // A deny for the caller's kind of context wins whatever the labels.
    if (auto denied = denied_.find(commandKey); denied != denied_.end())
        for (const auto& grant : denied->second)
            if (grant.matchesContext(caller)) return {};

    // The returned pointers refer to grants inside allowed_, so they must not outlive the table.
    std::vector<const ResolvedGrant*> matching;
    auto allowed = allowed_.find(commandKey);
    if (allowed == allowed_.end()) return matching;
    for (const auto& grant : allowed->second) {
        if (!grant.matchesContext(caller)) continue;
        // One matching glob from either list is enough: a grant for window "main" passes whatever
        // its web view is called. With both lists empty, the grant never matches.
        bool labelMatches = false;
        for (const auto& pattern : grant.webviews) labelMatches = labelMatches || pattern.matches(webviewLabel);
        for (const auto& pattern : grant.windows) labelMatches = labelMatches || pattern.matches(windowLabel);
        if (labelMatches) matching.push_back(&grant);
    }
    return matching;
}

Result<ScopeLists> PermissionTable::commandScope(std::uint64_t scopeId) const {
    auto it = commandScopes_.find(scopeId);
    // An unknown scope id is an error, unlike an unknown service in globalScope, which gets empty
    // lists.
    if (it == commandScopes_.end()) return makeError("missing command scope for key " + std::to_string(scopeId));
    return it->second;
}

ScopeLists PermissionTable::globalScope(std::string_view service) const {
    auto it = globalScopes_.find(service);
    return it == globalScopes_.end() ? ScopeLists{} : it->second;
}

}  // namespace kivo
