/*
 * Checks how a page's HTTP request becomes either a call to run or a finished HTTP reply, and how
 * the result of a call is turned back into HTTP. The small builders start from a complete set of
 * headers and drop or replace one entry, so a failing case differs from an accepted request in a
 * known place. Most tests run the whole parser and look at which alternative of the returned
 * variant is held; one runs the head stage and the body stage separately. The cross-origin headers
 * are checked by a shared helper on refusals, on OPTIONS answers and on normal replies alike.
 */
#include "bridge/transport/ipc_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// This set passes the head checks as it stands, so a case that changes one entry fails because of
// that entry. The callback and error ids differ (12 and 34), so swapping the two fields would show
// up in the test of a well-formed call.
Headers goodHeaders() {
    return {{"Content-Type", "application/json"},
            {"Lumen-Callback", "12"},
            {"Lumen-Error", "34"},
            {"Lumen-Invoke-Key", "abcdefghij0123456789"},
            {"Origin", "https://app.example"}};
}

// Compares names exactly, unlike the parser's own lookup, which ignores case. A name spelled
// differently from goodHeaders() removes nothing and leaves the request valid. The list is taken
// by value, so the caller's copy stays as it was.
Headers without(Headers headers, const std::string& name) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    return headers;
}

// Replaces rather than adds: the old entry is removed first, so the request does not carry two
// values for one name. The new entry goes to the end of the list.
Headers with(Headers headers, const std::string& name, const std::string& value) {
    headers = without(std::move(headers), name);
    headers.emplace_back(name, value);
    return headers;
}

// Has 32 letters and digits, inside the 1 to 64 that a document token may have.
constexpr char kDocument[] = "0123456789abcdef0123456789abcdef";

// The path is percent-encoded: %3A is ':' and %7C is '|', so it decodes to "plugin:app|version".
// An empty body is valid with the JSON content type and reads as an empty object.
IpcHttpRequest post(Headers headers, std::string body = "") {
    return {"POST", "/plugin%3Aapp%7Cversion", kDocument, std::move(headers), std::move(body)};
}

// The document token travels in the query, so this sets the token of a request; std::nullopt
// stands for a request with no query at all.
IpcHttpRequest withQuery(IpcHttpRequest request, std::optional<std::string> query) {
    request.query = std::move(query);
    return request;
}

// An ASSERT in a helper returns from the helper alone, so the calling test goes on after a failure
// here. The null checks must come before the dereferences, since header() gives a null pointer for
// a header that is not there.
void expectCors(const HttpReply& reply) {
    ASSERT_NE(reply.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*reply.header("Access-Control-Allow-Origin"), "*");
    ASSERT_NE(reply.header("Access-Control-Expose-Headers"), nullptr);
    EXPECT_EQ(*reply.header("Access-Control-Expose-Headers"), "Lumen-Response");
}

struct FailureCase {
    const char* name;
    IpcHttpRequest request;
    const char* text;
};

// The texts are compared whole, so changing a message means changing this table. Cases with two
// faults pin the order of the checks: content type before key, key before origin, error id before
// document token. A content type that can be parsed but is not supported gets a text of its own.
TEST(IpcRequest, EachCheckAnswersWithItsText) {
    // For the ids, the text check comes before the number check: "\n" is reported as not a string,
    // "1.5" as not numeric. 4294967296 is one more than the largest unsigned 32-bit value,
    // 4294967295, and is refused rather than wrapped to 0.
    const FailureCase cases[] = {
        {"unparsable content type", post(with(goodHeaders(), "Content-Type", "json")), "unknown content type"},
        {"content type checked before key", post(without(with(goodHeaders(), "Content-Type", "/"), "Lumen-Invoke-Key")),
         "unknown content type"},
        {"missing key", post(without(goodHeaders(), "Lumen-Invoke-Key")), "missing Lumen-Invoke-Key header"},
        {"key not text", post(with(goodHeaders(), "Lumen-Invoke-Key", "k\x01y")),
         "Lumen invoke key header value must be a string"},
        {"key before origin", post(without(without(goodHeaders(), "Lumen-Invoke-Key"), "Origin")),
         "missing Lumen-Invoke-Key header"},
        {"missing origin", post(without(goodHeaders(), "Origin")), "missing Origin header"},
        {"origin not text", post(with(goodHeaders(), "Origin", "https://\xC3\xA9")), "Origin header value must be a string"},
        {"origin not a URL", post(with(goodHeaders(), "Origin", "null")), "Origin header is not a valid URL"},
        {"missing callback", post(without(goodHeaders(), "Lumen-Callback")), "missing Lumen-Callback header"},
        {"callback not text", post(with(goodHeaders(), "Lumen-Callback", "1\x7f")),
         "Lumen callback header value must be a string"},
        {"callback not numeric", post(with(goodHeaders(), "Lumen-Callback", "abc")),
         "Lumen callback header value must be a numeric string"},
        {"callback negative", post(with(goodHeaders(), "Lumen-Callback", "-1")),
         "Lumen callback header value must be a numeric string"},
        {"callback above u32", post(with(goodHeaders(), "Lumen-Callback", "4294967296")),
         "Lumen callback header value must be a numeric string"},
        {"missing error", post(without(goodHeaders(), "Lumen-Error")), "missing Lumen-Error header"},
        {"error not text", post(with(goodHeaders(), "Lumen-Error", "\n")), "Lumen error header value must be a string"},
        {"error not numeric", post(with(goodHeaders(), "Lumen-Error", "1.5")),
         "Lumen error header value must be a numeric string"},
        {"missing document", withQuery(post(goodHeaders()), std::nullopt), "missing document token"},
        {"document not a token", withQuery(post(goodHeaders()), "a%20b"),
         "document token must be 1 to 64 letters and digits"},
        {"error before document", withQuery(post(without(goodHeaders(), "Lumen-Error")), std::nullopt),
         "missing Lumen-Error header"},
        {"other content type", post(with(goodHeaders(), "Content-Type", "text/html")),
         "content type text/html is not implemented"},

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parseIpcRequest(c.request);
        // Has to hold before std::get below, which throws if the variant holds the other
        // alternative. A failure ends the whole test, so the remaining cases are not run; the
        // trace names the case that stopped it.
        ASSERT_TRUE(std::holds_alternative<HttpReply>(result));
        const auto& reply = std::get<HttpReply>(result);
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, c.text);
        ASSERT_NE(reply.header("Content-Type"), nullptr);
        EXPECT_EQ(*reply.header("Content-Type"), "text/plain");
        expectCors(reply);
    }
}

// The head is read on its own: a call can be checked and refused before its
// body is read or parsed, and a body over the limit is refused unparsed.
TEST(IpcRequest, HeadComesBeforeTheBody) {
    // The body is broken JSON, yet the head is accepted, which shows that this stage does not
    // parse it.
    auto head = parseIpcHead(post(goodHeaders(), "{not even json"));
    ASSERT_TRUE(std::holds_alternative<IpcCall>(head));
    auto& call = std::get<IpcCall>(head);
    EXPECT_EQ(call.request.document, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(call.contentType, "application/json");
    // An empty result means the body was read; a set one holds the reply to send back. The same
    // text that the head stage passed over is refused here.
    auto failed = parseIpcBody(call, "{not even json");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->body.find("parse error"), std::string::npos);
}

// The body cap is what the largest real call needs: a 2048 x 2048 RGBA image
// as a JSON list of byte values, every one of them the longest ("255").
TEST(IpcRequest, BodiesUpToTheCapAreRead) {
    std::string image = R"({"width":2048,"height":2048,"rgba":[)";
    // 2048 x 2048 pixels of 4 channels make 16777216 values, each taking 4 bytes with its comma,
    // so 67108864 bytes. That counts one comma too many, as the first value has none. With the 36
    // bytes in front and the closing "]}" the text is 67108901 bytes long, about 1 MiB below the
    // cap of 68157440.
    image.reserve(image.size() + 2048u * 2048 * 4 * 4 + 2);
    for (std::size_t i = 0; i < 2048u * 2048 * 4; ++i) image.append(i ? ",255" : "255");
    image.append("]}");
    const std::string refused = "request body is larger than 68157440 bytes";
    struct Case {
        const char* name;
        const char* contentType;
        std::string body;
        std::optional<std::string> failure;  // none: the call is read
    };
    // The two raw bodies sit on either side of the limit, so the cap itself is still accepted. The
    // oversized JSON body is nothing but '[' and would fail in the parser too; the exact text
    // proves that its size was checked first.
    const Case cases[] = {
        {"the largest image as JSON", "application/json", image, std::nullopt},
        {"raw bytes at the cap", "application/octet-stream", std::string(kMaxRequestBodyBytes, 'x'), std::nullopt},
        {"raw bytes past the cap", "application/octet-stream", std::string(kMaxRequestBodyBytes + 1, 'x'), refused},
        {"JSON past the cap, refused unparsed", "application/json", std::string(kMaxRequestBodyBytes + 1, '['),
         refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parseIpcRequest(post(with(goodHeaders(), "Content-Type", c.contentType), c.body));
        if (!c.failure) {
            // The streamed part is evaluated only when the assertion fails, so std::get<HttpReply>
            // is not reached while the variant holds a call.
            ASSERT_TRUE(std::holds_alternative<InvokeRequest>(result)) << std::get<HttpReply>(result).body;
            // Null for the raw body, which is held as Bytes; for that case it is enough that the
            // call was read. For the image, one JSON element per value would need many times the
            // memory of a packed byte list.
            if (const auto* args = std::get_if<nlohmann::json>(&std::get<InvokeRequest>(result).body)) {
                ASSERT_TRUE((*args)["rgba"].is_binary()) << "a byte list is kept packed";
                EXPECT_EQ((*args)["rgba"].get_binary().size(), 2048u * 2048 * 4);
            }
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<HttpReply>(result));
        EXPECT_EQ(std::get<HttpReply>(result).status, 500u);
        EXPECT_EQ(std::get<HttpReply>(result).body, *c.failure);
    }
}

TEST(IpcRequest, JsonSyntaxErrorGivesTheParserMessage) {
    // The key is not quoted, so parsing stops at once. Only a part of the message is matched,
    // because the rest of the wording belongs to the JSON library.
    auto result = parseIpcRequest(post(goodHeaders(), "{nope"));
    ASSERT_TRUE(std::holds_alternative<HttpReply>(result));
    EXPECT_EQ(std::get<HttpReply>(result).status, 500u);
    EXPECT_NE(std::get<HttpReply>(result).body.find("parse error"), std::string::npos);
}

TEST(IpcRequest, AbsurdNestingIsRefusedNotParsed) {
    // 100000 brackets are far below the size cap, so the body stage has to deal with the depth
    // itself. The outcome must be an ordinary 500 reply; its text is left open.
    auto result = parseIpcRequest(post(goodHeaders(), std::string(100000, '[')));
    ASSERT_TRUE(std::holds_alternative<HttpReply>(result));
    EXPECT_EQ(std::get<HttpReply>(result).status, 500u);
}

TEST(IpcRequest, WellFormedPostBecomesACall) {
    // A leading plus sign is accepted and gives 7, while "-1" is refused in the failure table. The
    // stored header keeps the text as it was sent.
    auto result = parseIpcRequest(post(with(goodHeaders(), "Lumen-Callback", "+7"), R"({"a": 1})"));
    ASSERT_TRUE(std::holds_alternative<InvokeRequest>(result));
    const auto& call = std::get<InvokeRequest>(result);
    EXPECT_EQ(call.command, "plugin:app|version");
    EXPECT_EQ(call.callback, 7u);
    EXPECT_EQ(call.error, 34u);
    EXPECT_EQ(call.invokeKey, "abcdefghij0123456789");
    // The page URL comes from the Origin header, and parsing adds the root path, hence the final
    // slash.
    EXPECT_EQ(call.pageUrl.href(), "https://app.example/");
    EXPECT_EQ(std::get<nlohmann::json>(call.body), nlohmann::json({{"a", 1}}));
    ASSERT_NE(call.headers.find("lumen-callback"), nullptr);
    EXPECT_EQ(*call.headers.find("lumen-callback"), "+7");  // names are case-insensitive
}

TEST(IpcRequest, BodyFollowsTheContentType) {
    auto empty = parseIpcRequest(post(goodHeaders()));
    EXPECT_EQ(std::get<nlohmann::json>(std::get<InvokeRequest>(empty).body), nlohmann::json::object());

    // The type is matched without regard to case and its parameters are ignored. The result equals
    // a plain JSON array, so a short list at the top level is not packed into binary as the image
    // was.
    auto withParameters = parseIpcRequest(post(with(goodHeaders(), "Content-Type", "Application/JSON; charset=utf-8"), "[1]"));
    EXPECT_EQ(std::get<nlohmann::json>(std::get<InvokeRequest>(withParameters).body), nlohmann::json::array({1}));

    // The length is given explicitly because a C string would end at the leading zero byte.
    auto raw = parseIpcRequest(post(with(goodHeaders(), "Content-Type", "application/octet-stream"), std::string("\0\xff", 2)));
    EXPECT_EQ(std::get<Bytes>(std::get<InvokeRequest>(raw).body), (Bytes{0, 0xff}));

    // Without a content type the body is kept as raw bytes, so a lone "{" is no syntax error.
    auto noType = parseIpcRequest(post(without(goodHeaders(), "Content-Type"), "{"));
    EXPECT_EQ(std::get<Bytes>(std::get<InvokeRequest>(noType).body).size(), 1u);
}

TEST(IpcRequest, CommandIsDecodedWithInvalidUtf8Replaced) {
    IpcHttpRequest request = post(goodHeaders());
    request.path = "/plugin%3Aa%FFb%7Cc";
    // A lone FF byte is not valid UTF-8 and becomes U+FFFD, written EF BF BD. The literal is split
    // because 'b' is a hex digit and would otherwise be read as part of the \xBD escape.
    EXPECT_EQ(std::get<InvokeRequest>(parseIpcRequest(request)).command, "plugin:a\xEF\xBF\xBD" "b|c");
}

TEST(IpcRequest, OptionsAndOtherMethods) {
    // A browser's preflight request does not carry the custom headers themselves, so OPTIONS has
    // to succeed without key, origin or document token.
    auto options = std::get<HttpReply>(parseIpcRequest({"OPTIONS", "/x", std::nullopt, {}, ""}));
    EXPECT_EQ(options.status, 200u);
    EXPECT_TRUE(options.body.empty());
    ASSERT_NE(options.header("Access-Control-Allow-Headers"), nullptr);
    EXPECT_EQ(*options.header("Access-Control-Allow-Headers"), "*");
    expectCors(options);

    // Headers and token are good here, so the method alone causes the refusal. Lower-case "post"
    // is refused as well: method names are case-sensitive.
    for (const char* method : {"GET", "PUT", "DELETE", "post"}) {
        SCOPED_TRACE(method);
        auto reply = std::get<HttpReply>(parseIpcRequest({method, "/x", kDocument, goodHeaders(), ""}));
        EXPECT_EQ(reply.status, 405u);
        EXPECT_EQ(reply.body, "only POST and OPTIONS are allowed");
        EXPECT_EQ(*reply.header("Content-Type"), "text/plain");
        expectCors(reply);
    }
}

TEST(IpcRequest, Replies) {
    struct Case {
        const char* name;
        InvokeResponse response;
        const char* type;
        const char* lumenResponse;
        std::string body;
    };
    // A command that fails still answers with status 200; the Lumen-Response header tells "ok"
    // from "error". The failure text is sent as a JSON string, which is why its body includes the
    // quotes.
    const Case cases[] = {
        {"json", InvokeResponse::ok(R"({"a":1})"), "application/json", "ok", R"({"a":1})"},
        {"bytes", InvokeResponse::bytes({1, 2}), "application/octet-stream", "ok", "\x01\x02"},
        {"failure", InvokeResponse::fail("boom"), "application/json", "error", "\"boom\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = replyForResponse(c.response);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(*reply.header("Content-Type"), c.type);
        EXPECT_EQ(*reply.header("Lumen-Response"), c.lumenResponse);
        EXPECT_EQ(reply.body, c.body);
        expectCors(reply);
    }
    auto gone = webviewGoneReply();
    EXPECT_EQ(gone.status, 500u);
    EXPECT_EQ(gone.body, "failed to acquire webview reference");
    expectCors(gone);
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// The bridge looks headers up with the same helper the header validation
// lives beside; a program that uses both links (a second definition of the
// helper in the bridge once made such a link fail).
TEST(HeaderNames, OneHelperForValidationAndLookup) {
    EXPECT_TRUE(validateHeader("X-Request-Id", "a b"));
    HeaderList headers(std::vector<HeaderList::Entry>{{"Lumen-Callback", "1"}});
    ASSERT_NE(headers.find("lumen-CALLBACK"), nullptr);
    EXPECT_EQ(*headers.find("lumen-CALLBACK"), "1");
    // The second name is one letter short, so a matching prefix is not enough.
    EXPECT_FALSE(headerNamesEqual("Lumen-Callback", "Lumen-Callbac"));
}

}  // namespace
}  // namespace kivo
