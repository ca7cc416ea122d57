/*
 * Pins which bytes each encode set covers, then how encoding and decoding treat text. The table
 * test lists a set's printable members and compares the whole string, so both a missing and an
 * extra byte fail, and it checks control and high bytes apart. Later tests go through literal
 * strings, including NUL bytes and malformed escapes.
 */
#include "common/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// The printable ASCII bytes a set encodes, in byte order.
std::string printableMembers(const PercentEncodeSet& set) {
    std::string members;
    for (int c = 0x20; c < 0x7F; ++c)
        if (set.contains(static_cast<unsigned char>(c))) members.push_back(static_cast<char>(c));
    return members;
}

struct SetCase {
    // Becomes part of the test name, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char* name;
    PercentEncodeSet set;
    const char* printable;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// parameter would be shown as raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class PercentEncodeSetTable : public testing::TestWithParam<SetCase> {};

TEST_P(PercentEncodeSetTable, EncodesExactlyTheStandardsBytes) {
    const SetCase& c = GetParam();
    EXPECT_EQ(printableMembers(c.set), c.printable);
    for (int b = 0; b < 0x20; ++b) EXPECT_TRUE(c.set.contains(static_cast<unsigned char>(b))) << b;
    EXPECT_TRUE(c.set.contains(0x7F));
    EXPECT_TRUE(c.set.contains(0x80));
    EXPECT_TRUE(c.set.contains(0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    Sets, PercentEncodeSetTable,
    testing::Values(SetCase{"C0Control", kC0ControlSet, ""},
                    SetCase{"Fragment", kFragmentSet, " \"<>`"},
                    SetCase{"Query", kQuerySet, " \"#<>"},
                    SetCase{"SpecialQuery", kSpecialQuerySet, " \"#'<>"},
                    SetCase{"Path", kPathSet, " \"#<>?^`{}"},
                    SetCase{"Userinfo", kUserinfoSet, " \"#/:;<=>?@[\\]^`{|}"},
                    SetCase{"Component", kComponentSet, " \"#$%&+,/:;<=>?@[\\]^`{|}"},
                    SetCase{"FormUrlencoded", kFormUrlencodedSet, " !\"#$%&'()+,/:;<=>?@[\\]^`{|}~"}),
    [](const testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

TEST(PercentEncode, EncodesMembersAsUpperCaseHexOfEachByte) {
    EXPECT_EQ(percentEncode("a b\xC3\xA9%", kQuerySet), "a%20b%C3%A9%");
    // The explicit length keeps the leading NUL, which would otherwise end the string at once.
    EXPECT_EQ(percentEncode(std::string_view("\0x\x7F", 3), kC0ControlSet), "%00x%7F");
    EXPECT_EQ(percentEncode("", kPathSet), "");
    std::string out = "pre:";
    percentEncodeAppend(out, "{x}", kPathSet);
    EXPECT_EQ(out, "pre:%7Bx%7D");
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    EXPECT_EQ(percentDecode("%41%4a%4A"), "AJJ");
    EXPECT_EQ(percentDecode("%zz%4%"), "%zz%4%");
    EXPECT_EQ(percentDecode("a%00b"), std::string("a\0b", 3));
    EXPECT_EQ(percentDecode("%C3%A9+"), "\xC3\xA9+");
    // The first % is not followed by two hex digits, so it stays, and decoding resumes at the next
    // byte, where %41 becomes A.
    EXPECT_EQ(percentDecode("%%41"), "%A");
}

TEST(EncodeUriComponent, MatchesJavaScript) {
    EXPECT_EQ(encodeUriComponent("plugin:app|version"), "plugin%3Aapp%7Cversion");
    EXPECT_EQ(encodeUriComponent("AZaz09-_.!~*'()"), "AZaz09-_.!~*'()");
    EXPECT_EQ(encodeUriComponent(" \"#$%&+,/:;<=>?@[\\]^`{|}"),
              "%20%22%23%24%25%26%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D");
    EXPECT_EQ(encodeUriComponent("\xC3\xA9\x7F\n"), "%C3%A9%7F%0A");
}

}  // namespace
}  // namespace kivo
