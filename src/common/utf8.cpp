/*
 * Checks, repairs, decodes and encodes UTF-8 without shared state. Checking, repair and decoding
 * all walk the text through one single-step decoder, advancing by the length it reports; that
 * length is at least 1, so the loops end. The checking and repair loops pass over ASCII bytes
 * without calling it. Encoding is a separate path that builds each code point's bytes.
 */
#include "common/utf8.h"

namespace kivo {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
unsigned char byteAt(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

}  // namespace

Utf8Step decodeUtf8At(std::string_view text, std::size_t pos) {
    const unsigned char lead = byteAt(text, pos);
    if (lead < 0x80) return {lead, 1, true};
    // Number of continuation bytes, the lead's payload, and the range the
    // first continuation byte must fall in: narrower after E0, ED, F0 and F4,
    // which is what keeps out overlong forms, surrogates and values past
    // U+10FFFF.
    std::size_t needed = 0;
    char32_t c = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        c = lead & 0x07;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        // Continuation bytes, C0 and C1 (overlong forms only) and F5 to FF cannot start a
        // sequence.
        return {kReplacementCharacter, 1, false};
    }
    std::size_t length = 1;
    for (; length <= needed; ++length) {
        // Text that ends mid-sequence consumes just the bytes present, so the caller's next
        // position is text.size().
        if (pos + length >= text.size()) return {kReplacementCharacter, length, false};
        const unsigned char b = byteAt(text, pos + length);
        // The offending byte is not counted: for E2 82 62 the length is 2, and 62 is decoded next
        // as 'b'.
        if (b < lower || b > upper) return {kReplacementCharacter, length, false};
        // The narrowed range holds for the first continuation byte only.
        lower = 0x80;
        upper = 0xBF;
        // C3 A9: the lead leaves 3, and (3 << 6) | 0x29 is 0xE9.
        c = (c << 6) | (b & 0x3F);
    }
    return {c, length, true};
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (byteAt(text, i) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decodeUtf8At(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::optional<std::string> replaceInvalidUtf8(std::string_view text) {
    std::optional<std::string> out;
    // Input before this index is already in `out`, copied or replaced. It stays 0 until the first
    // invalid sequence.
    std::size_t copiedUpTo = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (byteAt(text, i) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decodeUtf8At(text, i);
        if (!step.valid) {
            // The reserve is only a first guess; replacing a single byte adds two, and the string
            // grows if needed.
            if (!out) out.emplace().reserve(text.size() + 8);
            out->append(text.substr(copiedUpTo, i - copiedUpTo));
            out->append(kReplacementUtf8);
            copiedUpTo = i + step.length;
        }
        i += step.length;
    }
    // Adds the valid tail after the last replacement: for "a\xE2\x82" "b", the loop wrote "a" and
    // U+FFFD, and this adds "b".
    if (out) out->append(text.substr(copiedUpTo));
    return out;
}

std::string utf8Lossy(std::string_view text) {
    if (auto fixed = replaceInvalidUtf8(text)) return std::move(*fixed);
    return std::string(text);
}

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    // Enough for any input, as each code point uses up at least one byte.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = decodeUtf8At(text, i);
        out.push_back(step.codePoint);
        i += step.length;
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    // Must come before the width tests, so that the substitute gets its own three-byte form.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // The lead byte carries the top bits and each later byte six more: U+00E9 gives 0xC0 | 3 =
        // C3, then 0x80 | 0x29 = A9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    // A lower bound, exact for ASCII; other code points take two to four bytes.
    out.reserve(text.size());
    for (char32_t c : text) appendUtf8(out, c);
    return out;
}

}  // namespace kivo
