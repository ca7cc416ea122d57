// Wire format 1: a page call carried as an HTTP-like request on the "ipc"
// custom URI scheme, and the HTTP-like answers the page reads.
//
//   POST ipc://localhost/plugin%3Aapp%7Cversion?<the calling document's token>
//   Content-Type: application/json       (missing: application/octet-stream)
//   Lumen-Callback: 123   Lumen-Error: 456   Lumen-Invoke-Key: <20 chars>
//   Origin: https://app.example          (added by the engine)
//
// Checks run in that order; the first failure is answered with status 500,
// "text/plain" and its message. OPTIONS is a CORS preflight; any method other
// than POST and OPTIONS is 405. Every answer carries the CORS headers.
//
// The head is read first and the body only once the caller has passed the
// key and permission checks, so a request that will be refused never costs
// the shell its body:
//   auto head = parseIpcHead(std::move(http));       // IpcCall or HttpReply
//   ... check head's key and origin ...
//   if (auto failed = parseIpcBody(call, body)) answer(*failed);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/transport/invoke_request.h"
#include "common/result.h"

namespace kivo {

struct IpcHttpRequest {
    std::string method;
    std::string path;  // the URI's path, still percent-encoded: "/plugin%3Aapp%7Cversion"
    std::optional<std::string> query;  // after the "?", when the URI has one
    std::vector<HeaderList::Entry> headers;  // as received
    std::string body;
};

struct HttpReply {
    unsigned status = 200;
    // Content-Type included. Every name and value the bridge answers with is
    // a string literal, so the list only points at them.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string body;

    const std::string_view* header(std::string_view name) const;
};

// The largest request body the bridge reads, set by the largest call a page
// makes: an image handed over as a list of byte values. A 2048 x 2048 RGBA
// image is 16 MiB of bytes, and written as a JSON array of numbers at most
// 4 characters a byte ("255,"), so 64 MiB of JSON; the cap leaves 1 MiB for
// the rest of the call. As raw bytes the same image is a quarter of that.
// Anything larger is refused with "request body is larger than 68157440 bytes".
inline constexpr std::size_t kMaxRequestBodyBytes = 65u * 1024 * 1024;
HttpReply bodyTooLargeReply();

// A call whose head has been read: the request without its body yet.
struct IpcCall {
    InvokeRequest request;
    std::string contentType;  // essence, "application/octet-stream" when absent
};

// Either the call, or the answer to give without dispatching. The call takes
// over the request's headers; the request's body is not looked at.
using IpcHeadResult = std::variant<IpcCall, HttpReply>;
IpcHeadResult parseIpcHead(IpcHttpRequest request);
// Reads `body` into the call by its content type; the 500 answer when it
// does not parse or the type is not implemented.
std::optional<HttpReply> parseIpcBody(IpcCall& call, std::string body);

// A JSON request body as the bridge hands it to commands. Long arrays of
// bytes (pixels, file contents) are by far the largest bodies, and a value
// per element costs many times the bytes themselves; so an array of at least
// kPackedByteListMin elements that are all plain digits for 0..255 is kept as
// one JSON binary value holding its bytes. JSON text never makes a binary
// value otherwise. argByteList and decodeByteList (core/arguments.h) take
// those bytes as they are; every other reader sees the array of numbers the
// text had. Malformed text fails with the JSON library's own message for it.
inline constexpr std::size_t kPackedByteListMin = 1024;
Result<nlohmann::json> parseJsonArguments(std::string_view text);

// Head and body in one go.
using IpcParseResult = std::variant<InvokeRequest, HttpReply>;
IpcParseResult parseIpcRequest(IpcHttpRequest request);

// The answer for a dispatched call.
HttpReply replyForResponse(InvokeResponse response);
// 500 for a request whose web view is gone.
HttpReply webviewGoneReply();

// The essence ("type/subtype", lower case) of a media type, or nothing when
// it does not parse (WHATWG MIME Sniffing, "parse a MIME type").
std::optional<std::string> mediaTypeEssence(std::string_view text);

// Visible ASCII, space and tab: what a header value must be to be read as text.
bool isHeaderText(std::string_view value);

}  // namespace kivo
