// Small text helpers for ASCII protocol and file text: header lines, key
// files, accelerator names, command output. The C locale's white space
// (space, tab, CR, LF, vertical tab, form feed) and nothing else; the text
// may hold UTF-8, whose bytes are never white space.
//
//   trimAsciiSpace("  en_US.UTF-8\n")     // "en_US.UTF-8"
//   trimAsciiSpaceEnd("HTTP/1.1 OK\r\n")  // "HTTP/1.1 OK"
#pragma once

#include <string_view>

namespace kivo {

constexpr bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr std::string_view trimAsciiSpaceEnd(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

constexpr std::string_view trimAsciiSpace(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    return trimAsciiSpaceEnd(text);
}

}  // namespace kivo
