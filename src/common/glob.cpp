/*
 * Compiles a wildcard pattern once into a list of tokens, then tests whole texts against that
 * list. Pattern and text go through the same UTF-8 decoder, so one step on either side is one code
 * point, or one stray byte where the input is malformed. Only the constructor fills the token
 * list; matching is const and keeps its positions in local variables, so one Glob serves many
 * texts.
 */
#include "common/glob.h"

namespace kivo {
namespace {

// Decodes UTF-8 leniently: a byte that does not start a well-formed sequence
// stands for itself, mapped above the Unicode range so it can only match "?",
// "*" or the same byte in the pattern.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byteAt(i);
        std::size_t length = 0;
        char32_t c = 0;
        // The smallest code point that needs a sequence of this length. It exposes overlong forms:
        // the bytes C0 AF would yield 0x2F, which is below 0x80 and so refused.
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, minimum = 0x10000;
        }
        // The length is still 0 for a continuation byte standing alone, and the bounds test keeps
        // the loop from reading past a truncated sequence.
        bool wellFormed = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            if ((byteAt(i + k) & 0xC0) != 0x80) wellFormed = false;
            else c = (c << 6) | (byteAt(i + k) & 0x3F);
        }
        if (wellFormed && c >= minimum && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(c);
            i += length;
        } else {
            // Only one byte is consumed here, so a valid character right after a broken lead byte
            // is still decoded.
            out.push_back(0x110000 + lead);
            ++i;
        }
    }
    return out;
}

}  // namespace

Glob::Glob(std::string_view pattern) : pattern_(pattern) {
    const std::u32string p = decode(pattern);
    std::size_t i = 0;
    while (i < p.size()) {
        const char32_t c = p[i];
        if (c == U'*') {
            // Adjacent stars collapse into one token, since "**" accepts the same texts as "*".
            if (tokens_.empty() || tokens_.back().kind != Token::Kind::AnyRun) tokens_.emplace_back(Token::Kind::AnyRun);
            ++i;
        } else if (c == U'?') {
            tokens_.emplace_back(Token::Kind::AnyChar);
            ++i;
        } else if (c == U'[') {
            Token token(Token::Kind::Class);
            std::size_t j = i + 1;
            if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
                token.negated = true;
                ++j;
            }
            // A "]" at this position is a member, not the end: "[]a]" is the set of "]" and "a".
            const std::size_t firstMember = j;
            bool closed = false;
            while (j < p.size()) {
                if (p[j] == U']' && j != firstMember) {
                    closed = true;
                    break;
                }
                const char32_t low = p[j];
                // A "-" makes a range only with a member after it, so "[a-]" falls through and
                // lists "a" and "-" separately.
                if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
                    token.ranges.emplace_back(low, p[j + 2]);
                    j += 3;
                } else {
                    token.ranges.emplace_back(low, low);
                    ++j;
                }
            }
            if (closed) {
                tokens_.push_back(std::move(token));
                i = j + 1;
            } else {
                // The members gathered so far are dropped and scanning resumes right after the
                // bracket, so in "[a*" the star still becomes a wildcard.
                tokens_.emplace_back(Token::Kind::Literal, U'[');
                ++i;
            }
        } else {
            tokens_.emplace_back(Token::Kind::Literal, c);
            ++i;
        }
    }
}

bool Glob::tokenMatches(const Token& token, char32_t c) const {
    switch (token.kind) {
        case Token::Kind::Literal:
            return token.literal == c;
        case Token::Kind::AnyChar:
            return true;
        case Token::Kind::AnyRun:
            return false;  // handled by the matcher
        case Token::Kind::Class:
            for (const auto& [low, high] : token.ranges)
                if (c >= low && c <= high) return !token.negated;
            return token.negated;
    }
    return false;
}

// The classic two-pointer wildcard match: on a mismatch, only the most recent
// "*" is retried one character further. Earlier stars never need revisiting,
// because the later star can absorb anything they would have, which keeps the
// work bounded by pattern length times text length.
bool Glob::matches(std::string_view textBytes) const {
    const std::u32string text = decode(textBytes);
    std::size_t t = 0, p = 0;
    std::size_t starToken = std::u32string::npos, starText = 0;
    while (t < text.size()) {
        if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
            starToken = p++;
            starText = t;
        } else if (p < tokens_.size() && tokenMatches(tokens_[p], text[t])) {
            ++p;
            ++t;
        } else if (starToken != std::u32string::npos) {
            // The star swallows one more character and the tokens after it start over. With "a*bc"
            // on "abbc", the star first takes nothing, "c" fails against the second "b", and the
            // retry from there matches.
            p = starToken + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
    // The text is used up, so any token left other than a star would still need a character.
    return p == tokens_.size();
}

bool globMatch(std::string_view pattern, std::string_view text) { return Glob(pattern).matches(text); }

}  // namespace kivo
