/*
 * Settles a page call with at most one answer, and offers two JSON helpers that scan text without
 * parsing it: a nesting check and a wrapper for splicing into scripts.
 */
#include "bridge/transport/invoke_request.h"

#include <algorithm>

namespace kivo {

void OnceResolver::respond(InvokeResponse response) {
    // The exchange picks one winner among racing threads, so only that thread touches deliver_ and
    // no lock is needed.
    if (answered_.exchange(true)) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(response));
}

void OnceResolver::resolve(nlohmann::json value) {
    // Spares serialising a value that would be dropped; respond still settles a race.
    if (answered_.load()) return;
    respond(InvokeResponse::ok(dumpJson(value)));
}

void OnceResolver::resolveBytes(Bytes bytes) { respond(InvokeResponse::bytes(std::move(bytes))); }

void OnceResolver::reject(nlohmann::json error) { respond(InvokeResponse::fail(std::move(error))); }

bool jsonNestingExceeds(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so the quote in \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With limit 2, "[[[" returns true at the third bracket.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string jsonAsScript(std::string_view jsonText) {
    // The serialiser only escapes control characters, but a key written with
    // a \u escape must be caught too.
    const bool mayNameProto = jsonText.find("__proto__") != std::string_view::npos ||
                              jsonText.find("\\u") != std::string_view::npos;
    if (!mayNameProto) return std::string(jsonText);
    return "JSON.parse(" + dumpJson(std::string(jsonText)) + ")";
}

}  // namespace kivo
