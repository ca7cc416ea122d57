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

#include <optional>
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

// How the window names a top-level document that is not one of `own`; none
// for a document of one of them. The window shows every other document
// under a bar of its own that names it by this text, so that a page of
// another origin (a sign-in page the chat's single sign-on passes through,
// or one that the page or a frame in it navigated to) is never taken for
// the chat.
//
// The text is the document's origin as the URL standard serialises it:
// scheme, ASCII host (an internationalised name in its punycode form, so a
// look-alike shows as what it is) and a port other than the default; no
// user name, password or path, which a page could fill with words meant to
// be read as the origin. A blob: document is named by the origin that made
// it. Documents without a host (data:, about:, file:) are named by their
// scheme alone. Redirects are not documents: only what a load commits is
// passed here, so a sign-in that leaves and comes back by redirects alone
// never shows the bar.
//
//   foreignDocumentOrigin("https://app.example/chat", own)        // none
//   foreignDocumentOrigin("https://idp.example/login?x", own)     // "https://idp.example"
std::optional<std::string> foreignDocumentOrigin(std::string_view documentUrl, const std::vector<PageOrigin>& own);

// A JavaScript expression that is true only in a document of one of `origins`.
// It reads nothing but `location`, whose members a page cannot redefine, so
// a foreign document cannot make it true or observe the script around it.
std::string originCheckExpression(const std::vector<PageOrigin>& origins);

// `script` run only in documents of `origins`. The script is wrapped in a
// block, so its top-level declarations behave as before.
std::string guardedForOrigins(const std::vector<PageOrigin>& origins, std::string_view script);

}  // namespace kivo
