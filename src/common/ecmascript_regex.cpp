/*
 * Runs ECMAScript regular expressions, read by the rules of the v flag, on PCRE2 by rewriting
 * their source. compile() decodes the source to code points, lets one Translator pass collect the
 * group layout, and has a second pass write the PCRE2 pattern. Some groups gain a hidden marker
 * group and a callout, so PCRE2's group numbers can differ from JavaScript's; a table stored with
 * the compiled code maps them back when exec() collects captures. The callout works only through
 * the shared match context, so compiled patterns must be matched with it.
 */
#include "common/ecmascript_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/utf8.h"

namespace kivo {

// ---------------------------------------------------------------- PCRE2 handles

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed create or compile needs no
// special case here or in the two deleters below.
struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;

// Backtracking limits. Generated URL patterns need a few steps per input
// character; a million steps is far beyond any real URL and still returns in
// milliseconds, so a hostile pattern or input costs little.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

// The callout that ends a group iteration which matched the empty string
// (see Translator::group). Its text is the number of the empty group opened
// where the iteration started.
int rejectEmptyIteration(pcre2_callout_block* block, void*) {
    // The callout text is plain decimal written by Translator::group, so it is parsed without
    // checks.
    std::size_t group = 0;
    for (PCRE2_SIZE i = 0; i < block->callout_string_length; ++i) {
        group = group * 10 + static_cast<std::size_t>(block->callout_string[i] - '0');
    }
    // capture_top is one above the highest group set so far. A marker group at or past it has no
    // recorded start, so matching simply goes on.
    if (group >= block->capture_top) return 0;
    // Returning 1 makes PCRE2 fail at this point and backtrack; 0 lets it continue. The marker
    // group is empty, so its start offset is where the iteration began.
    return block->offset_vector[2 * group] == block->current_position ? 1 : 0;
}

// Built on first use and shared by all matches afterwards. Initialization of a local static is
// thread-safe, and the context is not changed once it has been set up.
pcre2_match_context* boundedMatchContext() {
    static const MatchContextPtr context = [] {
        MatchContextPtr c(pcre2_match_context_create(nullptr));
        pcre2_set_match_limit(c.get(), kMatchLimit);
        pcre2_set_heap_limit(c.get(), kHeapLimitKiB);
        pcre2_set_callout(c.get(), rejectEmptyIteration, nullptr);
        return c;
    }();
    return context.get();
}

std::string pcre2Message(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    // PCRE2 returns a negative length when it does not know the code or the buffer is too small;
    // the bare number is reported then.
    if (length < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// These options align PCRE2 with JavaScript: [] is an empty class that matches nothing, and a
// reference to an unset group matches the empty string. Malformed UTF-8 in a subject cannot match
// but does not make the call fail. \C is refused, and the UCP switch is locked off so that \b
// keeps to ASCII word characters.
const std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALLOW_EMPTY_CLASS |
                                      PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_BACKSLASH_C |
                                      PCRE2_NEVER_UCP;

// A one-code-point property test compiled once; used for identifiers.
class PropertyTest {
public:
    // Both anchors make the class cover the whole one-character text. If PCRE2 rejects the
    // pattern, code_ stays null and matches() answers false for everything.
    explicit PropertyTest(const char* classPattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(classPattern), PCRE2_ZERO_TERMINATED,
                                  kCompileOptions | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset,
                                  nullptr));
    }
    bool matches(char32_t c) const {
        if (!code_) return false;
        std::string text;
        appendUtf8(text, c);
        // One offset pair is enough, since the class patterns have no capture groups and only
        // success matters.
        MatchDataPtr data(pcre2_match_data_create(1, nullptr));
        return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                           data.get(), nullptr) >= 0;
    }

private:
    CodePtr code_;
};

}  // namespace

bool isIdentifierCodePoint(char32_t c, bool first) {
    // ASCII is answered directly, so common names never reach PCRE2; digits are refused in first
    // position.
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_') return true;
        return !first && c >= '0' && c <= '9';
    }
    // Surrogates have no UTF-8 form, so they must not reach the property tests, which encode the
    // code point.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (first) {
        static const PropertyTest idStart("[\\p{ID_Start}]");
        return idStart.matches(c);
    }
    // JavaScript allows the zero-width non-joiner and joiner after the first character, in
    // addition to ID_Continue.
    if (c == 0x200C || c == 0x200D) return true;
    static const PropertyTest idContinue("[\\p{ID_Continue}]");
    return idContinue.matches(c);
}

// ---------------------------------------------------------------- translation

namespace {

// Bounds the recursion of the parser: 64 nested levels pass and the 65th fails. A class starts
// from the depth of the group around it, so both kinds of nesting share this budget.
constexpr int kMaxNesting = 64;
constexpr std::uint32_t kMaxRepeat = 65535;  // PCRE2's bound for {n,m}

bool isHexDigit(char32_t c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char32_t c) {
    if (isAsciiDigit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}
// The bound keeps the narrowing cast exact: without it U+0124 would turn into 0x24 and be taken
// for "$". It also rejects the end marker that peek() returns.
bool isOneOf(char32_t c, std::string_view set) {
    return c < 0x80 && c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}
bool isSyntaxCharacter(char32_t c) { return isOneOf(c, "^$\\.*+?()[]{}|"); }
bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Writes a code point so that PCRE2 cannot read it as syntax. The loop runs at least once, so 0
// becomes \x{0}; U+2028 becomes \x{2028}.
std::string hexEscape(char32_t c) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[c & 0xF]);
        c >>= 4;
    } while (c != 0);
    return "\\x{" + hex + "}";
}

// JavaScript's WhiteSpace and LineTerminator code points, which \s matches.
constexpr std::array<std::pair<char32_t, char32_t>, 10> kJsSpace = {{
    {0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF},
}};

// Class body (the inside of [...]) for a code point range; surrogates can
// never occur in a UTF-8 subject and PCRE2 refuses them, so they are cut out.
std::string rangeBody(char32_t low, char32_t high) {
    std::string body;
    auto add = [&body](char32_t a, char32_t b) {
        if (a > b) return;
        body += hexEscape(a);
        if (b != a) body += "-" + hexEscape(b);
    };
    // The full range 0..0x10FFFF becomes \x{0}-\x{d7ff}\x{e000}-\x{10ffff}. A range lying wholly
    // inside the surrogates gives an empty body, and "[]" then matches nothing.
    if (high < 0xD800 || low > 0xDFFF) {
        add(low, high);
    } else {
        add(low, std::min<char32_t>(high, 0xD7FF));
        add(std::max<char32_t>(low, 0xE000), high);
    }
    return body;
}

// The complement is written as the gaps between the entries, starting with 0x00-0x08 and
// 0x0E-0x1F. This relies on kJsSpace being sorted and free of overlaps. Having \S as a plain body
// lets it join a larger class without a negation.
std::string jsSpaceBody(bool complement) {
    std::string body;
    if (!complement) {
        for (auto [a, b] : kJsSpace) body += rangeBody(a, b);
        return body;
    }
    char32_t next = 0;
    for (auto [a, b] : kJsSpace) {
        if (a > next) body += rangeBody(next, a - 1);
        next = b + 1;
    }
    body += rangeBody(next, 0x10FFFF);
    return body;
}

// General_Category values: long names and aliases -> the short name PCRE2 knows.
constexpr std::pair<std::string_view, std::string_view> kCategoryAliases[] = {
    {"Cased_Letter", "L&"},        {"Close_Punctuation", "Pe"},   {"Connector_Punctuation", "Pc"},
    {"Control", "Cc"},             {"cntrl", "Cc"},               {"Currency_Symbol", "Sc"},
    {"Dash_Punctuation", "Pd"},    {"Decimal_Number", "Nd"},      {"digit", "Nd"},
    {"Enclosing_Mark", "Me"},      {"Final_Punctuation", "Pf"},   {"Format", "Cf"},
    {"Initial_Punctuation", "Pi"}, {"Letter", "L"},               {"Letter_Number", "Nl"},
    {"Line_Separator", "Zl"},      {"Lowercase_Letter", "Ll"},    {"Mark", "M"},
    {"Combining_Mark", "M"},       {"Math_Symbol", "Sm"},         {"Modifier_Letter", "Lm"},
    {"Modifier_Symbol", "Sk"},     {"Nonspacing_Mark", "Mn"},     {"Number", "N"},
    {"Open_Punctuation", "Ps"},    {"Other", "C"},                {"Other_Letter", "Lo"},
    {"Other_Number", "No"},        {"Other_Punctuation", "Po"},   {"Other_Symbol", "So"},
    {"Paragraph_Separator", "Zp"}, {"Private_Use", "Co"},         {"Punctuation", "P"},
    {"punct", "P"},                {"Separator", "Z"},            {"Space_Separator", "Zs"},
    {"Spacing_Mark", "Mc"},        {"Symbol", "S"},               {"Titlecase_Letter", "Lt"},
    {"Unassigned", "Cn"},          {"Surrogate", "Cs"},           {"LC", "L&"},
};
constexpr std::string_view kCategoryShort[] = {
    "C",  "Cc", "Cf", "Cn", "Co", "Cs", "L",  "Ll", "Lm", "Lo", "Lt", "Lu", "M",  "Mc",
    "Me", "Mn", "N",  "Nd", "Nl", "No", "P",  "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps",
    "S",  "Sc", "Sk", "Sm", "So", "Z",  "Zl", "Zp", "Zs",
};

// Accepts a long name, an alias or a short name, compared exactly and with case; nullopt lets the
// caller try other meanings or report the name.
std::optional<std::string> categoryFor(std::string_view value) {
    for (auto [name, pcre] : kCategoryAliases) {
        if (value == name) return std::string(pcre);
    }
    for (std::string_view name : kCategoryShort) {
        if (value == name) return std::string(value);
    }
    return std::nullopt;
}

// The binary properties ECMAScript defines (long and short names).
constexpr std::string_view kBinaryProperties[] = {
    "ASCII", "ASCII_Hex_Digit", "AHex", "Alphabetic", "Alpha", "Any", "Assigned", "Bidi_Control",
    "Bidi_C", "Bidi_Mirrored", "Bidi_M", "Case_Ignorable", "CI", "Cased", "Changes_When_Casefolded",
    "CWCF", "Changes_When_Casemapped", "CWCM", "Changes_When_Lowercased", "CWL",
    "Changes_When_NFKC_Casefolded", "CWKCF", "Changes_When_Titlecased", "CWT",
    "Changes_When_Uppercased", "CWU", "Dash", "Default_Ignorable_Code_Point", "DI", "Deprecated",
    "Dep", "Diacritic", "Dia", "Emoji", "Emoji_Component", "EComp", "Emoji_Modifier", "EMod",
    "Emoji_Modifier_Base", "EBase", "Emoji_Presentation", "EPres", "Extended_Pictographic",
    "ExtPict", "Extender", "Ext", "Grapheme_Base", "Gr_Base", "Grapheme_Extend", "Gr_Ext",
    "Hex_Digit", "Hex", "IDS_Binary_Operator", "IDSB", "IDS_Trinary_Operator", "IDST",
    "ID_Continue", "IDC", "ID_Start", "IDS", "Ideographic", "Ideo", "Join_Control", "Join_C",
    "Logical_Order_Exception", "LOE", "Lowercase", "Lower", "Math", "Noncharacter_Code_Point",
    "NChar", "Pattern_Syntax", "Pat_Syn", "Pattern_White_Space", "Pat_WS", "Quotation_Mark",
    "QMark", "Radical", "Regional_Indicator", "RI", "Sentence_Terminal", "STerm", "Soft_Dotted",
    "SD", "Terminal_Punctuation", "Term", "Unified_Ideograph", "UIdeo", "Uppercase", "Upper",
    "Variation_Selector", "VS", "White_Space", "space", "XID_Continue", "XIDC", "XID_Start",
    "XIDS",
};

// Limits names to ASCII, so they can be narrowed to char and copied into the pattern without
// carrying syntax such as "}" along.
bool isPropertyNameChar(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '_';
}

// One operand of a class: a code point, a piece of class body, or a whole
// expression matching one code point (nested classes, set operations).
struct ClassOperand {
    // A Body can be merged with others inside one pair of brackets; a Matcher cannot, because it
    // brings its own brackets or lookaheads. Only the field that belongs to the kind is
    // meaningful.
    enum class Kind { CodePoint, Body, Matcher } kind = Kind::CodePoint;
    char32_t codePoint = 0;
    std::string text;

    std::string matcher() const {
        switch (kind) {
        case Kind::CodePoint: return "[" + rangeBody(codePoint, codePoint) + "]";
        case Kind::Body: return "[" + text + "]";
        case Kind::Matcher: return text;
        }
        return text;
    }
};

// A union of class operands, as PCRE2 matches one code point of it.
struct ClassUnion {
    // Pieces that fit between one pair of brackets gather in body, and whole expressions in
    // alternatives. Both stay empty for "[]".
    std::string body;
    std::vector<std::string> alternatives;

    void add(const ClassOperand& operand) {
        switch (operand.kind) {
        case ClassOperand::Kind::CodePoint: body += rangeBody(operand.codePoint, operand.codePoint); break;
        case ClassOperand::Kind::Body: body += operand.text; break;
        case ClassOperand::Kind::Matcher: alternatives.push_back(operand.text); break;
        }
    }
    std::string matcher() const {
        if (alternatives.empty()) return "[" + body + "]";
        // Mixed contents become an alternation: [a\W] gives (?:[\x{61}]|[^A-Za-z0-9_]). The
        // enclosing group lets a following quantifier apply to the whole.
        std::string result = "(?:";
        bool first = true;
        if (!body.empty()) {
            result += "[" + body + "]";
            first = false;
        }
        for (const std::string& alternative : alternatives) {
            if (!first) result += '|';
            result += alternative;
            first = false;
        }
        return result + ")";
    }
    std::string negatedMatcher() const {
        if (alternatives.empty()) return "[^" + body + "]";
        // Brackets cannot negate an alternation, so a lookahead excludes it and one code point is
        // consumed after that. The s option lets the dot take line breaks too.
        return "(?:(?!" + matcher() + ")(?s:.))";
    }
};

// What a first reading of the source learns about its groups, which the
// translation needs before it reaches them.
struct GroupLayout {
    // Position i belongs to JavaScript capture i + 1, so unnamed groups must have an entry as
    // well.
    std::vector<std::u32string> captureNames;  // per capture group; "" when unnamed
    // Per group of any kind, in the order of their "(":
    std::vector<bool> isCapture;
    // Set after a group's quantifier has been read: its minimum is 0 and the group is, or
    // contains, a capture.
    std::vector<bool> needsEmptyCheck;
    // Derived: the PCRE2 number of each capture group and of the hidden
    // group that an empty check adds in front of a group (0 when none).
    std::vector<std::size_t> pcreCaptureNumbers;
    std::vector<std::size_t> hiddenGroupNumbers;

    // A hidden group opens in front of the group it guards, so it takes its number first. For
    // /(a)(b)?/ the first capture keeps 1, the hidden group gets 2 and the second capture 3, which
    // makes pcreCaptureNumbers {1, 3}.
    void number() {
        std::size_t next = 0;
        pcreCaptureNumbers.clear();
        hiddenGroupNumbers.assign(isCapture.size(), 0);
        for (std::size_t i = 0; i < isCapture.size(); ++i) {
            if (needsEmptyCheck[i]) hiddenGroupNumbers[i] = ++next;
            if (isCapture[i]) pcreCaptureNumbers.push_back(++next);
        }
    }
};

// Recursive-descent reader of the ECMAScript Pattern grammar with the v flag,
// writing the equivalent PCRE2 pattern as it goes. It runs twice: the first
// pass (no layout given) only fills in the GroupLayout, so that the second
// can resolve back references to groups defined later in the source and
// knows which groups need the empty-iteration check.
class Translator {
public:
    // Keeps a view of the source and a pointer to the layout, so both must outlive the translator.
    // A null layout marks the first pass.
    Translator(std::u32string_view source, const GroupLayout* layout) : src_(source), layout_(layout) {}

    Status run() {
        if (Status s = disjunction(0); !s) return s;
        // A disjunction stops without error at the end or at ")"; at the top level no group is
        // open that the ")" could close.
        if (pos_ < src_.size()) return fail("unmatched ')'");
        return {};
    }
    const std::string& output() const { return out_; }
    // Moves the collected layout out after numbering it, so call it once, after a successful
    // run().
    GroupLayout takeLayout() {
        scan_.number();
        return std::move(scan_);
    }

private:
    // The offset counts code points of the decoded source, not bytes. Several methods therefore
    // leave pos_ at the start of a construct until it has proved valid.
    Error fail(std::string reason) const {
        return makeError(reason + " at offset " + std::to_string(pos_));
    }
    bool atEnd() const { return pos_ >= src_.size(); }
    // Past the end it returns a value outside Unicode, so comparisons with real characters fail
    // and looking ahead needs no bounds check.
    char32_t peek(std::size_t ahead = 0) const {
        return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : char32_t{0xFFFFFFFF};
    }
    // pos_ may equal the size, which gives an empty view and false, but must not exceed it, as
    // substr would throw.
    bool lookingAt(std::u32string_view text) const { return src_.substr(pos_).starts_with(text); }

    void literal(char32_t c) {
        if (isSurrogate(c)) {
            out_ += "(?:(?!))";  // a lone surrogate never occurs in UTF-8 text
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c)) {
            out_ += static_cast<char>(c);
        } else {
            out_ += hexEscape(c);
        }
    }

    Status disjunction(int depth) {
        if (Status s = alternative(depth); !s) return s;
        while (!atEnd() && peek() == '|') {
            out_ += '|';
            ++pos_;
            if (Status s = alternative(depth); !s) return s;
        }
        return {};
    }

    // Stops before "|" or ")" and leaves it to the caller. An empty alternative is valid and
    // writes nothing.
    Status alternative(int depth) {
        while (!atEnd() && peek() != '|' && peek() != ')') {
            if (Status s = term(depth); !s) return s;
        }
        return {};
    }

    // Each call reads one assertion or one atom with its quantifier. Assertions return without
    // looking for a quantifier, so a "*" after "^" arrives here as the next term and is refused.
    Status term(int depth) {
        const char32_t c = peek();
        switch (c) {
        case '^':
            out_ += '^';
            ++pos_;
            return {};
        case '$':
            // PCRE2's own "$" would also match before a final line feed, whereas JavaScript
            // without the m flag accepts only the very end.
            out_ += "\\z";
            ++pos_;
            return {};
        case '(': return group(depth);
        case '[': {
            std::string matcher;
            if (Status s = characterClass(depth, matcher); !s) return s;
            out_ += matcher;
            return quantifier();
        }
        case '.':
            // JavaScript's dot leaves out four line terminators; they are listed because PCRE2's
            // dot depends on its newline setting.
            out_ += "[^\\x{a}\\x{d}\\x{2028}\\x{2029}]";
            ++pos_;
            return quantifier();
        case '\\': return atomEscape();
        // A quantifier after an atom has already been consumed there, so one seen here has nothing
        // before it, like the second "*" in "a**".
        case '*':
        case '+':
        case '?':
        case '{': return fail("nothing to repeat");
        case '}':
        case ']': return fail(std::string("lone '") + static_cast<char>(c) + "'");
        default:
            literal(c);
            ++pos_;
            return quantifier();
        }
    }

    // Lookarounds are copied and return early. Other groups are recorded in scan_, opened, read
    // recursively and closed; the quantifier comes last because its minimum decides whether the
    // group needs the empty check.
    Status group(int depth) {
        if (depth >= kMaxNesting) return fail("groups nested too deeply");
        bool assertion = false;
        // Lookarounds are not entered in scan_, so the ordinals below do not count them; captures
        // inside them still are, through the nested calls.
        if (lookingAt(U"(?=") || lookingAt(U"(?!")) {
            out_ += lookingAt(U"(?=") ? "(?=" : "(?!";
            pos_ += 3;
            assertion = true;
        } else if (lookingAt(U"(?<=") || lookingAt(U"(?<!")) {
            out_ += lookingAt(U"(?<=") ? "(?<=" : "(?<!";
            pos_ += 4;
            assertion = true;
        }
        if (assertion) {
            if (Status s = disjunction(depth + 1); !s) return s;
            if (atEnd()) return fail("unterminated group");
            ++pos_;
            out_ += ')';
            return {};
        }

        // JavaScript fails an iteration of a quantified group that matches
        // the empty string (once the minimum count is reached); PCRE2 accepts
        // it and ends the loop. That shows in captures: /(a*)?/ leaves its
        // group undefined where PCRE2 would capture "". A group with
        // captures under a quantifier with minimum 0 therefore gets an empty
        // hidden group marking where the iteration started, and a callout
        // after it that fails the iteration if the position has not moved.
        const std::size_t ordinal = scan_.isCapture.size();
        // Compared with the count after the group, this tells whether the group is or contains a
        // capture.
        const std::size_t capturesBefore = scan_.captureNames.size();
        // Recorded before the contents are read, so ordinals follow the order of the opening
        // parentheses and agree between the two passes.
        scan_.isCapture.push_back(false);
        scan_.needsEmptyCheck.push_back(false);
        const std::size_t hidden = layout_ ? layout_->hiddenGroupNumbers[ordinal] : 0;
        // Opens a wrapper with the empty marker group inside. For /(a*)?/ the second pass writes
        // (?:()(a*)(?C{1}))? where the marker is group 1 and the capture is group 2.
        if (hidden != 0) out_ += "(?:()";

        if (lookingAt(U"(?:")) {
            out_ += "(?:";
            pos_ += 3;
        } else if (lookingAt(U"(?<")) {
            pos_ += 3;
            std::u32string name;
            if (Status s = groupName(name); !s) return s;
            // Names must be unique in the whole pattern, even across alternatives, because a
            // reference is resolved to a single group.
            if (std::find(scan_.captureNames.begin(), scan_.captureNames.end(), name) != scan_.captureNames.end())
                return fail("duplicate capture group name");
            scan_.captureNames.push_back(std::move(name));
            scan_.isCapture[ordinal] = true;
            // Written as an unnamed group: names are resolved to numbers here, so PCRE2's own
            // rules for group names do not come into play.
            out_ += '(';
        } else if (lookingAt(U"(?")) {
            return fail("invalid group");
        } else {
            // The empty name keeps the list aligned with the capture numbers. It cannot be
            // referred to, as groupName() refuses empty names.
            scan_.captureNames.emplace_back();
            scan_.isCapture[ordinal] = true;
            out_ += '(';
            ++pos_;
        }
        if (Status s = disjunction(depth + 1); !s) return s;
        if (atEnd()) return fail("unterminated group");
        ++pos_;
        out_ += ')';
        // The callout stands inside the wrapper and the quantifier follows outside, so each
        // iteration sets the marker anew and is checked at its end.
        if (hidden != 0) out_ += "(?C{" + std::to_string(hidden) + "}))";
        std::optional<std::uint32_t> min;
        if (Status s = quantifier(&min); !s) return s;
        // Without a quantifier min holds no value and the comparison is false. "?", "*" and {0,n}
        // all qualify. The flag affects the output only through the layout handed to the second
        // pass.
        if (min == 0u && scan_.captureNames.size() > capturesBefore) scan_.needsEmptyCheck[ordinal] = true;
        return {};
    }

    // After "<": an identifier and ">".
    Status groupName(std::u32string& name) {
        while (!atEnd() && peek() != '>') {
            // While name is empty the next character is the first one, which has stricter rules.
            if (!isIdentifierCodePoint(peek(), name.empty())) return fail("invalid capture group name");
            name += peek();
            ++pos_;
        }
        if (atEnd() || name.empty()) return fail("invalid capture group name");
        ++pos_;
        return {};
    }

    // Reads an optional quantifier; `minimum` receives its lower bound.
    Status quantifier(std::optional<std::uint32_t>* minimum = nullptr) {
        // Finding no quantifier is not an error: nothing is written and `minimum` stays as it was.
        if (atEnd()) return {};
        const char32_t c = peek();
        if (c == '*' || c == '+' || c == '?') {
            out_ += static_cast<char>(c);
            if (minimum) *minimum = c == '+' ? 1 : 0;
            ++pos_;
        } else if (c == '{') {
            // Reads ahead with its own index, so an error still points at the "{".
            std::size_t p = pos_ + 1;
            auto number = [&](std::uint32_t& value) {
                const std::size_t start = p;
                value = 0;
                while (p < src_.size() && isAsciiDigit(src_[p])) {
                    // Clamping at 65536 keeps long digit runs from overflowing and still leaves a
                    // value that the bound check refuses.
                    value = std::min<std::uint32_t>(value * 10 + (src_[p] - '0'), kMaxRepeat + 1);
                    ++p;
                }
                // False means that no digits were there: an error for the lower bound, but "no
                // upper limit" after the comma, as in {2,}.
                return p > start;
            };
            std::uint32_t min = 0, max = 0;
            bool bounded = true;
            if (!number(min)) return fail("incomplete quantifier");
            // Rebuilt from the parsed numbers, so leading zeros vanish: {02} is written as {2}.
            std::string text = "{" + std::to_string(min);
            if (p < src_.size() && src_[p] == ',') {
                ++p;
                bounded = number(max);
                text += ",";
                if (bounded) text += std::to_string(max);
            } else {
                max = min;
            }
            if (p >= src_.size() || src_[p] != '}') return fail("incomplete quantifier");
            if (bounded && max < min) return fail("numbers out of order in {} quantifier");
            if (min > kMaxRepeat || (bounded && max > kMaxRepeat)) return fail("quantifier bound too large");
            out_ += text + "}";
            if (minimum) *minimum = min;
            pos_ = p + 1;
        } else {
            return {};
        }
        // Only the lazy mark is consumed. The second "+" of "a++" is left for term(), which
        // refuses it, so PCRE2's possessive form cannot slip through.
        if (!atEnd() && peek() == '?') {
            out_ += '?';
            ++pos_;
        }
        return {};
    }

    // At "\" outside a class.
    Status atomEscape() {
        const char32_t c = peek(1);
        if (c == 'b' || c == 'B') {
            out_ += c == 'b' ? "\\b" : "\\B";
            pos_ += 2;
            return {};
        }
        // The first digit is 1 to 9, so number is at least 1 and number - 1 below is a valid index
        // once the upper bound has been checked.
        if (c >= '1' && c <= '9') {
            ++pos_;
            std::size_t number = 0;
            while (!atEnd() && isAsciiDigit(peek())) {
                // The cap prevents overflow; a capped number still has to pass the group count
                // check in the second pass.
                number = std::min<std::size_t>(number * 10 + (peek() - '0'), 1'000'000);
                ++pos_;
            }
            // The first pass cannot know how many groups follow, so it checks only the syntax and
            // writes nothing for the reference.
            if (layout_) {
                if (number > layout_->pcreCaptureNumbers.size()) return fail("invalid back reference");
                // Uses the PCRE2 number: in /(a)?\1/ the marker takes group 1, so \1 is written as
                // (?:\g{2}).
                out_ += "(?:\\g{" + std::to_string(layout_->pcreCaptureNumbers[number - 1]) + "})";
            }
            return quantifier();
        }
        if (c == 'k') {
            pos_ += 2;
            if (atEnd() || peek() != '<') return fail("invalid named reference");
            ++pos_;
            std::u32string name;
            if (Status s = groupName(name); !s) return s;
            if (layout_) {
                const auto& names = layout_->captureNames;
                auto it = std::find(names.begin(), names.end(), name);
                if (it == names.end()) return fail("invalid named reference");
                // The position in captureNames is also the capture's index in pcreCaptureNumbers.
                const std::size_t pcreNumber = layout_->pcreCaptureNumbers[it - names.begin()];
                out_ += "(?:\\g{" + std::to_string(pcreNumber) + "})";
            }
            return quantifier();
        }
        // These escapes come back as a class body without brackets, so the brackets and a possible
        // negation are added here.
        if (isOneOf(c, "dDsSwWpP")) {
            std::string body;
            bool negated = false;
            if (Status s = classEscape(body, negated); !s) return s;
            out_ += (negated ? "[^" : "[") + body + "]";
            return quantifier();
        }
        char32_t value = 0;
        if (Status s = characterEscape(value); !s) return s;
        literal(value);
        return quantifier();
    }

    // At "\" followed by one of d D s S w W p P: a class body and whether
    // it is to be negated (only when standing alone outside a class).
    Status classEscape(std::string& body, bool& negated) {
        const char32_t c = peek(1);
        // Moves past the letter first, so property name errors give an offset at or after the "{".
        pos_ += 2;
        negated = false;
        switch (c) {
        // Explicit ranges hold \d and \w to ASCII, as in JavaScript.
        case 'd': body = "0-9"; return {};
        // Gives the positive set and the flag. A negated set cannot be merged into another class,
        // so callers must write it in brackets of its own.
        case 'D': body = "0-9"; negated = true; return {};
        case 'w': body = "A-Za-z0-9_"; return {};
        case 'W': body = "A-Za-z0-9_"; negated = true; return {};
        case 's': body = jsSpaceBody(false); return {};
        case 'S': body = jsSpaceBody(true); return {};
        default: break;
        }
        // \p{...} and \P{...}
        if (atEnd() || peek() != '{') return fail("invalid property name");
        ++pos_;
        std::string name, value;
        bool hasValue = false;
        while (!atEnd() && peek() != '}') {
            const char32_t p = peek();
            // Only the first "=" separates name and value; a second one is not a name character
            // and fails below.
            if (p == '=' && !hasValue) {
                hasValue = true;
            } else if (isPropertyNameChar(p)) {
                (hasValue ? value : name) += static_cast<char>(p);
            } else {
                return fail("invalid property name");
            }
            ++pos_;
        }
        if (atEnd() || name.empty() || (hasValue && value.empty())) return fail("invalid property name");
        ++pos_;
        std::string property;
        if (hasValue) {
            if (name == "General_Category" || name == "gc") {
                if (auto category = categoryFor(value)) property = *category;
            } else if (name == "Script" || name == "sc") {
                // Script names are passed on unchecked; PCRE2 refuses unknown ones when compile()
                // hands it the pattern.
                property = "sc:" + value;
            } else if (name == "Script_Extensions" || name == "scx") {
                property = "scx:" + value;
            }
        } else if (auto category = categoryFor(name)) {
            property = *category;
        } else if (std::find(std::begin(kBinaryProperties), std::end(kBinaryProperties), name) !=
                   std::end(kBinaryProperties)) {
            property = name;
        }
        // Still empty when no table knows the name or the category value.
        if (property.empty()) return fail("unsupported or invalid property name");
        // Assigned is the opposite of category Cn, so the letter's case is swapped: \p{Assigned}
        // becomes \P{Cn}.
        if (property == "Assigned") {
            body = std::string(c == 'p' ? "\\P" : "\\p") + "{Cn}";
        } else {
            body = std::string(c == 'p' ? "\\p" : "\\P") + "{" + property + "}";
        }
        return {};
    }

    // At "\": a CharacterEscape (u/v mode), giving its code point.
    Status characterEscape(char32_t& value) {
        // Most failures leave pos_ on the backslash, so the reported offset shows where the escape
        // begins.
        const char32_t c = peek(1);
        switch (c) {
        case 'f': value = 0x0C; pos_ += 2; return {};
        case 'n': value = 0x0A; pos_ += 2; return {};
        case 'r': value = 0x0D; pos_ += 2; return {};
        case 't': value = 0x09; pos_ += 2; return {};
        case 'v': value = 0x0B; pos_ += 2; return {};
        case 'c': {
            const char32_t letter = peek(2);
            if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')))
                return fail("invalid escape");
            // Upper and lower case give the same control character: "J" is 74 and "j" is 106, and
            // both leave 10, a line feed.
            value = letter % 32;
            pos_ += 3;
            return {};
        }
        case '0':
            // A digit after \0 would make it an old octal escape, which these modes forbid.
            if (isAsciiDigit(peek(2))) return fail("invalid decimal escape");
            value = 0;
            pos_ += 2;
            return {};
        case 'x':
            if (!isHexDigit(peek(2)) || !isHexDigit(peek(3))) return fail("invalid escape");
            // Exactly two digits are read: \x41 gives 4 * 16 + 1 = 65, the letter A.
            value = static_cast<char32_t>(hexValue(peek(2)) * 16 + hexValue(peek(3)));
            pos_ += 4;
            return {};
        case 'u': return unicodeEscape(value);
        default:
            // Other characters may not be escaped without need, so a mistyped escape is an error
            // and does not silently mean the letter.
            if (isSyntaxCharacter(c) || c == '/') {
                value = c;
                pos_ += 2;
                return {};
            }
            return fail("invalid escape");
        }
    }

    // At "\u": \u{X...}, \uXXXX, or a \uXXXX\uXXXX surrogate pair.
    Status unicodeEscape(char32_t& value) {
        if (peek(2) == '{') {
            std::size_t p = pos_ + 3;
            char32_t v = 0;
            const std::size_t start = p;
            while (p < src_.size() && isHexDigit(src_[p])) {
                // The cap lies just above the last code point: long digit runs cannot overflow,
                // leading zeros do no harm, and too large a value is still refused.
                v = std::min<char32_t>(v * 16 + hexValue(src_[p]), 0x110000);
                ++p;
            }
            if (p == start || p >= src_.size() || src_[p] != '}' || v > 0x10FFFF)
                return fail("invalid Unicode escape");
            value = v;
            pos_ = p + 1;
            return {};
        }
        auto fourHex = [this](std::size_t at, char32_t& v) {
            v = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                // Zero is not a hex digit character, so running off the end counts as a failure.
                const char32_t h = at + i < src_.size() ? src_[at + i] : 0;
                if (!isHexDigit(h)) return false;
                v = v * 16 + hexValue(h);
            }
            return true;
        };
        char32_t lead = 0;
        if (!fourHex(pos_ + 2, lead)) return fail("invalid Unicode escape");
        pos_ += 6;
        char32_t trail = 0;
        // pos_ is already behind the first escape here. If no matching trail follows, the second
        // escape is not consumed and will be read on its own.
        if (lead >= 0xD800 && lead <= 0xDBFF && lookingAt(U"\\u") && fourHex(pos_ + 2, trail) &&
            trail >= 0xDC00 && trail <= 0xDFFF) {
            // Example: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            value = 0x10000 + ((lead - 0xD800) << 10) + (trail - 0xDC00);
            pos_ += 6;
            return {};
        }
        // This may be a lone surrogate; literal() and rangeBody() turn it into something that
        // matches nothing.
        value = lead;
        return {};
    }

    // At "[": a v-mode CharacterClass, as one PCRE2 expression.
    Status characterClass(int depth, std::string& matcher) {
        if (depth >= kMaxNesting) return fail("classes nested too deeply");
        ++pos_;
        bool negated = false;
        if (!atEnd() && peek() == '^') {
            negated = true;
            ++pos_;
        }
        ClassUnion contents;
        if (Status s = classContents(depth, contents); !s) return s;
        // classContents() succeeds only at the end or before "]", so after this test the next
        // character is the closing bracket.
        if (atEnd()) return fail("unterminated character class");
        ++pos_;  // "]"
        // Either form is one bracketed or grouped expression, so a quantifier written after it
        // covers the whole class.
        matcher = negated ? contents.negatedMatcher() : contents.matcher();
        return {};
    }

    Status classContents(int depth, ClassUnion& result) {
        // "[]" is valid and leaves the union empty: it matches nothing, and "[^]" matches any code
        // point.
        if (atEnd() || peek() == ']') return {};
        ClassOperand operand;
        if (Status s = classOperand(depth, operand); !s) return s;
        // The operator after the first operand decides the kind of class. Unions and set
        // operations cannot be mixed on one level.
        if (lookingAt(U"&&") || lookingAt(U"--")) return setOperation(depth, operand, result);
        for (;;) {
            // A single "-" after a code point starts a range, while "--" is the subtraction
            // operator. After a body or nested class it is no range; the next classOperand() call
            // refuses it.
            if (operand.kind == ClassOperand::Kind::CodePoint && peek() == '-' && !lookingAt(U"--")) {
                ++pos_;
                ClassOperand high;
                if (Status s = classOperand(depth, high); !s) return s;
                if (high.kind != ClassOperand::Kind::CodePoint) return fail("invalid character class range");
                if (operand.codePoint > high.codePoint) return fail("range out of order in character class");
                result.body += rangeBody(operand.codePoint, high.codePoint);
            } else {
                result.add(operand);
            }
            if (lookingAt(U"&&") || lookingAt(U"--")) return fail("set operations need nested classes");
            if (atEnd() || peek() == ']') return {};
            // operand is reused: a successful call sets the kind and the field belonging to it, so
            // left-over text of an earlier operand is not read.
            if (Status s = classOperand(depth, operand); !s) return s;
        }
    }

    // ClassIntersection or ClassSubtraction after its first operand.
    Status setOperation(int depth, const ClassOperand& first, ClassUnion& result) {
        // The first operator fixes the kind. Meeting the other one ends the loop before "]", which
        // is reported as needing nested classes.
        const bool intersection = lookingAt(U"&&");
        const std::u32string_view op = intersection ? U"&&" : U"--";
        std::vector<std::string> operands{first.matcher()};
        while (lookingAt(op)) {
            pos_ += 2;
            // Refuses "&&&", which would otherwise leave a stray "&" as the next operand.
            if (intersection && peek() == '&') return fail("invalid set operation");
            ClassOperand next;
            if (Status s = classOperand(depth, next); !s) return s;
            operands.push_back(next.matcher());
        }
        if (atEnd() || peek() != ']') return fail("set operations need nested classes");
        std::string matcher = "(?:";
        if (intersection) {
            // Lookaheads test the same position and the last operand consumes the code point:
            // [\w&&[^\d]] gives (?:(?=[A-Za-z0-9_])[^0-9]). This works because each operand
            // matches exactly one code point.
            for (std::size_t i = 0; i + 1 < operands.size(); ++i) matcher += "(?=" + operands[i] + ")";
            matcher += operands.back();
        } else {
            // The subtracted sets become negative lookaheads in front of the first operand:
            // [\w--\d] gives (?:(?![0-9])[A-Za-z0-9_]).
            for (std::size_t i = 1; i < operands.size(); ++i) matcher += "(?!" + operands[i] + ")";
            matcher += operands.front();
        }
        // Stored as an alternative, so a leading "^" of the class is handled by negatedMatcher().
        result.alternatives.push_back(matcher + ")");
        return {};
    }

    // Reads one member of a class: a nested class, an escape or a single character. Ranges and
    // operators are left to classContents().
    Status classOperand(int depth, ClassOperand& operand) {
        if (atEnd()) return fail("unterminated character class");
        const char32_t c = peek();
        if (c == '[') {
            operand.kind = ClassOperand::Kind::Matcher;
            // Nested classes add to the depth, so the limit in characterClass() bounds this
            // recursion too.
            return characterClass(depth + 1, operand.text);
        }
        if (c == '\\') {
            const char32_t next = peek(1);
            if (isOneOf(next, "dDsSwWpP")) {
                std::string body;
                bool negated = false;
                if (Status s = classEscape(body, negated); !s) return s;
                operand.kind = negated ? ClassOperand::Kind::Matcher : ClassOperand::Kind::Body;
                operand.text = negated ? "[^" + body + "]" : body;
                return {};
            }
            operand.kind = ClassOperand::Kind::CodePoint;
            if (next == 'q') return fail("\\q{...} string alternatives are not supported");
            // Inside a class \b is the backspace character, not a word boundary.
            if (next == 'b') {
                operand.codePoint = 0x08;
                pos_ += 2;
                return {};
            }
            // Punctuation that may be escaped in a class but not outside one, hence not part of
            // characterEscape().
            if (isOneOf(next, "&-!#%,:;<=>@`~")) {
                operand.codePoint = next;
                pos_ += 2;
                return {};
            }
            return characterEscape(operand.codePoint);
        }
        if (isOneOf(c, "()[]{}/-\\|"))
            return fail(std::string("'") + static_cast<char>(c) + "' must be escaped in a character class");
        // The v flag reserves doubled punctuators for later syntax, so "[&&a]" fails here because
        // its operator has no first operand.
        if (isOneOf(c, "&!#$%*+,.:;<=>?@^`~") && peek(1) == c)
            return fail("reserved double punctuator in character class");
        operand.kind = ClassOperand::Kind::CodePoint;
        operand.codePoint = c;
        ++pos_;
        return {};
    }

    std::u32string_view src_;
    // Null in the first pass. Set, it supplies the hidden group numbers and the targets of back
    // references.
    const GroupLayout* layout_;
    std::size_t pos_ = 0;
    // Complete only after the second pass, as the first leaves out back references and marker
    // groups.
    std::string out_;
    // Filled in both passes; the second needs it to count ordinals and to detect duplicate names.
    GroupLayout scan_;
};

}  // namespace

struct EcmaRegex::Code {
    CodePtr code;
    std::vector<std::size_t> pcreCaptureNumbers;  // for capture group i + 1
};

Result<EcmaRegex> EcmaRegex::compile(std::string_view source, bool ignoreCase) {
    // Prefix shared by all errors of this method; it shows the source with the flags as JavaScript
    // would print them.
    const std::string describe =
        "invalid regular expression /" + std::string(source) + "/" + (ignoreCase ? "vi" : "v") + ": ";
    // Both translators keep views of this string, so it has to live until the second one is done.
    const std::u32string text = decodeUtf8(source);
    Translator firstPass(text, nullptr);
    if (Status s = firstPass.run(); !s) return makeError(describe + s.error());
    const GroupLayout layout = firstPass.takeLayout();
    Translator translation(text, &layout);
    // The second pass can still fail where the first could not judge, namely at references to
    // groups that do not exist.
    if (Status s = translation.run(); !s) return makeError(describe + s.error());

    const std::string& pattern = translation.output();
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               kCompileOptions | (ignoreCase ? PCRE2_CASELESS : 0), &errorCode,
                               &errorOffset, nullptr));
    // The translation can be well formed and still be refused, for example for a script name PCRE2
    // does not know.
    if (!code) return makeError(describe + "not supported by the regular expression engine (" +
                                pcre2Message(errorCode) + ")");
    EcmaRegex regex;
    auto holder = std::make_shared<Code>();
    holder->code = std::move(code);
    holder->pcreCaptureNumbers = layout.pcreCaptureNumbers;
    regex.code_ = std::move(holder);
    // Counts JavaScript captures only, without the marker groups.
    regex.groupCount_ = layout.captureNames.size();
    return regex;
}

std::optional<EcmaRegex::Captures> EcmaRegex::exec(std::string_view subject) const {
    // An object that holds no compiled code matches nothing.
    if (!code_) return std::nullopt;
    pcre2_code* code = code_->code.get();
    // Created for each call, so calls do not share match results, and sized from the pattern, so
    // rc cannot be 0 for lack of room.
    MatchDataPtr data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) return std::nullopt;
    // An empty view may hold a null pointer; PCRE2 is given a real address in that case.
    static const char kEmpty[] = "";
    const char* start = subject.empty() ? kEmpty : subject.data();
    // A negative result is either no match or an exhausted limit; both mean
    // the subject does not match.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(start), subject.size(), 0, 0, data.get(),
                               boundedMatchContext());
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const auto set = static_cast<std::size_t>(rc);  // pairs past this one are unset
    auto capture = [&](std::size_t number) -> std::optional<std::string> {
        // Unset groups appear in two ways: beyond the highest group set, or below it with
        // PCRE2_UNSET offsets. Both give nullopt, which stays distinct from a captured empty
        // string.
        if (number >= set || ovector[2 * number] == PCRE2_UNSET) return std::nullopt;
        return std::string(subject.substr(ovector[2 * number], ovector[2 * number + 1] - ovector[2 * number]));
    };
    Captures captures;
    captures.reserve(groupCount_ + 1);
    captures.push_back(capture(0));
    // Skips the marker groups, so index i of the result is JavaScript's group i. For /(a*)?/ on
    // "b", entry 0 is "" and entry 1 is nullopt.
    for (std::size_t number : code_->pcreCaptureNumbers) captures.push_back(capture(number));
    return captures;
}

}  // namespace kivo
