/*
 * Converts between raw bytes and Z85 text through one integer per group, which the encoder splits
 * by division and the decoder rebuilds by multiplication. The decoding table is built from the
 * encoder's alphabet, so the two directions cannot drift apart. Both functions check the length
 * first, which is what lets their loops index a whole group without further bounds checks.
 */
#include "common/z85.h"

#include <array>

#include "common/symbol_table.h"

namespace kivo {
namespace {

constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
constexpr auto kDecode = makeSymbolTable(kAlphabet);

}  // namespace

Result<std::string> z85Encode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 4 != 0) return makeError("Z85 data length must be a multiple of 4");
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                              (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
        char group[5];
        // Division yields the least significant digit first, so the group is filled from the back:
        // 86 gives "00011".
        for (int digit = 4; digit >= 0; --digit) {
            group[digit] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

Result<std::vector<std::uint8_t>> z85Decode(std::string_view text) {
    if (text.size() % 5 != 0) return makeError("Z85 text length must be a multiple of 5");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 5 * 4);
    for (std::size_t i = 0; i < text.size(); i += 5) {
        std::uint64_t value = 0;  // five digits can exceed 32 bits ("#####")
        for (std::size_t j = i; j < i + 5; ++j) {
            const std::uint8_t digit = kDecode[static_cast<unsigned char>(text[j])];
            if (digit == kNotASymbol) return makeError("invalid Z85 character at offset " + std::to_string(j));
            value = value * 85 + digit;
        }
        // Five digits reach 85^5 - 1 = 4437053124, above 4294967295; without this check the casts
        // below would drop the excess and two texts would decode to the same bytes.
        if (value > 0xFFFFFFFFu) return makeError("Z85 group at offset " + std::to_string(i) + " exceeds 32 bits");
        out.push_back(static_cast<std::uint8_t>(value >> 24));
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

}  // namespace kivo
