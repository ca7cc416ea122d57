/*
 * Turns the JSON text of a posted message into an InvokeRequest. The required members are read
 * first, then the options, then the payload, and the first failure ends the work with its error.
 * The page's URL comes from the caller, not from the message.
 */
#include "bridge/transport/fallback_message.h"

#include "core/arguments.h"

namespace kivo {

namespace {

using nlohmann::json;

Result<std::uint32_t> readId(const json& message, const char* key) {
    return requiredField<std::uint32_t>(message, key, decodeJson<std::uint32_t>);
}

Result<std::string> readText(const json& message, const char* key) {
    return requiredField<std::string>(message, key, decodeText);
}

}  // namespace

Result<InvokeRequest> parseFallbackMessage(std::string_view text, const Url& pageUrl) {
    // Depth is measured on the raw text, before a tree exists, because later work on a parsed
    // value, such as dumping it, recurses once per level.
    if (jsonNestingExceeds(text, kMaxJsonNesting))
        return makeError("JSON nesting is deeper than " + std::to_string(kMaxJsonNesting) + " levels");
    json message;
    try {
        message = json::parse(text);
    } catch (const json::exception& e) {
        // The parser reports bad text by throwing; callers get it as an error result like the
        // other failures.
        return makeError(e.what());
    }
    if (!message.is_object()) return wrongTypeError(message, "a map");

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

    if (const json* options = jsonMember(message, "options")) {
        if (!options->is_object()) return atField("options", wrongTypeError(*options, "a map"));
        if (const json* headers = jsonMember(*options, "headers")) {
            if (!headers->is_object()) return atField("options.headers", wrongTypeError(*headers, "a map"));
            for (const auto& [name, value] : headers->items()) {
                // The error carries the full path: a header "X-Id" with the value 5 is reported at
                // "options.headers.X-Id".
                if (!value.is_string()) return atField("options.headers." + name, wrongTypeError(value, "a string"));
                call.headers.emplace(name, value.get<std::string>());
            }
        }
        if (const json* blocked = jsonMember(*options, "customProtocolIpcBlocked")) {
            auto flag = decodeFlag(*blocked);
            if (!flag) return atField("options.customProtocolIpcBlocked", std::move(flag).takeError());
            call.customProtocolIpcBlocked = *flag;
        }
    }

    auto payload = message.find("payload");
    // A missing payload becomes {}, while an explicit null stays null. The value is moved out of
    // the message, so this has to come after the other reads.
    call.body = payload == message.end() ? json::object() : std::move(*payload);
    call.pageUrl = pageUrl;
    return call;
}

}  // namespace kivo
