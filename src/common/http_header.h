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

#include <string_view>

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

}  // namespace kivo
