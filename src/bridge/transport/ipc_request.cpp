/*
 * Turns an HTTP-like request into an InvokeRequest, and an InvokeResponse back into an HttpReply.
 * parseIpcHead reads the method, path, headers and query into an IpcCall; parseIpcBody then fills
 * in the body by the content type the head recorded, and parseIpcRequest runs both with a size
 * check between. A step that refuses gives a finished HttpReply instead. JSON bodies go through
 * parseJsonArguments, which cuts long byte arrays out of the text and lets PackingBuilder put them
 * back as binary values. Between calls only the last parsed Origin is kept, per thread.
 */
#include "bridge/transport/ipc_request.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/trust/documents.h"
#include "core/arguments.h"
#include "common/percent_encoding.h"
#include "common/utf8.h"

namespace kivo {

namespace {

constexpr char kPlainText[] = "text/plain";
constexpr char kJson[] = "application/json";
constexpr char kOctetStream[] = "application/octet-stream";

// Room for the most headers an answer carries: the content type or
// preflight answer, Lumen-Response, and the two CORS headers.
constexpr std::size_t kMaxReplyHeaders = 4;

// Error answers need these headers too: without them a page of another origin could read neither
// the body nor Lumen-Response.
HttpReply withCors(HttpReply reply) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    reply.headers.emplace_back("Access-Control-Expose-Headers", "Lumen-Response");
    return reply;
}

HttpReply emptyReply() {
    HttpReply reply;
    reply.headers.reserve(kMaxReplyHeaders);
    return reply;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The array whose '[' is at `open`, when every element is plain digits for
// 0..255: its bytes in `out`, and the offset just past its ']'. Anything
// else (a sign, a fraction, an exponent, a leading zero, another kind of
// value) is left to the JSON library, which knows the right number or error.
std::optional<std::size_t> readByteArray(std::string_view text, std::size_t open, Bytes& out) {
    // findPackableLists reuses one buffer for all arrays, so the last one's bytes must go first.
    out.clear();
    const std::size_t n = text.size();
    std::size_t i = open + 1;
    while (i < n && isJsonSpace(text[i])) ++i;
    // An empty array is accepted only here; after a comma the loop demands a digit, so "[1,]" is
    // refused.
    if (i < n && text[i] == ']') return i + 1;
    for (;;) {
        if (i >= n || !isDigit(text[i])) return std::nullopt;
        unsigned value = static_cast<unsigned>(text[i++] - '0');
        // No digit may follow a leading 0; otherwise at most three digits.
        for (int more = 0; value != 0 && more < 2 && i < n && isDigit(text[i]); ++more)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        // Catches what the digit loop left: "256" is too large, "01" stops at 0 and "1234" at 123
        // with a digit still ahead, and "1.0" or "1e2" is not plain digits.
        if (value > 255 || (i < n && (isDigit(text[i]) || text[i] == '.' || text[i] == 'e' || text[i] == 'E')))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
        while (i < n && isJsonSpace(text[i])) ++i;
        if (i >= n) return std::nullopt;
        if (text[i] == ']') return i + 1;
        if (text[i] != ',') return std::nullopt;
        ++i;
        while (i < n && isJsonSpace(text[i])) ++i;
    }
}

// A long byte array found in the text: the how-manyth array of the text it
// is (counting every '[' outside strings), where it stands, and its bytes.
struct PackedList {
    // Stays correct after the cut, because each list leaves a "[]" behind and its elements hold no
    // '['.
    std::size_t ordinal;
    // Offset of the '['; end is one past the ']'.
    std::size_t begin;
    std::size_t end;
    Bytes bytes;
};

// Scans without validating; malformed JSON is left for the later parse to reject. The lists come
// out in text order with rising ordinals, which PackingBuilder relies on.
std::vector<PackedList> findPackableLists(std::string_view text) {
    std::vector<PackedList> lists;
    Bytes bytes;
    std::size_t ordinal = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the backslash and the character it escapes. This may pass the end of
                // the text, which the loop condition allows for.
                i += 2;
                continue;
            }
            inString = c != '"';
        } else if (c == '"') {
            inString = true;
        } else if (c == '[') {
            // Counted whether or not the array gets packed, since start_array counts every array
            // the parser opens.
            const std::size_t thisOrdinal = ordinal++;
            const auto end = readByteArray(text, i, bytes);
            // An array that fails this test is entered, not skipped: the scan goes on just past
            // its '[', so a long byte array nested inside is still found.
            if (end && bytes.size() >= kPackedByteListMin) {
                lists.push_back(PackedList{thisOrdinal, i, *end, std::move(bytes)});
                bytes = Bytes();
                i = *end;
                continue;
            }
        }
        ++i;
    }
    return lists;
}

// Builds the value as the JSON library's own parser does (the last of
// repeated keys wins), except that the arrays in `lists`, which the text it
// reads holds as "[]", become binary values of their bytes.
class PackingBuilder {
public:
    // Keeps references, so both must outlive the builder; the bytes are moved out of the lists as
    // they are placed.
    PackingBuilder(nlohmann::json& root, std::vector<PackedList>& lists) : root_(root), lists_(lists) {}

    // The parser calls these handlers in text order, and returning true tells it to go on.
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(std::int64_t value) { return put(value); }
    bool number_unsigned(std::uint64_t value) { return put(value); }
    bool number_float(double value, const std::string&) { return put(value); }
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(nlohmann::json::binary_t& value) { return put(nlohmann::json(std::move(value))); }
    bool start_object(std::size_t) {
        // The pointer stays valid while this object is open, because its parent gains no element
        // or key until it is closed.
        containers_.push_back(place(nlohmann::json::object()));
        return true;
    }
    bool key(std::string& key) {
        // Creates the member as null, or finds an earlier one of the same name, whose value place
        // then overwrites.
        member_ = &(*containers_.back())[key];
        return true;
    }
    bool end_object() {
        containers_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        const std::size_t ordinal = arrays_++;
        // Looking at the next list alone is enough, as ordinals rise. With lists at 1 and 3,
        // arrays 0 and 2 are built as usual and the other two become binary.
        if (next_ < lists_.size() && lists_[next_].ordinal == ordinal) {
            // Not pushed on containers_, so end_array must not pop for it; closesPacked_ carries
            // that over.
            place(nlohmann::json::binary(std::move(lists_[next_++].bytes)));
            closesPacked_ = true;  // its "[]" ends next
            return true;
        }
        containers_.push_back(place(nlohmann::json::array()));
        return true;
    }
    bool end_array() {
        if (closesPacked_) {
            closesPacked_ = false;
            return true;
        }
        containers_.pop_back();
        return true;
    }
    // Stops the parse. The message can be dropped because parseJsonArguments parses the uncut text
    // again to get it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    template <class Value>
    bool put(Value&& value) {
        place(nlohmann::json(std::forward<Value>(value)));
        return true;
    }
    // Stores a value where the parser stands: as the root, at the end of the open array, or under
    // the last key. Returns its final address, so a container is filled in place.
    nlohmann::json* place(nlohmann::json value) {
        if (containers_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (containers_.back()->is_array()) {
            auto& elements = containers_.back()->get_ref<nlohmann::json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    nlohmann::json& root_;
    std::vector<PackedList>& lists_;
    // The open containers, innermost last. They point into root_ and own nothing.
    std::vector<nlohmann::json*> containers_;
    // The slot of the last key. A nested object overwrites it, but the outer one sets it again at
    // its next key before using it.
    nlohmann::json* member_ = nullptr;
    std::size_t arrays_ = 0;
    // Index of the first list not yet placed.
    std::size_t next_ = 0;
    bool closesPacked_ = false;
};

// Turns the library's exceptions into a Result, so callers handle malformed text as a value.
Result<nlohmann::json> parseWhole(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return makeError(e.what());
    }
}

HttpReply failure(std::string message) {
    HttpReply reply = emptyReply();
    reply.status = 500;
    reply.headers.emplace_back("Content-Type", kPlainText);
    reply.body = std::move(message);
    return withCors(std::move(reply));
}

bool isHttpWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '['
    // (0x5B) becomes '{' (0x7B) and stays out of range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// Reads a numeric id header with its three failure texts.
std::variant<std::uint32_t, std::string> readIdHeader(const IpcHttpRequest& request, const char* name,
                                                      const char* missing, const char* notText,
                                                      const char* notNumeric) {
    const std::string* value = findHeader(request.headers, name);
    if (!value) return std::string(missing);
    // An empty value passes this test, so parseDecimalU32 decides about it.
    if (!isHeaderText(*value)) return std::string(notText);
    auto number = parseDecimalU32(*value);
    if (!number) return std::string(notNumeric);
    return *number;
}

}  // namespace

const std::string_view* HttpReply::header(std::string_view name) const { return findHeader(headers, name); }

// Bytes from 0x80 up fail, so any non-ASCII UTF-8 text does too.
bool isHeaderText(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

// Trims the ends, drops the parameters and lowers the case: " Text/HTML ; charset=utf-8" gives
// "text/html".
std::optional<std::string> mediaTypeEssence(std::string_view text) {
    while (!text.empty() && isHttpWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isHttpWhitespace(text.back())) text.remove_suffix(1);
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view type = text.substr(0, slash);
    std::string_view subtype = text.substr(slash + 1);
    subtype = subtype.substr(0, subtype.find(';'));
    while (!subtype.empty() && isHttpWhitespace(subtype.back())) subtype.remove_suffix(1);
    // Space is no token character, so "text /html" fails here, as does an empty type or subtype.
    if (!isToken(type) || !isToken(subtype)) return std::nullopt;
    std::string essence;
    essence.reserve(type.size() + 1 + subtype.size());
    for (char c : type) essence.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
    essence.push_back('/');
    for (char c : subtype) essence.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
    return essence;
}

namespace {

// A page sends the same Origin on every call; parsing is deterministic, so
// the last answer per thread is kept.
std::optional<Url> parseOrigin(const std::string& origin) {
    thread_local std::string lastOrigin;
    thread_local std::optional<Url> lastUrl;
    if (!lastUrl || origin != lastOrigin) {
        auto parsed = Url::parse(origin);
        // Leaves the cached pair untouched, so lastOrigin and lastUrl still belong together.
        if (!parsed) return std::nullopt;
        lastOrigin = origin;
        lastUrl = std::move(*parsed);
    }
    // Returns a copy, so the caller can move from it without emptying the cache.
    return lastUrl;
}

}  // namespace

IpcHeadResult parseIpcHead(IpcHttpRequest request) {
    if (request.method == "OPTIONS") {
        // A preflight does not carry the call's own header values, so it is answered before any of
        // them is checked.
        HttpReply reply = emptyReply();
        reply.headers.emplace_back("Access-Control-Allow-Headers", "*");
        return withCors(std::move(reply));
    }
    if (request.method != "POST") {
        HttpReply reply = failure("only POST and OPTIONS are allowed");
        // Replaces the 500 that failure sets.
        reply.status = 405;
        return reply;
    }

    IpcCall head;
    InvokeRequest& call = head.request;
    std::string_view path = request.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    // Decoding comes first because percent escapes can produce bytes that are not valid UTF-8.
    // "/plugin%3Aapp%7Cversion" becomes "plugin:app|version".
    call.command = utf8Lossy(percentDecode(path));

    head.contentType = kOctetStream;
    if (const std::string* header = findHeader(request.headers, "Content-Type")) {
        auto essence = mediaTypeEssence(*header);
        // Only a missing header gets the default type; one that is present but malformed is
        // refused.
        if (!essence) return failure("unknown content type");
        head.contentType = std::move(*essence);
    }

    const std::string* key = findHeader(request.headers, "Lumen-Invoke-Key");
    if (!key) return failure("missing Lumen-Invoke-Key header");
    if (!isHeaderText(*key)) return failure("Lumen invoke key header value must be a string");
    call.invokeKey = *key;

    const std::string* origin = findHeader(request.headers, "Origin");
    if (!origin) return failure("missing Origin header");
    if (!isHeaderText(*origin)) return failure("Origin header value must be a string");
    auto pageUrl = parseOrigin(*origin);
    if (!pageUrl) return failure("Origin header is not a valid URL");
    call.pageUrl = std::move(*pageUrl);

    auto callback = readIdHeader(request, "Lumen-Callback", "missing Lumen-Callback header",
                                 "Lumen callback header value must be a string",
                                 "Lumen callback header value must be a numeric string");
    if (auto* message = std::get_if<std::string>(&callback)) return failure(std::move(*message));
    call.callback = std::get<std::uint32_t>(callback);

    auto error = readIdHeader(request, "Lumen-Error", "missing Lumen-Error header",
                              "Lumen error header value must be a string",
                              "Lumen error header value must be a numeric string");
    if (auto* message = std::get_if<std::string>(&error)) return failure(std::move(*message));
    call.error = std::get<std::uint32_t>(error);

    if (!request.query) return failure("missing document token");
    if (!isDocumentToken(*request.query)) return failure("document token must be 1 to 64 letters and digits");
    call.document = std::move(*request.query);

    // Must come after the last header lookup: key and origin point into the list that is moved
    // away here.
    call.headers = HeaderList(std::move(request.headers));
    return head;
}

Result<nlohmann::json> parseJsonArguments(std::string_view text) {
    auto lists = findPackableLists(text);
    if (lists.empty()) return parseWhole(text);
    std::string rest;
    std::size_t from = 0;
    for (const auto& list : lists) {
        // Copies the text between lists and leaves an empty array for each: {"a":[<2000
        // bytes>],"b":1} becomes {"a":[],"b":1}.
        rest.append(text.substr(from, list.begin - from)).append("[]");
        from = list.end;
    }
    rest.append(text.substr(from));
    nlohmann::json value;
    PackingBuilder builder(value, lists);
    if (nlohmann::json::sax_parse(rest, &builder)) return value;
    // The text does not parse; the library's message names the place in the
    // text as it came.
    return parseWhole(text);
}

std::optional<HttpReply> parseIpcBody(IpcCall& head, std::string body) {
    InvokeRequest& call = head.request;
    if (head.contentType == kOctetStream) {
        call.body = Bytes(body.begin(), body.end());
    } else if (head.contentType == kJson) {
        if (body.empty()) {
            // An empty body is not valid JSON, so a call without arguments is given an empty
            // object here.
            call.body = nlohmann::json::object();
        } else {
            // Runs on the raw text, before any nested value is built.
            if (jsonNestingExceeds(body, kMaxJsonNesting))
                return failure("JSON nesting is deeper than " + std::to_string(kMaxJsonNesting) + " levels");
            auto parsed = parseJsonArguments(body);
            if (!parsed) return failure(parsed.error());
            call.body = std::move(*parsed);
        }
    } else {
        return failure("content type " + head.contentType + " is not implemented");
    }
    return std::nullopt;
}

IpcParseResult parseIpcRequest(IpcHttpRequest request) {
    // Taken out before the request is moved into parseIpcHead. The size is checked only
    // afterwards, so a bad head is reported ahead of a body that is too large.
    std::string body = std::move(request.body);
    auto head = parseIpcHead(std::move(request));
    if (auto* reply = std::get_if<HttpReply>(&head)) return std::move(*reply);
    auto& call = std::get<IpcCall>(head);
    if (body.size() > kMaxRequestBodyBytes) return bodyTooLargeReply();
    if (auto failed = parseIpcBody(call, std::move(body))) return std::move(*failed);
    return std::move(call.request);
}

HttpReply bodyTooLargeReply() {
    return failure("request body is larger than " + std::to_string(kMaxRequestBodyBytes) + " bytes");
}

// A failed call keeps status 200 as well; the page tells the two apart by Lumen-Response. Status
// 500 is left to requests that were refused or lost their web view.
HttpReply replyForResponse(InvokeResponse response) {
    HttpReply reply = emptyReply();
    if (auto* json = std::get_if<InvokeResponse::JsonText>(&response.outcome)) {
        reply.headers.emplace_back("Content-Type", kJson);
        reply.headers.emplace_back("Lumen-Response", "ok");
        reply.body = std::move(json->text);
    } else if (const auto* bytes = std::get_if<Bytes>(&response.outcome)) {
        reply.headers.emplace_back("Content-Type", kOctetStream);
        reply.headers.emplace_back("Lumen-Response", "ok");
        // Raw bytes go out unchanged, with no JSON around them.
        reply.body.assign(bytes->begin(), bytes->end());
    } else {
        reply.headers.emplace_back("Content-Type", kJson);
        reply.headers.emplace_back("Lumen-Response", "error");
        reply.body = dumpJson(std::get<InvokeResponse::Failure>(response.outcome).error);
    }
    return withCors(std::move(reply));
}

HttpReply webviewGoneReply() { return failure("failed to acquire webview reference"); }

}  // namespace kivo
