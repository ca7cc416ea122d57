/*
 * Pins down the glob dialect behind globMatch and Glob: `*` runs over characters of any kind,
 * slashes included, `?` takes one code point, brackets hold sets, ranges and negations, and the
 * pattern must cover the whole text with case respected. A table drives one parameterised test, so
 * each row runs and fails as a test of its own. Two plain tests add a Glob object used for several
 * texts and a pattern that is costly to match by retrying.
 */
#include "common/glob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kivo {
namespace {

// `name` becomes part of the gtest test name, so it must be unique in the table and hold only
// ASCII letters, digits and underscores.
struct GlobCase {
    const char* name;
    const char* pattern;
    std::string text;
    bool matches;
};

class GlobMatch : public testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, WholeText) {
    EXPECT_EQ(globMatch(GetParam().pattern, GetParam().text), GetParam().matches)
        << GetParam().pattern << " vs " << GetParam().text;
}

// In BacktrackingStar the first b after an a is at index 4 of `xaxxbxab`, which leaves `xab` over,
// so the second star has to stretch until the b at index 7 ends the text. BacktrackingStarMiss
// drops that last b, and no stretch helps. `\xC3\xA9` is two bytes but one code point, so a single
// `?` covers it.
INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatch,
    testing::Values(
        GlobCase{"Literal", "main", "main", true},
        GlobCase{"CaseSensitive", "main", "Main", false},
        GlobCase{"WholeStringNotPrefix", "main", "main2", false},
        GlobCase{"WholeStringNotSuffix", "main", "xmain", false},
        GlobCase{"StarMatchesEmpty", "main*", "main", true},
        GlobCase{"StarAlone", "*", "", true},
        GlobCase{"EmptyPatternEmptyText", "", "", true},
        GlobCase{"EmptyPatternText", "", "a", false},
        GlobCase{"StarCrossesSlash", "https://*", "https://example.com/a/b?c=d#e", true},
        GlobCase{"OpenerHttpsNotHttp", "https://*", "http://example.com/", false},
        GlobCase{"OpenerMailto", "mailto:*", "mailto:someone@example.com", true},
        GlobCase{"OpenerTel", "tel:*", "tel:+123", true},
        GlobCase{"OpenerSchemeCase", "https://*", "HTTPS://example.com", false},
        GlobCase{"QuestionOneChar", "win-?", "win-1", true},
        GlobCase{"QuestionNotZero", "win-?", "win-", false},
        GlobCase{"QuestionNotTwo", "win-?", "win-12", false},
        GlobCase{"QuestionOneCodePoint", "?", "\xC3\xA9", true},
        GlobCase{"QuestionOneInvalidByte", "a?", "a\xFF", true},
        GlobCase{"Class", "[abc]x", "bx", true},
        GlobCase{"ClassMiss", "[abc]x", "dx", false},
        GlobCase{"Range", "v[0-9]", "v7", true},
        GlobCase{"RangeMiss", "v[0-9]", "va", false},
        GlobCase{"SeveralRanges", "[a-cx-z]", "y", true},
        GlobCase{"NegatedBang", "[!a]", "b", true},
        GlobCase{"NegatedBangMiss", "[!a]", "a", false},
        GlobCase{"NegatedCaret", "[^a-z]", "A", true},
        GlobCase{"NegatedCaretMiss", "[^a-z]", "q", false},
        GlobCase{"BracketFirstIsMember", "[]]", "]", true},
        GlobCase{"NegatedBracketFirst", "[!]]", "]", false},
        GlobCase{"DashLastIsMember", "[a-]", "-", true},
        GlobCase{"LiteralStar", "a[*]b", "a*b", true},
        GlobCase{"LiteralStarMiss", "a[*]b", "axb", false},
        GlobCase{"LiteralQuestion", "a[?]", "a?", true},
        GlobCase{"UnclosedBracketIsLiteral", "a[b", "a[b", true},
        GlobCase{"UnclosedBracketNotClass", "a[b", "ab", false},
        GlobCase{"ReversedRangeMatchesNothing", "[z-a]", "m", false},
        GlobCase{"UnicodeClass", "[\xC3\xA9\xC3\xA8]", "\xC3\xA8", true},
        GlobCase{"BacktrackingStar", "*a*b", "xaxxbxab", true},
        GlobCase{"BacktrackingStarMiss", "*a*b", "xaxxbxa", false},
        GlobCase{"StarThenLiteralAtEnd", "*.json", "a.json.bak", false},
        GlobCase{"ConsecutiveStars", "a**b", "ab", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Glob, ReusesOnePattern) {
    const Glob pattern("label-*");
    EXPECT_EQ(pattern.pattern(), "label-*");
    EXPECT_TRUE(pattern.matches("label-1"));
    // The star may stand for nothing, but the dash before it is literal, which is why `label`
    // fails below.
    EXPECT_TRUE(pattern.matches("label-"));
    EXPECT_FALSE(pattern.matches("label"));
}

// A backtracking matcher takes exponential time here; this one stays linear
// in pattern x text and finishes at once.
TEST(Glob, PathologicalPatternIsNotExponential) {
    // With no b in the text the first pattern can only fail, after a retrying matcher has tried
    // every split of the letters among the stars. No time is measured: such a matcher would show
    // as a test that does not end.
    const std::string text(20000, 'a');
    EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*a*a*b", text));
    EXPECT_TRUE(globMatch("*a*a*a*a*a*a*a*a*a*a*", text));
}

}  // namespace
}  // namespace kivo
