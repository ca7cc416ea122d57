/*
 * Delivers the answer to a call at most once and prepares text that crosses between the page and
 * native code. The three answer methods of OnceResolver all end in respond, where an atomic flag
 * lets the first one through and drops the rest. The free functions keep no state: they repair
 * invalid UTF-8, measure JSON nesting without parsing, and make JSON text fit to stand in a
 * script.
 */
#include "bridge/invoke_request.h"

#include <algorithm>

namespace kivo {

void OnceResolver::respond(InvokeResponse response) {
    // The exchange sets the flag and reads its old value in one step, so when two threads answer
    // together, one delivers and the other returns.
    if (answered_.exchange(true)) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(response));
}

void OnceResolver::resolve(nlohmann::json value) {
    // Saves serialising an answer that would be dropped; respond still decides between callers
    // that both get past this test.
    if (answered_.load()) return;
    respond(InvokeResponse::ok(dumpJson(value)));
}

void OnceResolver::resolveBytes(Bytes bytes) { respond(InvokeResponse::bytes(std::move(bytes))); }

void OnceResolver::reject(nlohmann::json error) { respond(InvokeResponse::fail(std::move(error))); }

std::string utf8Lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (excludes overlong
        // forms and surrogates), as in the Unicode Standard's table 3-7.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // A truncated or broken sequence is replaced as one unit (its maximal
        // valid prefix), and the offending byte is looked at again.
        std::size_t valid = 1;
        // Counts how many bytes fit the sequence. For E2 82 41 it stops at valid = 2 of 3, so one
        // replacement is written and 0x41 is read next as the letter A.
        while (valid < length && i + valid < n) {
            const unsigned char next = s[i + valid];
            const unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++valid;
        }
        if (valid == length) {
            out.append(in.substr(i, length));
        } else {
            out += kReplacement;
        }
        i += valid;
    }
    return out;
}

bool jsonNestingExceeds(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so an escaped quote does not end the string and
                // brackets after it are still ignored.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string jsonAsScript(std::string_view jsonText) {
    // The serialiser only escapes control characters, but a key written with
    // a \u escape must be caught too.
    const bool mayNameProto = jsonText.find("__proto__") != std::string_view::npos ||
                              jsonText.find("\\u") != std::string_view::npos;
    if (!mayNameProto) return std::string(jsonText);
    return "JSON.parse(" + dumpJson(std::string(jsonText)) + ")";
}

}  // namespace kivo
