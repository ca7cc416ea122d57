/*
 * Encoding and decoding each make one pass over the bytes. The encoder asks the given set about
 * each byte, copies the stretches between members unchanged and writes members as "%" and two
 * digits. The decoder reverses valid escapes and has no failure result, since whatever isn't one
 * is copied through.
 */
#include "common/percent_encoding.h"

namespace kivo {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Gives -1 for a byte that is no hex digit, which the decoder uses to reject an escape.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The high four bits come first: 0x3A becomes "%3A".
void appendEscaped(std::string& out, unsigned char byte) {
    out.push_back('%');
    out.push_back(kHexUpper[byte >> 4]);
    out.push_back(kHexUpper[byte & 0xF]);
}

// encodeURIComponent keeps exactly the URI "unreserved" marks plus !*'().
constexpr PercentEncodeSet kUriComponentSet =
    kC0ControlSet.with(" \"#$%&+,/:;<=>?@[\\]^`{|}");

}  // namespace

void percentEncodeAppend(std::string& out, std::string_view input, const PercentEncodeSet& set) {
    // Copy runs of unencoded bytes in one go; most inputs have none to encode.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        auto byte = static_cast<unsigned char>(input[i]);
        if (!set.contains(byte)) continue;
        out.append(input.data() + runStart, i - runStart);
        appendEscaped(out, byte);
        runStart = i + 1;
    }
    // Writes the tail after the last escape, or the whole input when nothing was encoded.
    out.append(input.data() + runStart, input.size() - runStart);
}

std::string percentEncode(std::string_view input, const PercentEncodeSet& set) {
    std::string out;
    out.reserve(input.size());
    percentEncodeAppend(out, input, set);
    return out;
}

std::string percentDecode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Both digits must lie inside the input, so a final "%4" is copied as it stands.
        if (input[i] == '%' && i + 2 < input.size()) {
            int high = hexValue(static_cast<unsigned char>(input[i + 1]));
            int low = hexValue(static_cast<unsigned char>(input[i + 2]));
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Skipping the digits means output is never decoded again: "%2541" gives "%41",
                // not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(input[i]);
    }
    return out;
}

std::string encodeUriComponent(std::string_view input) { return percentEncode(input, kUriComponentSet); }

}  // namespace kivo
