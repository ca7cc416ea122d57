/*
 * Parses, prints and orders semantic versions. Parsing is one left-to-right pass with a single
 * position: three numbers with dots between them, then an optional pre-release after "-" and
 * optional build metadata after "+". Each step either advances the position or returns an error
 * text, and the first error ends the parse. Ordering goes through the same fields in the same
 * sequence and stops at the first difference, with both identifier lists compared by the same
 * function.
 */
#include "common/semver.h"

#include <algorithm>
#include <cstdio>

namespace kivo {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty text is not numeric, though all_of alone would say it is.
bool isNumeric(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), isDigit); }

// Quotes a character for a message; bytes outside printable ASCII are shown
// as escapes so the message stays readable text.
std::string quoted(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "'\\x%02X'", byte);
    return buffer;
}

// Holds a view of the text, so it must not outlive it. One object serves one run, since the
// position is never reset.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<SemVer> run() {
        if (text_.empty()) return makeError("empty string, expected a semver version");
        SemVer version;
        if (auto status = number("major", version.major); !status) return std::move(status).takeError();
        if (auto status = dot("major", "minor"); !status) return std::move(status).takeError();
        if (auto status = number("minor", version.minor); !status) return std::move(status).takeError();
        if (auto status = dot("minor", "patch"); !status) return std::move(status).takeError();
        if (auto status = number("patch", version.patch); !status) return std::move(status).takeError();
        // A plain "1.2.3" ends here with both identifier lists empty.
        if (atEnd()) return version;
        if (peek() == '-') {
            ++pos_;
            if (auto status = identifiers("pre-release", true, version.preRelease); !status)
                return std::move(status).takeError();
        }
        // Reached with or without a pre-release, so "1.2.3+5" is valid too. A "-" after the "+" is
        // just an identifier character.
        if (!atEnd() && peek() == '+') {
            ++pos_;
            if (auto status = identifiers("build metadata", false, version.build); !status)
                return std::move(status).takeError();
        }
        if (!atEnd()) return makeError("unexpected character " + quoted(peek()) + " after patch version number");
        return version;
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    // Call only when atEnd() is false; there is no bounds check.
    char peek() const { return text_[pos_]; }

    Status number(const char* part, std::uint64_t& out) {
        const std::string name = std::string(part) + " version number";
        if (atEnd()) return makeError("unexpected end of input while parsing " + name);
        if (!isDigit(peek())) return makeError("unexpected character " + quoted(peek()) + " while parsing " + name);
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        while (!atEnd() && isDigit(peek())) {
            const std::uint64_t digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, because unsigned overflow would wrap unnoticed. With
            // 1844674407370955161 read so far, a next digit of 5 gives exactly UINT64_MAX and
            // passes, while 6 is refused.
            if (value > (UINT64_MAX - digit) / 10) return makeError("value of " + name + " is too large");
            value = value * 10 + digit;
            ++pos_;
        }
        // Checked once the digits are read, so that a lone "0" passes and "01" fails. The output
        // is written only after this, so a failed call leaves it untouched.
        if (text_[start] == '0' && pos_ - start > 1) return makeError("invalid leading zero in " + name);
        out = value;
        return {};
    }

    Status dot(const char* after, const char* next) {
        if (atEnd()) return makeError(std::string("unexpected end of input while parsing ") + next + " version number");
        if (peek() != '.')
            return makeError("unexpected character " + quoted(peek()) + " after " + after + " version number");
        ++pos_;
        return {};
    }

    // Reads dot-separated identifiers up to the end or (for pre-release) "+".
    Status identifiers(const char* kind, bool numericWithoutLeadingZero, std::vector<std::string>& out) {
        // Each round reads one identifier and then decides by the character after it. The flag is
        // true for pre-release, where it both forbids leading zeros and lets "+" end the list; in
        // build metadata "007" is fine and a second "+" is an error.
        while (true) {
            const std::size_t start = pos_;
            while (!atEnd() && isIdentifierChar(peek())) ++pos_;
            const std::string_view id = text_.substr(start, pos_ - start);
            // Catches "1.0.0-", "1.0.0-a..b" and also "1.0.0-a.", since after a dot the loop comes
            // back here and finds nothing to read.
            if (id.empty()) {
                if (atEnd() || peek() == '.' || peek() == '+')
                    return makeError(std::string("empty identifier segment in ") + kind);
                return makeError("unexpected character " + quoted(peek()) + " in " + kind);
            }
            // Only all-digit identifiers are affected: "01" is refused, "0" and "01a" are allowed.
            if (numericWithoutLeadingZero && isNumeric(id) && id.size() > 1 && id[0] == '0')
                return makeError(std::string("invalid leading zero in ") + kind + " identifier");
            out.emplace_back(id);
            if (atEnd()) return {};
            if (peek() == '.') {
                ++pos_;
                continue;
            }
            if (peek() == '+' && numericWithoutLeadingZero) return {};
            return makeError("unexpected character " + quoted(peek()) + " in " + kind);
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += '.';
        out += ids[i];
    }
    return out;
}

// Byte order, so capitals sort before small letters: "RC" comes before "beta".
std::strong_ordering compareText(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Numeric identifiers may be longer than any integer type, so they are
// compared as digit strings: without leading zeros, longer means larger.
std::strong_ordering compareNumeric(std::string_view a, std::string_view b) {
    // Strips leading zeros; a text of zeros only becomes empty, which is shorter than any other
    // number and so ranks lowest.
    const auto significant = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const std::string_view sa = significant(a), sb = significant(b);
    // "10" beats "9" by length alone. At equal length, text order is the same as numeric order.
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = compareText(sa, sb); c != 0) return c;
    // Keeps "7" and "07" distinct, with "7" first. From parsed text this matters only in build
    // metadata, as pre-release identifiers can't have leading zeros.
    return a.size() <=> b.size();  // same value: fewer leading zeros first
}

std::strong_ordering compareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Two numbers compare by value, a number ranks below any text, and two texts compare by
        // bytes. So "alpha.9" comes before "alpha.10", and "alpha.1" before "alpha.beta".
        const bool na = isNumeric(a[i]), nb = isNumeric(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) c = compareNumeric(a[i], b[i]);
        else if (na != nb) c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        else c = compareText(a[i], b[i]);
        if (c != 0) return c;
    }
    // When the shared identifiers are all equal, the shorter list ranks lower: "alpha" comes
    // before "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) { return Parser(text).run(); }

// Text that parse accepted comes back unchanged, because its three numbers have no leading zeros
// and identifiers are stored as written.
std::string SemVer::toString() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!preRelease.empty()) out += "-" + join(preRelease);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (preRelease.empty() != other.preRelease.empty())
        return preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Either both lists are empty here, which compares as equal, or both hold identifiers.
    if (auto c = compareIdentifiers(preRelease, other.preRelease); c != 0) return c;
    // Build metadata takes part in the order as the last tie-breaker, so 1.0.0 ranks below
    // 1.0.0+1.
    return compareIdentifiers(build, other.build);
}

}  // namespace kivo
