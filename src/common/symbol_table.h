// Reverse lookup for text encodings with a fixed alphabet (base64, Z85):
// byte value -> symbol index, or kNotASymbol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivo {

inline constexpr std::uint8_t kNotASymbol = 0xFF;

// `alphabet` is a string literal; its terminating NUL is not a symbol.
template <std::size_t N>
constexpr std::array<std::uint8_t, 256> makeSymbolTable(const char (&alphabet)[N]) {
    static_assert(N - 1 < kNotASymbol, "alphabet too long for one-byte indexes");
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kNotASymbol;
    for (std::size_t i = 0; i + 1 < N; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

}  // namespace kivo
