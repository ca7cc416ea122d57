// UTF-8 checking, decoding and encoding for every module that takes text from
// outside (URLs, the page bridge, signature files). Well-formed means the
// Unicode Standard's table 3-7: no overlong forms, no surrogates, nothing past
// U+10FFFF. Where invalid input is repaired rather than refused, each maximal
// ill-formed subpart becomes one U+FFFD, which is what the Encoding Standard's
// decoder (and so every browser) does; results therefore match the page's view
// of the same bytes.
//
//   kivo::isValidUtf8("caf\xC3\xA9");        // true
//   kivo::utf8Lossy("a\xE2\x82" "b");        // "a\uFFFDb"
//   kivo::decodeUtf8("\xF0\x9F\x98\x80");    // U"\U0001F600"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One decoding step. An invalid sequence yields U+FFFD and consumes its
// maximal ill-formed subpart: an impossible lead byte alone, or a lead byte
// and the continuation bytes that were still acceptable before the byte that
// broke the sequence (that byte starts the next step).
struct Utf8Step {
    char32_t codePoint = kReplacementCharacter;
    std::size_t length = 0;  // bytes consumed; at least 1
    bool valid = false;
};

// Decodes the sequence starting at `pos`, which must be below `text.size()`.
Utf8Step decodeUtf8At(std::string_view text, std::size_t pos);

bool isValidUtf8(std::string_view text);

// `text` with each invalid sequence replaced by U+FFFD, or nothing when it is
// already well formed (the common case, which then costs no copy).
std::optional<std::string> replaceInvalidUtf8(std::string_view text);

// Always a copy: `text` with each invalid sequence replaced by U+FFFD.
std::string utf8Lossy(std::string_view text);

// Code points of `text`; invalid sequences decode to U+FFFD.
std::u32string decodeUtf8(std::string_view text);

// Encodes `c`; a surrogate or a value past U+10FFFF is written as U+FFFD.
void appendUtf8(std::string& out, char32_t c);
std::string encodeUtf8(std::u32string_view text);

// "0" to "9" only: the digits of URL ports and pattern syntax, never other scripts' digits.
inline constexpr bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace kivo
