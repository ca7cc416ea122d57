// The algorithms follow the URL Pattern standard step by step, under its own
// names (tokenizer, pattern parser, part list, constructor string parser), so
// that the code can be read side by side with the standard. Where the
// standard throws a TypeError, these functions return an Error.
#include "common/url_pattern.h"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <tuple>

#include "common/ecmascript_regex.h"
#include "common/percent_encoding.h"
#include "common/url.h"
#include "common/utf8.h"

namespace kivo {

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Text as a JavaScript USVString would hold it: invalid UTF-8 becomes U+FFFD.
std::string toScalarValues(std::string_view text) { return encodeUtf8(decodeUtf8(text)); }

// Zero stands for empty text, so two empty strings compare as equal. Callers rule out emptiness
// before they compare, as generatePatternString does with options.prefix and previous->value.
char32_t firstCodePoint(std::string_view utf8) {
    const std::u32string decoded = decodeUtf8(utf8);
    return decoded.empty() ? 0 : decoded.front();
}

char32_t lastCodePoint(std::string_view utf8) {
    const std::u32string decoded = decodeUtf8(utf8);
    return decoded.empty() ? 0 : decoded.back();
}

// ---------------------------------------------------------------- tokenizer

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };
enum class TokenizePolicy { Strict, Lenient };

// `index` marks where the token begins, including its syntax characters, while `value` leaves
// those out: a Name has no ":", a Regexp no outer parentheses, an EscapedChar no backslash.
// makeComponentString cuts the original text by `index`, so the two must not be mixed up.
struct Token {
    TokenType type;
    std::size_t index;  // code point index in the input
    std::u32string value;
};

class Tokenizer {
public:
    Tokenizer(std::u32string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

    // index_ is the start of the token being read and nextIndex_ is one past the last code point
    // read. Each branch either returns an error or adds a token, and adding one moves index_
    // forward, which is what ends the loop. The result finishes with an End token, and both
    // parsers depend on that.
    Result<std::vector<Token>> run() {
        const std::size_t length = input_.size();
        while (index_ < length) {
            seekAndGetNextCodePoint(index_);
            if (codePoint_ == '*') {
                addTokenWithDefaultPositionAndLength(TokenType::Asterisk);
                continue;
            }
            if (codePoint_ == '+' || codePoint_ == '?') {
                addTokenWithDefaultPositionAndLength(TokenType::OtherModifier);
                continue;
            }
            if (codePoint_ == '\\') {
                // With nothing after the backslash, getNextCodePoint would read past the input, so
                // this case has to be caught first. Under Lenient the lone backslash becomes an
                // InvalidChar.
                if (index_ == length - 1) {
                    if (Status s = tokenizingError(nextIndex_, index_, "a pattern cannot end with '\\'"); !s)
                        return std::move(s).takeError();
                    continue;
                }
                // The value starts after the backslash but the token's index stays on it. For "\{"
                // at index 0 the token has index 0 and value "{", and scanning resumes at 2.
                const std::size_t escapedIndex = nextIndex_;
                getNextCodePoint();
                addTokenWithDefaultLength(TokenType::EscapedChar, nextIndex_, escapedIndex);
                continue;
            }
            if (codePoint_ == '{') {
                addTokenWithDefaultPositionAndLength(TokenType::Open);
                continue;
            }
            if (codePoint_ == '}') {
                addTokenWithDefaultPositionAndLength(TokenType::Close);
                continue;
            }
            if (codePoint_ == ':') {
                if (Status s = name(); !s) return std::move(s).takeError();
                continue;
            }
            if (codePoint_ == '(') {
                if (Status s = regexp(); !s) return std::move(s).takeError();
                continue;
            }
            addTokenWithDefaultPositionAndLength(TokenType::Char);
        }
        // The End token is empty and its index equals the input length, so a component that runs
        // to the end of the string can be cut with the same arithmetic as the others.
        addTokenWithDefaultLength(TokenType::End, index_, index_);
        return std::move(tokens_);
    }

private:
    // There is no bounds check here. A caller must know that nextIndex_ is below the input size,
    // which is why the escape and group branches test for the last position before they read on.
    void getNextCodePoint() { codePoint_ = input_[nextIndex_++]; }
    void seekAndGetNextCodePoint(std::size_t index) {
        nextIndex_ = index;
        getNextCodePoint();
    }
    // index_ is stored as the token's start before it moves to nextPosition; swapping the two
    // statements would give tokens the index of their successor.
    void addToken(TokenType type, std::size_t nextPosition, std::size_t valuePosition, std::size_t valueLength) {
        tokens_.push_back(Token{type, index_, std::u32string(input_.substr(valuePosition, valueLength))});
        index_ = nextPosition;
    }
    void addTokenWithDefaultLength(TokenType type, std::size_t nextPosition, std::size_t valuePosition) {
        addToken(type, nextPosition, valuePosition, nextPosition - valuePosition);
    }
    void addTokenWithDefaultPositionAndLength(TokenType type) {
        addTokenWithDefaultLength(type, nextIndex_, index_);
    }
    // In lenient mode this reports success after adding an InvalidChar that covers valuePosition
    // up to nextPosition. For a bad group, regexp() passes the position just after "(", so only
    // the parenthesis is given up and the text behind it is scanned again as ordinary tokens.
    Status tokenizingError(std::size_t nextPosition, std::size_t valuePosition, const char* what) {
        if (policy_ == TokenizePolicy::Strict)
            return makeError(std::string(what) + " (at index " + std::to_string(index_) + ")");
        addTokenWithDefaultLength(TokenType::InvalidChar, nextPosition, valuePosition);
        return {};
    }

    // After ":".
    Status name() {
        // namePosition moves only past code points accepted as part of the name, so it ends on the
        // first one that is not. For ":id/" it starts at 1 and stops at 3, giving the name "id".
        // The extra code point read by the loop does no harm because run() seeks again from
        // index_.
        std::size_t namePosition = nextIndex_;
        const std::size_t nameStart = namePosition;
        while (namePosition < input_.size()) {
            seekAndGetNextCodePoint(namePosition);
            if (!isIdentifierCodePoint(codePoint_, namePosition == nameStart)) break;
            namePosition = nextIndex_;
        }
        if (namePosition <= nameStart)
            return tokenizingError(nameStart, index_, "a ':' must be followed by a group name");
        addTokenWithDefaultLength(TokenType::Name, namePosition, nameStart);
        return {};
    }

    // After "(".
    Status regexp() {
        const std::size_t length = input_.size();
        // Counts open parentheses, with the one already read as 1, so that nested "(?:...)" groups
        // do not end the token early. The group is complete when the count returns to 0.
        std::size_t depth = 1;
        std::size_t regexpPosition = nextIndex_;
        const std::size_t regexpStart = regexpPosition;
        while (regexpPosition < length) {
            seekAndGetNextCodePoint(regexpPosition);
            if (codePoint_ > 0x7F)
                return tokenizingError(regexpStart, index_, "a regular expression group may only contain ASCII");
            // The content is later placed between "(" and ")" in the generated expression. A
            // leading "?" would change what that outer parenthesis means, and the group would no
            // longer yield the capture that its name is paired with.
            if (regexpPosition == regexpStart && codePoint_ == '?')
                return tokenizingError(regexpStart, index_, "a regular expression group cannot start with '?'");
            if (codePoint_ == '\\') {
                if (regexpPosition == length - 1)
                    return tokenizingError(regexpStart, index_, "unterminated regular expression group");
                // The escaped character is stepped over without being looked at as syntax, so "\)"
                // neither closes the group nor changes the depth.
                getNextCodePoint();
                if (codePoint_ > 0x7F)
                    return tokenizingError(regexpStart, index_, "a regular expression group may only contain ASCII");
                regexpPosition = nextIndex_;
                continue;
            }
            if (codePoint_ == ')') {
                if (--depth == 0) {
                    regexpPosition = nextIndex_;
                    break;
                }
            } else if (codePoint_ == '(') {
                ++depth;
                if (regexpPosition == length - 1)
                    return tokenizingError(regexpStart, index_, "unterminated regular expression group");
                // Peeks at the code point after "(" and then puts nextIndex_ back, so that the
                // loop still visits the "?" itself. A bare "(" is refused because it would add a
                // capture of its own and shift the numbers by which matchComponent finds each
                // group.
                const std::size_t temporaryPosition = nextIndex_;
                getNextCodePoint();
                if (codePoint_ != '?')
                    return tokenizingError(regexpStart, index_,
                                           "capturing groups are not allowed inside a regular expression group");
                nextIndex_ = temporaryPosition;
            }
            regexpPosition = nextIndex_;
        }
        if (depth != 0) return tokenizingError(regexpStart, index_, "unterminated regular expression group");
        // regexpPosition is one past the closing parenthesis, hence the extra 1. For "(a(?:b)c)"
        // the start is 1 and the end position 9, so the length is 7 and the value is "a(?:b)c".
        const std::size_t regexpLength = regexpPosition - regexpStart - 1;
        if (regexpLength == 0) return tokenizingError(regexpStart, index_, "empty regular expression group");
        addToken(TokenType::Regexp, regexpPosition, regexpStart, regexpLength);
        return {};
    }

    // Only a view: the text must outlive run(). The tokens copy their values, so they may be kept
    // after the text is gone, as parsePatternString does with its temporary.
    std::u32string_view input_;
    TokenizePolicy policy_;
    std::vector<Token> tokens_;
    std::size_t index_ = 0;
    std::size_t nextIndex_ = 0;
    char32_t codePoint_ = 0;
};

// ---------------------------------------------------------------- parts

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// One piece of a parsed pattern, from which both the regular expression and the normalised pattern
// text are generated. `value` is empty for the two wildcard types, and `name` is empty only for
// FixedText. `prefix` and `suffix` belong to the group, so a modifier repeats or drops them
// together with it.
struct Part {
    PartType type;
    std::string value;  // fixed text, or the regular expression of a Regexp part
    Modifier modifier = Modifier::None;
    std::string name;
    std::string prefix;
    std::string suffix;
};

// The delimiter is what a plain ":name" group stops at. The prefix is the character that is drawn
// into a group when it stands directly before it, so that in "/users/:id?" the second slash is
// optional along with the id.
struct Options {
    std::string delimiter;  // one code point or empty
    std::string prefix;     // one code point or empty
    bool ignoreCase = false;
};

// With no delimiter the segment wildcard becomes "[^]+?", which in ECMAScript accepts any
// character, so ":name" can run across the whole component.
const Options kDefaultOptions{"", "", false};
const Options kHostnameOptions{".", "", false};
const Options kPathnameOptions{"/", "/", false};

constexpr std::string_view kFullWildcardRegexp = ".*";

using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

// Works byte by byte, which is fine for UTF-8 because the listed characters are all ASCII and
// cannot occur inside a multi-byte sequence.
std::string escapeRegexpString(std::string_view input) {
    std::string result;
    for (char c : input) {
        if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) result += '\\';
        result += c;
    }
    return result;
}

// Escapes the characters the tokenizer gives a meaning to, so that literal text survives being
// parsed as a pattern: "a?b" becomes "a\?b", which reads back as an escaped "?" and not as a
// modifier.
std::string escapePatternString(std::string_view input) {
    std::string result;
    for (char c : input) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) result += '\\';
        result += c;
    }
    return result;
}

// Matches at least one character and as few as possible, up to the delimiter: "[^\/]+?" for
// pathnames and "[^\.]+?" for hostnames. PatternParser also compares groups with this exact text,
// so both uses have to come from here.
std::string segmentWildcardRegexp(const Options& options) {
    return "[^" + escapeRegexpString(options.delimiter) + "]+?";
}

std::string_view modifierString(Modifier modifier) {
    switch (modifier) {
    case Modifier::None: return "";
    case Modifier::Optional: return "?";
    case Modifier::ZeroOrMore: return "*";
    case Modifier::OneOrMore: return "+";
    }
    return "";
}

// ---------------------------------------------------------------- pattern parser

std::string describeToken(const Token& token) {
    if (token.type == TokenType::End) return "end of pattern";
    return "'" + encodeUtf8(token.value) + "' at index " + std::to_string(token.index);
}

// Turns tokens into parts. Literal text gathers in pendingFixedValue_ until a group or the end
// forces it out, so that it is encoded in one piece and stays in order. The token list must end
// with an End token, and the parser is meant for a single run because it moves its parts out.
class PatternParser {
public:
    PatternParser(std::vector<Token> tokens, const Options& options, const EncodingCallback& encode)
        : tokens_(std::move(tokens)),
          encode_(encode),
          segmentWildcardRegexp_(segmentWildcardRegexp(options)),
          prefixCodePoint_(decodeUtf8(options.prefix)) {}

    Result<std::vector<Part>> run() {
        while (index_ < tokens_.size()) {
            // A character is taken before it is known whether a group follows, since it may turn
            // out to be that group's prefix. In the pathname "/users/:id", "/users" is gathered
            // one character at a time; the second "/" is followed by a name, so it becomes the
            // prefix of "id".
            const Token* charToken = tryConsume(TokenType::Char);
            const Token* nameToken = tryConsume(TokenType::Name);
            const Token* regexpOrWildcardToken = tryConsumeRegexpOrWildcard(nameToken);
            if (nameToken || regexpOrWildcardToken) {
                std::u32string prefix = charToken ? charToken->value : U"";
                // Only the configured prefix character may attach to a group outside braces. In
                // "a:id" the "a" is ordinary text and joins the pending value. With an empty
                // configured prefix, as for hostnames, this applies to whatever character comes
                // before the group.
                if (!prefix.empty() && prefix != prefixCodePoint_) {
                    pendingFixedValue_ += prefix;
                    prefix.clear();
                }
                // The earlier text must become a part before the group does, or the parts would be
                // out of order.
                if (Status s = maybeAddPartFromPendingFixedValue(); !s) return std::move(s).takeError();
                const Token* modifierToken = tryConsumeModifier();
                if (Status s = addPart(prefix, nameToken, regexpOrWildcardToken, U"", modifierToken); !s)
                    return std::move(s).takeError();
                continue;
            }
            const Token* fixedToken = charToken ? charToken : tryConsume(TokenType::EscapedChar);
            if (fixedToken) {
                pendingFixedValue_ += fixedToken->value;
                continue;
            }
            // Inside braces the text on both sides belongs to the group, whatever the configured
            // prefix is. Only one group fits: a second one or a nested "{" is still unread when
            // "}" is required, and that gives the error.
            if (tryConsume(TokenType::Open)) {
                const std::u32string prefix = consumeText();
                nameToken = tryConsume(TokenType::Name);
                regexpOrWildcardToken = tryConsumeRegexpOrWildcard(nameToken);
                const std::u32string suffix = consumeText();
                if (Status s = consumeRequired(TokenType::Close, "'}'"); !s) return std::move(s).takeError();
                const Token* modifierToken = tryConsumeModifier();
                if (Status s = addPart(prefix, nameToken, regexpOrWildcardToken, suffix, modifierToken); !s)
                    return std::move(s).takeError();
                continue;
            }
            // Nothing else can start a part, so only the end is accepted here. A stray "+" or "}"
            // is reported as found instead of the end of the pattern.
            if (Status s = maybeAddPartFromPendingFixedValue(); !s) return std::move(s).takeError();
            if (Status s = consumeRequired(TokenType::End, "end of pattern"); !s) return std::move(s).takeError();
        }
        return std::move(parts_);
    }

private:
    // Reads tokens_[index_] without a check. That holds because the End token is last and is
    // consumed only by the final step of run(), after which the loop stops. The returned pointer
    // stays valid since tokens_ does not change during parsing.
    const Token* tryConsume(TokenType type) {
        const Token& next = tokens_[index_];
        if (next.type != type) return nullptr;
        ++index_;
        return &next;
    }
    // The tokenizer has one token for "*" in both of its roles, and position decides between them.
    // In "**" the first is taken as a wildcard and the second as its modifier.
    const Token* tryConsumeModifier() {
        if (const Token* token = tryConsume(TokenType::OtherModifier)) return token;
        return tryConsume(TokenType::Asterisk);
    }
    // After a name, "*" is left alone for tryConsumeModifier: ":id*" is the group "id" repeated
    // zero or more times, not a name followed by a wildcard. A regular expression in parentheses
    // may follow a name, and then it replaces the default segment match.
    const Token* tryConsumeRegexpOrWildcard(const Token* nameToken) {
        const Token* token = tryConsume(TokenType::Regexp);
        if (!nameToken && !token) token = tryConsume(TokenType::Asterisk);
        return token;
    }
    std::u32string consumeText() {
        std::u32string result;
        for (;;) {
            const Token* token = tryConsume(TokenType::Char);
            if (!token) token = tryConsume(TokenType::EscapedChar);
            if (!token) break;
            result += token->value;
        }
        return result;
    }
    Status consumeRequired(TokenType type, const char* expected) {
        if (tryConsume(type)) return {};
        return makeError("expected " + std::string(expected) + " but found " + describeToken(tokens_[index_]));
    }

    Result<std::string> encode(const std::u32string& text) { return encode_(encodeUtf8(text)); }

    Status maybeAddPartFromPendingFixedValue() {
        if (pendingFixedValue_.empty()) return {};
        Result<std::string> encoded = encode(pendingFixedValue_);
        if (!encoded) return std::move(encoded).takeError();
        pendingFixedValue_.clear();
        parts_.push_back(Part{PartType::FixedText, std::move(*encoded), Modifier::None, "", "", ""});
        return {};
    }

    // Adds a group or modified text after flushing what is pending. Prefix and suffix arrive
    // unencoded and are encoded here, each on its own, so the encoding callbacks see fragments of
    // a component and not the whole of it.
    Status addPart(const std::u32string& prefix, const Token* nameToken, const Token* regexpOrWildcardToken,
                   const std::u32string& suffix, const Token* modifierToken) {
        Modifier modifier = Modifier::None;
        if (modifierToken) {
            if (modifierToken->value == U"?") modifier = Modifier::Optional;
            else if (modifierToken->value == U"*") modifier = Modifier::ZeroOrMore;
            else if (modifierToken->value == U"+") modifier = Modifier::OneOrMore;
        }
        // Braces without a group or modifier change nothing, so "a{b}c" is collected as the single
        // text "abc". The suffix needs no handling: without a group between them, the first
        // consumeText has already taken all of the text.
        if (!nameToken && !regexpOrWildcardToken && modifier == Modifier::None) {
            pendingFixedValue_ += prefix;
            return {};
        }
        if (Status s = maybeAddPartFromPendingFixedValue(); !s) return s;
        if (!nameToken && !regexpOrWildcardToken) {
            // "{}?" would repeat nothing, so it leaves no part behind.
            if (prefix.empty()) return {};
            Result<std::string> encoded = encode(prefix);
            if (!encoded) return std::move(encoded).takeError();
            parts_.push_back(Part{PartType::FixedText, std::move(*encoded), modifier, "", "", ""});
            return {};
        }
        std::string regexpValue;
        if (!regexpOrWildcardToken) {
            regexpValue = segmentWildcardRegexp_;
        } else if (regexpOrWildcardToken->type == TokenType::Asterisk) {
            regexpValue = kFullWildcardRegexp;
        } else {
            regexpValue = encodeUtf8(regexpOrWildcardToken->value);
        }
        // The type follows from the expression text and not from how it was written. "(.*)" is
        // therefore the same as "*", and a pathname group "([^\/]+?)" the same as a plain segment
        // group; neither counts as a regular expression group in hasRegExpGroups.
        PartType type = PartType::Regexp;
        if (regexpValue == segmentWildcardRegexp_) {
            type = PartType::SegmentWildcard;
            regexpValue.clear();
        } else if (regexpValue == kFullWildcardRegexp) {
            type = PartType::FullWildcard;
            regexpValue.clear();
        }
        std::string name;
        if (nameToken) {
            name = encodeUtf8(nameToken->value);
        } else {
            name = std::to_string(nextNumericName_++);
        }
        // FixedText parts have an empty name and cannot collide, because the name is never empty
        // at this point.
        const bool duplicate =
            std::any_of(parts_.begin(), parts_.end(), [&name](const Part& part) { return part.name == name; });
        if (duplicate) return makeError("the group name " + quoted(name) + " is used twice");
        Result<std::string> encodedPrefix = encode(prefix);
        if (!encodedPrefix) return std::move(encodedPrefix).takeError();
        Result<std::string> encodedSuffix = encode(suffix);
        if (!encodedSuffix) return std::move(encodedSuffix).takeError();
        parts_.push_back(Part{type, std::move(regexpValue), modifier, std::move(name), std::move(*encodedPrefix),
                              std::move(*encodedSuffix)});
        return {};
    }

    std::vector<Token> tokens_;
    // A reference, so the callback must outlive the parser. A temporary made for the
    // compileComponent call lives long enough, but storing a parser beyond that call would leave
    // this dangling.
    const EncodingCallback& encode_;
    std::string segmentWildcardRegexp_;
    std::u32string prefixCodePoint_;
    std::vector<Part> parts_;
    std::u32string pendingFixedValue_;
    std::size_t index_ = 0;
    std::size_t nextNumericName_ = 0;
};

Result<std::vector<Part>> parsePatternString(std::string_view input, const Options& options,
                                             const EncodingCallback& encode) {
    Result<std::vector<Token>> tokens = Tokenizer(decodeUtf8(input), TokenizePolicy::Strict).run();
    if (!tokens) return std::move(tokens).takeError();
    return PatternParser(std::move(*tokens), options, encode).run();
}

// ---------------------------------------------------------------- generation

std::string generateRegularExpression(const std::vector<Part>& parts, const Options& options,
                                      std::vector<std::string>& names) {
    // The anchors make the expression cover the whole component, so a pattern never matches just a
    // piece of it.
    std::string result = "^";
    for (const Part& part : parts) {
        const std::string_view modifier = modifierString(part.modifier);
        if (part.type == PartType::FixedText) {
            if (part.modifier == Modifier::None) {
                result += escapeRegexpString(part.value);
            } else {
                // A non-capturing group lets the modifier apply to the whole text without adding a
                // capture: "{ab}?" becomes "(?:ab)?".
                result += "(?:" + escapeRegexpString(part.value) + ")";
                result += modifier;
            }
            continue;
        }
        // Exactly one name is appended for the one capturing group this method writes per part, in
        // the same order. names[i] therefore belongs to capture i + 1, and matchComponent depends
        // on that.
        names.push_back(part.name);
        std::string regexpValue = part.value;
        if (part.type == PartType::SegmentWildcard) {
            regexpValue = segmentWildcardRegexp(options);
        } else if (part.type == PartType::FullWildcard) {
            regexpValue = kFullWildcardRegexp;
        }
        const bool single = part.modifier == Modifier::None || part.modifier == Modifier::Optional;
        if (part.prefix.empty() && part.suffix.empty()) {
            if (single) {
                result += "(" + regexpValue + ")";
                result += modifier;
            } else {
                // The repetition sits inside the capture. With the modifier outside, the capture
                // would hold just the last repetition instead of all the matched text.
                result += "((?:" + regexpValue + ")";
                result += modifier;
                result += ")";
            }
            continue;
        }
        const std::string prefix = escapeRegexpString(part.prefix);
        const std::string suffix = escapeRegexpString(part.suffix);
        if (single) {
            // The affixes are inside the optional group but outside the capture. The pathname part
            // "/:id?" gives "(?:\/([^\/]+?))?", which matches both "/7", capturing "7", and
            // nothing at all.
            result += "(?:" + prefix + "(" + regexpValue + ")" + suffix + ")";
            result += modifier;
            continue;
        }
        // Between repetitions the suffix of one and the prefix of the next must appear, while the
        // outermost affixes stay out of the capture. "/:p+" gives
        // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", so "/a/b" captures "a/b". This form demands at
        // least one repetition, so "*" needs the extra "?" added below.
        result += "(?:" + prefix + "((?:" + regexpValue + ")(?:" + suffix + prefix + "(?:" + regexpValue +
                  "))*)" + suffix + ")";
        if (part.modifier == Modifier::ZeroOrMore) result += "?";
    }
    return result + "$";
}

// Writes the parts back as pattern text with as few braces as possible. Braces, escapes and
// written-out wildcards appear where the shorter form would be read differently by the tokenizer
// and PatternParser, so a change to their rules has to be mirrored here.
std::string generatePatternString(const std::vector<Part>& parts, const Options& options) {
    std::string result;
    const char32_t prefixCodePoint = firstCodePoint(options.prefix);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
        const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
        if (part.type == PartType::FixedText) {
            if (part.modifier == Modifier::None) {
                result += escapePatternString(part.value);
            } else {
                result += "{" + escapePatternString(part.value) + "}";
                result += modifierString(part.modifier);
            }
            continue;
        }
        const bool customName = !isAsciiDigit(static_cast<unsigned char>(part.name.front()));
        // Without braces a group can have no suffix and no prefix but the configured one, so
        // anything else has to be grouped to stay attached.
        bool needsGrouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        if (!needsGrouping && customName && part.type == PartType::SegmentWildcard &&
            part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
            // A bare ":id" takes in whatever can continue its name. Before the text "x" it is
            // written "{:id}x", since ":idx" would be a different group.
            if (next->type == PartType::FixedText) {
                needsGrouping = !next->value.empty() && isIdentifierCodePoint(firstCodePoint(next->value), false);
            } else {
                // An unnamed group comes out as "(...)" or "*", which directly after ":id" would
                // be read as the expression or the modifier of "id". A named one starts with ":"
                // and needs no separation.
                needsGrouping = isAsciiDigit(static_cast<unsigned char>(next->name.front()));
            }
        }
        // The group has no prefix, but the text before it ends in the prefix character. The
        // pathname "/{:id}" must keep its braces, because in "/:id" the slash would move into the
        // group.
        if (!needsGrouping && part.prefix.empty() && previous && previous->type == PartType::FixedText &&
            !options.prefix.empty() && !previous->value.empty() && lastCodePoint(previous->value) == prefixCodePoint) {
            needsGrouping = true;
        }
        if (needsGrouping) result += "{";
        result += escapePatternString(part.prefix);
        if (customName) result += ":" + part.name;
        if (part.type == PartType::Regexp) {
            result += "(" + part.value + ")";
        } else if (part.type == PartType::SegmentWildcard && !customName) {
            // Without a name there is no short notation for a segment match, so its expression is
            // written out. A named one needs nothing after the name.
            result += "(" + segmentWildcardRegexp(options) + ")";
        } else if (part.type == PartType::FullWildcard) {
            // A "*" directly after a group that has no modifier would be read as that group's
            // modifier, so "(a)(.*)" keeps the long form. After text, at the start, inside braces,
            // after a prefix or after another modifier, "*" can only be the wildcard.
            if (!customName && (!previous || previous->type == PartType::FixedText ||
                                previous->modifier != Modifier::None || needsGrouping || !part.prefix.empty())) {
                result += "*";
            } else {
                result += "(";
                result += kFullWildcardRegexp;
                result += ")";
            }
        }
        // Ends the name where the suffix could continue it: the group "id" with suffix "bar" is
        // written "{:id\bar}". Parts with an expression in parentheses are already closed off from
        // their suffix.
        if (part.type == PartType::SegmentWildcard && customName && !part.suffix.empty() &&
            isIdentifierCodePoint(firstCodePoint(part.suffix), false)) {
            result += "\\";
        }
        result += escapePatternString(part.suffix);
        if (needsGrouping) result += "}";
        result += modifierString(part.modifier);
    }
    return result;
}

// ---------------------------------------------------------------- canonicalisation

constexpr std::string_view kDummyUrl = "https://dummy.invalid/";

Result<Url> dummyUrl(std::string_view input = kDummyUrl) {
    Result<Url> url = Url::parse(input);
    if (!url) return makeError("the URL parser refused " + quoted(input) + ": " + url.error());
    return url;
}

// A URL whose scheme is `protocol`, for components whose canonical form
// depends on it (default ports, special hosts). Without a protocol the port is
// read against no scheme at all, so that "443" stays "443".
Url urlWithScheme(std::string_view protocol) {
    if (!protocol.empty()) {
        // A protocol that the URL parser refuses is no error here; it falls through to an empty
        // record, as if no protocol had been given.
        if (Result<Url> url = Url::parse(std::string(protocol) + "://dummy.invalid/")) return std::move(*url);
    }
    return Url{};
}

std::string withoutTabAndNewline(std::string_view value) {
    std::string result;
    for (char c : value) {
        if (c != '\t' && c != '\n' && c != '\r') result += c;
    }
    return result;
}

// Expects the scheme without its ":" and reads it back from a complete URL, which also lower-cases
// it. During compilation it receives single text parts, so "http{s}?" sends "http" and "s" through
// separately.
Result<std::string> canonicalizeProtocol(std::string_view value) {
    if (value.empty()) return std::string();
    Result<Url> url = Url::parse(std::string(value) + "://dummy.invalid/");
    if (!url) return makeError("invalid protocol " + quoted(value));
    return url->scheme();
}

Result<std::string> canonicalizeUsername(std::string_view value) {
    if (value.empty()) return std::string();
    Result<Url> url = dummyUrl();
    if (!url) return std::move(url).takeError();
    url->setUsername(value);
    return url->username();
}

Result<std::string> canonicalizePassword(std::string_view value) {
    if (value.empty()) return std::string();
    Result<Url> url = dummyUrl();
    if (!url) return std::move(url).takeError();
    url->setPassword(value);
    return url->password();
}

Result<std::string> canonicalizeHostname(std::string_view value, std::string_view protocol = {}) {
    if (value.empty()) return std::string();
    Url url = urlWithScheme(protocol);
    // An empty scheme would have the host treated as opaque, so the https dummy takes its place
    // and a hostname without a protocol is canonicalised as a domain.
    if (url.scheme().empty()) {
        Result<Url> dummy = dummyUrl();
        if (!dummy) return std::move(dummy).takeError();
        url = std::move(*dummy);
    }
    if (!Url::basicParse(value, url, Url::StateOverride::Hostname))
        return makeError("invalid hostname " + quoted(value));
    return url.hostSerialized().value_or("");
}

// Parts of an IPv6 pattern may be fragments such as "[fe80", which the host parser would refuse.
// So the characters are only checked one by one and letters lower-cased; the address is neither
// validated nor shortened.
Result<std::string> canonicalizeIpv6Hostname(std::string_view value) {
    std::string result;
    for (char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '[' && c != ']' && c != ':') return makeError("invalid IPv6 hostname " + quoted(value));
        result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return result;
}

Result<std::string> canonicalizePort(std::string_view value, std::string_view protocol = {}) {
    if (value.empty()) return std::string();
    // Under a state override the URL parser's port state returns without
    // failure when no digit comes first; for a pattern that is an invalid port.
    const std::string digits = withoutTabAndNewline(value);
    // Tested on the text without tabs and newlines because the URL parser ignores those too. The
    // value given to the parser below is still the original one.
    if (digits.empty() || !isAsciiDigit(static_cast<unsigned char>(digits.front())))
        return makeError("invalid port " + quoted(value));
    Url url = urlWithScheme(protocol);
    if (!Url::basicParse(value, url, Url::StateOverride::Port)) return makeError("invalid port " + quoted(value));
    // The parser drops a port that is the scheme's default, so "443" gives "" with the protocol
    // "https" and "443" when none is passed.
    return url.port();
}

// The URL module offers no way to empty a URL's path before running the path
// start state under a state override, which pathname canonicalisation needs.
// Parsing a whole URL instead gives the same path once the differences are
// taken away: "?" and "#", which only a state override keeps in the path,
// are percent-encoded up front as the path state would; trailing spaces and
// controls, which only a whole-URL parse trims, likewise. Can go when Url can
// reset its path.
std::string pathAsWholeUrl(std::string_view path) {
    std::string value = withoutTabAndNewline(path);
    // `keep` is the length without trailing spaces and controls; from there on the bytes are
    // percent-encoded. "/a " turns into a URL ending in "/a%20", where the parser would otherwise
    // have trimmed the space.
    std::size_t keep = value.size();
    while (keep > 0 && static_cast<unsigned char>(value[keep - 1]) <= 0x20) --keep;
    // The dummy's final slash is cut off because the path brings its own. The caller therefore has
    // to pass a path that starts with "/", as canonicalizePathname ensures.
    std::string url(kDummyUrl.substr(0, kDummyUrl.size() - 1));
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '?') {
            url += "%3F";
        } else if (c == '#') {
            url += "%23";
        } else if (i >= keep) {
            percentEncodeAppend(url, value.substr(i, 1), kC0ControlSet.with(" "));
        } else {
            url += c;
        }
    }
    return url;
}

Result<std::string> canonicalizePathname(std::string_view value) {
    if (value.empty()) return std::string();
    const bool leadingSlash = value.front() == '/';
    // A fragment without a leading slash gets "/-" so that the parser does not add a slash of its
    // own to the result. The "-" also keeps a fragment such as ".." from being resolved: "/-.."
    // stays as it is, and ".." comes back after the first two characters are removed.
    const std::string modified = (leadingSlash ? "" : "/-") + std::string(value);
    Result<Url> url = Url::parse(pathAsWholeUrl(modified));
    if (!url) return makeError("invalid pathname " + quoted(value));
    std::string result = url->pathname();
    // Dot segments can consume the added "-" as well. "x/../.." becomes "/-x/../..", which
    // resolves to "/"; that is shorter than the two characters to remove, so the result is empty.
    if (!leadingSlash) result = result.size() >= 2 ? result.substr(2) : std::string();
    return result;
}

// The URL Standard's opaque path state, which Url does not offer as a state
// override: C0 controls and non-ASCII are percent-encoded, "?" or "#" ends
// the path, and a space right before them is encoded.
Result<std::string> canonicalizeOpaquePathname(std::string_view value) {
    const std::string input = withoutTabAndNewline(value);
    std::string result;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '?' || c == '#') break;
        if (c == ' ' && i + 1 < input.size() && (input[i + 1] == '?' || input[i + 1] == '#')) {
            result += "%20";
        } else {
            percentEncodeAppend(result, input.substr(i, 1), kC0ControlSet);
        }
    }
    return result;
}

Result<std::string> canonicalizeSearch(std::string_view value) {
    if (value.empty()) return std::string();
    // The trailing "?" gives the URL a query that is present but empty. The parser appends to it,
    // so what is read back is just the encoded value. canonicalizeHash does the same with "#".
    Result<Url> url = dummyUrl("https://dummy.invalid/?");
    if (!url) return std::move(url).takeError();
    if (!Url::basicParse(value, *url, Url::StateOverride::Query)) return makeError("invalid search " + quoted(value));
    return url->query().value_or("");
}

Result<std::string> canonicalizeHash(std::string_view value) {
    if (value.empty()) return std::string();
    Result<Url> url = dummyUrl("https://dummy.invalid/#");
    if (!url) return std::move(url).takeError();
    if (!Url::basicParse(value, *url, Url::StateOverride::Fragment)) return makeError("invalid hash " + quoted(value));
    return url->fragment().value_or("");
}

// Looks at the raw pattern text before any parsing, so it also has to recognise a bracket that is
// grouped or escaped: "[", "{[" and "\[". A single character is not enough to count.
bool hostnamePatternIsIpv6(std::string_view input) {
    if (input.size() < 2) return false;
    return input[0] == '[' || ((input[0] == '{' || input[0] == '\\') && input[1] == '[');
}

// ---------------------------------------------------------------- components

struct Component {
    // One compiled URL component. groupNames[i] names capture i + 1 of regex, so the two must come
    // from the same part list.
    std::string patternString;
    EcmaRegex regex;
    std::vector<std::string> groupNames;
    bool hasRegexpGroups = false;
};

// Parses once and derives the expression, the group names and the normalised text from that same
// list, so they cannot disagree. Errors from any stage are wrapped with the component's name and
// the input as given.
Result<Component> compileComponent(const char* componentName, std::string_view input,
                                   const EncodingCallback& encode, const Options& options) {
    auto fail = [&](const std::string& reason) {
        return makeError("invalid " + std::string(componentName) + " pattern " + quoted(input) + ": " + reason);
    };
    Result<std::vector<Part>> parts = parsePatternString(input, options, encode);
    if (!parts) return fail(parts.error());
    Component component;
    const std::string regularExpression = generateRegularExpression(*parts, options, component.groupNames);
    Result<EcmaRegex> regex = EcmaRegex::compile(regularExpression, options.ignoreCase);
    if (!regex) return fail(regex.error());
    component.regex = std::move(*regex);
    component.patternString = generatePatternString(*parts, options);
    component.hasRegexpGroups =
        std::any_of(parts->begin(), parts->end(), [](const Part& part) { return part.type == PartType::Regexp; });
    return component;
}

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

// Runs the compiled expression over the known schemes instead of comparing text, so "http{s}?" and
// "*" count as special because they can match one.
bool matchesSpecialScheme(const Component& protocol) {
    return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                       [&](std::string_view scheme) { return protocol.regex.exec(scheme).has_value(); });
}

// ---------------------------------------------------------------- constructor string parser

enum class ParserState { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

// Cuts a pattern string into components with a state machine over lenient tokens. The components
// are slices of the original text with their pattern syntax intact; they are compiled later.
// componentStart_ marks where the current slice begins, tokenIndex_ the token under inspection,
// and tokenIncrement_ tells whether the loop may step on.
class ConstructorStringParser {
public:
    explicit ConstructorStringParser(std::u32string input) : input_(std::move(input)) {}

    Result<UrlPatternInit> run() {
        Result<std::vector<Token>> tokens = Tokenizer(input_, TokenizePolicy::Lenient).run();
        if (!tokens) return std::move(tokens).takeError();
        tokens_ = std::move(*tokens);
        while (tokenIndex_ < tokens_.size()) {
            // The normal step is one token. changeState and the rewinds set it to 0, because they
            // have already placed tokenIndex_ on the token to look at next, and stepping on would
            // skip it.
            tokenIncrement_ = 1;
            if (tokens_[tokenIndex_].type == TokenType::End) {
                // No ":" ended a protocol, so the pattern is relative. It goes back to the start
                // and the first token decides: "?q" is a search, "#f" a hash, and everything else
                // a pathname.
                if (state_ == ParserState::Init) {
                    rewind();
                    if (isHashPrefix()) {
                        changeState(ParserState::Hash, 1);
                    } else if (isSearchPrefix()) {
                        changeState(ParserState::Search, 1);
                    } else {
                        changeState(ParserState::Pathname, 0);
                    }
                    tokenIndex_ += tokenIncrement_;
                    continue;
                }
                if (state_ == ParserState::Authority) {
                    rewindAndSetState(ParserState::Hostname);
                    tokenIndex_ += tokenIncrement_;
                    continue;
                }
                // Moving to Done stores the component still being read, which no delimiter has
                // closed.
                changeState(ParserState::Done, 0);
                break;
            }
            // Tokens within braces do not act as delimiters, so the "/" in "{/x}" does not start a
            // pathname. They stay part of the slice being gathered.
            if (tokens_[tokenIndex_].type == TokenType::Open) {
                ++groupDepth_;
                tokenIndex_ += tokenIncrement_;
                continue;
            }
            if (groupDepth_ > 0) {
                if (tokens_[tokenIndex_].type == TokenType::Close) {
                    --groupDepth_;
                } else {
                    tokenIndex_ += tokenIncrement_;
                    continue;
                }
            }
            if (Status s = step(); !s) return std::move(s).takeError();
            tokenIndex_ += tokenIncrement_;
        }
        // A pattern that names a host but no port means the default port, which a parsed URL
        // reports as "". Left unset, the port would turn into "*" in compilePattern and match
        // every port.
        if (result_.hostname && !result_.port) result_.port = "";
        return std::move(result_);
    }

private:
    Status step() {
        switch (state_) {
        case ParserState::Init:
            // Finding the suffix only shows that there is a protocol. The scan returns to the
            // start and meets the same ":" again in the Protocol state, which cuts the component.
            if (isProtocolSuffix()) rewindAndSetState(ParserState::Protocol);
            break;
        case ParserState::Protocol:
            if (isProtocolSuffix()) {
                // Must run before changeState, which moves componentStart_ and so loses the
                // protocol slice this reads. The flag it sets is used just below and again when an
                // omitted pathname is filled in.
                if (Status s = computeProtocolMatchesSpecialScheme(); !s) return s;
                ParserState next = ParserState::Pathname;
                std::size_t skip = 1;
                if (nextIsAuthoritySlashes()) {
                    next = ParserState::Authority;
                    skip = 3;
                } else if (protocolMatchesSpecialScheme_) {
                    next = ParserState::Authority;
                }
                changeState(next, skip);
            }
            break;
        case ParserState::Authority:
            // The Authority state only looks ahead. An "@" shows that credentials come first;
            // reaching "/", "?" or "#" without one shows that there are none. Either way the text
            // is read again from its beginning.
            if (isIdentityTerminator()) {
                rewindAndSetState(ParserState::Username);
            } else if (isPathnameStart() || isSearchPrefix() || isHashPrefix()) {
                rewindAndSetState(ParserState::Hostname);
            }
            break;
        case ParserState::Username:
            if (isPasswordPrefix()) {
                changeState(ParserState::Password, 1);
            } else if (isIdentityTerminator()) {
                changeState(ParserState::Hostname, 1);
            }
            break;
        case ParserState::Password:
            if (isIdentityTerminator()) changeState(ParserState::Hostname, 1);
            break;
        case ParserState::Hostname:
            // Colons within brackets belong to an IPv6 address. In "[::1]:8080" the depth is 1 for
            // the first two and 0 again for the last, which alone starts the port.
            if (isNonSpecialPatternChar(tokenIndex_, U"[")) {
                ++ipv6BracketDepth_;
            } else if (isNonSpecialPatternChar(tokenIndex_, U"]")) {
                --ipv6BracketDepth_;
            } else if (isPortPrefix() && ipv6BracketDepth_ == 0) {
                changeState(ParserState::Port, 1);
            } else {
                leaveAuthority();
            }
            break;
        case ParserState::Port:
            leaveAuthority();
            break;
        case ParserState::Pathname:
            if (isSearchPrefix()) {
                changeState(ParserState::Search, 1);
            } else if (isHashPrefix()) {
                changeState(ParserState::Hash, 1);
            }
            break;
        case ParserState::Search:
            if (isHashPrefix()) changeState(ParserState::Hash, 1);
            break;
        case ParserState::Hash:
        case ParserState::Done: break;
        }
        return {};
    }

    static bool oneOf(ParserState state, std::initializer_list<ParserState> states) {
        return std::find(states.begin(), states.end(), state) != states.end();
    }

    // After the host or the port, "/", "?" or "#" starts the next part.
    void leaveAuthority() {
        if (isPathnameStart()) {
            changeState(ParserState::Pathname, 0);
        } else if (isSearchPrefix()) {
            changeState(ParserState::Search, 1);
        } else if (isHashPrefix()) {
            changeState(ParserState::Hash, 1);
        }
    }

    // Leaves the current state: stores its slice, settles what was skipped, then starts the next
    // component `skip` tokens further on, so that delimiters such as "://" or "?" belong to
    // neither side.
    void changeState(ParserState newState, std::size_t skip) {
        using S = ParserState;
        // Has to come first, while state_, componentStart_ and tokenIndex_ still describe the
        // component that is ending.
        if (std::optional<std::string>* component = componentFor(state_)) *component = makeComponentString();
        if (state_ != S::Init && newState != S::Done) {
            if (oneOf(state_, {S::Protocol, S::Authority, S::Username, S::Password}) &&
                oneOf(newState, {S::Port, S::Pathname, S::Search, S::Hash}) && !result_.hostname) {
                result_.hostname = "";
            }
            if (oneOf(state_, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port}) &&
                oneOf(newState, {S::Search, S::Hash}) && !result_.pathname) {
                result_.pathname = protocolMatchesSpecialScheme_ ? "/" : "";
            }
            if (oneOf(state_, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port,
                               S::Pathname}) &&
                newState == S::Hash && !result_.search) {
                result_.search = "";
            }
        }
        state_ = newState;
        tokenIndex_ += skip;
        componentStart_ = tokenIndex_;
        tokenIncrement_ = 0;
    }

    // The init member a state fills in; none for init, authority and done.
    std::optional<std::string>* componentFor(ParserState state) {
        switch (state) {
        case ParserState::Protocol: return &result_.protocol;
        case ParserState::Username: return &result_.username;
        case ParserState::Password: return &result_.password;
        case ParserState::Hostname: return &result_.hostname;
        case ParserState::Port: return &result_.port;
        case ParserState::Pathname: return &result_.pathname;
        case ParserState::Search: return &result_.search;
        case ParserState::Hash: return &result_.hash;
        case ParserState::Init:
        case ParserState::Authority:
        case ParserState::Done: break;
        }
        return nullptr;
    }

    void rewind() {
        tokenIndex_ = componentStart_;
        tokenIncrement_ = 0;
    }
    // Unlike changeState this stores no component, since the text passed over was only scanned
    // ahead and will be read again under the new state.
    void rewindAndSetState(ParserState state) {
        rewind();
        state_ = state;
    }

    // A lookahead beyond the list gets the End token. Its empty value equals none of the
    // delimiters, so the check for "//" near the end of the input simply fails.
    const Token& safeToken(std::size_t index) const {
        return index < tokens_.size() ? tokens_[index] : tokens_.back();
    }
    // Escaped and invalid characters count as delimiters too. This is how "data\:foo" names a
    // protocol: unescaped, ":foo" would be one Name token and the ":" would not be seen.
    bool isNonSpecialPatternChar(std::size_t index, std::u32string_view value) const {
        const Token& token = safeToken(index);
        if (token.value != value) return false;
        return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
               token.type == TokenType::InvalidChar;
    }
    bool isProtocolSuffix() const { return isNonSpecialPatternChar(tokenIndex_, U":"); }
    bool nextIsAuthoritySlashes() const {
        return isNonSpecialPatternChar(tokenIndex_ + 1, U"/") && isNonSpecialPatternChar(tokenIndex_ + 2, U"/");
    }
    bool isIdentityTerminator() const { return isNonSpecialPatternChar(tokenIndex_, U"@"); }
    bool isPasswordPrefix() const { return isNonSpecialPatternChar(tokenIndex_, U":"); }
    bool isPortPrefix() const { return isNonSpecialPatternChar(tokenIndex_, U":"); }
    bool isPathnameStart() const { return isNonSpecialPatternChar(tokenIndex_, U"/"); }
    bool isHashPrefix() const { return isNonSpecialPatternChar(tokenIndex_, U"#"); }
    bool isSearchPrefix() const {
        if (isNonSpecialPatternChar(tokenIndex_, U"?")) return true;
        // An unescaped "?" arrives as a modifier token. It starts the search unless it follows
        // something it could modify: in "/a?x" it is a delimiter, in "/:id?x" it makes "id"
        // optional. A literal "?" after a group has to be escaped.
        if (tokens_[tokenIndex_].value != U"?") return false;
        if (tokenIndex_ == 0) return true;
        const TokenType previous = safeToken(tokenIndex_ - 1).type;
        return previous != TokenType::Name && previous != TokenType::Regexp && previous != TokenType::Close &&
               previous != TokenType::Asterisk;
    }

    std::string makeComponentString() const {
        // The slice ends where the current token begins, so the delimiter is left out. Indexes
        // count code points, which is why input_ is kept in UTF-32 and converted only here.
        const std::size_t end = tokens_[tokenIndex_].index;
        const std::size_t start = safeToken(componentStart_).index;
        return encodeUtf8(std::u32string_view(input_).substr(start, end - start));
    }

    Status computeProtocolMatchesSpecialScheme() {
        Result<Component> protocol =
            compileComponent("protocol", makeComponentString(), canonicalizeProtocol, kDefaultOptions);
        if (!protocol) return std::move(protocol).takeError();
        if (matchesSpecialScheme(*protocol)) protocolMatchesSpecialScheme_ = true;
        return {};
    }

    std::u32string input_;
    std::vector<Token> tokens_;
    UrlPatternInit result_;
    std::size_t componentStart_ = 0;
    std::size_t tokenIndex_ = 0;
    std::size_t tokenIncrement_ = 1;
    std::size_t groupDepth_ = 0;
    // Signed because an unmatched "]" takes it below zero; a ":" is then not taken as a port
    // prefix, as only a depth of exactly 0 allows that.
    int ipv6BracketDepth_ = 0;
    bool protocolMatchesSpecialScheme_ = false;
    ParserState state_ = ParserState::Init;
};

Result<UrlPatternInit> parseConstructorString(std::string_view input) {
    return ConstructorStringParser(decodeUtf8(input)).run();
}

// ---------------------------------------------------------------- URLPatternInit processing

enum class InitType { Pattern, Url };

// Text from a base URL is literal. In a pattern it must be escaped, or a path such as "/a(b)"
// would gain a group; here it becomes "/a\(b\)".
std::string processBaseUrlString(std::string_view input, InitType type) {
    return type == InitType::Pattern ? escapePatternString(input) : std::string(input);
}

// A pattern may also write its leading slash as "\/" or "{/", and these count as absolute just
// like "/".
bool isAbsolutePathname(std::string_view input, InitType type) {
    if (input.empty()) return false;
    if (input[0] == '/') return true;
    if (type == InitType::Url || input.size() < 2) return false;
    return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Serves both sides of a match. For a pattern it resolves the base URL but copies values as they
// are, since encoding happens part by part during compilation, and unset members stay unset. For a
// URL it canonicalises each value at once and leaves no member unset.
Result<UrlPatternInit> processInit(const UrlPatternInit& init, InitType type) {
    UrlPatternInit result;
    if (type == InitType::Url) {
        // Every member gets a value here so that exec can dereference all eight without checking.
        result.protocol = result.username = result.password = result.hostname = result.port = result.pathname =
            result.search = result.hash = "";
    }
    std::optional<Url> base;
    if (init.baseUrl) {
        Result<Url> parsed = Url::parse(*init.baseUrl);
        if (!parsed) return makeError("invalid base URL " + quoted(*init.baseUrl) + ": " + parsed.error());
        base = std::move(*parsed);
        // Each flag says that this component or a more general one was given, and the base fills
        // only those whose flag is false. With just a pathname given, protocol, hostname and port
        // come from the base, while search and hash do not.
        const bool protocol = init.protocol.has_value();
        const bool hostname = protocol || init.hostname;
        const bool port = hostname || init.port;
        const bool pathname = port || init.pathname;
        const bool search = pathname || init.search;
        const bool hash = search || init.hash;
        if (!protocol) result.protocol = processBaseUrlString(base->scheme(), type);
        // Credentials are not taken over into a pattern; they stay unset and so match anything.
        // For a URL they are inherited only if protocol, hostname and port all come from the base
        // as well.
        if (type != InitType::Pattern && !port && !init.username) result.username = base->username();
        if (type != InitType::Pattern && !port && !init.username && !init.password) result.password = base->password();
        if (!hostname) result.hostname = processBaseUrlString(base->hostSerialized().value_or(""), type);
        // Needs no escaping, being either empty or digits.
        if (!port) result.port = base->port();
        if (!pathname) result.pathname = processBaseUrlString(base->pathname(), type);
        if (!search) result.search = processBaseUrlString(base->query().value_or(""), type);
        if (!hash) result.hash = processBaseUrlString(base->fragment().value_or(""), type);
    }
    const bool canonicalize = type == InitType::Url;
    auto apply = [&](const std::optional<std::string>& value, std::optional<std::string>& out,
                     const std::function<Result<std::string>(std::string_view)>& canonical) -> Status {
        if (!value) return {};
        if (!canonicalize) {
            out = *value;
            return {};
        }
        Result<std::string> canonicalValue = canonical(*value);
        if (!canonicalValue) return std::move(canonicalValue).takeError();
        out = std::move(*canonicalValue);
        return {};
    };
    auto stripped = [](const std::optional<std::string>& value, char c, bool leading) -> std::optional<std::string> {
        if (!value || value->empty()) return value;
        if (leading && value->front() == c) return value->substr(1);
        if (!leading && value->back() == c) return value->substr(0, value->size() - 1);
        return value;
    };
    // The protocol goes first because host, port and pathname are canonicalised according to it.
    // It is read back from result, which also covers a protocol taken from the base URL. After the
    // first failure the remaining steps are skipped.
    Status status = apply(stripped(init.protocol, ':', false), result.protocol, canonicalizeProtocol);
    if (status) status = apply(init.username, result.username, canonicalizeUsername);
    if (status) status = apply(init.password, result.password, canonicalizePassword);
    const std::string protocol = result.protocol.value_or("");
    if (status) {
        status = apply(init.hostname, result.hostname,
                       [&](std::string_view v) { return canonicalizeHostname(v, protocol); });
    }
    if (status) {
        status = apply(init.port, result.port, [&](std::string_view v) { return canonicalizePort(v, protocol); });
    }
    if (status && init.pathname) {
        std::string pathname = *init.pathname;
        // A relative pathname replaces what follows the last slash of the base path: "b" against
        // "/a/c" gives "/a/b". An opaque base path has no such hierarchy and is left out.
        if (base && !base->hasOpaquePath() && !isAbsolutePathname(pathname, type)) {
            const std::string basePath = processBaseUrlString(base->pathname(), type);
            const std::size_t slash = basePath.rfind('/');
            if (slash != std::string::npos) pathname = basePath.substr(0, slash + 1) + pathname;
        }
        // An absent protocol is treated as special, so the pathname is resolved as a hierarchical
        // path. The choice matters only for URL input, because apply ignores the callback for
        // patterns.
        const bool special = protocol.empty() || Url::isSpecialScheme(protocol);
        status = apply(pathname, result.pathname, special ? canonicalizePathname : canonicalizeOpaquePathname);
    }
    if (status) status = apply(stripped(init.search, '?', true), result.search, canonicalizeSearch);
    if (status) status = apply(stripped(init.hash, '#', true), result.hash, canonicalizeHash);
    if (!status) return std::move(status).takeError();
    return result;
}

UrlPatternInit toScalarValues(const UrlPatternInit& init) {
    UrlPatternInit result;
    auto convert = [](const std::optional<std::string>& value) -> std::optional<std::string> {
        if (!value) return std::nullopt;
        return toScalarValues(*value);
    };
    result.protocol = convert(init.protocol);
    result.username = convert(init.username);
    result.password = convert(init.password);
    result.hostname = convert(init.hostname);
    result.port = convert(init.port);
    result.pathname = convert(init.pathname);
    result.search = convert(init.search);
    result.hash = convert(init.hash);
    result.baseUrl = convert(init.baseUrl);
    return result;
}

// Values to match against, without delimiters: "https" and not "https:", "q=1" and not "?q=1". The
// patterns are stored in the same form.
struct ComponentValues {
    std::string protocol, username, password, hostname, port, pathname, search, hash;
};

}  // namespace

// ---------------------------------------------------------------- UrlPattern

struct UrlPattern::Compiled {
    Component protocol, username, password, hostname, port, pathname, search, hash;
};

namespace {

// Builds the immutable set of eight compiled components behind a UrlPattern. Both create overloads
// and makeRemoteOriginPattern end here.
Result<std::shared_ptr<const UrlPattern::Compiled>> compilePattern(const UrlPatternInit& init,
                                                                   UrlPatternOptions options) {
    Result<UrlPatternInit> processed = processInit(init, InitType::Pattern);
    if (!processed) return std::move(processed).takeError();
    UrlPatternInit& p = *processed;
    for (std::optional<std::string>* component :
         {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname, &p.search, &p.hash}) {
        // An unset component matches anything, including nothing. One that is set to "" matches
        // only the empty string, so the two must not be confused in the steps before.
        if (!*component) *component = "*";
    }
    // A parsed URL reports its default port as "", so a pattern "https" with port "443" would
    // otherwise match nothing. This works on literal protocols only; "http{s}?" is not the name of
    // a scheme and keeps its port.
    if (Url::isSpecialScheme(*p.protocol)) {
        const std::optional<std::uint16_t> defaultPort = Url::defaultPort(*p.protocol);
        if (defaultPort && *p.port == std::to_string(*defaultPort)) p.port = "";
    }

    auto compiled = std::make_shared<UrlPattern::Compiled>();
    Status status;
    // The first failure is kept and later calls return at once, so the calls below can stand in a
    // row without a check after each.
    auto compile = [&status](Component& out, const char* name, const std::string& input,
                             const EncodingCallback& encode, const Options& componentOptions) {
        if (!status) return;
        Result<Component> component = compileComponent(name, input, encode, componentOptions);
        if (!component) {
            status = std::move(component).takeError();
            return;
        }
        out = std::move(*component);
    };
    // The wrappers leave out the protocol argument, which a callback with one parameter cannot
    // supply. A port written in the pattern is therefore kept as it stands, even if it is a
    // default.
    auto port = [](std::string_view value) { return canonicalizePort(value); };
    auto hostname = [](std::string_view value) { return canonicalizeHostname(value); };
    // Ignoring case is applied to the pathname, search and hash alone; the other components are
    // compiled with the case-sensitive options.
    Options caseOptions = kDefaultOptions;
    caseOptions.ignoreCase = options.ignoreCase;
    Options pathOptions = kPathnameOptions;
    pathOptions.ignoreCase = options.ignoreCase;

    compile(compiled->protocol, "protocol", *p.protocol, canonicalizeProtocol, kDefaultOptions);
    compile(compiled->username, "username", *p.username, canonicalizeUsername, kDefaultOptions);
    compile(compiled->password, "password", *p.password, canonicalizePassword, kDefaultOptions);
    if (hostnamePatternIsIpv6(*p.hostname)) {
        compile(compiled->hostname, "hostname", *p.hostname, canonicalizeIpv6Hostname, kHostnameOptions);
    } else {
        compile(compiled->hostname, "hostname", *p.hostname, hostname, kHostnameOptions);
    }
    compile(compiled->port, "port", *p.port, port, kDefaultOptions);
    // Needs the compiled protocol, so that has to come before. A protocol that can match a special
    // scheme gives "/" its role as prefix and delimiter in the pathname. Otherwise the path is
    // opaque, and ":name" may run across slashes. After an earlier failure the else branch is
    // reached, but compile does nothing.
    if (status && matchesSpecialScheme(compiled->protocol)) {
        compile(compiled->pathname, "pathname", *p.pathname, canonicalizePathname, pathOptions);
    } else {
        compile(compiled->pathname, "pathname", *p.pathname, canonicalizeOpaquePathname, caseOptions);
    }
    compile(compiled->search, "search", *p.search, canonicalizeSearch, caseOptions);
    compile(compiled->hash, "hash", *p.hash, canonicalizeHash, caseOptions);
    if (!status) return std::move(status).takeError();
    return std::shared_ptr<const UrlPattern::Compiled>(std::move(compiled));
}

// Capture 0 is the whole match, so group i is found at i + 1. A group that took no part in the
// match, such as an optional one, is still listed, with no value.
std::optional<UrlPatternComponentResult> matchComponent(const Component& component, const std::string& input) {
    std::optional<EcmaRegex::Captures> captures = component.regex.exec(input);
    if (!captures) return std::nullopt;
    UrlPatternComponentResult result;
    result.input = input;
    for (std::size_t i = 0; i < component.groupNames.size(); ++i) {
        std::optional<std::string> value;
        if (i + 1 < captures->size()) value = (*captures)[i + 1];
        result.groups.emplace_back(component.groupNames[i], std::move(value));
    }
    return result;
}

std::optional<UrlPatternResult> matchValues(const UrlPattern::Compiled& pattern, const ComponentValues& values) {
    UrlPatternResult result;
    // Ties each component to its input and to its place in `result`, which the loop fills
    // directly. If one component fails, the whole match fails and the partly filled result is
    // dropped.
    const std::array<std::tuple<const Component*, const std::string*, UrlPatternComponentResult*>, 8> components = {{
        {&pattern.protocol, &values.protocol, &result.protocol},
        {&pattern.username, &values.username, &result.username},
        {&pattern.password, &values.password, &result.password},
        {&pattern.hostname, &values.hostname, &result.hostname},
        {&pattern.port, &values.port, &result.port},
        {&pattern.pathname, &values.pathname, &result.pathname},
        {&pattern.search, &values.search, &result.search},
        {&pattern.hash, &values.hash, &result.hash},
    }};
    for (const auto& [component, value, out] : components) {
        std::optional<UrlPatternComponentResult> match = matchComponent(*component, *value);
        if (!match) return std::nullopt;
        *out = std::move(*match);
    }
    return result;
}

}  // namespace

Result<UrlPattern> UrlPattern::create(std::string_view pattern, std::optional<std::string_view> baseUrl,
                                      UrlPatternOptions options) {
    const std::string source = toScalarValues(pattern);
    Result<UrlPatternInit> init = parseConstructorString(source);
    if (!init) return makeError("invalid URL pattern " + quoted(source) + ": " + init.error());
    // Without a base nothing can supply the protocol, and the string form does not let it default
    // to a wildcard. The overload that takes an init does.
    if (!baseUrl && !init->protocol)
        return makeError("invalid URL pattern " + quoted(source) + ": a relative pattern needs a base URL");
    if (baseUrl) init->baseUrl = toScalarValues(*baseUrl);
    Result<std::shared_ptr<const Compiled>> compiled = compilePattern(*init, options);
    if (!compiled) return makeError("invalid URL pattern " + quoted(source) + ": " + compiled.error());
    UrlPattern result;
    result.compiled_ = std::move(*compiled);
    result.source_ = source;
    return result;
}

Result<UrlPattern> UrlPattern::create(const UrlPatternInit& init, UrlPatternOptions options) {
    Result<std::shared_ptr<const Compiled>> compiled = compilePattern(toScalarValues(init), options);
    if (!compiled) return makeError("invalid URL pattern: " + compiled.error());
    UrlPattern result;
    result.compiled_ = std::move(*compiled);
    return result;
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view url, std::optional<std::string_view> baseUrl) const {
    std::optional<Url> base;
    if (baseUrl) {
        // An unparsable base or URL is reported as no match, not as an error, so callers cannot
        // tell the two apart.
        Result<Url> parsedBase = Url::parse(toScalarValues(*baseUrl));
        if (!parsedBase) return std::nullopt;
        base = std::move(*parsedBase);
    }
    Result<Url> parsed = Url::parse(toScalarValues(url), base ? &*base : nullptr);
    if (!parsed) return std::nullopt;
    const Url& u = *parsed;
    // Takes the record fields instead of protocol(), search() and hash(), whose results carry the
    // ":" , "?" and "#" that the compiled patterns do not contain.
    const ComponentValues values{u.scheme(),   u.username(), u.password(),
                                 u.hostname(), u.port(),     u.pathname(),
                                 u.query().value_or(""), u.fragment().value_or("")};
    return matchValues(*compiled_, values);
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
    Result<UrlPatternInit> processed = processInit(toScalarValues(input), InitType::Url);
    // Input that cannot be canonicalised, such as an invalid port, is simply no match.
    if (!processed) return std::nullopt;
    const UrlPatternInit& p = *processed;
    const ComponentValues values{*p.protocol, *p.username, *p.password, *p.hostname,
                                 *p.port,     *p.pathname, *p.search,   *p.hash};
    return matchValues(*compiled_, values);
}

bool UrlPattern::test(std::string_view url, std::optional<std::string_view> baseUrl) const {
    return exec(url, baseUrl).has_value();
}

bool UrlPattern::test(const UrlPatternInit& input) const { return exec(input).has_value(); }

const std::string& UrlPattern::protocol() const { return compiled_->protocol.patternString; }
const std::string& UrlPattern::username() const { return compiled_->username.patternString; }
const std::string& UrlPattern::password() const { return compiled_->password.patternString; }
const std::string& UrlPattern::hostname() const { return compiled_->hostname.patternString; }
const std::string& UrlPattern::port() const { return compiled_->port.patternString; }
const std::string& UrlPattern::pathname() const { return compiled_->pathname.patternString; }
const std::string& UrlPattern::search() const { return compiled_->search.patternString; }
const std::string& UrlPattern::hash() const { return compiled_->hash.patternString; }

bool UrlPattern::hasRegExpGroups() const {
    const Compiled& c = *compiled_;
    for (const Component* component :
         {&c.protocol, &c.username, &c.password, &c.hostname, &c.port, &c.pathname, &c.search, &c.hash}) {
        if (component->hasRegexpGroups) return true;
    }
    return false;
}

Result<UrlPattern> makeRemoteOriginPattern(std::string_view pattern) {
    const std::string source = toScalarValues(pattern);
    Result<UrlPatternInit> init = parseConstructorString(source);
    if (!init) return makeError("invalid remote origin pattern " + quoted(source) + ": " + init.error());
    if (!init->protocol)
        return makeError("invalid remote origin pattern " + quoted(source) + ": it must name a protocol");
    // A permission names an origin, so whatever the string leaves open after
    // the host stays open.
    if (!init->search || init->search->empty()) init->search = "*";
    if (!init->hash || init->hash->empty()) init->hash = "*";
    if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
    Result<std::shared_ptr<const UrlPattern::Compiled>> compiled = compilePattern(*init, {});
    if (!compiled) return makeError("invalid remote origin pattern " + quoted(source) + ": " + compiled.error());
    UrlPattern result;
    result.compiled_ = std::move(*compiled);
    result.source_ = source;
    return result;
}

}  // namespace kivo
