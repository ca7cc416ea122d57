// Validation of HTTP header fields given by the page before they go on the
// wire (RFC 9110 section 5).
//
//   kivo::isValidHeaderName("X-Request-Id")   // true
//   kivo::isValidHeaderName("Bad Name")       // false: space is not a token char
//   kivo::isValidHeaderValue("a\r\nInjected: 1")  // false
//
// Names: one or more RFC 9110 token characters (tchar), letters of either case.
// Values: visible ASCII, space and horizontal tab only; so no CR, LF, NUL or
// other controls (which would split or truncate the header), no DEL and no
// bytes above 0x7F. The empty value is valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kivo {

bool isValidHeaderName(std::string_view name);
bool isValidHeaderValue(std::string_view value);

// Both checks with the texts the page sees: "invalid HTTP header name" or
// "failed to parse header value" (the name is checked first).
Status validateHeader(std::string_view name, std::string_view value);

// Header names are case-insensitive: "accept" and "Accept" are one header.
bool headerNamesEqual(std::string_view a, std::string_view b);

// The Fetch Standard's forbidden request-headers: those a browser never lets
// a page set (Host, Content-Length, Cookie, Proxy-*, Sec-*, ...), because they
// frame the message, carry the user's credentials or speak for the client. A
// page that reaches the shell's HTTP client gets no more than that; `value`
// matters only for the method-override headers, forbidden when they name
// CONNECT, TRACE or TRACK.
//
//   kivo::isForbiddenRequestHeader("host", "")                   // true
//   kivo::isForbiddenRequestHeader("X-HTTP-Method", "trace")     // true
//   kivo::isForbiddenRequestHeader("X-Channel", "beta")          // false
bool isForbiddenRequestHeader(std::string_view name, std::string_view value);

// The Content-Length header as a plain unsigned decimal number, an optional
// leading "+" allowed; none for anything else.
std::optional<std::uint64_t> parseContentLength(const std::optional<std::string>& header);

// The value of the first header called `name` in a list of (name, value)
// pairs, or null.
template <class Text>
const Text* findHeader(const std::vector<std::pair<Text, Text>>& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (headerNamesEqual(key, name)) return &value;
    return nullptr;
}

// Header fields in order: a page call's request headers as they came, and
// the headers of the updater's requests as they go out. A request carries a
// handful, so a list is cheaper to build and search than a tree. Where a
// name repeats, find() gives the first one.
//
//   HeaderList headers{{"Accept", "application/json"}};
//   headers.set("accept", "text/plain");    // replaces it where it stands
//   headers.find("ACCEPT");                 // "text/plain"
class HeaderList {
public:
    using Entry = std::pair<std::string, std::string>;
    using value_type = Entry;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = const_iterator;

    HeaderList() = default;
    explicit HeaderList(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    HeaderList(std::initializer_list<Entry> entries) : entries_(entries) {}

    const std::string* find(std::string_view name) const { return findHeader(entries_, name); }
    // Adds a header unless one of that name is there already.
    void emplace(std::string name, std::string value);
    // Replaces the first header of that name, name included, where it
    // stands; adds it at the end when there is none.
    void set(std::string name, std::string value);
    // Adds a header even when one of that name is there: both go out.
    void append(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
    void clear() { entries_.clear(); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    bool operator==(const HeaderList&) const = default;

private:
    std::vector<Entry> entries_;
};

// The updater's name for the list of its requests' headers.
using HeaderPairs = HeaderList;

inline const std::string* findHeader(const HeaderList& headers, std::string_view name) { return headers.find(name); }
inline void setHeader(HeaderList& headers, std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
}

}  // namespace kivo
