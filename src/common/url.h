// WHATWG URL Standard (https://url.spec.whatwg.org/): parsing, serialising and
// origins. Hosts go through UTS #46 (ICU) as the standard's "domain to ASCII"
// requires; ASCII-only hosts are just lower-cased. ICU 72 carries Unicode 15.0
// data, so the few code points whose IDNA treatment changed in Unicode 15.1
// are mapped the newer way before ICU sees them.
//
//   auto url = kivo::Url::parse("HTTPS://Example.com/a/../b?q#f");
//   if (!url) use(url.error());          // e.g. "relative URL without a base"
//   url->href();                          // "https://example.com/b?q#f"
//
// The basic parser with a state override is exposed because the URL Pattern
// standard canonicalises single components through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kivo {

class Url {
public:
    // Parses `input` (UTF-8) against an optional base, as `new URL(input, base)`.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);
    static Result<Url> parse(std::string_view input, std::string_view base);

    // The states a component setter may start the basic parser in.
    enum class StateOverride {
        None,
        SchemeStart,
        Authority,  // not a setter state; reserved
        Host,
        Hostname,
        Port,
        PathStart,
        Query,
        Fragment,
        Username,  // setters for credentials bypass the parser; see setUsername
        Password,
        OpaquePath,  // gives `url` an empty opaque path first if it has none
    };
    // Runs the basic URL parser on `input` with `url` as the URL to modify and
    // `state` as the state override (URL Standard, "basic URL parser").
    // Returns an error when the parser returns failure; a state override that
    // makes the parser return early without failure is success. Like the
    // standard's parser it appends to the path, query and fragment already in
    // `url` (the setters empty them first). A default-constructed Url is the
    // standard's "new URL record" (empty scheme, null host, empty path).
    // `None` parses `input` as a whole new URL into `url`; `Authority` is an error.
    static Status basicParse(std::string_view input, Url& url, StateOverride state);

    // Component getters in the URL Standard's API form (`URL.prototype`).
    std::string href() const;  // serialisation
    std::string origin() const;  // ASCII serialisation of the origin, "null" when opaque
    std::string protocol() const;  // scheme + ":"
    std::string username() const { return username_; }
    std::string password() const { return password_; }
    std::string host() const;  // host[:port]
    std::string hostname() const;  // serialised host, "" when null
    std::string port() const;  // "" when null
    std::string pathname() const;  // serialised path
    std::string search() const;  // "" or "?" + query
    std::string hash() const;  // "" or "#" + fragment

    // Raw record fields.
    const std::string& scheme() const { return scheme_; }
    const std::optional<std::string>& hostSerialized() const { return host_; }
    std::optional<std::uint16_t> portNumber() const { return port_; }
    bool hasOpaquePath() const { return opaquePath_; }
    const std::vector<std::string>& pathSegments() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool isSpecial() const;

    // "Set the username/password" of the URL Standard: percent-encodes with the
    // userinfo set. Unlike the URL API setters they do not refuse URLs that
    // cannot have credentials (URL Pattern uses them on a host-less dummy URL).
    void setUsername(std::string_view value);
    void setPassword(std::string_view value);

    bool operator==(const Url& other) const { return href() == other.href(); }

    // Host parser on its own (used by hostname canonicalisation):
    // returns the serialised host.
    static Result<std::string> parseHost(std::string_view input, bool isOpaque);
    // Domain to ASCII with beStrict = false, as the URL Standard calls it.
    static Result<std::string> domainToAscii(std::string_view domain, bool beStrict = false);

    static std::optional<std::uint16_t> defaultPort(std::string_view scheme);
    static bool isSpecialScheme(std::string_view scheme);

private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialised form; "" is the empty host
    std::optional<std::uint16_t> port_;
    bool opaquePath_ = false;
    std::vector<std::string> path_;  // one element holding the whole path when opaque
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;

    friend class UrlParser;
};

}  // namespace kivo
