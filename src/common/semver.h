// Semantic Versioning 2.0.0 (https://semver.org): parse, print, compare.
//
//   auto v = kivo::SemVer::parse("0.1.11-beta.1+build.5");
//   if (!v) show(v.error());            // e.g. "unexpected character 'v' while
//                                       //  parsing major version number"
//   v->toString();                      // "0.1.11-beta.1+build.5"
//   *v > *kivo::SemVer::parse("0.1.10") // true
//
// parse() takes exactly the SemVer grammar: a leading "v" is an error, and
// callers that accept "v1.2.3" strip it themselves.
//
// Equality compares every part, build metadata included (1.0.0+a != 1.0.0+b).
// Ordering is the update check's: SemVer precedence for major, minor, patch
// and pre-release, then build metadata as a last tie-break so that the order
// agrees with equality:
//   - no build metadata ranks lowest;
//   - identifiers are compared in turn: two numeric ones by value, then the
//     one with fewer leading zeros first (1 < 01); numeric below alphanumeric;
//     alphanumeric by ASCII; a longer list above its prefix.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kivo {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> preRelease;  // identifiers between "-" and "+"; empty when absent
    std::vector<std::string> build;       // identifiers after "+"; empty when absent

    static Result<SemVer> parse(std::string_view text);

    // Canonical text: MAJOR.MINOR.PATCH[-PRE][+BUILD].
    std::string toString() const;

    bool operator==(const SemVer&) const = default;
    std::strong_ordering operator<=>(const SemVer& other) const;
};

}  // namespace kivo
