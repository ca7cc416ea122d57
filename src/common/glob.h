// Shell-style wildcard patterns, used for window labels and for the URLs the
// link opener may open.
//
//   kivo::globMatch("https://*", "https://example.com/a?b")  // true
//   kivo::globMatch("main", "Main")                          // false: case-sensitive
//
// Syntax, matched against the whole text, one Unicode character at a time:
//   *        any run of characters, "/" included, possibly empty
//   ?        exactly one character
//   [abc]    one character of the set; ranges such as [a-z0-9]; a "]" right
//            after "[" (or "[!") is a member, so is a "-" first or last
//   [!abc]   one character not in the set; [^abc] is accepted as a synonym
// There is no escape character: write [*], [?] or [[] for a literal star,
// question mark or bracket. A "[" without a closing "]" is a literal "[", as
// in POSIX fnmatch. A range whose ends are reversed ([z-a]) matches nothing.
//
// Matching runs in O(pattern x text) time at worst, never exponential, so
// patterns such as "*a*a*a*a*b" are safe on long inputs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

class Glob {
public:
    explicit Glob(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    struct Token {
        enum class Kind { Literal, AnyChar, AnyRun, Class };
        explicit Token(Kind k, char32_t c = 0) : kind(k), literal(c) {}
        Kind kind;
        char32_t literal;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
    };
    bool tokenMatches(const Token& token, char32_t c) const;

    std::string pattern_;
    std::vector<Token> tokens_;
};

// One-off match; keep a Glob instead when the pattern is reused.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace kivo
