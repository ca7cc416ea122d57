// Percent-encoding as the WHATWG URL Standard defines it, plus
// JavaScript's encodeURIComponent, which the shell needs outside URL parsing.
//
//   kivo::percentEncode("a b", kivo::kQuerySet)      -> "a%20b"
//   kivo::percentDecode("%41%zz")                     -> "A%zz" (bytes)
//   kivo::encodeUriComponent("plugin:app|version")   -> "plugin%3Aapp%7Cversion"
//
// Input is treated as bytes (normally UTF-8); every byte >= 0x80 is encoded
// by every set, which is what "UTF-8 percent-encode" amounts to. Hex digits
// are written in upper case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// A percent-encode set: the ASCII bytes that must be encoded.
class PercentEncodeSet {
public:
    // Bytes >= 0x80 are always members.
    constexpr bool contains(unsigned char byte) const {
        return byte >= 0x80 || (bits_[byte >> 6] >> (byte & 63)) & 1;
    }
    constexpr PercentEncodeSet with(std::string_view bytes) const {
        PercentEncodeSet result = *this;
        for (unsigned char b : bytes) result.bits_[(b >> 6) & 1] |= std::uint64_t{1} << (b & 63);
        return result;
    }
    // C0 controls (0x00-0x1F) and DEL; the base of every set.
    static constexpr PercentEncodeSet c0Controls() {
        PercentEncodeSet s;
        s.bits_[0] = 0xFFFFFFFFu;
        s.bits_[1] = std::uint64_t{1} << (0x7F - 64);
        return s;
    }

private:
    std::uint64_t bits_[2] = {0, 0};
};

// The URL Standard's sets, each a superset of the one it is built from.
inline constexpr PercentEncodeSet kC0ControlSet = PercentEncodeSet::c0Controls();
inline constexpr PercentEncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr PercentEncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr PercentEncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr PercentEncodeSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr PercentEncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");
inline constexpr PercentEncodeSet kComponentSet = kUserinfoSet.with("$%&+,");
inline constexpr PercentEncodeSet kFormUrlencodedSet = kComponentSet.with("!'()~");

std::string percentEncode(std::string_view input, const PercentEncodeSet& set);
// Same, appending to `out` (saves an allocation in parsers).
void percentEncodeAppend(std::string& out, std::string_view input, const PercentEncodeSet& set);

// "%" + two hex digits becomes that byte; anything else, including a "%"
// not followed by two hex digits, is kept as it is. The result may be any bytes.
std::string percentDecode(std::string_view input);

// JavaScript's encodeURIComponent over UTF-8 bytes: keeps A-Z a-z 0-9 and
// - _ . ! ~ * ' ( ), encodes every other byte.
std::string encodeUriComponent(std::string_view input);

}  // namespace kivo
