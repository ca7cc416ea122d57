/*
 * Reduces URLs to scheme, host and port, and compares or prints that triple. The same printed key
 * names foreign documents and is embedded in the JavaScript test that wraps page scripts, so both
 * sides must spell an origin alike.
 */
#include "bridge/trust/page_origins.h"

#include <nlohmann/json.hpp>

namespace kivo {

std::string PageOrigin::hostAndPort() const { return port.empty() ? host : host + ":" + port; }

std::string PageOrigin::key() const { return scheme + "://" + hostAndPort(); }

std::string PageOrigin::allowListPattern() const { return scheme + "://" + host + "/*"; }

std::optional<PageOrigin> pageOriginOf(const Url& url) {
    if (!url.hostSerialized() || url.hostSerialized()->empty()) return std::nullopt;
    return PageOrigin{url.scheme(), *url.hostSerialized(), url.port()};
}

std::optional<std::string> foreignDocumentOrigin(std::string_view documentUrl, const std::vector<PageOrigin>& own) {
    auto url = Url::parse(documentUrl);
    // An unparsable URL still gets a name, because an empty result would mean one of our own
    // documents.
    if (!url) return std::string("unknown");
    // The origin of a blob: URL is that of the URL inside it.
    if (url->scheme() == "blob")
        if (auto inner = Url::parse(url->pathname()); inner && (inner->scheme() == "https" || inner->scheme() == "http"))
            url = std::move(inner);
    auto origin = pageOriginOf(*url);
    if (!origin) return url->scheme() + ":";
    for (const auto& ownOrigin : own)
        if (*origin == ownOrigin) return std::nullopt;
    return origin->key();
}

std::string originCheckExpression(const std::vector<PageOrigin>& origins) {
    // Without origins the arrow function below would have an empty body, which is a syntax error.
    if (origins.empty()) return "false";
    std::string test;
    for (const auto& origin : origins) {
        if (!test.empty()) test += " || ";
        // Dumping the key as JSON quotes and escapes it into a valid string literal.
        test += "o === " + nlohmann::json(origin.key()).dump();
    }
    return "((o) => " + test + ")(location.protocol + '//' + location.host)";
}

std::string guardedForOrigins(const std::vector<PageOrigin>& origins, std::string_view script) {
    std::string out = "if (" + originCheckExpression(origins) + ") {\n";
    out += script;
    // The leading newline keeps a script that ends in a line comment from swallowing the brace.
    out += "\n}\n";
    return out;
}

}  // namespace kivo
