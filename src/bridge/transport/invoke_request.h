// A page call as either transport received it, and its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/invocation.h"
#include "common/url.h"

namespace kivo {

struct InvokeRequest {
    std::string command;  // full text, e.g. "plugin:window|set_title"
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
    Url pageUrl;  // what the permission check tests
    InvokeBody body;
    HeaderList headers;
    std::string invokeKey;  // as sent by the page
    // The token of the document that sent the call (bridge/trust/documents.h).
    std::string document;
    // Fallback path only: the page could not use the custom scheme.
    bool customProtocolIpcBlocked = false;
};

struct InvokeResponse {
    struct JsonText {
        std::string text;  // serialised result
    };
    struct Failure {
        nlohmann::json error;  // in practice a JSON string with the error text
    };
    std::variant<JsonText, Bytes, Failure> outcome;

    static InvokeResponse ok(std::string jsonText) { return {JsonText{std::move(jsonText)}}; }
    static InvokeResponse bytes(Bytes data) { return {std::move(data)}; }
    static InvokeResponse fail(nlohmann::json error) { return {Failure{std::move(error)}}; }
    bool isFailure() const { return std::holds_alternative<Failure>(outcome); }
};

// A Resolver that hands exactly one response to `deliver`; later answers are
// dropped. A result that cannot be serialised becomes "JSON error: ...".
class OnceResolver : public Resolver {
public:
    explicit OnceResolver(std::function<void(InvokeResponse)> deliver) : deliver_(std::move(deliver)) {}

    void resolve(nlohmann::json value) override;
    void resolveJsonText(std::string text) override { respond(InvokeResponse::ok(std::move(text))); }
    void resolveBytes(Bytes bytes) override;
    void reject(nlohmann::json error) override;
    void respond(InvokeResponse response);

    bool answered() const { return answered_.load(); }

private:
    std::atomic<bool> answered_{false};
    std::function<void(InvokeResponse)> deliver_;
};

// JSON text as a script expression that evaluates to the same value with
// every key an own property. In an object literal a "__proto__" key (also
// spelled with escapes) would set the prototype instead, so text that could
// hold one goes through JSON.parse; anything else is spliced in as it is.
std::string jsonAsScript(std::string_view jsonText);

// Whether `text` nests arrays and objects deeper than `limit` (strings are
// skipped). The JSON library parses iteratively, but serialising or copying a
// value recurses, so the bridge refuses absurd depths up front.
bool jsonNestingExceeds(std::string_view text, std::size_t limit);
inline constexpr std::size_t kMaxJsonNesting = 512;

}  // namespace kivo
