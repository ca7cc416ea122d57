/*
 * Checks which header names and values are accepted, which error text validateHeader gives, and
 * how names compare. Names must be non-empty tokens, while values may be empty and may hold spaces
 * and tabs.
 */
#include "common/http_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

TEST(HttpHeaderName, AcceptsTokens) {
    for (const char* name : {"Accept", "x-request-id", "X_Custom.1", "!#$%&'*+-.^_`|~", "a"})
        EXPECT_TRUE(isValidHeaderName(name)) << name;
}

TEST(HttpHeaderName, RejectsNonTokens) {
    // The explicit length 3 keeps the NUL inside the string; as a plain C string it would shrink
    // to the valid name `a`.
    for (const std::string& name : std::vector<std::string>{"", "Bad Name", "a:b", "a\tb", "(x)", "a/b", "a\"b", "a,b", "a;b", "{x}", "a@b",
                                   "a\r\nb", std::string("a\0b", 3), "\xC3\xA9", "a\x7F"})
        EXPECT_FALSE(isValidHeaderName(name)) << name;
}

TEST(HttpHeaderValue, AcceptsVisibleAsciiSpaceAndTab) {
    for (const char* value : {"", "application/json", " padded ", "a\tb", "~!@#$%^&*()\"\\"})
        EXPECT_TRUE(isValidHeaderValue(value)) << value;
}

TEST(HttpHeaderValue, RejectsControlsAndNonAscii) {
    for (const std::string& value : std::vector<std::string>{"a\r\nInjected: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x01", "a\x7F",
                                    "caf\xC3\xA9"})
        EXPECT_FALSE(isValidHeaderValue(value)) << value;
}

TEST(HttpHeader, ValidateReportsThePageTexts) {
    EXPECT_TRUE(validateHeader("Accept", "text/plain").ok());
    // Name and value are both bad here, and the name's error is the one reported.
    EXPECT_EQ(validateHeader("Bad Name", "a\nb").error(), "invalid HTTP header name");
    EXPECT_EQ(validateHeader("Accept", "a\nb").error(), "failed to parse header value");
}

TEST(HttpHeader, NamesCompareWithoutCase) {
    EXPECT_TRUE(headerNamesEqual("accept", "Accept"));
    EXPECT_TRUE(headerNamesEqual("X-A", "x-a"));
    EXPECT_FALSE(headerNamesEqual("Accept", "Accept-Encoding"));
    // `_` is 0x5F and differs from 0x7F only in bit 0x20, so folding case by setting that bit on
    // every byte would wrongly make these equal.
    EXPECT_FALSE(headerNamesEqual("a_", "A\x7F"));  // only letters fold
}

}  // namespace
}  // namespace kivo
