/*
 * Checks Z85 in both directions, where four bytes become five characters: with a known pair, at
 * both ends of a group's range, by a round trip and with malformed input.
 */
#include "common/z85.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo {
namespace {

TEST(Z85, EncodesTheRfc32Vector) {
    const std::vector<std::uint8_t> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    const auto text = z85Encode(bytes);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "HelloWorld");
    const auto back = z85Decode("HelloWorld");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, bytes);
}

// 0xFFFFFFFF in base 85 has the digits 82, 23, 54, 12 and 0, which the alphabet writes as "%nSc0".
TEST(Z85, CoversTheWholeAlphabetRange) {
    EXPECT_EQ(*z85Encode(std::vector<std::uint8_t>{0, 0, 0, 0}), "00000");
    EXPECT_EQ(*z85Encode(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}), "%nSc0");
}

TEST(Z85, SixteenBytesMakeTwentyCharactersThatRoundTrip) {
    std::vector<std::uint8_t> bytes(16);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto text = z85Encode(bytes);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->size(), 20u);
    // Without quotes and backslashes the text fits into a quoted string unescaped.
    EXPECT_EQ(text->find_first_of("\"'\\"), std::string::npos);
    EXPECT_EQ(*z85Decode(*text), bytes);
}

// Bytes must come in fours and characters in fives; empty input satisfies both.
TEST(Z85, RejectsMalformedInput) {
    EXPECT_FALSE(z85Encode(std::vector<std::uint8_t>{1, 2, 3}).ok());
    EXPECT_FALSE(z85Decode("Hello!").ok());      // length not a multiple of 5
    EXPECT_FALSE(z85Decode("Hell\"").ok());      // not in the alphabet
    EXPECT_FALSE(z85Decode("#####").ok());       // 85^5 - 1 does not fit 32 bits
    EXPECT_TRUE(z85Decode("").ok());
}

}  // namespace
}  // namespace kivo
