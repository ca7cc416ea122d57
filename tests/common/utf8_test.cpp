/*
 * Checks UTF-8 decoding, validation, repair and encoding against one another. A table pairs byte
 * strings with the code points they should give, and one parameterized test sends each row through
 * the whole-string functions and then through the single-step decoder, so that they have to agree
 * on where an ill-formed part ends. Two further tests take the encoder through the scalar values
 * and through values that are not scalars.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// One R stands for one replaced subpart, not for one byte: "\xE2\x82" at the end of the input
// gives a single R, while "\xC0\x80" gives two.
constexpr char32_t R = kReplacementCharacter;

// The inputs are std::string and not char pointers because a row may hold a zero byte. Such a row
// has to pass its length, as "Nul" does with 3, or the string would end at the zero.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::u32string codePoints;  // what decoding gives, U+FFFD per maximal ill-formed subpart
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Failures then show the row's name.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Utf8DecodeTable : public testing::TestWithParam<DecodeCase> {};

// A row whose input really contains "\xEF\xBF\xBD" would be taken for ill formed here, so the
// table can't hold one.
bool holdsReplacement(const DecodeCase& c) { return c.codePoints.find(R) != std::u32string::npos; }

// The expected code points are the single source for each check. For "\xE2\x82?" they are R and
// '?', so the input must count as invalid and its repaired form must be "\xEF\xBF\xBD?".
TEST_P(Utf8DecodeTable, DecodesValidatesAndRepairs) {
    const DecodeCase& c = GetParam();
    // None of the valid inputs holds a genuine U+FFFD, so a replacement in
    // the expectation means the bytes are ill formed.
    const bool valid = !holdsReplacement(c);
    EXPECT_EQ(decodeUtf8(c.bytes), c.codePoints);
    EXPECT_EQ(isValidUtf8(c.bytes), valid);
    const std::string repaired = encodeUtf8(c.codePoints);
    EXPECT_EQ(utf8Lossy(c.bytes), repaired);
    // A value comes back only when something had to be replaced; valid input, the empty string
    // included, gives nullopt.
    const auto replaced = replaceInvalidUtf8(c.bytes);
    EXPECT_EQ(replaced.has_value(), !valid);
    if (replaced) {
        EXPECT_EQ(*replaced, repaired);
        EXPECT_TRUE(isValidUtf8(*replaced));
    }
    // Stepping through consumes every byte exactly once, one step per code point.
    std::size_t pos = 0, steps = 0;
    while (pos < c.bytes.size()) {
        const Utf8Step step = decodeUtf8At(c.bytes, pos);
        // This has to be fatal, since a step of length zero would leave pos where it is and the
        // loop would never end.
        ASSERT_GE(step.length, 1u);
        // Stops a decoder that takes too many steps before the index below runs past the expected
        // code points.
        ASSERT_LT(steps, c.codePoints.size());
        EXPECT_EQ(step.codePoint, c.codePoints[steps]) << "step " << steps;
        EXPECT_EQ(step.valid, step.codePoint != R) << "step " << steps;
        pos += step.length;
        ++steps;
    }
    // The loop also ends when a step reaches beyond the input, and when too few steps were taken.
    // These two checks catch those cases.
    EXPECT_EQ(pos, c.bytes.size());
    EXPECT_EQ(steps, c.codePoints.size());
}

// A literal is split where a hex digit follows an escape, as in "\xC2" "b", because the escape
// would otherwise swallow the letter. The row names become test names, so they must be unique and
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8DecodeTable,
    testing::Values(
        DecodeCase{"Empty", "", U""},
        DecodeCase{"Ascii", "abc", U"abc"},
        DecodeCase{"Nul", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
        DecodeCase{"OneByteMax", "\x7F", U"\x7F"},
        DecodeCase{"TwoByteMin", "\xC2\x80", U"\x80"},
        DecodeCase{"TwoByteMax", "\xDF\xBF", U"\u07FF"},
        DecodeCase{"ThreeByteMin", "\xE0\xA0\x80", U"\u0800"},
        DecodeCase{"ThreeByteBelowSurrogates", "\xED\x9F\xBF", U"\uD7FF"},
        DecodeCase{"ThreeByteAboveSurrogates", "\xEE\x80\x80", U"\uE000"},
        DecodeCase{"ThreeByteMax", "\xEF\xBF\xBF", U"\uFFFF"},
        DecodeCase{"FourByteMin", "\xF0\x90\x80\x80", U"\U00010000"},
        DecodeCase{"FourByteEmoji", "\xF0\x9F\x98\x80", U"\U0001F600"},
        DecodeCase{"FourByteMax", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        DecodeCase{"Mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", U"a\u00E9\u20AC\U0001F600z"},
        // Overlong forms: C0 and C1 can never lead; E0 and F0 need a high
        // enough second byte. Each byte that cannot continue is its own subpart.
        DecodeCase{"OverlongTwoByteC0", "\xC0\x80", std::u32string{R, R}},
        DecodeCase{"OverlongTwoByteC1", "\xC1\xBF", std::u32string{R, R}},
        DecodeCase{"OverlongThreeByte", "\xE0\x80\x80", std::u32string{R, R, R}},
        DecodeCase{"OverlongThreeByteMax", "\xE0\x9F\xBF", std::u32string{R, R, R}},
        DecodeCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF", std::u32string{R, R, R, R}},
        // UTF-16 surrogates encoded as UTF-8.
        DecodeCase{"HighSurrogate", "\xED\xA0\x80", std::u32string{R, R, R}},
        DecodeCase{"LowSurrogate", "\xED\xBF\xBF", std::u32string{R, R, R}},
        // Past U+10FFFF.
        DecodeCase{"AboveMaxF4", "\xF4\x90\x80\x80", std::u32string{R, R, R, R}},
        DecodeCase{"AboveMaxF5", "\xF5\x80\x80\x80", std::u32string{R, R, R, R}},
        DecodeCase{"ByteFF", "\xFF", std::u32string{R}},
        // Truncated sequences are one subpart, and the byte that broke one is
        // read again.
        DecodeCase{"TruncatedTwoAtEnd", "a\xC3", std::u32string{U'a', R}},
        DecodeCase{"TruncatedThreeAtEnd", "\xE2\x82", std::u32string{R}},
        DecodeCase{"TruncatedFourAtEnd", "\xF0\x9F\x98", std::u32string{R}},
        DecodeCase{"TruncatedThenAscii", "\xE2\x82?", std::u32string{R, U'?'}},
        DecodeCase{"TruncatedThenValid", "\xF0\x9F\xC3\xA9", std::u32string{R, U'\u00E9'}},
        DecodeCase{"LoneContinuation", "\x80", std::u32string{R}},
        DecodeCase{"ContinuationRun", "\x80\xBF\x80", std::u32string{R, R, R}},
        DecodeCase{"OverlongLeadThenStray", "\xF0\x80", std::u32string{R, R}},
        // The Unicode Standard's example of maximal subparts (table 3-8).
        DecodeCase{"StandardExample", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
                   std::u32string{U'a', R, R, R, U'b', R, U'c', R, R, U'd'}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Utf8Encode, RoundTripsEveryScalarValue) {
    std::string encoded;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values and would come back as U+FFFD, so the loop jumps over
        // D800 to DFFF.
        if (c == 0xD800) c = 0xE000;
        // appendUtf8 adds to the end, so without this the decoder would read the first character
        // again each time.
        encoded.clear();
        appendUtf8(encoded, c);
        const Utf8Step step = decodeUtf8At(encoded, 0);
        // U+FFFD itself passes through here and must count as valid, so the flag can't be derived
        // from the code point alone.
        ASSERT_TRUE(step.valid) << std::hex << static_cast<unsigned long>(c);
        ASSERT_EQ(step.codePoint, c);
        ASSERT_EQ(step.length, encoded.size());
        ASSERT_EQ(encoded.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
    }
}

// The values are both ends of the surrogate range, the first value past U+10FFFF and the largest
// 32-bit one.
TEST(Utf8Encode, WritesNonScalarValuesAsReplacement) {
    for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}})
        EXPECT_EQ(encodeUtf8(std::u32string(1, c)), "\xEF\xBF\xBD") << std::hex << static_cast<unsigned long>(c);
}

}  // namespace
}  // namespace kivo
