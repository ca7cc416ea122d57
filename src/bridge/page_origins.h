// The origins whose documents get the bridge: the hosted application's and
// the shell's own local page, as the permission table names them. Documents
// of any other origin get no page script, no invoke key and no deliveries.
//
//   auto origins = table.pageOrigins();          // e.g. https://app.example, lumen://localhost
//   webkit_user_script_new(..., allowList(origins) ...);
//   std::string script = guardedForOrigins(origins, source);
//
// The engine's allow-list patterns match a host but ignore the port, so every
// script also checks the exact origin itself when it runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"

namespace kivo {

struct PageOrigin {
    std::string scheme;  // "https", "lumen"
    std::string host;    // serialised host
    std::string port;    // "" for the scheme's default

    // scheme://host[:port], spelled as a page's location.protocol + "//" +
    // location.host spells it (also for non-special schemes, whose URL origin
    // would be opaque).
    std::string key() const;
    // host[:port], as location.host spells it.
    std::string hostAndPort() const;
    // The engine's allow-list pattern for the origin's documents: "https://host/*".
    std::string allowListPattern() const;
    bool operator==(const PageOrigin&) const = default;
};

// The origin key of a document or request URL; nothing when it has no host.
std::optional<PageOrigin> pageOriginOf(const Url& url);

// A JavaScript expression that is true only in a document of one of `origins`.
// It reads nothing but `location`, whose members a page cannot redefine, so
// a foreign document cannot make it true or observe the script around it.
std::string originCheckExpression(const std::vector<PageOrigin>& origins);

// `script` run only in documents of `origins`. The script is wrapped in a
// block, so its top-level declarations behave as before.
std::string guardedForOrigins(const std::vector<PageOrigin>& origins, std::string_view script);

}  // namespace kivo
