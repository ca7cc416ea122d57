// URL Pattern standard (https://urlpattern.spec.whatwg.org/): patterns such as
// "https://example.com/books/:id" matched against URLs, component by component.
//
//   auto p = kivo::UrlPattern::create("https://example.com/books/:id");
//   if (!p) report(p.error());                  // e.g. "... unexpected ':' ..."
//   p->test("https://example.com/books/42");    // true
//   p->exec("https://example.com/books/42")->pathname.groups  // {"id", "42"}
//
// Syntax: named groups ":name", wildcards "*", groups "{...}", modifiers "?",
// "+" and "*", and regular-expression groups "(...)" in ECMAScript syntax (see
// common/ecmascript_regex.h for what that engine accepts). Components left out
// of a pattern match anything; a string naming a host but no port matches the
// default port only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kivo {

// The dictionary form of a pattern or of a URL to match (URLPatternInit).
// An absent member is nullopt; "" is an empty component.
struct UrlPatternInit {
    std::optional<std::string> protocol, username, password, hostname, port,
        pathname, search, hash, baseUrl;
};

struct UrlPatternOptions {
    bool ignoreCase = false;  // for pathname, search and hash
};

struct UrlPatternComponentResult {
    std::string input;  // the canonical component that was matched
    // Group name ("0", "1"... for unnamed groups) and value, in pattern order;
    // nullopt when an optional group took no part.
    std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
    UrlPatternComponentResult protocol, username, password, hostname, port,
        pathname, search, hash;
};

class UrlPattern {
public:
    // new URLPattern(pattern[, baseUrl], options). A relative pattern string
    // needs a base URL.
    static Result<UrlPattern> create(std::string_view pattern,
                                     std::optional<std::string_view> baseUrl = std::nullopt,
                                     UrlPatternOptions options = {});
    static Result<UrlPattern> create(const UrlPatternInit& init, UrlPatternOptions options = {});

    // A URL that does not parse, or an init whose members cannot be
    // canonicalised, does not match.
    std::optional<UrlPatternResult> exec(std::string_view url,
                                         std::optional<std::string_view> baseUrl = std::nullopt) const;
    std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;
    bool test(std::string_view url, std::optional<std::string_view> baseUrl = std::nullopt) const;
    bool test(const UrlPatternInit& input) const;

    // Each component's normalised pattern string, e.g. pathname() == "/books/:id".
    const std::string& protocol() const;
    const std::string& username() const;
    const std::string& password() const;
    const std::string& hostname() const;
    const std::string& port() const;
    const std::string& pathname() const;
    const std::string& search() const;
    const std::string& hash() const;
    bool hasRegExpGroups() const;

    // The string the pattern was built from ("" for the init form), for display.
    const std::string& source() const { return source_; }

    struct Compiled;  // the eight compiled components

private:
    UrlPattern() = default;
    friend Result<UrlPattern> makeRemoteOriginPattern(std::string_view);
    std::shared_ptr<const Compiled> compiled_;
    std::string source_;
};

// The pattern a permission grant uses for remote pages: the constructor-string
// parse of `pattern`, then an absent or empty search and hash, and an absent,
// empty or "/" pathname, each become "*". So "https://app.example" accepts
// https://app.example/ with any path, query and fragment, and nothing on
// http, another port or a sub-domain.
Result<UrlPattern> makeRemoteOriginPattern(std::string_view pattern);

}  // namespace kivo
