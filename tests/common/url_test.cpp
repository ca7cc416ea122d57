/*
 * Checks the URL parser in two ways: hand-written tables with exact expected results, and bulk
 * runs over two WPT JSON files. The tables share one shape: a case struct holds the data, a
 * parameterised test body feeds it to Url, and the instantiation names each case after its name
 * field. The WPT runs load a file, turn mismatches into text lines and assert after the loop that
 * no line was collected, so one run shows all the problems at once. The known-failure maps excuse
 * listed cases, but a listed case that passes or never turns up is itself reported. Between the
 * two stand direct tests of threading, host parsing, scheme lookups and raw record fields.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kivo {
namespace {

using nlohmann::json;

// The conformance data ships in tests/data/wpt, so a missing or unreadable
// file is a broken checkout or build setting: it fails the test, never skips it.
std::optional<json> loadWptFile(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(KIVO_WPT_DIR) / name;
    std::ifstream in(path);
    if (!in) {
        // ADD_FAILURE records the failure and lets the function go on to return a value; the
        // ASSERT macros return without one and so compile only in void functions. The caller must
        // therefore check the optional and stop the test itself.
        ADD_FAILURE() << "cannot read conformance data " << path << " (KIVO_WPT_DIR=\"" << KIVO_WPT_DIR << "\")";
        return std::nullopt;
    }
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "conformance data " << path << " is not valid JSON: " << e.what();
        return std::nullopt;
    }
}

// Dumping through JSON adds the quotes and escapes control characters, so a tab or newline in a
// test input stays visible in a report. With default arguments dump() throws on invalid UTF-8, so
// pass only valid text here.
std::string quoted(const std::string& s) { return json(s).dump(); }

// WPT cases this implementation is known to fail, keyed by input (and base,
// after a space, when the case has one), with the reason. A case that starts
// passing must be taken off the list, so the list stays honest.
const std::map<std::string, std::string> kUrlTestDataKnownFailures = {};

// toascii.json cases known to fail, keyed by input.
const std::map<std::string, std::string> kToAsciiKnownFailures = {};

// ---------------------------------------------------------------------------
// Behaviour the WPT data does not pin down: error texts, invalid UTF-8, the
// state overrides URL Pattern relies on, and how ICU's UTS #46 is applied.

struct ParseCase {
    // Becomes part of the test's name, so it must be unique within its table and keep to the
    // characters GoogleTest accepts there: letters, digits and underscore.
    const char* name;
    std::string input;
    const char* base;  // nullptr: no base
    // Error texts are compared in full, so rewording a parser message means changing this table
    // too.
    const char* expected;  // href, or the error text when `fails`
    bool fails = false;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it the parameter would be shown as a dump of its raw bytes, pointers included.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class UrlParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParseTable, GivesHrefOrError) {
    const ParseCase& c = GetParam();
    // A null base selects the one-argument overload. Otherwise the base goes in as text, so its
    // own parse errors are covered here as well; the WPT runner below passes an already parsed Url
    // instead.
    auto url = c.base ? Url::parse(c.input, std::string_view(c.base)) : Url::parse(c.input);
    if (c.fails) {
        // The streamed operand is evaluated only when the assertion fails, which is when url does
        // hold a value, so href() is not reached on an error result.
        ASSERT_FALSE(url) << url->href();
        EXPECT_EQ(url.error(), c.expected);
    } else {
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), c.expected);
        // Serialising must be stable: parsing an href again has to give the same href. This
        // catches output that would be read differently the second time, such as a path starting
        // with two slashes being taken for a host.
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->href(), url->href());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParseTable,
    testing::Values(
        ParseCase{"Canonicalises", " HTTPS://User:Pw@EXAMPLE.com:443/a/./b/../c?q r#f g\n", nullptr,
                  "https://User:Pw@example.com/a/c?q%20r#f%20g"},
        ParseCase{"RelativeWithoutBase", "/path", nullptr, "relative URL without a base", true},
        ParseCase{"RelativeWithBase", "../d?x", "http://h/a/b/c", "http://h/a/d?x"},
        ParseCase{"BadBase", "x", "not a url", "invalid base URL: relative URL without a base", true},
        ParseCase{"RelativeAgainstOpaqueBase", "x", "mailto:a@b", "relative URL against a base with an opaque path", true},
        ParseCase{"FragmentAgainstOpaqueBase", "#f", "mailto:a@b", "mailto:a@b#f"},
        ParseCase{"InvalidUtf8Byte", "http://h/\xFF", nullptr, "http://h/%EF%BF%BD"},
        ParseCase{"TruncatedUtf8", "http://h/\xE2\x82?", nullptr, "http://h/%EF%BF%BD?"},
        ParseCase{"OverlongLeadThenStray", "http://h/\xF0\x80", nullptr, "http://h/%EF%BF%BD%EF%BF%BD"},
        ParseCase{"InvalidUtf8InHost", "http://%C3/", nullptr, "invalid domain: string contains a disallowed character", true},
        ParseCase{"Ipv4Forms", "http://0x7F.1/", nullptr, "http://127.0.0.1/"},
        ParseCase{"Ipv4TooLarge", "http://4294967296/", nullptr, "invalid IPv4 address: out of range", true},
        ParseCase{"Ipv6Compressed", "http://[0:0:1:0:0:0:0:1]:8080/", nullptr, "http://[0:0:1::1]:8080/"},
        ParseCase{"Ipv6Invalid", "http://[1::2::3]/", nullptr, "invalid IPv6 address", true},
        ParseCase{"PortOutOfRange", "http://h:65536/", nullptr, "invalid port: out of range", true},
        ParseCase{"PortNotANumber", "http://h:8a/", nullptr, "invalid port", true},
        ParseCase{"MissingHost", "http://user@/", nullptr, "missing host", true},
        ParseCase{"ForbiddenHostCodePoint", "http://a^b/", nullptr, "invalid host: forbidden code point", true},
        ParseCase{"IdnHost", "http://B\xC3\xBC" "cher.de/", nullptr, "http://xn--bcher-kva.de/"},
        ParseCase{"FileDriveLetter", "file:///C|/a/../../b", nullptr, "file:///C:/b"},
        ParseCase{"NonSpecialPathKeepsDoubleSlash", "web+x:/.//p", nullptr, "web+x:/.//p"},
        ParseCase{"OpaquePathSpaceBeforeQuery", "kivo:open  ?x", nullptr, "kivo:open %20?x"},
        ParseCase{"DeepLink", "kivo://some/path?a=b", nullptr, "kivo://some/path?a=b"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The origin is compared as text. A default port is dropped from it, a blob URL takes the origin
// of the http or https URL inside it, and schemes without a tuple origin give the literal string
// "null".
struct OriginCase {
    const char* name;
    const char* input;
    const char* origin;
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class UrlOriginTable : public testing::TestWithParam<OriginCase> {};

TEST_P(UrlOriginTable, SerialisesOrigin) {
    auto url = Url::parse(GetParam().input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->origin(), GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlOriginTable,
    testing::Values(OriginCase{"HttpsDefaultPort", "https://Example.com:443/x", "https://example.com"},
                    OriginCase{"HttpOtherPort", "http://example.com:8080/", "http://example.com:8080"},
                    OriginCase{"Websocket", "ws://[::1]:81/", "ws://[::1]:81"},
                    OriginCase{"BlobOfHttps", "blob:https://a.b:444/c", "https://a.b:444"},
                    OriginCase{"BlobOfFtp", "blob:ftp://a/", "null"},
                    OriginCase{"File", "file:///etc/hosts", "null"},
                    OriginCase{"CustomScheme", "kivo://deep/link", "null"},
                    OriginCase{"Asset", "lumen://localhost/index.html", "null"}),
    [](const testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

// One state-override run: start from `start` (or a new URL record when
// empty), run `input` with `state`, then compare the component `getter` reads.
struct OverrideCase {
    const char* name;
    const char* start;
    Url::StateOverride state;
    const char* input;
    bool fails;
    // Pointer to a const getter, so each row picks the component that shows the effect of its run.
    // Reading host or href instead of a single field also reveals side effects, such as a port
    // being dropped.
    std::string (Url::*getter)() const;
    const char* expected;  // component after the run (unchanged on failure)
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class UrlStateOverrideTable : public testing::TestWithParam<OverrideCase> {};

TEST_P(UrlStateOverrideTable, BehavesLikeTheStandardsSetterRuns) {
    const OverrideCase& c = GetParam();
    Url url;
    // Tests the first character: an empty start string skips the parse and leaves the
    // default-constructed record, which stands for a new URL without a scheme.
    if (*c.start) {
        auto parsed = Url::parse(c.start);
        ASSERT_TRUE(parsed) << parsed.error();
        url = *parsed;
    }
    // The run edits url in place and returns only a status. Rows marked as failing therefore also
    // check that the component they read still has its old value.
    auto status = Url::basicParse(c.input, url, c.state);
    EXPECT_EQ(status.ok(), !c.fails) << status.error();
    // The parentheses around url.*c.getter are required, because a call binds tighter than the .*
    // operator.
    EXPECT_EQ((url.*c.getter)(), c.expected);
}

using SO = Url::StateOverride;
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlStateOverrideTable,
    testing::Values(
        OverrideCase{"SchemeSpecialToSpecial", "https://h/", SO::SchemeStart, "HTTP:", false, &Url::protocol, "http:"},
        OverrideCase{"SchemeSpecialToOtherIgnored", "https://h/", SO::SchemeStart, "foo:", false, &Url::protocol, "https:"},
        OverrideCase{"SchemeOtherToSpecialIgnored", "foo://h/", SO::SchemeStart, "http:", false, &Url::protocol, "foo:"},
        OverrideCase{"SchemeToFileWithPortIgnored", "http://h:81/", SO::SchemeStart, "file:", false, &Url::protocol, "http:"},
        OverrideCase{"SchemeInvalid", "https://h/", SO::SchemeStart, "1x:", true, &Url::protocol, "https:"},
        OverrideCase{"SchemeDropsNewDefaultPort", "http://h:443/", SO::SchemeStart, "https:", false, &Url::host, "h"},
        OverrideCase{"Port", "https://h/", SO::Port, "8080", false, &Url::port, "8080"},
        OverrideCase{"PortDefaultBecomesNull", "https://h:8080/", SO::Port, "443", false, &Url::port, ""},
        OverrideCase{"PortStopsAtNonDigit", "https://h/", SO::Port, "12ab", false, &Url::port, "12"},
        OverrideCase{"PortOutOfRange", "https://h/", SO::Port, "65536", true, &Url::port, ""},
        OverrideCase{"Hostname", "https://dummy.invalid/", SO::Hostname, "Ex%41mple.COM", false, &Url::hostname, "example.com"},
        OverrideCase{"HostnameRefusesPort", "https://dummy.invalid/", SO::Hostname, "a:1", true, &Url::hostname, "dummy.invalid"},
        OverrideCase{"HostnameStopsAtHash", "https://dummy.invalid/", SO::Hostname, "bad#x", false, &Url::hostname, "bad"},
        OverrideCase{"HostnameForbidden", "https://dummy.invalid/", SO::Hostname, "a b", true, &Url::hostname, "dummy.invalid"},
        OverrideCase{"HostTakesPort", "https://dummy.invalid/", SO::Host, "h2:81", false, &Url::host, "h2:81"},
        OverrideCase{"FileHostLocalhost", "file://x/p", SO::Hostname, "localhost", false, &Url::href, "file:///p"},
        OverrideCase{"PathStartNonSpecial", "", SO::PathStart, "/a/./b/../c?d#e", false, &Url::pathname, "/a/c%3Fd%23e"},
        OverrideCase{"PathStartSpecialBackslash", "https://h", SO::PathStart, "\\x\\y", false, &Url::pathname, "//x/y"},
        OverrideCase{"QueryKeepsHash", "https://h/", SO::Query, "a b#c'", false, &Url::search, "?a%20b%23c%27"},
        OverrideCase{"QueryNonSpecialKeepsQuote", "foo://h/", SO::Query, "c'", false, &Url::search, "?c'"},
        OverrideCase{"Fragment", "https://h/", SO::Fragment, "a b`", false, &Url::hash, "#a%20b%60"},
        OverrideCase{"OpaquePathOnNewRecord", "", SO::OpaquePath, "x y\x01", false, &Url::pathname, "x y%01"},
        OverrideCase{"UsernameBypassesParser", "", SO::Username, "a@b:c", false, &Url::username, "a%40b%3Ac"},
        OverrideCase{"PasswordBypassesParser", "", SO::Password, "p/w", false, &Url::password, "p%2Fw"},
        OverrideCase{"NoneParsesWholeUrl", "https://h/", SO::None, "http://x/y", false, &Url::href, "http://x/y"},
        OverrideCase{"AuthorityRefused", "https://h/", SO::Authority, "x", true, &Url::href, "https://h/"}),
    [](const testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

struct DomainCase {
    const char* name;
    const char* input;
    // Only success or refusal is checked for a null value; the error text is left open, unlike in
    // ParseCase.
    const char* expected;  // nullptr: failure
    bool beStrict = false;
};

void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }

class UrlDomainToAsciiTable : public testing::TestWithParam<DomainCase> {};

TEST_P(UrlDomainToAsciiTable, ConvertsOrRefuses) {
    const DomainCase& c = GetParam();
    auto result = Url::domainToAscii(c.input, c.beStrict);
    if (c.expected) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.expected);
    } else {
        EXPECT_FALSE(result) << *result;
    }
}

// UTF-8 bytes are written as hex escapes, and literals are split, as in "\xBC" "cher.de", because
// a hex escape takes in all hex digits that follow and would swallow the "c". The pairs of rows
// matter: "xn--a.com" is all ASCII and passes unvalidated, but the same label beside a Unicode one
// is decoded and refused. U+2A74 maps to "::=", whose colon is forbidden in a host. The long label
// is accepted by default, though its encoded form exceeds the 63 octets DNS allows, and strict
// mode refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlDomainToAsciiTable,
    testing::Values(DomainCase{"AsciiLowerCased", "WWW.Example.COM", "www.example.com"},
                    DomainCase{"AsciiPunycodeNotValidated", "xn--a.com", "xn--a.com"},
                    DomainCase{"Unicode", "B\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
                    DomainCase{"IdeographicFullStop", "a\xE3\x80\x82" "b\xC3\xBC", "a.xn--b-eha"},
                    DomainCase{"CapitalSharpS", "\xE1\xBA\x9E", "xn--zca"},
                    // CheckHyphens is off for URLs, although ICU reports these.
                    DomainCase{"HyphensAt3And4", "ab--\xC3\xBC", "xn--ab---3ra"},
                    DomainCase{"LeadingHyphen", "-\xC3\xBC", "xn----eha"},
                    DomainCase{"TrailingHyphen", "\xC3\xBC-", "xn----dha"},
                    DomainCase{"ValidAceNextToUnicode", "xn--zca.\xC3\xBC", "xn--zca.xn--tda"},
                    DomainCase{"InvalidAceNextToUnicode", "xn--a.\xC3\xBC", nullptr},
                    DomainCase{"AceWithUnicode", "xn--t\xC3\xBC", nullptr},
                    DomainCase{"MappedToForbidden", "a\xE2\xA9\xB4" "b", nullptr},
                    DomainCase{"Percent", "a%b", nullptr},
                    DomainCase{"Empty", "", nullptr},
                    // Symbols are valid in UTS #46 (IDNA2008 alone refuses them).
                    DomainCase{"Symbol", "\xE2\x98\x83.net", "xn--n3h.net"},
                    DomainCase{"Emoji", "\xF0\x9F\x8D\xB7.com", "xn--uj8h.com"},
                    // Unicode 15.1 treatment applied over ICU's older tables.
                    DomainCase{"GeorgianCapitalMapsToSmall", "\xE1\x82\xA0", "xn--rkj"},
                    DomainCase{"GeorgianSmall", "\xE2\xB4\x80", "xn--rkj"},
                    DomainCase{"TurnedCapitalF", "\xE2\x84\xB2", "xn--73g"},
                    DomainCase{"CjkCompatibilityIdeograph", "\xF0\xAF\xA1\xB4", "xn--u2t"},
                    DomainCase{"DeprecatedFormatIgnored", "a\xE2\x81\xAF" "b\xC3\xBC", "xn--ab-yka"},
                    DomainCase{"BidiControlStillRefused", "a\xE2\x80\xAE" "b", nullptr},
                    // CheckBidi, CheckJoiners and Punycode validation stay on.
                    DomainCase{"BidiRule", "\xD9\x8A" "a", nullptr},
                    DomainCase{"JoinerOutOfContext", "\xE2\x80\x8D.example", nullptr},
                    DomainCase{"JoinerInContext", "\xE0\xB7\x81\xE0\xB7\x8A\xE2\x80\x8D\xE0\xB6\xBB\xE0\xB7\x93", "xn--10cl1a0b660p"},
                    DomainCase{"LeadingCombiningMark", "\xCC\x81" "a.com", nullptr},
                    DomainCase{"InvalidPunycodeNextToUnicode", "xn--0.\xC3\xBC", nullptr},
                    // VerifyDnsLength only with beStrict.
                    DomainCase{"LongUnicodeLabel", "x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\xA0",
                               "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
                    DomainCase{"StrictRefusesLongUnicodeLabel",
                               "x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\xA0", nullptr, true},
                    DomainCase{"EmptyLabelNextToUnicode", "x..\xC3\x9F", "x..xn--zca"},
                    DomainCase{"StrictRefusesEmptyLabel", "x..\xC3\x9F", nullptr, true},
                    DomainCase{"StrictAcceptsUnicode", "B\xC3\xBC" "cher.de", "xn--bcher-kva.de", true},
                    DomainCase{"StrictRefusesUnderscoreNextToUnicode", "a_b.\xC3\xBC", nullptr, true},
                    DomainCase{"StrictRefusesUnderscore", "a_b.com", nullptr, true},
                    DomainCase{"StrictAcceptsHostName", "a-b.com", "a-b.com", true}),
    [](const testing::TestParamInfo<DomainCase>& info) { return std::string(info.param.name); });

// Parsing happens on several threads, and the IDNA objects are made on first
// use: here every thread makes that first use at once (each test runs in a
// process of its own under ctest).
TEST(UrlDomainToAscii, FirstUseFromSeveralThreadsAgrees) {
    constexpr int kThreads = 8;
    // Holds the threads back until all of them have been created; without it the first could
    // finish its setup before the last one exists, and the race would not be exercised.
    std::atomic<bool> start{false};
    // Workers only count mismatches, and the main thread makes the single assertion after joining.
    // This keeps up to 1600 failing rounds from flooding the output.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The lambda captures by reference, so start and wrong must outlive the threads; the joins
        // below guarantee that.
        threads.emplace_back([&] {
            while (!start.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                auto lenient = Url::domainToAscii("B\xC3\xBC" "cher.de");
                // Strict and lenient conversions alternate so that both settings get their first
                // use under contention. The sharp s must be kept and encoded, not mapped to "ss",
                // which would give plain "fass.de".
                auto strict = Url::domainToAscii("fa\xC3\x9F.de", true);
                if (!lenient || *lenient != "xn--bcher-kva.de" || !strict || *strict != "xn--fa-hia.de") ++wrong;
            }
        });
    }
    start = true;
    // Joining comes before reading wrong, so the count is final, and before the vector is
    // destroyed, since destroying a joinable std::thread ends the process.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The second argument selects opaque host parsing. With false, "%41" is decoded to "A" and
// lower-cased; with true, it stays as written and non-ASCII bytes are percent-encoded.
TEST(UrlHostParser, ParsesEachHostKind) {
    // The dotted tail is folded into two hex groups: 1.2 is 0x0102 and 3.4 is 0x0304, printed
    // without leading zeros as 102:304.
    EXPECT_EQ(*Url::parseHost("[::FFFF:1.2.3.4]", false), "[::ffff:102:304]");
    EXPECT_EQ(*Url::parseHost("0x7f.1", false), "127.0.0.1");
    EXPECT_EQ(*Url::parseHost("Ex%41mple", false), "example");
    EXPECT_EQ(*Url::parseHost("Ex%41mple", true), "Ex%41mple");
    EXPECT_EQ(*Url::parseHost("\xC3\xA9", true), "%C3%A9");
    // A numeric last part commits the host to IPv4 parsing, so five parts are an error and not a
    // fallback to a domain name.
    EXPECT_FALSE(Url::parseHost("1.2.3.4.5", false));
    EXPECT_FALSE(Url::parseHost("a b", true));
    EXPECT_FALSE(Url::parseHost("[::1", false));
}

TEST(UrlSchemes, KnowsSpecialSchemesAndDefaultPorts) {
    EXPECT_EQ(Url::defaultPort("http"), 80);
    EXPECT_EQ(Url::defaultPort("wss"), 443);
    EXPECT_EQ(Url::defaultPort("ftp"), 21);
    // "file" is special yet has no default port, so an empty result here does not mean that the
    // scheme is not special.
    EXPECT_EQ(Url::defaultPort("file"), std::nullopt);
    EXPECT_TRUE(Url::isSpecialScheme("file"));
    // The lookup is case-sensitive, so callers have to lower-case the scheme first.
    EXPECT_FALSE(Url::isSpecialScheme("HTTP"));
    EXPECT_FALSE(Url::isSpecialScheme("kivo"));
}

TEST(UrlRecord, ExposesRawFields) {
    auto url = Url::parse("http://h:81/a/b?q");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->hostSerialized(), "h");
    EXPECT_EQ(url->portNumber(), 81);
    EXPECT_EQ(url->pathSegments(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(url->query(), "q");
    // A missing component is nullopt in the raw field, but the matching getter, hash(), returns an
    // empty string.
    EXPECT_EQ(url->fragment(), std::nullopt);
    EXPECT_FALSE(url->hasOpaquePath());
    EXPECT_EQ(url->hash(), "");
    auto opaque = Url::parse("mailto:x?");
    ASSERT_TRUE(opaque);
    EXPECT_TRUE(opaque->hasOpaquePath());
    // "mailto:x?" has a query that is present but empty. search() hides this by returning "",
    // while query() keeps it apart from nullopt, which is what lets the href retain its "?".
    EXPECT_EQ(opaque->search(), "");
    EXPECT_EQ(opaque->query(), "");
}

// ---------------------------------------------------------------------------
// WPT conformance

std::string caseKey(const json& test) {
    std::string key = test["input"].get<std::string>();
    if (test.contains("base") && test["base"].is_string()) key += " " + test["base"].get<std::string>();
    return key;
}

// Runs one urltestdata.json case; returns the mismatches found.
std::vector<std::string> checkUrlCase(const json& test) {
    std::vector<std::string> problems;
    const std::string input = test["input"];
    // Placeholder only; both branches below overwrite it before it is read.
    Result<Url> url = makeError("not parsed");
    if (test.contains("base") && test["base"].is_string()) {
        auto base = Url::parse(test["base"].get<std::string>());
        // Counts as a mismatch even for a case that expects failure, because the input itself was
        // never tried.
        if (!base) return {"base does not parse: " + base.error()};
        // Passes a pointer into the local base result, so the parse has to happen inside this
        // block.
        url = Url::parse(input, &*base);
    } else {
        url = Url::parse(input);
    }
    // The "failure" member is present only on cases meant to fail, hence the default of false. For
    // those the components are not compared.
    if (test.value("failure", false)) {
        if (url) problems.push_back("expected failure, got " + quoted(url->href()));
        return problems;
    }
    if (!url) return {"expected success, got error " + quoted(url.error())};
    const std::pair<const char*, std::string> fields[] = {
        {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
        {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
        {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
        {"hash", url->hash()},         {"origin", url->origin()},
    };
    for (const auto& [name, actual] : fields) {
        // Cases need not list every component, for instance the origin, and what a case leaves out
        // is not compared.
        if (!test.contains(name)) continue;
        const std::string expected = test[name];
        if (actual != expected) problems.push_back(std::string(name) + " " + quoted(actual) + " != " + quoted(expected));
    }
    return problems;
}

TEST(UrlWpt, UrlTestDataConformance) {
    auto data = loadWptFile("urltestdata.json");
    ASSERT_TRUE(data.has_value());
    int checked = 0;
    int passed = 0;
    // Keys from the known-failure list that were met in the data; the loop after the cases uses it
    // to find stale entries.
    std::set<std::string> knownSeen;
    std::vector<std::string> report;
    for (const auto& test : *data) {
        // The array mixes cases with plain strings that serve as section comments.
        if (!test.is_object()) continue;
        ++checked;
        const std::string key = caseKey(test);
        const auto problems = checkUrlCase(test);
        if (problems.empty()) ++passed;
        // Four outcomes follow: pass and unlisted is silent, fail and listed is excused, pass and
        // listed is reported, fail and unlisted is reported with its mismatches.
        const bool known = kUrlTestDataKnownFailures.count(key) > 0;
        if (known) knownSeen.insert(key);
        if (problems.empty() && known) report.push_back("now passes, remove from the known failures: " + quoted(key));
        if (!problems.empty() && !known) {
            std::string line = quoted(key) + ":";
            for (const auto& p : problems) line += "\n    " + p;
            report.push_back(line);
        }
    }
    // Catches entries whose case was changed or removed when the data was updated, which would
    // otherwise linger unnoticed.
    for (const auto& [key, reason] : kUrlTestDataKnownFailures)
        if (!knownSeen.count(key)) report.push_back("known failure not in the data: " + quoted(key));
    std::string all;
    for (const auto& line : report) all += line + "\n";
    EXPECT_TRUE(report.empty()) << report.size() << " problem(s) in " << checked << " cases:\n" << all;
    // A floor on the number of cases: a data file that is valid JSON but nearly empty would leave
    // the report empty and pass otherwise.
    EXPECT_GT(checked, 800);
    std::cout << "[   WPT    ] " << passed << " of " << checked << " URL parsing cases pass ("
              << kUrlTestDataKnownFailures.size() << " listed as known failures)\n";
}

TEST(UrlWpt, ToAsciiConformance) {
    auto data = loadWptFile("toascii.json");
    ASSERT_TRUE(data.has_value());
    int checked = 0;
    int passed = 0;
    std::vector<std::string> report;
    std::set<std::string> knownSeen;
    for (const auto& test : *data) {
        if (!test.is_object()) continue;
        ++checked;
        const std::string input = test["input"];
        // As the WPT harness does: the host of a URL built around the input.
        auto url = Url::parse("https://" + input + "/x");
        std::string problem;
        // A null output means the conversion must fail. It has to be tested first, because the
        // branches below read the output as a string, and that conversion throws on null.
        if (test["output"].is_null()) {
            if (url) problem = "expected failure, got host " + quoted(url->host());
        } else if (!url) {
            problem = "expected " + quoted(test["output"]) + ", got error " + quoted(url.error());
        } else if (url->host() != test["output"].get<std::string>() || url->pathname() != "/x") {
            problem = "expected " + quoted(test["output"]) + ", got " + quoted(url->host());
        }
        if (problem.empty()) ++passed;
        // Here the key is the input alone, since these cases have no base.
        const bool known = kToAsciiKnownFailures.count(input) > 0;
        if (known) knownSeen.insert(input);
        if (problem.empty() && known) report.push_back("now passes, remove from the known failures: " + quoted(input));
        if (!problem.empty() && !known) report.push_back(quoted(input) + ": " + problem);
    }
    for (const auto& [key, reason] : kToAsciiKnownFailures)
        if (!knownSeen.count(key)) report.push_back("known failure not in the data: " + quoted(key));
    std::string all;
    for (const auto& line : report) all += line + "\n";
    EXPECT_TRUE(report.empty()) << report.size() << " problem(s) in " << checked << " cases:\n" << all;
    std::cout << "[   WPT    ] " << passed << " of " << checked << " host to ASCII cases pass ("
              << kToAsciiKnownFailures.size() << " listed as known failures)\n";
}

}  // namespace
}  // namespace kivo
