/*
 * Helpers for handling a page's call: JSON output, strict decimal parsing, and merging the scope
 * lists that apply to a command.
 */
#include "core/invocation.h"

#include <charconv>

namespace kivo {

std::string dumpJson(const nlohmann::json& value) {
    // Invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint32_t> parseDecimalU32(std::string_view text) {
    // Drops one plus only: "+7" gives 7, "++7" fails the digit test.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only digits remain, so this catches overflow: 4294967296 gives no value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Result<ScopeLists> scopeOf(const Invocation& call, std::string_view service) {
    ScopeLists lists;
    if (!call.scopes) return lists;
    for (std::uint64_t id : call.scopeIds) {
        auto scope = call.scopes->commandScope(id);
        // One failing id fails the whole call, so no partial lists are returned.
        if (!scope) return makeError(scope.error());
        lists.allow.insert(lists.allow.end(), scope->allow.begin(), scope->allow.end());
        lists.deny.insert(lists.deny.end(), scope->deny.begin(), scope->deny.end());
    }
    ScopeLists global = call.scopes->globalScope(service);
    lists.allow.insert(lists.allow.end(), global.allow.begin(), global.allow.end());
    lists.deny.insert(lists.deny.end(), global.deny.begin(), global.deny.end());
    return lists;
}

}  // namespace kivo
