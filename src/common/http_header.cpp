/*
 * Checks header names and values character by character, decides which request headers a page may
 * not set, parses a content length and edits an ordered header list. Name comparison is the shared
 * piece: the forbidden-header test and the list's lookup and replacement all go through it, so
 * they agree on what counts as the same name.
 */
#include "common/http_header.h"

#include <algorithm>
#include <cstdint>

namespace kivo {
namespace {

bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return c != 0 && kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

// Taking an unsigned char matters: bytes from 0x80 up compare as large numbers and fail, whatever
// the signedness of char.
bool isValueChar(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

// Folds ASCII letters only and ignores the locale, so the result is the same on every system.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

bool isValidHeaderName(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool isValidHeaderValue(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return isValueChar(static_cast<unsigned char>(c)); });
}

Status validateHeader(std::string_view name, std::string_view value) {
    if (!isValidHeaderName(name)) return makeError("invalid HTTP header name");
    if (!isValidHeaderValue(value)) return makeError("failed to parse header value");
    return {};
}

bool headerNamesEqual(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
           });
}

bool isForbiddenRequestHeader(std::string_view name, std::string_view value) {
    static constexpr std::string_view kForbidden[] = {
        "Accept-Charset", "Accept-Encoding", "Access-Control-Request-Headers", "Access-Control-Request-Method",
        "Connection", "Content-Length", "Cookie", "Cookie2", "Date", "DNT", "Expect", "Host", "Keep-Alive",
        "Origin", "Referer", "Set-Cookie", "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Via"};
    for (std::string_view forbidden : kForbidden)
        if (headerNamesEqual(name, forbidden)) return true;
    auto startsWith = [&](std::string_view prefix) {
        // The length test comes first so that a name shorter than the prefix is simply no match.
        return name.size() >= prefix.size() && headerNamesEqual(name.substr(0, prefix.size()), prefix);
    };
    if (startsWith("Proxy-") || startsWith("Sec-")) return true;
    if (!headerNamesEqual(name, "X-HTTP-Method") && !headerNamesEqual(name, "X-HTTP-Method-Override") &&
        !headerNamesEqual(name, "X-Method-Override"))
        return false;
    // The value is a comma-separated list of methods, each compared without
    // regard to case and surrounding spaces or tabs.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        // Without a comma the count is npos and substr takes the whole rest. For "GET, trace" the
        // second round sees " trace", trims it and matches TRACE.
        std::string_view method = value.substr(0, comma);
        while (!method.empty() && (method.front() == ' ' || method.front() == '\t')) method.remove_prefix(1);
        while (!method.empty() && (method.back() == ' ' || method.back() == '\t')) method.remove_suffix(1);
        if (headerNamesEqual(method, "CONNECT") || headerNamesEqual(method, "TRACE") || headerNamesEqual(method, "TRACK"))
            return true;
        // Needed before the removal below: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::uint64_t> parseContentLength(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view text = *header;
    if (text.starts_with('+')) text.remove_prefix(1);
    // Catches both an empty header and a lone "+"; a second "+" fails the digit test below.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value at 1844674407370955161, a digit of 5
        // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

void HeaderList::emplace(std::string name, std::string value) {
    if (!find(name)) entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::set(std::string name, std::string value) {
    for (auto& entry : entries_) {
        if (headerNamesEqual(entry.first, name)) {
            // Only the first match is replaced; later entries of the same name stay as they are.
            entry = {std::move(name), std::move(value)};
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

}  // namespace kivo
