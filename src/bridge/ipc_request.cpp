/*
 * Translates between HTTP messages and bridge calls. parseIpcHead checks method and headers and
 * fills an IpcCall, parseIpcBody then decodes the body according to the content type found in the
 * head, and parseIpcRequest runs both for a request that is already complete. Each step either
 * goes on or yields a finished HttpReply that the caller sends as it is. In the other direction,
 * replyForResponse turns a command's outcome into a reply. Replies built here pass through
 * withCors so that the calling page may read them.
 */
#include "bridge/ipc_request.h"

#include <charconv>

#include "bridge/documents.h"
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

HttpReply withCors(HttpReply reply) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    // Scripts can read just a few standard headers of a cross-origin answer; without this line the
    // page could not see Lumen-Response and tell success from error.
    reply.headers.emplace_back("Access-Control-Expose-Headers", "Lumen-Response");
    return reply;
}

HttpReply emptyReply() {
    HttpReply reply;
    reply.headers.reserve(kMaxReplyHeaders);
    return reply;
}

HttpReply failure(std::string message) {
    HttpReply reply = emptyReply();
    // The default for failures; a caller that needs another status overwrites it afterwards, as
    // the 405 branch in parseIpcHead does.
    reply.status = 500;
    reply.headers.emplace_back("Content-Type", kPlainText);
    reply.body = std::move(message);
    return withCors(std::move(reply));
}

bool isHttpWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. The neighbours
    // '@' and '[' land on 0x60 and 0x7B, just outside the range, and bytes from 0x80 up stay above
    // it.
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
    // The result holds the number on success and the failure text otherwise. The tests run from
    // absent to unprintable to not numeric, so the text names the first thing that is wrong.
    const std::string* value = findHeader(request.headers, name);
    if (!value) return std::string(missing);
    if (!isHeaderText(*value)) return std::string(notText);
    auto number = parseDecimalU32(*value);
    if (!number) return std::string(notNumeric);
    return *number;
}

}  // namespace

const std::string_view* HttpReply::header(std::string_view name) const { return findHeader(headers, name); }

bool isHeaderText(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

// Reduces a content type to its lower-case type/subtype, without parameters: " Text/Plain ;
// charset=utf-8" becomes "text/plain". Parameters are cut off unchecked. Text without a slash, or
// with an empty or invalid half, gives nullopt.
std::optional<std::string> mediaTypeEssence(std::string_view text) {
    while (!text.empty() && isHttpWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isHttpWhitespace(text.back())) text.remove_suffix(1);
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view type = text.substr(0, slash);
    std::string_view subtype = text.substr(slash + 1);
    // Without a semicolon find returns npos, and substr then keeps the whole subtype.
    subtype = subtype.substr(0, subtype.find(';'));
    while (!subtype.empty() && isHttpWhitespace(subtype.back())) subtype.remove_suffix(1);
    // Space before the slash was not trimmed, so "text /plain" fails here because a space is no
    // token character.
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
    // Only a successful parse is stored, so a bad origin leaves the previous answer in place and
    // is parsed again next time. An empty lastUrl forces the parse on a thread's first call.
    if (!lastUrl || origin != lastOrigin) {
        auto parsed = Url::parse(origin);
        if (!parsed) return std::nullopt;
        lastOrigin = origin;
        lastUrl = std::move(*parsed);
    }
    return lastUrl;
}

}  // namespace

IpcHeadResult parseIpcHead(IpcHttpRequest request) {
    // Answered before any header is looked at: a browser's preflight only names the custom headers
    // it wants to send and does not carry their values, so the checks below would refuse it.
    if (request.method == "OPTIONS") {
        HttpReply reply = emptyReply();
        reply.headers.emplace_back("Access-Control-Allow-Headers", "*");
        return withCors(std::move(reply));
    }
    if (request.method != "POST") {
        HttpReply reply = failure("only POST and OPTIONS are allowed");
        reply.status = 405;
        return reply;
    }

    IpcCall head;
    InvokeRequest& call = head.request;
    std::string_view path = request.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    // Percent decoding can produce arbitrary bytes, so the lossy conversion comes after it and
    // leaves the command name valid UTF-8. At most one leading slash has been removed: "/a%20b"
    // becomes "a b".
    call.command = utf8Lossy(percentDecode(path));

    // Applies when the header is absent; a header that is present but malformed is a failure
    // instead.
    head.contentType = kOctetStream;
    if (const std::string* header = findHeader(request.headers, "Content-Type")) {
        auto essence = mediaTypeEssence(*header);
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
    // A string in the variant is the failure text; otherwise it holds the id, so the std::get
    // below cannot throw.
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

    // The headers are moved last, because `key` and `origin` point into request.headers and
    // readIdHeader searches the same list.
    call.headers = HeaderList(std::move(request.headers));
    return head;
}

// Fills call.body and returns nullopt on success; a reply means the call must not go on. It relies
// on the contentType set by parseIpcHead, which is already lower case and free of parameters, so
// plain comparison is enough.
std::optional<HttpReply> parseIpcBody(IpcCall& head, std::string body) {
    InvokeRequest& call = head.request;
    if (head.contentType == kOctetStream) {
        call.body = Bytes(body.begin(), body.end());
    } else if (head.contentType == kJson) {
        if (body.empty()) {
            // A JSON request with no body counts as a call without arguments, where the parser
            // would reject empty text.
            call.body = nlohmann::json::object();
        } else {
            // Runs before the parser, so text nested too deeply is turned away by a flat scan
            // instead of being built into a tree first.
            if (jsonNestingExceeds(body, kMaxJsonNesting))
                return failure("JSON nesting is deeper than " + std::to_string(kMaxJsonNesting) + " levels");
            auto parsed = parseJsonArguments(body);
            if (!parsed) return failure(parsed.error());
            call.body = std::move(*parsed);
        }
    } else {
        // Reached by types that are well formed but neither JSON nor binary; "text/plain" passes
        // the head and stops here.
        return failure("content type " + head.contentType + " is not implemented");
    }
    return std::nullopt;
}

IpcParseResult parseIpcRequest(IpcHttpRequest request) {
    // The body is taken out before the request is moved into parseIpcHead, which works on the head
    // alone.
    std::string body = std::move(request.body);
    auto head = parseIpcHead(std::move(request));
    if (auto* reply = std::get_if<HttpReply>(&head)) return std::move(*reply);
    auto& call = std::get<IpcCall>(head);
    // Tested after the head, so a preflight or a header failure gets its own reply even when the
    // body is too large.
    if (body.size() > kMaxRequestBodyBytes) return bodyTooLargeReply();
    if (auto failed = parseIpcBody(call, std::move(body))) return std::move(*failed);
    return std::move(call.request);
}

HttpReply bodyTooLargeReply() {
    return failure("request body is larger than " + std::to_string(kMaxRequestBodyBytes) + " bytes");
}

// An error outcome is marked by the Lumen-Response header, not by the status, which is left at its
// default for all three outcomes. JSON results arrive as finished text and are moved; an error is
// still a value and is serialised here.
HttpReply replyForResponse(InvokeResponse response) {
    HttpReply reply = emptyReply();
    if (auto* json = std::get_if<InvokeResponse::JsonText>(&response.outcome)) {
        reply.headers.emplace_back("Content-Type", kJson);
        reply.headers.emplace_back("Lumen-Response", "ok");
        reply.body = std::move(json->text);
    } else if (const auto* bytes = std::get_if<Bytes>(&response.outcome)) {
        reply.headers.emplace_back("Content-Type", kOctetStream);
        reply.headers.emplace_back("Lumen-Response", "ok");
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
