/*
 * Checks reading, printing and ordering of version text. The helper v turns literals that should
 * parse into values for the printing, equality and order tests, while the reject table calls the
 * parser directly to see its error. Ordering and equality both take build metadata into account,
 * so two versions that differ only there are neither equal nor tied; standard SemVer precedence
 * ignores that part, and the order table depends on it.
 */
#include "common/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo {
namespace {

// Returns a value, so it can't use an ASSERT macro, which needs a void function. A text that fails
// to parse is recorded as a failure and a default version is returned, which lets the calling test
// go on without dereferencing an error.
SemVer v(const char* text) {
    auto parsed = SemVer::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    return parsed.ok() ? *parsed : SemVer{};
}

TEST(SemVerParse, ReadsEveryPart) {
    const SemVer version = v("1.22.333-alpha.1.x-y+build.007.Z");
    EXPECT_EQ(version.major, 1u);
    EXPECT_EQ(version.minor, 22u);
    EXPECT_EQ(version.patch, 333u);
    // Only the first hyphen starts the pre-release; the later one in "x-y" belongs to the
    // identifier. Identifiers are kept as text, which is how build "007" keeps its zeros.
    EXPECT_EQ(version.preRelease, (std::vector<std::string>{"alpha", "1", "x-y"}));
    EXPECT_EQ(version.build, (std::vector<std::string>{"build", "007", "Z"}));
    // The largest value 64 bits can hold, 2^64 - 1; the Overflow row below is one higher and must
    // be refused.
    EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(SemVerParse, PrintsCanonicalText) {
    for (const char* text : {"0.0.0", "0.1.10", "1.0.0-rc.1", "1.0.0+build.5", "1.0.0-0.3.7+exp.sha.5114f85",
                             "1.0.0-x-y-z.--"})
        EXPECT_EQ(v(text).toString(), text);
}

struct BadVersion {
    const char* name;
    const char* text;
    // Compared as a whole, so a change of wording in the parser breaks its row.
    const char* message;
};

class SemVerRejects : public testing::TestWithParam<BadVersion> {};

TEST_P(SemVerRejects, WithMessage) {
    const auto parsed = SemVer::parse(GetParam().text);
    ASSERT_FALSE(parsed.ok()) << GetParam().text;
    EXPECT_EQ(parsed.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SemVerRejects,
    testing::Values(
        BadVersion{"Empty", "", "empty string, expected a semver version"},
        BadVersion{"LeadingV", "v1.0.0", "unexpected character 'v' while parsing major version number"},
        BadVersion{"MajorOnly", "1", "unexpected end of input while parsing minor version number"},
        BadVersion{"TwoParts", "1.2", "unexpected end of input while parsing patch version number"},
        BadVersion{"TrailingDot", "1.2.", "unexpected end of input while parsing patch version number"},
        BadVersion{"FourParts", "1.2.3.4", "unexpected character '.' after patch version number"},
        BadVersion{"LeadingZero", "01.2.3", "invalid leading zero in major version number"},
        BadVersion{"LeadingZeroPatch", "1.2.03", "invalid leading zero in patch version number"},
        BadVersion{"Overflow", "18446744073709551616.0.0", "value of major version number is too large"},
        BadVersion{"Space", "1.2.3 ", "unexpected character ' ' after patch version number"},
        BadVersion{"Control", "1.2.3\n", "unexpected character '\\x0A' after patch version number"},
        BadVersion{"EmptyPre", "1.2.3-", "empty identifier segment in pre-release"},
        BadVersion{"EmptyPreSegment", "1.2.3-a..b", "empty identifier segment in pre-release"},
        BadVersion{"PreLeadingZero", "1.2.3-01", "invalid leading zero in pre-release identifier"},
        BadVersion{"PreBadChar", "1.2.3-a_b", "unexpected character '_' in pre-release"},
        BadVersion{"EmptyBuild", "1.2.3+", "empty identifier segment in build metadata"},
        BadVersion{"BuildPlus", "1.2.3+a+b", "unexpected character '+' in build metadata"},
        BadVersion{"PreAfterBuildPlusEmpty", "1.2.3-+a", "empty identifier segment in pre-release"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SemVerParse, AllowsLeadingZerosOnlyWhereSemVerDoes) {
    EXPECT_TRUE(SemVer::parse("1.2.3-0a").ok());   // alphanumeric, not numeric
    EXPECT_TRUE(SemVer::parse("1.2.3+001").ok());  // build metadata has no such rule
    EXPECT_TRUE(SemVer::parse("1.2.3-0").ok());
}

TEST(SemVerEquality, ComparesEveryPartIncludingBuild) {
    EXPECT_EQ(v("1.0.0-rc.1+b.1"), v("1.0.0-rc.1+b.1"));
    EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
    // Numerically equal but different text, so not equal. The order must agree, and its table
    // ranks "1" below "01".
    EXPECT_NE(v("1.0.0+1"), v("1.0.0+01"));
    EXPECT_NE(v("1.0.0"), v("1.0.0+a"));
    EXPECT_NE(v("1.0.0-rc.1"), v("1.0.0"));
}

// Each row: lower < higher, by the update check's order.
struct Ordered {
    const char* name;
    const char* lower;
    const char* higher;
};

class SemVerOrder : public testing::TestWithParam<Ordered> {};

TEST_P(SemVerOrder, LowerRanksBelowHigher) {
    const SemVer lower = v(GetParam().lower), higher = v(GetParam().higher);
    // Both directions and inequality are checked, so an order that contradicts itself or
    // operator== is caught.
    EXPECT_TRUE(lower < higher) << GetParam().lower << " < " << GetParam().higher;
    EXPECT_TRUE(higher > lower);
    EXPECT_FALSE(higher < lower);
    EXPECT_NE(lower, higher);
}

// Numeric identifiers compare by value and rank below alphanumeric ones. The huge pre-release pair
// has 20 and 21 digits, more than 64 bits can hold, so its order can't come from converting to an
// integer of that size. In build metadata the value decides first and leading zeros break the tie:
// "002" is below "3", but "1" is below "01".
INSTANTIATE_TEST_SUITE_P(
    Table, SemVerOrder,
    testing::Values(
        Ordered{"Patch", "0.1.10", "0.1.11"},
        Ordered{"PatchNumeric", "0.1.9", "0.1.10"},
        Ordered{"MinorOverPatch", "0.1.99", "0.2.0"},
        Ordered{"MajorOverMinor", "1.99.99", "2.0.0"},
        Ordered{"PreReleaseAboveOlderRelease", "0.1.10", "0.1.11-beta.1"},
        Ordered{"ReleaseAbovePreRelease", "0.1.11-beta.1", "0.1.11"},
        Ordered{"PreNumericByValue", "1.0.0-beta.2", "1.0.0-beta.11"},
        Ordered{"PreNumericBelowAlpha", "1.0.0-alpha.1", "1.0.0-alpha.beta"},
        Ordered{"PreAlphaByAscii", "1.0.0-Beta", "1.0.0-alpha"},
        Ordered{"PreLongerAbovePrefix", "1.0.0-alpha", "1.0.0-alpha.1"},
        Ordered{"PreHugeNumbers", "1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
        Ordered{"BuildAbsentLowest", "1.0.0", "1.0.0+0"},
        Ordered{"BuildNumericByValue", "1.0.0+9", "1.0.0+10"},
        Ordered{"BuildFewerLeadingZerosFirst", "1.0.0+1", "1.0.0+01"},
        Ordered{"BuildValueBeforeZeros", "1.0.0+002", "1.0.0+3"},
        Ordered{"BuildNumericBelowAlpha", "1.0.0+999", "1.0.0+a"},
        Ordered{"BuildAlphaByAscii", "1.0.0+Z", "1.0.0+a"},
        Ordered{"BuildLongerAbovePrefix", "1.0.0+a.b", "1.0.0+a.b.c"},
        Ordered{"BuildOnlyBreaksTies", "1.0.0-rc.1+zzz", "1.0.0-rc.2+aaa"},
        Ordered{"PreReleaseWinsOverBuild", "1.0.0-rc.1+zzz", "1.0.0+aaa"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SemVerOrder, EqualVersionsCompareEqual) {
    EXPECT_TRUE(v("1.0.0-rc.1+b.01") <= v("1.0.0-rc.1+b.01"));
    EXPECT_TRUE((v("1.0.0-rc.1+b.01") <=> v("1.0.0-rc.1+b.01")) == 0);
}

}  // namespace
}  // namespace kivo
