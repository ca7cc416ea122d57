// Constructor strings from fuzz bytes. A pattern that parses is matched
// against fixed URLs, and its normalised hostname and pathname strings must
// parse again to the same strings (the standard generates them to
// round-trip). The other components do not always: the init form strips a
// leading "?" or "#" and a trailing ":", and "80x" canonicalises to "80",
// which only a second pass empties as http's default port. Nor do strings
// with a tab or newline: canonicalisation drops them, leaving an empty text
// part that the generated string cannot show ("*\n*?" becomes "**?").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ecmascript_regex.h"
#include "common/url_pattern.h"

namespace {

const char* const kUrls[] = {
    "https://user:pw@example.com:8080/a/b/c.html?x=1&y=%20#frag",
    "https://app.kivo.chat/",
    "data:text/plain,hello",
};

void exercise(const kivo::UrlPattern& pattern, bool checkRoundTrip) {
    for (const char* url : kUrls) {
        (void)pattern.test(url);
        (void)pattern.exec(url, "https://example.com/base/");
    }
    if (!checkRoundTrip) return;
    kivo::UrlPatternInit again;
    again.protocol = pattern.protocol();
    again.hostname = pattern.hostname();
    again.pathname = pattern.pathname();
    kivo::Result<kivo::UrlPattern> reparsed = kivo::UrlPattern::create(again);
    if (!reparsed || reparsed->pathname() != pattern.pathname() || reparsed->hostname() != pattern.hostname()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool roundTrips = input.find_first_of("\t\n\r") == std::string_view::npos;
    if (auto pattern = kivo::UrlPattern::create(input, "https://example.com/base/")) exercise(*pattern, roundTrips);
    if (auto remote = kivo::makeRemoteOriginPattern(input)) exercise(*remote, roundTrips);
    // The regular-expression translation on its own, on the same bytes.
    if (auto regex = kivo::EcmaRegex::compile(input, size % 2 == 1)) (void)regex->exec(kUrls[0]);
    return 0;
}
