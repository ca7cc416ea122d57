/*
 * Finds named arguments in a call's JSON body and words the errors; argValue builds on
 * optionalArgValue and adds the demand that the key exists.
 */
#include "bridge/arguments.h"

namespace kivo {

std::string argumentError(std::string_view key, std::string_view command, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

Result<const nlohmann::json*> optionalArgValue(const Invocation& call, std::string_view key) {
    const auto* body = std::get_if<nlohmann::json>(&call.body);
    if (!body) {
        return makeError(argumentError(key, call.command,
                                       "command " + call.command + " expected a value for key " + std::string(key) +
                                           " but the IPC call used a bytes payload"));
    }
    // A JSON body that is no object, such as an array, counts as having no arguments: success
    // holding a null pointer.
    if (!body->is_object()) return static_cast<const nlohmann::json*>(nullptr);
    auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
}

Result<const nlohmann::json*> argValue(const Invocation& call, std::string_view key) {
    auto value = optionalArgValue(call, key);
    // Only a success holding a null pointer becomes this error. A key given as JSON null has a
    // non-null pointer and passes.
    if (value && !*value) {
        return makeError(argumentError(key, call.command,
                                       "command " + call.command + " missing required key " + std::string(key)));
    }
    return value;
}

}  // namespace kivo
