/*
 * Tests URL pattern matching against the Web Platform Tests data, then the remote origin rules,
 * the pattern API and the regular expressions used by patterns. The data path loads one JSON file,
 * repairs its escapes, and for each entry builds a pattern, compares its eight components, then
 * compares the match result. Entries may leave out values that have a default, so helpers rebuild
 * what the harness would expect. The later sections use tables whose rows become separate test
 * cases, along with single tests that follow one behaviour.
 */
#include "common/url_pattern.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/ecmascript_regex.h"
#include "common/url.h"

namespace kivo {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------- WPT data

// The data spells some patterns with lone UTF-16 surrogates. WebIDL turns
// those into U+FFFD before URLPattern sees them, and the JSON reader refuses
// them, so the same conversion is done on the text first.
std::string replaceLoneSurrogateEscapes(const std::string& text) {
    // Reads exactly four hex digits at the given position. It returns false when the text is too
    // short or a character is not a hex digit, and the value may then be half built, so callers
    // may use it only after true.
    auto hexAt = [&text](std::size_t at, unsigned& value) {
        if (at + 4 > text.size()) return false;
        value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            // Shifts the digits read so far up by one place. For "d83d" the value goes 13, 216,
            // 3459, 55357, which is 0xD83D.
            value *= 16;
            if (c >= '0' && c <= '9') value += c - '0';
            else if (c >= 'a' && c <= 'f') value += c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') value += c - 'A' + 10;
            else return false;
        }
        return true;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain characters are copied, and so is a backslash that ends the text, since there is no
        // second character to look at.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        unsigned unit = 0;
        if (text[i + 1] != 'u' || !hexAt(i + 2, unit)) {
            out += text.substr(i, 2);
            ++i;
            continue;
        }
        unsigned trail = 0;
        // A high surrogate counts as paired only if a low surrogate escape follows at once.
        // Position i + 6 is at most the text's length because the first hexAt succeeded, so
        // compare can't throw, and the short circuit keeps trail from being tested before it is
        // read.
        if (unit >= 0xD800 && unit <= 0xDBFF && text.compare(i + 6, 2, "\\u") == 0 && hexAt(i + 8, trail) &&
            trail >= 0xDC00 && trail <= 0xDFFF) {
            out += text.substr(i, 12);
            // The pair takes 12 characters; the loop's own increment adds the last one.
            i += 11;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only the six characters of the lone escape are used up, so what follows is judged by
            // itself: two high surrogates in a row become two replacements.
            out += "\\ufffd";
            i += 5;
        } else {
            out += text.substr(i, 6);
            i += 5;
        }
    }
    return out;
}

// The conformance data ships in tests/data/wpt, so a missing or unreadable
// file is a broken checkout or build setting: it fails the test, never skips it.
std::optional<json> loadWptData(const char* file) {
    const std::string path = std::string(KIVO_WPT_DIR) + "/" + file;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read conformance data \"" << path << "\" (KIVO_WPT_DIR=\"" << KIVO_WPT_DIR << "\")";
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // A parse error throws, and turning it into a recorded failure adds the path to the message.
    try {
        return json::parse(replaceLoneSurrogateEscapes(text.str()));
    } catch (const json::exception& e) {
        ADD_FAILURE() << "conformance data \"" << path << "\" is not valid JSON: " << e.what();
        return std::nullopt;
    }
}

// These spellings serve as JSON keys and as names for the two lookup functions below, so they must
// match in all three places.
const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

UrlPatternInit initFromJson(const json& object) {
    UrlPatternInit init;
    auto member = [&object](const char* name) -> std::optional<std::string> {
        // Reading a missing key of a const object is undefined behaviour in this library, so the
        // key is looked up first. An absent member stays unset, which differs from an empty
        // string: unset can become a wildcard or come from the base, while empty is a pattern of
        // its own.
        if (!object.contains(name)) return std::nullopt;
        return object[name].get<std::string>();
    };
    init.protocol = member("protocol");
    init.username = member("username");
    init.password = member("password");
    init.hostname = member("hostname");
    init.port = member("port");
    init.pathname = member("pathname");
    init.search = member("search");
    init.hash = member("hash");
    init.baseUrl = member("baseURL");
    return init;
}

std::string patternComponent(const UrlPattern& pattern, std::string_view name) {
    if (name == "protocol") return pattern.protocol();
    if (name == "username") return pattern.username();
    if (name == "password") return pattern.password();
    if (name == "hostname") return pattern.hostname();
    if (name == "port") return pattern.port();
    if (name == "pathname") return pattern.pathname();
    if (name == "search") return pattern.search();
    // A name not matched above falls through to the hash, so callers must pass a name from
    // kComponents.
    return pattern.hash();
}

// The reference points into the given result, which must outlive its use.
const UrlPatternComponentResult& resultComponent(const UrlPatternResult& result, std::string_view name) {
    if (name == "protocol") return result.protocol;
    if (name == "username") return result.username;
    if (name == "password") return result.password;
    if (name == "hostname") return result.hostname;
    if (name == "port") return result.port;
    if (name == "pathname") return result.pathname;
    if (name == "search") return result.search;
    return result.hash;
}

// new URLPattern(...args). Argument lists that JavaScript's overload
// resolution rejects (an init followed by a base URL, options followed by a
// base URL) have no C++ counterpart and count as errors, as they throw there.
Result<UrlPattern> constructFromArgs(const json& args) {
    if (args.empty()) return UrlPattern::create(UrlPatternInit{});
    UrlPatternOptions options;
    std::optional<std::string> baseUrl;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].is_string()) {
            if (i != 1 || args[0].is_object()) return makeError("no such overload");
            baseUrl = args[i].get<std::string>();
        } else {
            // Options end the argument list, so more arguments after them are refused; a missing
            // ignoreCase means false.
            if (i + 1 != args.size()) return makeError("no such overload");
            options.ignoreCase = args[i].value("ignoreCase", false);
        }
    }
    if (args[0].is_object()) return UrlPattern::create(initFromJson(args[0]), options);
    return UrlPattern::create(args[0].get<std::string>(), baseUrl, options);
}

// The component pattern string the WPT harness expects when the data does not
// spell it out.
std::string defaultExpectedComponent(const json& entry, const std::string& component) {
    // The sources are tried in order of strength: a listed empty component, the entry's own text,
    // a wildcard when an earlier component was given, the base URL, and a wildcard at the end.
    const json& args = entry["pattern"];
    if (entry.contains("exactly_empty_components")) {
        for (const json& c : entry["exactly_empty_components"])
            if (c == component) return "";
    }
    // An empty text given by the entry is passed over here, so the later rules decide, unless the
    // list above already named the component as empty.
    if (!args.empty() && args[0].is_object() && args[0].contains(component) &&
        !args[0][component].get<std::string>().empty())
        return args[0][component].get<std::string>();
    static const std::map<std::string, std::vector<std::string>> earlier = {
        {"protocol", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"username", {}},
        {"password", {}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
    };
    if (!args.empty() && args[0].is_object()) {
        for (const std::string& e : earlier.at(component))
            if (args[0].contains(e)) return "*";
    }
    std::optional<std::string> base;
    if (!args.empty() && args[0].is_object() && args[0].contains("baseURL")) {
        base = args[0]["baseURL"].get<std::string>();
    } else if (args.size() > 1 && args[1].is_string()) {
        base = args[1].get<std::string>();
    }
    // User name and password are not inherited from the base URL, so both end as wildcards.
    if (base && component != "username" && component != "password") {
        // A base that does not parse leaves the wildcard below as the expected value.
        if (Result<Url> url = Url::parse(*base)) {
            if (component == "protocol") return url->scheme();
            if (component == "hostname") return url->hostname();
            if (component == "port") return url->port();
            if (component == "pathname") return url->pathname();
            // An absent query is expected as an empty pattern, the same as a present but empty
            // one.
            if (component == "search") return url->query().value_or("");
            return url->fragment().value_or("");
        }
    }
    return "*";
}

// Counts the entries whose checks held throughout. The number is only printed; the EXPECT and
// ADD_FAILURE calls decide whether the test fails.
struct WptTally {
    int passed = 0;
};

// One entry of urlpatterntestdata.json, checked as the WPT harness does.
void runWptEntry(const json& entry, WptTally& tally) {
    Result<UrlPattern> pattern = constructFromArgs(entry["pattern"]);
    // The default is a null value, so an entry without expected_obj compares unequal to "error"
    // rather than throwing.
    const bool expectConstructError = entry.value("expected_obj", json()) == "error";
    if (expectConstructError) {
        EXPECT_FALSE(pattern.ok()) << "constructor should fail";
        if (!pattern.ok()) ++tally.passed;
        return;
    }
    if (!pattern) {
        ADD_FAILURE() << "constructor failed: " << pattern.error();
        return;
    }
    // Mirrors the EXPECT checks for the tally, because those macros record a failure without
    // returning whether they held.
    bool ok = true;
    const json expectedObj = entry.value("expected_obj", json::object());
    for (const char* component : kComponents) {
        const std::string expected = expectedObj.contains(component) ? expectedObj[component].get<std::string>()
                                                                     : defaultExpectedComponent(entry, component);
        const std::string actual = patternComponent(*pattern, component);
        EXPECT_EQ(actual, expected) << "pattern component " << component;
        ok = ok && actual == expected;
    }
    if (!entry.contains("expected_match")) {
        if (ok) ++tally.passed;
        return;
    }
    // Missing inputs become an empty array, handled below as matching against an empty init.
    const json inputs = entry.value("inputs", json::array());
    const json& expectedMatch = entry["expected_match"];
    if (expectedMatch == "error") {
        // exec(init, baseURL) throws in JavaScript; the C++ API has no such call.
        const bool initWithBase = inputs.size() == 2 && inputs[0].is_object() && inputs[1].is_string();
        // An error expected for another shape of input would be a case this code doesn't
        // translate, so it fails instead of passing unnoticed.
        EXPECT_TRUE(initWithBase) << "unexpected error case";
        if (ok && initWithBase) ++tally.passed;
        return;
    }
    std::optional<UrlPatternResult> result;
    bool tested = false;
    if (inputs.empty()) {
        // exec() and test() get the same input in each branch so that their answers can be
        // compared afterwards.
        result = pattern->exec(UrlPatternInit{});
        tested = pattern->test(UrlPatternInit{});
    } else if (inputs[0].is_object()) {
        result = pattern->exec(initFromJson(inputs[0]));
        tested = pattern->test(initFromJson(inputs[0]));
    } else {
        std::optional<std::string> base;
        if (inputs.size() > 1) base = inputs[1].get<std::string>();
        result = pattern->exec(inputs[0].get<std::string>(), base);
        tested = pattern->test(inputs[0].get<std::string>(), base);
    }
    EXPECT_EQ(tested, result.has_value()) << "test() and exec() disagree";
    if (expectedMatch.is_null()) {
        EXPECT_FALSE(result.has_value()) << "should not match";
        if (ok && !result) ++tally.passed;
        return;
    }
    if (!result) {
        ADD_FAILURE() << "should match";
        return;
    }
    std::vector<std::string> exactlyEmpty;
    if (entry.contains("exactly_empty_components"))
        exactlyEmpty = entry["exactly_empty_components"].get<std::vector<std::string>>();
    for (const char* component : kComponents) {
        // A component missing from the expectation comes back as null and is filled in next.
        json expected = expectedMatch.value(component, json());
        if (expected.is_null()) {
            // The harness default is an empty input. A wildcard that matched nothing still reports
            // group "0" with empty text, so that group is expected too unless the component is
            // listed as exactly empty, where the pattern has no group.
            expected = {{"input", ""}, {"groups", json::object()}};
            if (std::find(exactlyEmpty.begin(), exactlyEmpty.end(), component) == exactlyEmpty.end())
                expected["groups"]["0"] = "";
        }
        const UrlPatternComponentResult& actual = resultComponent(*result, component);
        EXPECT_EQ(actual.input, expected["input"].get<std::string>()) << "exec() input of " << component;
        std::map<std::string, std::optional<std::string>> expectedGroups, actualGroups;
        for (auto& [name, value] : expected["groups"].items()) {
            // JSON null marks a group that took no part in the match, kept apart from a group that
            // captured an empty text.
            expectedGroups[name] = value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
        }
        // Both sides go into maps, so the order in which the result reports its groups is not
        // compared.
        for (const auto& [name, value] : actual.groups) actualGroups[name] = value;
        EXPECT_EQ(actualGroups, expectedGroups) << "exec() groups of " << component;
        ok = ok && actual.input == expected["input"] && actualGroups == expectedGroups;
    }
    if (ok) ++tally.passed;
}

TEST(UrlPatternWpt, UrlPatternTestData) {
    std::optional<json> data = loadWptData("urlpatterntestdata.json");
    // Ends the test after a failed load, because the loop dereferences data.
    ASSERT_TRUE(data.has_value());
    WptTally tally;
    int index = 0;
    for (const json& entry : *data) {
        // Adds the entry's zero-based index and JSON to failures raised while this scope lasts;
        // without it a failure would not say which entry it came from.
        SCOPED_TRACE("entry " + std::to_string(index++) + ": " + entry.dump());
        runWptEntry(entry, tally);
    }
    std::cout << "[   WPT    ] " << tally.passed << " of " << data->size() << " URL Pattern cases pass\n";
}


// ---------------------------------------------------------------- remote origin patterns

struct RemoteCase {
    const char* name;
    const char* pattern;
    const char* url;
    bool allowed;
};

class RemoteOriginPattern : public testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteOriginPattern, DecidesAccess) {
    const RemoteCase& c = GetParam();
    Result<UrlPattern> pattern = makeRemoteOriginPattern(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(pattern->test(c.url), c.allowed) << c.pattern << " against " << c.url;
}

// Many of the first rows are near misses of one host. An explicit :443 is the default for https,
// so it is dropped and matches the pattern's empty port, while :80 stays and is refused. Text
// before an @ is user info and not the host, which is why a host placed there must not match.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteOriginPattern,
    testing::Values(
        // The shell's own pattern: "https://" + host + "/*".
        RemoteCase{"Root", "https://app.kivo.chat/*", "https://app.kivo.chat/", true},
        RemoteCase{"OriginHeader", "https://app.kivo.chat/*", "https://app.kivo.chat", true},
        RemoteCase{"DeepPath", "https://app.kivo.chat/*", "https://app.kivo.chat/a/b/c.html", true},
        RemoteCase{"Query", "https://app.kivo.chat/*", "https://app.kivo.chat/?room=1&x=%20", true},
        RemoteCase{"Fragment", "https://app.kivo.chat/*", "https://app.kivo.chat/chat#msg-42", true},
        RemoteCase{"PathQueryFragment", "https://app.kivo.chat/*", "https://app.kivo.chat/a?b=c#d", true},
        RemoteCase{"ExplicitDefaultPort", "https://app.kivo.chat/*", "https://app.kivo.chat:443/", true},
        RemoteCase{"UpperCaseHost", "https://app.kivo.chat/*", "https://APP.Kivo.CHAT/x", true},
        RemoteCase{"Credentials", "https://app.kivo.chat/*", "https://user:pw@app.kivo.chat/", true},
        RemoteCase{"PlainHttp", "https://app.kivo.chat/*", "http://app.kivo.chat/", false},
        RemoteCase{"WebSocket", "https://app.kivo.chat/*", "wss://app.kivo.chat/", false},
        RemoteCase{"OtherPort", "https://app.kivo.chat/*", "https://app.kivo.chat:8443/", false},
        RemoteCase{"HttpDefaultPortOnHttps", "https://app.kivo.chat/*", "https://app.kivo.chat:80/", false},
        RemoteCase{"SubDomain", "https://app.kivo.chat/*", "https://evil.app.kivo.chat/", false},
        RemoteCase{"ParentDomain", "https://app.kivo.chat/*", "https://kivo.chat/", false},
        RemoteCase{"HostAsPrefix", "https://app.kivo.chat/*", "https://app.kivo.chat.evil.com/", false},
        RemoteCase{"HostInPath", "https://app.kivo.chat/*", "https://evil.com/app.kivo.chat/", false},
        RemoteCase{"HostInUserinfo", "https://app.kivo.chat/*", "https://app.kivo.chat@evil.com/", false},
        RemoteCase{"NotAUrl", "https://app.kivo.chat/*", "app.kivo.chat", false},
        RemoteCase{"LocalAssetScheme", "https://app.kivo.chat/*", "lumen://localhost/", false},
        // The adjustments: no path, "/" or an empty query/fragment mean "any".
        RemoteCase{"NoPathAnyPath", "https://app.kivo.chat", "https://app.kivo.chat/deep/er?q#f", true},
        RemoteCase{"SlashAnyPath", "https://app.kivo.chat/", "https://app.kivo.chat/deep/er?q#f", true},
        RemoteCase{"EmptyQueryAnyQuery", "https://app.kivo.chat/?", "https://app.kivo.chat/x?q=1", true},
        RemoteCase{"EmptyHashAnyHash", "https://app.kivo.chat/#", "https://app.kivo.chat/x#frag", true},
        // What the string does say still holds.
        RemoteCase{"PathKept", "https://app.kivo.chat/app/*", "https://app.kivo.chat/other", false},
        RemoteCase{"PathKeptMatch", "https://app.kivo.chat/app/*", "https://app.kivo.chat/app/x?y#z", true},
        RemoteCase{"QueryKept", "https://app.kivo.chat/x?mode=a", "https://app.kivo.chat/x?mode=b", false},
        // An explicit port is the only port.
        RemoteCase{"PortMatch", "https://localhost:8443/*", "https://localhost:8443/x?y#z", true},
        RemoteCase{"PortDefaultRefused", "https://localhost:8443/*", "https://localhost/", false},
        RemoteCase{"PortOtherRefused", "https://localhost:8443/*", "https://localhost:8444/", false},
        RemoteCase{"PortNoPath", "https://localhost:8443", "https://localhost:8443/a", true}),
    [](const testing::TestParamInfo<RemoteCase>& info) { return std::string(info.param.name); });

TEST(RemoteOriginPatternComponents, OpenComponentsAndSource) {
    Result<UrlPattern> pattern = makeRemoteOriginPattern("https://app.kivo.chat/");
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    // The source keeps the given text although the path was opened, so it can't be used to tell
    // which paths match.
    EXPECT_EQ(pattern->source(), "https://app.kivo.chat/");
    EXPECT_EQ(pattern->protocol(), "https");
    EXPECT_EQ(pattern->hostname(), "app.kivo.chat");
    // Empty stands for the default port of the protocol, not for a wildcard.
    EXPECT_EQ(pattern->port(), "");
    EXPECT_EQ(pattern->username(), "*");
    EXPECT_EQ(pattern->password(), "*");
    EXPECT_EQ(pattern->pathname(), "*");
    EXPECT_EQ(pattern->search(), "*");
    EXPECT_EQ(pattern->hash(), "*");

    // The standard's own constructor keeps "/" as the only path.
    Result<UrlPattern> standard = UrlPattern::create("https://app.kivo.chat/");
    ASSERT_TRUE(standard.ok()) << standard.error();
    EXPECT_EQ(standard->pathname(), "/");
    EXPECT_FALSE(standard->test("https://app.kivo.chat/x"));
}

TEST(RemoteOriginPatternComponents, BadStringsAreErrors) {
    Result<UrlPattern> relative = makeRemoteOriginPattern("app.kivo.chat/*");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), "invalid remote origin pattern \"app.kivo.chat/*\": it must name a protocol");

    Result<UrlPattern> broken = makeRemoteOriginPattern("https://app.kivo.chat:99999/*");
    ASSERT_FALSE(broken.ok());
    // Port numbers end at 65535, so 99999 is refused; only part of the message is compared.
    EXPECT_NE(broken.error().find("invalid port"), std::string::npos) << broken.error();
}

// ---------------------------------------------------------------- UrlPattern API

UrlPatternInit pathnameOnly(std::string pathname) {
    // As a pattern, the components left unset become wildcards, so the pathname alone decides.
    UrlPatternInit init;
    init.pathname = std::move(pathname);
    return init;
}

TEST(UrlPattern, ExecReportsNamedAndNumberedGroups) {
    // The unnamed wildcard gets the number 0 and :id takes "42". The optional {/:format} group is
    // absent from the URL, so format is reported without a value rather than left out.
    Result<UrlPattern> pattern = UrlPattern::create("https://*.example.com/books/:id{/:format}?");
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    std::optional<UrlPatternResult> match = pattern->exec("https://shop.example.com/books/42");
    ASSERT_TRUE(match.has_value());
    using Groups = std::vector<std::pair<std::string, std::optional<std::string>>>;
    EXPECT_EQ(match->hostname.groups, (Groups{{"0", "shop"}}));
    EXPECT_EQ(match->pathname.input, "/books/42");
    EXPECT_EQ(match->pathname.groups, (Groups{{"id", "42"}, {"format", std::nullopt}}));
    // The dot after the wildcard is literal, so the bare domain does not match.
    EXPECT_FALSE(pattern->test("https://example.com/books/42"));
}

TEST(UrlPattern, InitFormAndRelativeInputs) {
    UrlPatternInit init;
    init.pathname = "/api/:version/*";
    init.baseUrl = "https://example.com";
    Result<UrlPattern> pattern = UrlPattern::create(init);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(pattern->protocol(), "https");
    EXPECT_EQ(pattern->hostname(), "example.com");
    EXPECT_EQ(pattern->source(), "");
    // Resolved against the base this is /api/v2/users, giving version "v2" and the wildcard
    // "users".
    EXPECT_TRUE(pattern->test("v2/users", "https://example.com/api/"));
    EXPECT_FALSE(pattern->test("/api/v2", "https://example.com"));

    UrlPatternInit input;
    input.pathname = "/api/v1/x";
    input.baseUrl = "https://example.com";
    EXPECT_TRUE(pattern->test(input));
    input.baseUrl = "not a url";
    // A base that can't be parsed makes the input a non-match, as test() has no error result to
    // report it with.
    EXPECT_FALSE(pattern->test(input));
}

TEST(UrlPattern, IgnoreCaseCoversPathSearchAndHash) {
    Result<UrlPattern> exact = UrlPattern::create("https://example.com/Docs?Q#Top");
    Result<UrlPattern> folded =
        UrlPattern::create("https://example.com/Docs?Q#Top", std::nullopt, UrlPatternOptions{.ignoreCase = true});
    ASSERT_TRUE(exact.ok() && folded.ok());
    EXPECT_FALSE(exact->test("https://example.com/docs?q#top"));
    EXPECT_TRUE(folded->test("https://example.com/docs?q#top"));
}

TEST(UrlPattern, RegularExpressionGroups) {
    Result<UrlPattern> pattern = UrlPattern::create(pathnameOnly("/item/:id(\\d+)"));
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_TRUE(pattern->hasRegExpGroups());
    EXPECT_TRUE(pattern->test(pathnameOnly("/item/123")));
    EXPECT_FALSE(pattern->test(pathnameOnly("/item/12a")));
    // \d is ASCII only, as in JavaScript.
    EXPECT_FALSE(pattern->test(pathnameOnly("/item/\u0661\u0662")));
}

struct ErrorCase {
    const char* name;
    const char* pattern;
    const char* message;  // a part of the error text
};

class UrlPatternErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(UrlPatternErrors, ExplainWhy) {
    Result<UrlPattern> pattern = UrlPattern::create(GetParam().pattern);
    ASSERT_FALSE(pattern.ok());
    EXPECT_NE(pattern.error().find(GetParam().message), std::string::npos) << pattern.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPatternErrors,
    testing::Values(ErrorCase{"Relative", "/books/*", "a relative pattern needs a base URL"},
                    ErrorCase{"NamelessColon", "https://example.com/:/x", "must be followed by a group name"},
                    ErrorCase{"DuplicateName", "https://example.com/:id/:id", "the group name \"id\" is used twice"},
                    ErrorCase{"UnclosedGroup", "https://example.com/{abc", "expected '}'"},
                    ErrorCase{"NonAsciiRegexp", "https://example.com/(caf\u00e9)",
                              "a regular expression group may only contain ASCII"},
                    ErrorCase{"BadRegexp", "https://example.com/(\\m)", "invalid regular expression"},
                    ErrorCase{"CapturingInRegexp", "https://example.com/((a))",
                              "capturing groups are not allowed"},
                    ErrorCase{"BadHostname", "https://exa mple.com/", "invalid hostname"},
                    ErrorCase{"BadPort", "https://example.com:99999/", "invalid port"},
                    ErrorCase{"DanglingModifier", "https://example.com/+", "expected end of pattern but found '+'"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(UrlPattern, InvalidUtf8IsReplacedNotTrusted) {
    Result<UrlPattern> pattern = UrlPattern::create(std::string("https://example.com/\xff"));
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    // The byte 0xFF can't occur in UTF-8 and becomes U+FFFD, whose bytes EF BF BD are then
    // percent-encoded. The input below has a different bad byte, 0xFE, and matches since it gets
    // the same replacement.
    EXPECT_EQ(pattern->pathname(), "/%EF%BF%BD");
    EXPECT_TRUE(pattern->test(std::string("https://example.com/\xfe")));
}

// ---------------------------------------------------------------- regular expressions

struct RegexCase {
    const char* name;
    const char* source;
    bool ignoreCase;
    const char* subject;
    // Inside the list, index 0 is the whole match, and an element without a value is a group that
    // took no part.
    std::optional<std::vector<std::optional<std::string>>> captures;  // nullopt: no match
};

class EcmaRegexMatches : public testing::TestWithParam<RegexCase> {};

TEST_P(EcmaRegexMatches, AsJavaScriptDoes) {
    const RegexCase& c = GetParam();
    Result<EcmaRegex> regex = EcmaRegex::compile(c.source, c.ignoreCase);
    ASSERT_TRUE(regex.ok()) << regex.error();
    EXPECT_EQ(regex->exec(c.subject), c.captures);
}

using Caps = std::vector<std::optional<std::string>>;

// Several rows pin where JavaScript differs from other engines. In ^(.*)(.*)?$ on "ab" the first
// group takes everything; the second could match only empty text, and JavaScript rejects an empty
// optional iteration, so it has no value. An unset group keeps its number, which is what lets \2
// refer to y in the row after it.
INSTANTIATE_TEST_SUITE_P(
    Table, EcmaRegexMatches,
    testing::Values(
        RegexCase{"DigitIsAscii", "^\\d+$", false, "\u0661", std::nullopt},
        RegexCase{"WordIsAscii", "^\\w$", false, "\u00e9", std::nullopt},
        RegexCase{"SpaceIsUnicode", "^\\s\\s$", false, "\u00a0\ufeff", Caps{"\u00a0\ufeff"}},
        RegexCase{"NotSpaceInClass", "^[\\S]$", false, "\u3000", std::nullopt},
        RegexCase{"DotIsOneCodePoint", "^.$", false, "\U0001F6B2", Caps{"\U0001F6B2"}},
        RegexCase{"DotStopsAtLineTerminator", "^.$", false, "\u2028", std::nullopt},
        RegexCase{"EmptyNegatedClassIsAny", "^[^]$", false, "\n", Caps{"\n"}},
        RegexCase{"Subtraction", "^[\\w--\\d]+$", false, "a1", std::nullopt},
        RegexCase{"Intersection", "^[\\p{L}&&\\p{ASCII}]+$", false, "ab\u00e9", std::nullopt},
        RegexCase{"NestedUnion", "^[a[0-9]]+$", false, "a1", Caps{"a1"}},
        RegexCase{"NegatedNested", "^[^[a-c][x-z]]$", false, "d", Caps{"d"}},
        RegexCase{"NegatedNestedRefuses", "^[^[a-c][x-z]]$", false, "y", std::nullopt},
        RegexCase{"PropertyLongName", "^\\p{Lowercase_Letter}+$", false, "ab", Caps{"ab"}},
        RegexCase{"ScriptProperty", "^\\p{Script=Greek}$", false, "\u03b1", Caps{"\u03b1"}},
        RegexCase{"CaseFolding", "^\u00e9$", true, "\u00c9", Caps{"\u00c9"}},
        RegexCase{"BraceEscape", "^\\u{1F6B2}$", false, "\U0001F6B2", Caps{"\U0001F6B2"}},
        RegexCase{"SurrogatePairEscape", "^\\uD83D\\uDEB2$", false, "\U0001F6B2", Caps{"\U0001F6B2"}},
        RegexCase{"LoneSurrogateNeverMatches", "^\\uD83D?$", false, "", Caps{""}},
        RegexCase{"BackReference", "^(a)\\1$", false, "aa", Caps{"aa", "a"}},
        RegexCase{"NamedGroupIsNumbered", "^(?<x>a)\\k<x>$", false, "aa", Caps{"aa", "a"}},
        RegexCase{"ForwardNamedReference", "^\\k<x>(?<x>a)$", false, "a", Caps{"a", "a"}},
        RegexCase{"Lookbehind", "(?<=a)b", false, "ab", Caps{"b"}},
        RegexCase{"EmptyOptionalIterationFails", "^(.*)(.*)?$", false, "ab", Caps{"ab", "ab", std::nullopt}},
        RegexCase{"EmptyCheckKeepsNumbering", "^(?:(x*))?(y)\\2$", false, "yy", Caps{"yy", std::nullopt, "y"}},
        RegexCase{"LazyOptional", "^a(b)??", false, "ab", Caps{"a", std::nullopt}},
        RegexCase{"DollarIsEndOnly", "^a$", false, "a\n", std::nullopt},
        RegexCase{"SearchesForward", "b+", false, "abbc", Caps{"bb"}}),
    [](const testing::TestParamInfo<RegexCase>& info) { return std::string(info.param.name); });

struct SyntaxCase {
    const char* name;
    const char* source;
};

class EcmaRegexRejects : public testing::TestWithParam<SyntaxCase> {};

TEST_P(EcmaRegexRejects, WhatJavaScriptOrTheEngineRejects) {
    Result<EcmaRegex> regex = EcmaRegex::compile(GetParam().source, false);
    ASSERT_FALSE(regex.ok());
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(regex.error().rfind("invalid regular expression /", 0), 0u) << regex.error();
}

// Some rows are valid in PCRE, such as (?R) and a++, and have to be refused instead of taking on
// that engine's meaning. Others, such as the unbounded lookbehind, are valid JavaScript that is
// refused as well.
INSTANTIATE_TEST_SUITE_P(
    Table, EcmaRegexRejects,
    testing::Values(SyntaxCase{"UnknownEscape", "\\m"}, SyntaxCase{"PcreRecursion", "(?R)"},
                    SyntaxCase{"PcreHorizontalSpace", "\\H"}, SyntaxCase{"PcrePossessive", "a++"},
                    SyntaxCase{"PcreAtomic", "(?>a)"}, SyntaxCase{"LoneBrace", "a{"},
                    SyntaxCase{"LoneClosingBrace", "a}"}, SyntaxCase{"NothingToRepeat", "*a"},
                    SyntaxCase{"QuantifiedAssertion", "(?=a)*"}, SyntaxCase{"OutOfOrderRange", "[z-a]"},
                    SyntaxCase{"OutOfOrderCount", "a{2,1}"}, SyntaxCase{"TrailingDashInClass", "[a-]"},
                    SyntaxCase{"UnescapedParenInClass", "[(]"}, SyntaxCase{"DoublePunctuator", "[a&&&b]"},
                    SyntaxCase{"MixedSetOperations", "[a-z--b&&c]"}, SyntaxCase{"DuplicateName", "(?<a>x)(?<a>y)"},
                    SyntaxCase{"MissingBackReference", "(a)\\2"}, SyntaxCase{"MissingNamedReference", "\\k<nope>"},
                    SyntaxCase{"OctalEscape", "\\01"}, SyntaxCase{"BadControl", "\\c1"},
                    SyntaxCase{"CodePointTooLarge", "\\u{110000}"}, SyntaxCase{"UnknownProperty", "\\p{Foo}"},
                    SyntaxCase{"PropertyOfStrings", "\\p{RGI_Emoji}"},
                    SyntaxCase{"StringAlternatives", "[\\q{abc}]"}, SyntaxCase{"FlagModifiers", "(?i:a)"},
                    SyntaxCase{"UnmatchedParen", "a)"}, SyntaxCase{"UnterminatedGroup", "(a"},
                    SyntaxCase{"UnterminatedClass", "[a"}, SyntaxCase{"UnboundedLookbehind", "(?<=a+)b"}),
    [](const testing::TestParamInfo<SyntaxCase>& info) { return std::string(info.param.name); });

TEST(EcmaRegex, DeepNestingIsAnErrorNotACrash) {
    std::string groups;
    // The groups are balanced, so the depth is the one reason to refuse them.
    for (int i = 0; i < 5000; ++i) groups += "(?:";
    groups += "a";
    for (int i = 0; i < 5000; ++i) groups += ")";
    EXPECT_FALSE(EcmaRegex::compile(groups, false).ok());
    std::string classes(5000, '[');
    EXPECT_FALSE(EcmaRegex::compile(classes, false).ok());
}

TEST(EcmaRegex, CatastrophicBacktrackingEndsAsNoMatch) {
    // 64 letters can be split into runs in 2^63 ways, and the final b makes them all fail. Trying
    // each would not finish in useful time, so the search must end early, and giving up looks the
    // same to the caller as a non-match.
    Result<EcmaRegex> regex = EcmaRegex::compile("^(?:a+)+$", false);
    ASSERT_TRUE(regex.ok()) << regex.error();
    EXPECT_FALSE(regex->exec(std::string(64, 'a') + "b").has_value());

    // The same through a pattern: nested wildcards over a long component.
    Result<UrlPattern> pattern = UrlPattern::create(pathnameOnly("/(a+)+"));
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    // The "!" keeps the group from covering the whole pathname, so a match is impossible.
    EXPECT_FALSE(pattern->test(pathnameOnly("/" + std::string(64, 'a') + "!")));
}

}  // namespace
}  // namespace kivo
