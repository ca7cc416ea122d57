/*
 * Turns bytes into padded base64 text and back. Both encoders pass a pointer and a length to one
 * routine that maps three bytes to four symbols and then finishes a remainder of one or two. The
 * decoder checks the whole text first and converts afterwards, so its conversion loops look
 * symbols up without testing them again. The order of the checks decides which error a text with
 * several faults reports.
 */
#include "common/base64.h"

#include <array>

#include "common/symbol_table.h"

namespace kivo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Inverse of kAlphabet, indexed by byte value. Index it with an unsigned char, since a plain char
// above 0x7F may be negative.
constexpr auto kDecode = makeSymbolTable(kAlphabet);

std::string encodeBytes(const std::uint8_t* data, std::size_t size) {
    std::string out;
    // Each started group of three bytes costs four symbols: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
        out.push_back(kAlphabet[group & 63]);
    }
    const std::size_t rest = size - i;
    // Eight bits need two symbols; the low four bits of the second stay zero, which the decoder
    // insists on. The byte 0xFF gives the values 63 and 48, so "/w==".
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(kAlphabet[(group >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string symbolError(const char* what, unsigned char byte, std::size_t offset) {
    return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) { return encodeBytes(bytes.data(), bytes.size()); }

std::string base64Encode(std::string_view bytes) {
    return encodeBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::size_t symbols = text.size() - padding;

    // An "=" before the trailing run is followed by a symbol, so it is reported
    // like any other stray byte.
    for (std::size_t i = 0; i < symbols; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (kDecode[byte] == kNotASymbol) return makeError(symbolError("Invalid symbol ", byte, i));
    }
    const std::size_t tail = symbols % 4;
    if (tail == 1) return makeError("Invalid input length: " + std::to_string(text.size()));
    // Padding must fill up the last group: tail 2 needs two, tail 3 needs one. The outer % 4 turns
    // the 4 of a complete group into 0.
    if (padding != (4 - tail) % 4) return makeError("Invalid padding");
    if (tail != 0) {
        const auto last = static_cast<unsigned char>(text[symbols - 1]);
        // Two symbols hold 12 bits for one byte, leaving 4 over; three hold 18 bits for two bytes,
        // leaving 2.
        const std::uint8_t unusedBits = tail == 2 ? 0x0F : 0x03;
        if ((kDecode[last] & unusedBits) != 0) return makeError(symbolError("Invalid last symbol ", last, symbols - 1));
    }

    std::vector<std::uint8_t> out;
    // The extra 2 covers the most that a partial last group can add.
    out.reserve(symbols / 4 * 3 + 2);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    for (; i + 4 <= symbols; i += 4) {
        const std::uint32_t group = (std::uint32_t{kDecode[in[i]]} << 18) | (std::uint32_t{kDecode[in[i + 1]]} << 12) |
                                    (std::uint32_t{kDecode[in[i + 2]]} << 6) | kDecode[in[i + 3]];
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
    if (tail >= 2) {
        std::uint32_t group = (std::uint32_t{kDecode[in[i]]} << 18) | (std::uint32_t{kDecode[in[i + 1]]} << 12);
        if (tail == 3) group |= std::uint32_t{kDecode[in[i + 2]]} << 6;
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (tail == 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    }
    return out;
}

}  // namespace kivo
