// Constructor strings from fuzz bytes. A pattern that parses is matched
// against fixed URLs, and when its protocol is a plain special scheme its
// normalised hostname and pathname must parse again to the same strings (the
// standard generates them to round-trip). Elsewhere they need not: with a
// non-special protocol the opaque path stops at "?" or "#", and text made of
// tabs or newlines canonicalises to nothing, so "{#x}?" or "*\n*?" lose a
// part that the generated string cannot show. Nor does the hostname "[":
// the standard takes a hostname for IPv6 text by its first two code points,
// so "http://\[" (or "{[}") makes the hostname "[" that, unescaped in the
// generated string, is one code point long and no longer IPv6 text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "common/ecmascript_regex.h"
#include "common/url_pattern.h"

namespace {

const char* const kSpecialSchemes[] = {"http", "https", "ws", "wss", "ftp", "file"};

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
    if (!checkRoundTrip || pattern.hostname() == "[" ||
        std::find(std::begin(kSpecialSchemes), std::end(kSpecialSchemes), pattern.protocol()) ==
            std::end(kSpecialSchemes)) {
        return;
    }
    kivo::UrlPatternInit again;
    again.protocol = pattern.protocol();
    again.hostname = pattern.hostname();
    again.pathname = pattern.pathname();
    kivo::Result<kivo::UrlPattern> reparsed = kivo::UrlPattern::create(again);
    if (!reparsed || reparsed->pathname() != pattern.pathname() || reparsed->hostname() != pattern.hostname()) {
        std::fprintf(stderr, "hostname %s pathname %s\nagain    %s\n", pattern.hostname().c_str(),
                     pattern.pathname().c_str(),
                     reparsed ? (reparsed->hostname() + " " + reparsed->pathname()).c_str() : reparsed.error().c_str());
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
