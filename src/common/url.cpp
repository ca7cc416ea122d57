// The parser follows the state machine of the WHATWG URL Standard
// (https://url.spec.whatwg.org/#concept-basic-url-parser) state by state, so
// the standard's text is the best guide to this file. It walks UTF-8 bytes
// instead of code points: every delimiter the states look for is ASCII and
// every percent-encode set encodes all non-ASCII bytes, so the two give the
// same result once invalid UTF-8 has been replaced.
#include "common/url.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "common/percent_encoding.h"
#include "common/utf8.h"

namespace kivo {

namespace {

// Every real byte is read through an unsigned char cast and lands in 0 to 255, so -1 cannot be
// mistaken for input, not even for a NUL or a 0xFF byte. This is why the character predicates
// below take int instead of char: they can be asked about the end of input and simply answer
// false.
constexpr int kEof = -1;

bool isAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(int c) { return c >= '0' && c <= '9'; }
bool isAsciiHexDigit(int c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAsciiAlphanumeric(int c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// The caller must have checked isAsciiHexDigit first; other characters give a meaningless number.
// Setting bit 0x20 folds upper case onto lower case, so 'B' (0x42) becomes 'b' (0x62) and yields
// 98 - 97 + 10 = 11.
int hexDigitValue(int c) {
    if (isAsciiDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Only `s` is folded to lower case, so `prefix` has to be given in lower case already; an
// upper-case letter in it would never match.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (toLowerAscii(s[i]) != prefix[i]) return false;
    return true;
}

bool equalsIgnoringCase(std::string_view s, std::string_view lower) {
    return s.size() == lower.size() && startsWithIgnoringCase(s, lower);
}

// ---------------------------------------------------------------------------
// Domain to ASCII (UTS #46 through ICU)

bool isForbiddenHostCodePoint(unsigned char c) {
    // A '%' is deliberately absent here: opaque hosts are not percent-decoded, so an escape such
    // as "%41" must be able to stay in them. isForbiddenDomainCodePoint adds it for domains.
    switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Domains are checked after percent-decoding, so a '%' still present did not belong to a valid
// escape or was itself escaped ("%25"), and the host is refused. The remaining C0 controls and DEL
// are refused as well.
bool isForbiddenDomainCodePoint(unsigned char c) {
    return isForbiddenHostCodePoint(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Lets unique_ptr release the ICU handle through ICU's own C function. unique_ptr does not call
// the deleter for a null handle, so a failed open needs no special case.
struct UidnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using UidnaHandle = std::unique_ptr<UIDNA, UidnaClose>;

// ICU's UTS #46 objects are immutable and may be used from any number of
// threads at once, and opening one loads its data, so the two the parser
// needs are opened on first use and then shared (a function-local static is
// initialised exactly once even when threads race to it).
struct IdnaInstances {
    UidnaHandle lenient;  // UseSTD3ASCIIRules off
    UidnaHandle strict;   // UseSTD3ASCIIRules on
    // Outcome of opening both handles together. It has to be checked before either handle is used,
    // since a failure leaves at least one of them null.
    UErrorCode status = U_ZERO_ERROR;
};

// A failed open is remembered just like a successful one: the lambda runs once, and each later
// call returns the same status. Hosts that are pure ASCII do not come here, so they keep working
// when ICU's data cannot be loaded.
const IdnaInstances& idnaInstances() {
    static const IdnaInstances instances = [] {
        IdnaInstances made;
        // CheckBidi and CheckJoiners on, nontransitional processing. ICU has no
        // switch for CheckHyphens or VerifyDnsLength: it always reports those
        // errors, and unicodeDomainToAscii drops the ones the URL Standard
        // turns off.
        constexpr std::uint32_t kOptions =
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
        made.lenient.reset(uidna_openUTS46(kOptions, &made.status));
        // Both calls share one status. ICU functions return at once when the status passed in is
        // already a failure, so the first error is the one that is kept.
        made.strict.reset(uidna_openUTS46(kOptions | UIDNA_USE_STD3_RULES, &made.status));
        // Covers a null handle that came with a success code, so that callers need to test only
        // the status and may then use both handles.
        if (U_SUCCESS(made.status) && (!made.lenient || !made.strict)) made.status = U_INTERNAL_PROGRAM_ERROR;
        return made;
    }();
    return instances;
}

// CheckHyphens is always off for URLs.
constexpr std::uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
// VerifyDnsLength follows beStrict.
constexpr std::uint32_t kDnsLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// `errors` is a bit set and may hold several problems; the table order decides which one is
// reported. With both BIDI and EMPTY_LABEL set, the text is the one about right-to-left rules. A
// bit that is not in the table falls through to the numeric message, so a new kind of error still
// gives some text.
std::string idnaErrorText(std::uint32_t errors) {
    static constexpr std::pair<std::uint32_t, std::string_view> kTexts[] = {
        {UIDNA_ERROR_DISALLOWED, "string contains a disallowed character"},
        {UIDNA_ERROR_PUNYCODE, "invalid Punycode label"},
        {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid Punycode label"},
        {UIDNA_ERROR_LEADING_COMBINING_MARK, "label starts with a combining mark"},
        {UIDNA_ERROR_BIDI, "label breaks the rules for right-to-left text"},
        {UIDNA_ERROR_CONTEXTJ, "zero-width joiner or non-joiner out of context"},
        {UIDNA_ERROR_LABEL_HAS_DOT, "label contains a full stop"},
        {UIDNA_ERROR_EMPTY_LABEL, "label length out of range"},
        {UIDNA_ERROR_LABEL_TOO_LONG, "label length out of range"},
        {UIDNA_ERROR_DOMAIN_NAME_TOO_LONG, "length out of range"},
    };
    for (const auto& [bit, text] : kTexts)
        if (errors & bit) return "invalid domain: " + std::string(text);
    return "invalid domain: IDNA error " + std::to_string(errors);
}

// What UTS #46 for Unicode 15.1 does differently from the Unicode 15.0 tables
// in ICU 72 (Debian 12): it no longer keeps IDNA2003's old treatment of a few
// case and compatibility forms (disallowed, or for U+1E9E mapped to "ss"), so
// they map like their NFKC_Casefold form, and it ignores U+180E and
// U+206A..U+206F instead of refusing them. Replacing them before ICU's own
// mapping gives the newer result, since every replacement is a valid code point
// ICU keeps as it is. With ICU 74 or later (Unicode 15.1 data) each entry is
// what ICU does anyway, and the table can go.
constexpr char32_t kIgnored = 0;
// Returns nothing when the character is to be left to ICU, and kIgnored when it is to be dropped.
// Zero can serve as that marker because no entry maps to U+0000. The Georgian range moves by a
// fixed offset: U+10A3 becomes 0x10A3 - 0x10A0 + 0x2D00 = U+2D03.
std::optional<char32_t> newerIdnaMapping(char32_t c) {
    if (c >= 0x10A0 && c <= 0x10C5) return c - 0x10A0 + 0x2D00;  // Georgian capitals to small letters
    if (c == 0x180E || (c >= 0x206A && c <= 0x206F)) return kIgnored;
    switch (c) {
    case 0x04C0: return 0x04CF;
    case 0x1E9E: return 0x00DF;
    case 0x2132: return 0x214E;
    case 0x2183: return 0x2184;
    case 0x2F868: return 0x36FC;
    case 0x2F874: return 0x5F53;
    case 0x2F91F: return 0x243AB;
    case 0x2F95F: return 0x7AEE;
    case 0x2F9BF: return 0x45D7;
    default: return std::nullopt;
    }
}

// `domain` (well-formed UTF-8) with the mappings above applied, or nothing when
// none applies.
std::optional<std::string> applyNewerIdnaMappings(std::string_view domain) {
    // Stays empty until the first replacement, so the usual domain is scanned without being
    // copied. `copiedUpTo` marks the end of the input already dealt with: each hit first copies
    // the untouched stretch before it, then its replacement, and the rest is appended after the
    // loop.
    std::optional<std::string> out;
    std::size_t copiedUpTo = 0;
    for (std::size_t i = 0; i < domain.size();) {
        // ASCII bytes have no entry in the mapping and are passed over without decoding. In
        // well-formed UTF-8 a byte below 0x80 is never part of a longer sequence, so stepping by
        // one keeps `i` on a character boundary, as decodeUtf8At needs.
        if (static_cast<unsigned char>(domain[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decodeUtf8At(domain, i);
        if (auto replacement = newerIdnaMapping(step.codePoint)) {
            if (!out) out.emplace().reserve(domain.size());
            out->append(domain.substr(copiedUpTo, i - copiedUpTo));
            if (*replacement != kIgnored) appendUtf8(*out, *replacement);
            copiedUpTo = i + step.length;
        }
        i += step.length;
    }
    if (out) out->append(domain.substr(copiedUpTo));
    return out;
}

// UTS #46 ToASCII of a domain with at least one non-ASCII code point.
Result<std::string> unicodeDomainToAscii(std::string_view domain, bool beStrict) {
    const IdnaInstances& idna = idnaInstances();
    if (U_FAILURE(idna.status))
        return makeError(std::string("invalid domain: IDNA data unavailable (") + u_errorName(idna.status) + ")");
    // Declared outside the `if` because `domain` may become a view into it and is read until the
    // ICU call has finished.
    std::string mapped;
    if (auto newer = applyNewerIdnaMappings(domain)) {
        mapped = std::move(*newer);
        domain = mapped;
    }
    // ICU counts in int32_t; a host this long is refused long before DNS anyway.
    if (domain.size() > (std::size_t{1} << 24)) return makeError("invalid domain: length out of range");
    // The strict handle makes ICU apply the STD3 rules, which limit ASCII characters to letters,
    // digits and hyphens. The lenient one leaves the ASCII characters to the forbidden code point
    // checks in domainToAsciiImpl.
    const UIDNA* handle = beStrict ? idna.strict.get() : idna.lenient.get();
    // Most ASCII forms are about as long as the UTF-8 input; when one is not,
    // ICU reports the length needed and the call is repeated once.
    std::string out(std::max<std::size_t>(64, domain.size() + domain.size() / 2), '\0');
    std::uint32_t errors = 0;
    for (int attempt = 0;; ++attempt) {
        // `info` and `status` are made afresh for each attempt. ICU would do nothing on the second
        // call if it were handed the overflow status of the first.
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(handle, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        // Only the first overflow is retried, with exactly the length ICU asked for. A second one
        // falls through to the failure check below, so the loop cannot run for ever. An output
        // that fills the buffer exactly brings only a missing-terminator warning, which U_FAILURE
        // does not count as a failure.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) return makeError(std::string("invalid domain: ") + u_errorName(status));
        out.resize(static_cast<std::size_t>(length));
        // Breaches of the IDNA rules are reported in `info.errors` while `status` still says
        // success, so both have to be looked at. The hyphen bits are dropped in both modes, the
        // DNS length bits only when not strict.
        errors = info.errors & ~kHyphenErrors;
        break;
    }
    if (!beStrict) errors &= ~kDnsLengthErrors;
    if (errors) return makeError(idnaErrorText(errors));
    return out;
}

// Expects lower-case ASCII, which domainToAsciiImpl produces first. It is needed besides ICU's own
// checks because ASCII domains take the fast path and never reach ICU. One trailing dot (the DNS
// root) is allowed and not counted, so "a.b." passes, while "." and "a..b" fail on length.
Status checkStrictDomain(std::string_view ascii) {
    std::string_view domain = ascii;
    if (domain.ends_with('.')) domain.remove_suffix(1);
    if (domain.empty() || domain.size() > 253) return makeError("invalid domain: length out of range");
    std::size_t start = 0;
    while (true) {
        std::size_t end = domain.find('.', start);
        std::string_view label = domain.substr(start, end == std::string_view::npos ? end : end - start);
        if (label.empty() || label.size() > 63) return makeError("invalid domain: label length out of range");
        // Only a-z, 0-9 and '-' pass, which refuses names such as "my_host" that the lenient mode
        // accepts. A hyphen may stand anywhere in the label, in line with CheckHyphens being off.
        for (char c : label)
            if (!isAsciiAlphanumeric(c) || (c >= 'A' && c <= 'Z'))
                if (c != '-') return makeError("invalid domain: not a host name");
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

// Runs in this order: refuse the forbidden characters that no mapping can change, convert, then
// check the result again. The second check is what catches a '<' or '>' let through by the first
// loop, as in the ASCII domain "a<b". It also has to come before the strict check, which reports
// host name errors with a different text.
Result<std::string> domainToAsciiImpl(std::string_view domain, bool beStrict) {
    // ASCII forbidden code points survive the UTS #46 mapping unchanged, so
    // they can be refused up front; all but "<" and ">", which NFC composes
    // with U+0338 into "≮" and "≯".
    for (char c : domain) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && byte != '<' && byte != '>' && isForbiddenDomainCodePoint(byte))
            return makeError("invalid host: forbidden code point");
    }

    std::string result;
    if (isAscii(domain)) {
        // The fast path, and the common case: for ASCII input the URL
        // Standard's result equals lower-casing, even for "xn--" labels
        // (which browsers do not validate), so ICU is not needed.
        result.resize(domain.size());
        std::transform(domain.begin(), domain.end(), result.begin(), toLowerAscii);
    } else {
        auto ascii = unicodeDomainToAscii(domain, beStrict);
        if (!ascii) return ascii;
        result = std::move(*ascii);
    }
    // The mapping may also have produced forbidden code points (U+2A74 maps to "::=").
    for (char c : result)
        if (isForbiddenDomainCodePoint(static_cast<unsigned char>(c)))
            return makeError("invalid host: forbidden code point");
    // A domain that was not empty can still map to nothing, for instance one made only of ignored
    // characters such as U+00AD. An empty host is not allowed for special schemes, so this is an
    // error and not an empty result.
    if (result.empty()) return makeError("invalid host: empty domain");
    if (beStrict)
        if (auto st = checkStrictDomain(result); !st) return std::move(st).takeError();
    return result;
}

// ---------------------------------------------------------------------------
// IPv4 and IPv6

// Parses one dotted part; values are capped just above 2^32 so that oversized
// parts still fail the range checks without overflowing.
std::optional<std::uint64_t> parseIpv4Number(std::string_view input) {
    // An empty part is not a number, which makes "1..2" fail. The bare prefix "0x" does count and
    // means 0, as the second emptiness test shows. Examples: "0x7F" gives 127, "010" is octal and
    // gives 8, and "08" gives nothing because 8 is not an octal digit.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && isAsciiHexDigit(c)) digit = hexDigitValue(c);
        else if (radix == 10 && isAsciiDigit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * radix + digit;
        // The cap is applied after each digit, so the product stays at or below 2^33 * 16 plus one
        // digit, far inside 64 bits, however long the part is. A capped value still exceeds the
        // largest limit in parseIpv4, 2^32, and so is refused there.
        if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
    }
    return value;
}

bool endsInANumber(std::string_view input) {
    if (input.ends_with('.')) {
        if (input.size() == 1) return false;
        input.remove_suffix(1);
    }
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return isAsciiDigit(c); })) return true;
    return parseIpv4Number(last).has_value();
}

// Accepts one to four parts, where the last one fills all the bytes the others leave. In "127.1"
// the last part may be up to 2^24 - 1, and the result is 1 + (127 << 24), which is 127.0.0.1. A
// single part is the whole address: "256" becomes 0.0.1.0.
Result<std::uint32_t> parseIpv4(std::string_view input) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (input.ends_with('.') && input.size() > 1) input.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Tested before the part is parsed and stored, so a fifth part can never be written past
        // the end of the array.
        if (count == 4) return makeError("invalid IPv4 address: too many parts");
        auto number = parseIpv4Number(part);
        if (!number) return makeError("invalid IPv4 address");
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return makeError("invalid IPv4 address: part out of range");
    // With `count` parts, the last one covers 5 - count bytes: four parts leave it 2^8, one part
    // leaves it 2^32. The loop above has limited the others to one byte each, so the sum below
    // fits in 32 bits.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return makeError("invalid IPv4 address: out of range");
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serializeIpv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

Result<Ipv6Address> parseIpv6(std::string_view input) {
    const Ipv6Address kZero{};
    Ipv6Address address = kZero;
    // `pieceIndex` is the next of the eight pieces to be written. `compress` is the piece right
    // after the "::", or -1 when none was seen; the pieces from there on are moved to the end once
    // all have been read.
    int pieceIndex = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
    const auto fail = [] { return makeError("invalid IPv6 address"); };
    // An address may begin with "::" but not with a single colon. The increment skips piece 0,
    // which stays zero, so "::" stands for at least one zero piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail();
        p += 2;
        compress = ++pieceIndex;
    }
    while (at(p) != kEof) {
        if (pieceIndex == 8) return fail();
        if (at(p) == ':') {
            // A second "::" would leave open how many zeros each one stands for, so only one is
            // accepted. This branch sees the second colon of the pair; the first was consumed
            // after the preceding piece.
            if (compress != -1) return fail();
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && isAsciiHexDigit(at(p))) {
            value = value * 16 + hexDigitValue(at(p));
            ++p;
            ++length;
        }
        // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the position goes
        // back to reread them as decimal. The tail fills two pieces and must therefore start at
        // piece 6 or earlier.
        if (at(p) == '.') {
            if (length == 0) return fail();
            p -= length;
            if (pieceIndex > 6) return fail();
            int numbersSeen = 0;
            while (at(p) != kEof) {
                int ipv4Piece = -1;
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4) ++p;
                    else return fail();
                }
                if (!isAsciiDigit(at(p))) return fail();
                while (isAsciiDigit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4Piece == -1) ipv4Piece = number;
                    else if (ipv4Piece == 0) return fail();
                    else ipv4Piece = ipv4Piece * 10 + number;
                    if (ipv4Piece > 255) return fail();
                    ++p;
                }
                // Two decimal numbers share one 16-bit piece, the first in the high byte: 192 and
                // then 168 give 192 * 256 + 168 = 0xC0A8. The index moves on after the second and
                // the fourth number only.
                address[pieceIndex] = static_cast<std::uint16_t>(address[pieceIndex] * 0x100 + ipv4Piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
            }
            if (numbersSeen != 4) return fail();
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something, so "1:2:" is refused here. In "1::"
            // the next character is another colon, which the top of the loop takes as the
            // compression.
            if (at(p) == kEof) return fail();
        } else if (at(p) != kEof) {
            return fail();
        }
        address[pieceIndex] = static_cast<std::uint16_t>(value);
        ++pieceIndex;
    }
    // Moves the pieces read after "::" to the end, last one first, and zeros take their places.
    // For "1::2:3" the pieces are 1,0,2,3 with compress = 2 and pieceIndex = 4, so there are two
    // swaps: 7 with 3, then 6 with 2, giving 1,0,0,0,0,0,2,3. Going from the back keeps a piece
    // from being displaced before it has been moved. Without "::" all eight pieces must have been
    // given.
    if (compress != -1) {
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[pieceIndex], address[compress + swaps - 1]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return fail();
    }
    return address;
}

std::string serializeIpv6(const Ipv6Address& address) {
    // Compress the first longest run of two or more zero pieces.
    int compress = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // Starting `bestLength` at 1 leaves a lone zero piece written as "0", and the strict
        // comparison keeps the earlier of two runs of equal length.
        if (j - i > bestLength) {
            bestLength = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // The piece before the run has already written its own colon, so one more completes
            // the "::"; at the very start both are needed. For 2001:db8::1 the run starts at 2
            // with length 5: `i` goes to 6 here and to 7 by the loop, where the last piece is
            // printed.
            out += i == 0 ? "::" : ":";
            i += bestLength - 1;
            continue;
        }
        const unsigned piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xF;
            // Skips leading zeros but writes the last digit in any case, so 0x0db8 is printed as
            // "db8" and a zero piece as "0".
            if (digit || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---------------------------------------------------------------------------
// Host parser

Result<std::string> parseOpaqueHost(std::string_view input) {
    for (char c : input)
        if (isForbiddenHostCodePoint(static_cast<unsigned char>(c)))
            return makeError("invalid host: forbidden code point");
    return percentEncode(input, kC0ControlSet);
}

Result<std::string> parseHostImpl(std::string_view input, bool isOpaque) {
    if (input.starts_with('[')) {
        if (input.size() < 2 || !input.ends_with(']')) return makeError("invalid IPv6 address: missing \"]\"");
        auto address = parseIpv6(input.substr(1, input.size() - 2));
        if (!address) return std::move(address).takeError();
        return serializeIpv6(*address);
    }
    if (isOpaque) return parseOpaqueHost(input);
    if (input.empty()) return makeError("missing host");

    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        // Decoding can put together bytes that are not valid UTF-8, even when the input was valid,
        // so replacement has to run again here before the IDNA code walks the text. `domain` is
        // pointed at the buffer only after its last change.
        decoded = percentDecode(input);
        if (auto fixed = replaceInvalidUtf8(decoded)) decoded = std::move(*fixed);
        domain = decoded;
    }
    auto ascii = domainToAsciiImpl(domain, false);
    if (!ascii) return ascii;
    // The IPv4 test has to look at the converted domain and not at the input. That way
    // "%31%32%37.1" and addresses written with full-width digits are recognised as numbers too.
    if (endsInANumber(*ascii)) {
        auto address = parseIpv4(*ascii);
        if (!address) return std::move(address).takeError();
        return serializeIpv4(*address);
    }
    return ascii;
}

// ---------------------------------------------------------------------------
// Small predicates of the parser

bool isWindowsDriveLetter(std::string_view s) {
    return s.size() == 2 && isAsciiAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool isNormalizedWindowsDriveLetter(std::string_view s) { return isWindowsDriveLetter(s) && s[1] == ':'; }

// The drive letter must be a complete segment: "C:/x", "C|" and "C:?q" count, "C:x" does not.
// Callers pass the rest of the input from the current position.
bool startsWithWindowsDriveLetter(std::string_view s) {
    if (s.size() < 2 || !isWindowsDriveLetter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Segments are tested after percent-encoding, which leaves an existing '%' alone, so an escaped
// dot is still spelled "%2e" or "%2E" at that point and has to be matched in that form.
bool isSingleDotSegment(std::string_view s) { return s == "." || equalsIgnoringCase(s, "%2e"); }

bool isDoubleDotSegment(std::string_view s) {
    return s == ".." || equalsIgnoringCase(s, ".%2e") || equalsIgnoringCase(s, "%2e.") ||
           equalsIgnoringCase(s, "%2e%2e");
}

bool isTabOrNewline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser

class UrlParser {
public:
    using Override = Url::StateOverride;

    // Holds `url` by reference and `base` by pointer, so both must outlive the parser; `base` may
    // be null. Results are written straight into `url` as parsing goes on. The buffer and the
    // flags are not reset by run(), so each parser is good for one run.
    UrlParser(Url& url, const Url* base, Override stateOverride)
        : url_(url), base_(base), override_(stateOverride), hasOverride_(stateOverride != Override::None) {}

    Status run(std::string_view input);

private:
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
        SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Hostname, Port, File,
        FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };

    // Maps the part a caller wants to set to the state that reads it. A parse without an override
    // also begins at SchemeStart; what then sets it apart is `hasOverride_`, which makes most
    // states stop after their own part.
    static State initialState(Override o) {
        switch (o) {
        case Override::SchemeStart: return State::SchemeStart;
        case Override::Host: return State::Host;
        case Override::Hostname: return State::Hostname;
        case Override::Port: return State::Port;
        case Override::PathStart: return State::PathStart;
        case Override::Query: return State::Query;
        case Override::Fragment: return State::Fragment;
        case Override::OpaquePath: return State::OpaquePath;
        default: return State::SchemeStart;
        }
    }

    bool includesCredentials() const { return !url_.username_.empty() || !url_.password_.empty(); }

    // All changes of the scheme during a parse go through here, because `special_` is a cached
    // property of it. If the two disagreed, backslashes, hosts and the query encoding would be
    // treated by the rules of the wrong kind of scheme.
    void setScheme(std::string scheme) {
        url_.scheme_ = std::move(scheme);
        special_ = Url::isSpecialScheme(url_.scheme_);
    }

    void shortenPath() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && isNormalizedWindowsDriveLetter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    // The base's path and query have been copied. "?" or "#" start a new
    // query or a fragment; any other code point begins a relative path (the
    // caller trims the base path and reads the code point again): true then.
    bool continueFromBase(int c, State& state) {
        if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
            return false;
        }
        if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
            return false;
        }
        // At the end of input the copied path and query both stay, so an empty reference gives the
        // base URL again. The fragment of the base is not copied, so it is dropped. On true, the
        // copied query has been discarded because a new path begins.
        if (c == kEof) return false;
        url_.query_.reset();
        state = State::Path;
        return true;
    }

    // Needs a non-null `base_`. The two states that call it are entered only after the base has
    // been tested.
    void copyAuthorityFromBase() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    // May run several times for one URL, since each '@' turns the text before it into credentials.
    // Only the first colon separates name from password, and `passwordTokenSeen_` remembers across
    // calls that it has been passed. For "a:b@c@h" the calls see "a:b" and then "%40c", which
    // gives the name "a" and the password "b%40c".
    void appendCredentials() {
        std::string_view rest = buffer_;
        if (!passwordTokenSeen_) {
            const std::size_t colon = rest.find(':');
            percentEncodeAppend(url_.username_, rest.substr(0, colon), kUserinfoSet);
            if (colon == std::string_view::npos) return;
            passwordTokenSeen_ = true;
            rest.remove_prefix(colon + 1);
        }
        percentEncodeAppend(url_.password_, rest, kUserinfoSet);
    }

    Url& url_;
    const Url* base_;
    Override override_;
    bool hasOverride_;
    bool special_ = false;
    // Text collected for the part being read: scheme, credentials, host, port or path segment.
    // States clear it before handing over, with one exception, the drive letter that FileHost
    // leaves for Path.
    std::string buffer_;
    bool atSignSeen_ = false;
    // True between '[' and ']' of a host, so that the colons inside "[::1]:80" are not taken for
    // the start of the port.
    bool insideBrackets_ = false;
    bool passwordTokenSeen_ = false;
};

// Each turn gives the byte at `p` to the current state and then moves on by one. A state that only
// chooses its successor does `--p`, so that the successor reads the same byte; one that has used
// several bytes leaves `p` on the last of them. The position is signed because it may be -1 for a
// moment.
Status UrlParser::run(std::string_view input) {
    // With an override the URL already has a scheme, and the states depend on knowing whether it
    // is special. For a new URL the scheme is empty and setScheme fills this in later.
    special_ = Url::isSpecialScheme(url_.scheme_);
    State state = initialState(override_);
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t p = 0;
    const auto byteAt = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[i]) : kEof;
    };
    const auto ok = [] { return Status{}; };

    for (;;) {
        const int c = byteAt(p);
        switch (state) {
        case State::SchemeStart:
            if (isAsciiAlpha(c)) {
                buffer_.push_back(toLowerAscii(static_cast<char>(c)));
                state = State::Scheme;
            } else if (!hasOverride_) {
                state = State::NoScheme;
                --p;
            } else {
                return makeError("invalid scheme");
            }
            break;

        case State::Scheme:
            if (isAsciiAlphanumeric(c) || c == '+' || c == '-' || c == '.') {
                buffer_.push_back(toLowerAscii(static_cast<char>(c)));
            } else if (c == ':') {
                if (hasOverride_) {
                    // An existing URL may not change between special and not special, nor become
                    // "file" while it has credentials or a port, nor leave "file" with an empty
                    // host. Such a request is ignored and reported as success, with the URL
                    // unchanged.
                    if (special_ != Url::isSpecialScheme(buffer_)) return ok();
                    if ((includesCredentials() || url_.port_) && buffer_ == "file") return ok();
                    if (url_.scheme_ == "file" && url_.host_ && url_.host_->empty()) return ok();
                }
                setScheme(std::move(buffer_));
                buffer_.clear();
                if (hasOverride_) {
                    if (url_.port_ && url_.port_ == Url::defaultPort(url_.scheme_)) url_.port_.reset();
                    return ok();
                }
                if (url_.scheme_ == "file") {
                    state = State::File;
                } else if (special_ && base_ && base_->scheme_ == url_.scheme_) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special_) {
                    state = State::SpecialAuthoritySlashes;
                } else if (byteAt(p + 1) == '/') {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    // No slash follows a scheme that is not special, as in "mailto:x", so the rest
                    // is one unstructured string. It is stored as the only element of the path,
                    // which the opaque path state appends to.
                    url_.opaquePath_ = true;
                    url_.path_.assign(1, std::string());
                    state = State::OpaquePath;
                }
            } else if (!hasOverride_) {
                buffer_.clear();
                state = State::NoScheme;
                // What looked like a scheme had no colon, as in "docs/page", so reading starts
                // over. The increment at the end of the loop turns -1 into 0, and NoScheme sees
                // the first byte again.
                p = -1;
            } else {
                return makeError("invalid scheme");
            }
            break;

        case State::NoScheme:
            if (!base_) return makeError("relative URL without a base");
            // There is no path hierarchy to resolve against when the base is opaque. Only a
            // reference that begins with '#' works, and it keeps everything of the base but the
            // fragment.
            if (base_->opaquePath_ && c != '#') return makeError("relative URL against a base with an opaque path");
            if (base_->opaquePath_) {
                setScheme(base_->scheme_);
                url_.path_ = base_->path_;
                url_.opaquePath_ = true;
                url_.query_ = base_->query_;
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (base_->scheme_ != "file") {
                state = State::Relative;
                --p;
            } else {
                state = State::File;
                --p;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && byteAt(p + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::Relative:
            setScheme(base_->scheme_);
            if (c == '/' || (special_ && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                copyAuthorityFromBase();
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (continueFromBase(c, state)) {
                    // A relative path replaces the last segment of the base path, so that one is
                    // removed first: "c" against "/a/b" gives "/a/c".
                    shortenPath();
                    --p;
                }
            }
            break;

        case State::RelativeSlash:
            if (special_ && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                // A single slash keeps the host of the base but not its path or query, which are
                // left empty here and filled by the Path state.
                copyAuthorityFromBase();
                state = State::Path;
                --p;
            }
            break;

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && byteAt(p + 1) == '/') ++p;
            else --p;
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;

        case State::Authority:
            if (c == '@') {
                // The previous '@' turned out to be part of the credentials, so it is put back in
                // its encoded form in front of the text that followed it.
                if (atSignSeen_) buffer_.insert(0, "%40");
                atSignSeen_ = true;
                appendCredentials();
                buffer_.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                if (atSignSeen_ && buffer_.empty()) return makeError("missing host");
                // Only now is it known that the buffer holds the host and port and not
                // credentials. The position goes back to just before that text, and after the
                // loop's increment the Host state reads it from its first byte: with "h:80" in the
                // buffer it moves back by 5.
                p -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                buffer_.clear();
                state = State::Host;
            } else {
                buffer_.push_back(static_cast<char>(c));
            }
            break;

        case State::Host:
        case State::Hostname:
            if (hasOverride_ && url_.scheme_ == "file") {
                // A file URL has no port and allows an empty host, so an override for its host is
                // passed on to the state that knows those rules.
                --p;
                state = State::FileHost;
            } else if (c == ':' && !insideBrackets_) {
                if (buffer_.empty()) return makeError("missing host");
                if (override_ == Override::Hostname) return makeError("invalid host: a hostname cannot have a port");
                auto host = parseHostImpl(buffer_, !special_);
                if (!host) return std::move(host).takeError();
                url_.host_ = std::move(*host);
                buffer_.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                // The delimiter is not part of the host, and PathStart has to see it. The checks
                // that follow refuse an empty host for special schemes, and for an override on a
                // URL that has credentials or a port, which could not be written without a host.
                --p;
                if (special_ && buffer_.empty()) return makeError("missing host");
                if (hasOverride_ && buffer_.empty() && (includesCredentials() || url_.port_))
                    return makeError("missing host");
                auto host = parseHostImpl(buffer_, !special_);
                if (!host) return std::move(host).takeError();
                url_.host_ = std::move(*host);
                buffer_.clear();
                state = State::PathStart;
                if (hasOverride_) return ok();
            } else {
                if (c == '[') insideBrackets_ = true;
                if (c == ']') insideBrackets_ = false;
                buffer_.push_back(static_cast<char>(c));
            }
            break;

        case State::Port:
            if (isAsciiDigit(c)) {
                // Digits are only collected here, so leading zeros cost nothing: "00080" is read
                // as 80. The range check in the loop below stops at the first value above 65535
                // and so keeps the sum from overflowing.
                buffer_.push_back(static_cast<char>(c));
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\') || hasOverride_) {
                if (!buffer_.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer_) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) return makeError("invalid port: out of range");
                    }
                    if (Url::defaultPort(url_.scheme_) == port) url_.port_.reset();
                    else url_.port_ = static_cast<std::uint16_t>(port);
                    buffer_.clear();
                }
                // With an override the first character that is not a digit ends the port instead
                // of being an error: "8080abc" sets 8080, and "abc" leaves the port as it was.
                if (hasOverride_) return ok();
                state = State::PathStart;
                --p;
            } else {
                return makeError("invalid port");
            }
            break;

        case State::File:
            setScheme("file");
            url_.host_ = std::string();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base_ && base_->scheme_ == "file") {
                url_.host_ = base_->host_;
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (continueFromBase(c, state)) {
                    if (!startsWithWindowsDriveLetter(input.substr(p))) shortenPath();
                    else url_.path_.clear();
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base_ && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    if (!startsWithWindowsDriveLetter(input.substr(p)) && !base_->path_.empty() &&
                        isNormalizedWindowsDriveLetter(base_->path_[0]))
                        url_.path_.push_back(base_->path_[0]);
                }
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (!hasOverride_ && isWindowsDriveLetter(buffer_)) {
                    // Not a host after all: the drive letter stays in the
                    // buffer and becomes the first path segment.
                    state = State::Path;
                } else if (buffer_.empty()) {
                    url_.host_ = std::string();
                    if (hasOverride_) return ok();
                    state = State::PathStart;
                } else {
                    auto host = parseHostImpl(buffer_, !special_);
                    if (!host) return std::move(host).takeError();
                    if (*host == "localhost") host->clear();
                    url_.host_ = std::move(*host);
                    if (hasOverride_) return ok();
                    buffer_.clear();
                    state = State::PathStart;
                }
            } else {
                buffer_.push_back(static_cast<char>(c));
            }
            break;

        case State::PathStart:
            if (special_) {
                state = State::Path;
                if (c != '/' && c != '\\') --p;
            } else if (!hasOverride_ && c == '?') {
                url_.query_ = std::string();
                state = State::Query;
            } else if (!hasOverride_ && c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != '/') --p;
            } else if (hasOverride_ && !url_.host_) {
                url_.path_.emplace_back();
            }
            break;

        case State::Path: {
            const bool slash = c == '/' || (special_ && c == '\\');
            if (c == kEof || slash || (!hasOverride_ && (c == '?' || c == '#'))) {
                if (isDoubleDotSegment(buffer_)) {
                    shortenPath();
                    // A dot segment at the end of the path leaves an empty segment behind, which
                    // keeps the final slash: "/a/b/.." gives "/a/" and "/a/." also gives "/a/".
                    // When a slash follows, the next segment provides that slash.
                    if (!slash) url_.path_.emplace_back();
                } else if (isSingleDotSegment(buffer_)) {
                    if (!slash) url_.path_.emplace_back();
                } else {
                    // Writes the drive letter with a colon, so "C|" and "C:" give the same path.
                    // Only the first segment of a file URL can be a drive, hence the test for an
                    // empty path.
                    if (url_.scheme_ == "file" && url_.path_.empty() && isWindowsDriveLetter(buffer_)) buffer_[1] = ':';
                    url_.path_.push_back(std::move(buffer_));
                }
                // Needed in all three branches: the dot segments have not been used up, and a
                // moved-from string has no guaranteed content.
                buffer_.clear();
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                }
            } else {
                // Take the whole run up to the next delimiter at once.
                std::ptrdiff_t end = p + 1;
                while (end < n) {
                    const char d = input[end];
                    // A backslash ends the run even when the scheme is not special. The next turn
                    // decides by `special_` whether it is a separator or ordinary text that starts
                    // another run.
                    if (d == '/' || d == '\\' || d == '?' || d == '#') break;
                    ++end;
                }
                percentEncodeAppend(buffer_, input.substr(p, end - p), kPathSet);
                // Leaves the position on the last byte of the run, so the loop's increment lands
                // on the delimiter.
                p = end - 1;
            }
            break;
        }

        case State::OpaquePath:
            if (url_.path_.empty()) url_.path_.emplace_back();
            if (c == '?') {
                url_.query_ = std::string();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c == ' ') {
                const int next = byteAt(p + 1);
                // A space is kept as it is inside an opaque path, but encoded right before '?' or
                // '#'. Otherwise removing the query or fragment later would leave a trailing
                // space, which parsing the printed URL again would trim.
                url_.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
            } else if (c != kEof) {
                std::ptrdiff_t end = p + 1;
                while (end < n && input[end] != '?' && input[end] != '#' && input[end] != ' ') ++end;
                percentEncodeAppend(url_.path_[0], input.substr(p, end - p), kC0ControlSet);
                p = end - 1;
            }
            break;

        case State::Query: {
            if (!url_.query_) url_.query_.emplace();
            // The query is read in one go up to '#'. An override has no fragment after it, so a
            // '#' is then part of the text and goes to the encoder with the rest. If the loop
            // stopped at '#', the increment below steps over it.
            std::ptrdiff_t end = p;
            while (end < n && (hasOverride_ || input[end] != '#')) ++end;
            percentEncodeAppend(*url_.query_, input.substr(p, end - p), special_ ? kSpecialQuerySet : kQuerySet);
            p = end;
            if (p < n) {
                url_.fragment_ = std::string();
                state = State::Fragment;
            }
            break;
        }

        case State::Fragment:
            if (!url_.fragment_) url_.fragment_.emplace();
            // A fragment has no delimiters, so it takes everything that remains. With "#" as the
            // last character the remainder is empty and the fragment is present but empty, which
            // href() still prints.
            percentEncodeAppend(*url_.fragment_, input.substr(std::min(p, n)), kFragmentSet);
            p = n;
            break;
        }

        if (p >= n) break;
        ++p;
    }
    return ok();
}

// ---------------------------------------------------------------------------
// Url

namespace {

// Drops what the standard removes before parsing: invalid UTF-8 (replaced),
// leading and trailing C0 controls and spaces (only for a whole URL), and
// every tab and newline.
std::string_view prepareInput(std::string_view input, bool trim, std::string& storage) {
    // The returned view points either into the caller's input or into `storage`, so both must live
    // as long as it is used.
    if (auto fixed = replaceInvalidUtf8(input)) {
        storage = std::move(*fixed);
        input = storage;
    }
    if (trim) {
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    }
    if (std::any_of(input.begin(), input.end(), isTabOrNewline)) {
        // Built in a separate string because `input` may be a view into `storage` at this point;
        // writing there directly would overwrite the text being read.
        std::string stripped;
        stripped.reserve(input.size());
        for (char c : input)
            if (!isTabOrNewline(c)) stripped.push_back(c);
        storage = std::move(stripped);
        input = storage;
    }
    return input;
}

}  // namespace

// Parses into a new Url, so a failure leaves nothing half-filled for the caller to see. An
// absolute `input` does not need `base`, which may be null.
Result<Url> Url::parse(std::string_view input, const Url* base) {
    std::string storage;
    const std::string_view prepared = prepareInput(input, true, storage);
    Url url;
    UrlParser parser(url, base, StateOverride::None);
    if (auto status = parser.run(prepared); !status) return std::move(status).takeError();
    return url;
}

Result<Url> Url::parse(std::string_view input, std::string_view base) {
    // The base must be an absolute URL itself and is parsed first, so an invalid base is an error
    // even when `input` alone would be enough.
    auto baseUrl = parse(base);
    if (!baseUrl) return makeError("invalid base URL: " + baseUrl.error());
    return parse(input, &*baseUrl);
}

// Sets one part of an existing URL. With an override the parser works on `url` directly, so a
// failure can leave it partly changed: for the host and port "h:99999" the host is already
// replaced when the port is refused. Without an override the URL is parsed separately and assigned
// only on success.
Status Url::basicParse(std::string_view input, Url& url, StateOverride state) {
    switch (state) {
    case StateOverride::None: {
        auto parsed = parse(input);
        if (!parsed) return std::move(parsed).takeError();
        url = std::move(*parsed);
        return {};
    }
    case StateOverride::Authority:
        return makeError("the authority state cannot be a state override");
    case StateOverride::Username:
        url.setUsername(input);
        return {};
    case StateOverride::Password:
        url.setPassword(input);
        return {};
    case StateOverride::OpaquePath:
        // Turns a URL with a normal path into an opaque one and discards its segments. If it was
        // opaque before, the new text is appended to the old.
        if (!url.opaquePath_) {
            url.opaquePath_ = true;
            url.path_.assign(1, std::string());
        }
        break;
    default:
        break;
    }
    std::string storage;
    const std::string_view prepared = prepareInput(input, false, storage);
    UrlParser parser(url, nullptr, state);
    return parser.run(prepared);
}

bool Url::isSpecialScheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool Url::isSpecial() const { return isSpecialScheme(scheme_); }

// "file" is special but has no default port, so it returns nothing just like unknown schemes. The
// parser compares against this to decide whether a port is worth storing.
std::optional<std::uint16_t> Url::defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Unlike a whole URL, the input is not trimmed and keeps its tabs and newlines, which then make
// the host invalid outside brackets as well as inside.
Result<std::string> Url::parseHost(std::string_view input, bool isOpaque) {
    std::string storage;
    if (auto fixed = replaceInvalidUtf8(input)) {
        storage = std::move(*fixed);
        input = storage;
    }
    return parseHostImpl(input, isOpaque);
}

Result<std::string> Url::domainToAscii(std::string_view domain, bool beStrict) {
    std::string storage;
    if (auto fixed = replaceInvalidUtf8(domain)) {
        storage = std::move(*fixed);
        domain = storage;
    }
    return domainToAsciiImpl(domain, beStrict);
}

// Replaces the whole name and encodes every reserved character, a colon included. The text is not
// split at the colon as it is in appendCredentials.
void Url::setUsername(std::string_view value) { username_ = percentEncode(value, kUserinfoSet); }

void Url::setPassword(std::string_view value) { password_ = percentEncode(value, kUserinfoSet); }

std::string Url::href() const {
    std::string out;
    out.reserve(scheme_.size() + (host_ ? host_->size() : 0) + 16 + (query_ ? query_->size() : 0) +
                (fragment_ ? fragment_->size() : 0));
    out += scheme_;
    out.push_back(':');
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out.push_back(':');
                out += password_;
            }
            out.push_back('@');
        }
        out += *host_;
        if (port_) {
            out.push_back(':');
            out += std::to_string(*port_);
        }
    } else if (!opaquePath_ && path_.size() > 1 && path_[0].empty()) {
        // Keeps a path starting with "//" from reading back as a host.
        out += "/.";
    }
    out += pathname();
    if (query_) {
        out.push_back('?');
        out += *query_;
    }
    if (fragment_) {
        out.push_back('#');
        out += *fragment_;
    }
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
        return scheme_ + "://" + host();
    return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
    if (!host_) return {};
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_ ? *host_ : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
    // An opaque path has no leading slash: "mailto:x" gives "x". Otherwise each segment gets a
    // slash before it, so the segments "a" and "" give "/a/", and an empty list gives an empty
    // string.
    if (opaquePath_) return path_.empty() ? std::string() : path_[0];
    std::size_t size = 0;
    for (const auto& segment : path_) size += segment.size() + 1;
    std::string out;
    out.reserve(size);
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// Gives an empty string both for a missing query and for an empty one, so only href() shows
// whether a bare "?" was there. hash() treats the fragment in the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

}  // namespace kivo
