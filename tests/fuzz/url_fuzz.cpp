// Parses arbitrary bytes as a URL, alone and against a fixed base, and runs
// them through every state override. Beyond memory and undefined-behaviour
// errors it checks the one thing the URL Standard promises about results:
// the href of a parsed URL parses again to the same href.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.h"

namespace {

const kivo::Url& fixedBase() {
    static const kivo::Url base = *kivo::Url::parse("https://user:pw@example.com:8080/dir/file?q#frag");
    return base;
}

const kivo::Url& fileBase() {
    static const kivo::Url base = *kivo::Url::parse("file:///C:/dir/file");
    return base;
}

void touchGetters(const kivo::Url& url) {
    std::string all = url.origin() + url.protocol() + url.username() + url.password() + url.host() + url.hostname() +
                      url.port() + url.pathname() + url.search() + url.hash();
    if (all.size() == static_cast<std::size_t>(-1)) std::abort();
}

void checkReparse(const kivo::Result<kivo::Url>& url, std::string_view input) {
    if (!url) return;
    touchGetters(*url);
    const std::string href = url->href();
    auto again = kivo::Url::parse(href);
    if (!again || again->href() != href) {
        std::fprintf(stderr, "input %.*s\nhref  %s\nagain %s\n", static_cast<int>(input.size()), input.data(),
                     href.c_str(), again ? again->href().c_str() : again.error().c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkReparse(kivo::Url::parse(input), input);
    checkReparse(kivo::Url::parse(input, &fixedBase()), input);
    checkReparse(kivo::Url::parse(input, &fileBase()), input);

    using SO = kivo::Url::StateOverride;
    for (SO state : {SO::SchemeStart, SO::Host, SO::Hostname, SO::Port, SO::PathStart, SO::Query, SO::Fragment,
                     SO::Username, SO::Password, SO::OpaquePath}) {
        kivo::Url url = fixedBase();
        (void)kivo::Url::basicParse(input, url, state);
        touchGetters(url);
        kivo::Url fresh;
        (void)kivo::Url::basicParse(input, fresh, state);
        touchGetters(fresh);
    }
    (void)kivo::Url::domainToAscii(input, true);
    return 0;
}
