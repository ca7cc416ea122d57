/*
 * Parses the JSON text of a page message into an InvokeRequest. Nesting, syntax and object shape
 * are checked first, then the required command, callback ids and key, then the optional parts. The
 * first failure returns an error and no request. The invoke key is only read here, not compared,
 * and the page URL comes from the caller rather than from the message.
 */
#include "bridge/fallback_message.h"

#include <limits>

namespace kivo {

namespace {

using nlohmann::json;

// Accepts whole numbers from 0 to 4294967295. The value is compared as 64 bits before narrowing,
// so 4294967296 is refused instead of wrapping to 0, and -1, 1.0 and "1" fail the type test.
Result<std::uint32_t> readId(const json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end()) return makeError(std::string("missing field `") + key + "`");
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return makeError(std::string("invalid value for field `") + key + "`: expected u32, got " + it->dump());
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

Result<std::string> readText(const json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end()) return makeError(std::string("missing field `") + key + "`");
    if (!it->is_string()) return makeError(std::string("invalid type for field `") + key + "`: expected a string");
    return it->get<std::string>();
}

}  // namespace

Result<InvokeRequest> parseFallbackMessage(std::string_view text, const Url& pageUrl) {
    // Depth is measured on the raw text, so an overly nested message is refused before the parser
    // builds a tree from it.
    if (jsonNestingExceeds(text, kMaxJsonNesting))
        return makeError("JSON nesting is deeper than " + std::to_string(kMaxJsonNesting) + " levels");
    json message;
    try {
        message = json::parse(text);
    } catch (const json::exception& e) {
        return makeError(e.what());
    }
    if (!message.is_object()) return makeError("invalid message: expected an object, got " + std::string(message.type_name()));

    InvokeRequest call;
    auto cmd = readText(message, "cmd");
    if (!cmd) return std::move(cmd).takeError();
    call.command = std::move(*cmd);
    auto callback = readId(message, "callback");
    if (!callback) return std::move(callback).takeError();
    call.callback = *callback;
    auto error = readId(message, "error");
    if (!error) return std::move(error).takeError();
    call.error = *error;
    auto key = readText(message, "__LUMEN_INVOKE_KEY__");
    if (!key) return std::move(key).takeError();
    call.invokeKey = std::move(*key);
    // A message without the document's token cannot be told apart from one
    // posted by a frame, so it is refused like one; the field stays optional
    // here so that the key check still sees the message.
    if (auto document = message.find("__LUMEN_DOCUMENT__"); document != message.end() && document->is_string())
        call.document = document->get<std::string>();

    // Null counts as absent for the options, the headers and the blocked flag, leaving the
    // request's defaults. Any other wrong type is an error.
    if (auto options = message.find("options"); options != message.end() && !options->is_null()) {
        if (!options->is_object()) return makeError("invalid type for field `options`: expected an object");
        if (auto headers = options->find("headers"); headers != options->end() && !headers->is_null()) {
            if (!headers->is_object()) return makeError("invalid type for field `headers`: expected a map");
            for (const auto& [name, value] : headers->items()) {
                if (!value.is_string())
                    return makeError("invalid type for header `" + name + "`: expected a string");
                call.headers.emplace(name, value.get<std::string>());
            }
        }
        if (auto blocked = options->find("customProtocolIpcBlocked");
            blocked != options->end() && !blocked->is_null()) {
            if (!blocked->is_boolean())
                return makeError("invalid type for field `customProtocolIpcBlocked`: expected a boolean");
            call.customProtocolIpcBlocked = blocked->get<bool>();
        }
    }

    auto payload = message.find("payload");
    // A missing payload becomes an empty object, while an explicit null stays null. The value is
    // moved out of the message, so nothing may read the payload from it afterwards.
    call.body = payload == message.end() ? json::object() : std::move(*payload);
    call.pageUrl = pageUrl;
    return call;
}

}  // namespace kivo
