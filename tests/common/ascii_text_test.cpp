/*
 * Checks that the two trim functions, one for both ends and one for the end alone, remove the six
 * ASCII white space characters and keep the other bytes tried here.
 */
#include "common/ascii_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivo {
namespace {

TEST(AsciiText, TrimTakesTheCLocalesWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view trimmed;
        std::string_view endTrimmed;
    };
    // The NUL case gives its length of 3, as a view made from the bare literal would stop at the
    // first NUL and be empty.
    const Case cases[] = {
        {"empty", "", "", ""},
        {"only white space", " \t\r\n\v\f", "", ""},
        {"both ends", " \tx y\r\n", "x y", " \tx y"},
        {"inside stays", "a \t b", "a \t b", "a \t b"},
        {"a NUL is no space", std::string_view("\0a\0", 3), std::string_view("\0a\0", 3),
         std::string_view("\0a\0", 3)},
        // U+00A0 NO-BREAK SPACE and U+2003 EM SPACE: their bytes are above 0x7F.
        {"Unicode spaces stay", "\xc2\xa0x\xe2\x80\x83", "\xc2\xa0x\xe2\x80\x83", "\xc2\xa0x\xe2\x80\x83"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimAsciiSpace(c.text), c.trimmed) << c.name;
        EXPECT_EQ(trimAsciiSpaceEnd(c.text), c.endTrimmed) << c.name;
    }
}

}  // namespace
}  // namespace kivo
