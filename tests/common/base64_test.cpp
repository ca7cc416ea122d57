/*
 * Checks the encoder and decoder against fixed texts and against each other, then the exact
 * message for each kind of bad input. A round trip alone would miss an error that both directions
 * share, which is what the fixed vectors are for. Bad input runs through one parameterised test
 * fed by a table, and the decoder must refuse it instead of returning part of the data.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, RoundTripsTheRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
        const auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error();
        EXPECT_EQ(asText(*decoded), plain);
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
    // Sizes 250 to 256 leave remainders 1, 2 and 0 when divided by 3, so endings with two, one and
    // no padding signs are all tried on long input.
    for (std::size_t size = 250; size <= 256; ++size) {
        const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        const auto decoded = base64Decode(base64Encode(prefix));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(*decoded, prefix);
    }
    // The first bytes 255, 254, 253 encode to "//79", so this holds for the standard alphabet and
    // would fail for the URL-safe one.
    EXPECT_NE(base64Encode(bytes).find_first_of("+/"), std::string::npos);
}

struct BadBase64 {
    const char* name;
    std::string text;
    const char* message;
};

class Base64Rejects : public testing::TestWithParam<BadBase64> {};

TEST_P(Base64Rejects, WithTheExactText) {
    const auto decoded = base64Decode(GetParam().text);
    ASSERT_FALSE(decoded.ok()) << GetParam().text;
    EXPECT_EQ(decoded.error(), GetParam().message);
}

// Offsets count from 0 and symbols are given as decimal byte values. The last symbol must not
// carry bits that no byte uses: in "Zh==" the h stands for 33, binary 100001, whose low four bits
// are not zero, so its byte 104 is reported at offset 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Rejects,
    testing::Values(
        BadBase64{"NewlineInside", "Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        BadBase64{"TrailingNewline", "Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        BadBase64{"UrlSafeAlphabet", "Zm9v-_==", "Invalid symbol 45, offset 4."},
        BadBase64{"FirstBadByteWins", "Zm*v#mFy", "Invalid symbol 42, offset 2."},
        BadBase64{"NonAsciiByteInDecimal", "Zm9v\xC3\xA9mFy", "Invalid symbol 195, offset 4."},
        BadBase64{"PaddingInTheMiddle", "Zg==Zg==", "Invalid symbol 61, offset 2."},
        BadBase64{"SingleSymbolGroup", "Zm9vY", "Invalid input length: 5"},
        BadBase64{"SingleSymbolPadded", "Zm9vY===", "Invalid input length: 8"},
        BadBase64{"MissingPadding", "Zg", "Invalid padding"},
        BadBase64{"MissingOnePad", "Zm8", "Invalid padding"},
        BadBase64{"ShortPadding", "Zg=", "Invalid padding"},
        BadBase64{"ExtraPadding", "Zm8==", "Invalid padding"},
        BadBase64{"PaddingAfterFullGroup", "Zm9v=", "Invalid padding"},
        BadBase64{"OnlyPadding", "====", "Invalid padding"},
        BadBase64{"LastSymbolBitsAfterOneByte", "Zh==", "Invalid last symbol 104, offset 1."},
        BadBase64{"LastSymbolBitsAfterTwoBytes", "Zm9vYm9=", "Invalid last symbol 57, offset 6."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo
