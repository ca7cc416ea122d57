#include "core/arguments.h"

#include <limits>

namespace kivo {

namespace {

// What a numeric argument got instead, in the decoder's words: a kind of value
// that is not a number at all is the wrong type, a number of the right kind
// outside the range the wrong value.
std::string notANumberOfTheKind(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    const auto text = [&value] { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    switch (value.type()) {
        case Type::number_unsigned:
        case Type::number_integer:
            return "invalid value: integer `" + text() + "`";
        case Type::number_float:
            return "invalid type: floating point `" + text() + "`";
        case Type::boolean:
            return "invalid type: boolean `" + text() + "`";
        case Type::string:
            return "invalid type: string " + text();
        case Type::null:
            return "invalid type: null";
        case Type::array:
            return "invalid type: sequence";
        case Type::object:
            return "invalid type: map";
        case Type::binary:
            return "invalid type: byte array";
        case Type::discarded:
            break;
    }
    return "invalid type: discarded value";
}

}  // namespace

std::string describeJsonValue(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    const auto text = [&value] { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    switch (value.type()) {
        case Type::number_unsigned:
        case Type::number_integer:
            return "integer `" + text() + "`";
        case Type::number_float:
            return "floating point `" + text() + "`";
        case Type::boolean:
            return "boolean `" + text() + "`";
        case Type::string:
            return "string " + text();
        case Type::null:
            return "null";
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
        default:
            return "byte array";
    }
}

template <>
Result<std::uint32_t> decodeJson<std::uint32_t>(const nlohmann::json& value) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // A parsed non-negative number is unsigned; one built in code from an
    // int may be signed and still in range.
    if (value.is_number_unsigned()) {
        if (const auto n = value.get<std::uint64_t>(); n <= kMax) return static_cast<std::uint32_t>(n);
    } else if (value.is_number_integer()) {
        if (const auto n = value.get<std::int64_t>(); n >= 0 && static_cast<std::uint64_t>(n) <= kMax)
            return static_cast<std::uint32_t>(n);
    }
    return makeError(notANumberOfTheKind(value) + ", expected u32");
}

Result<std::int64_t> decodeI64(const nlohmann::json& value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        if (const auto n = value.get<std::uint64_t>(); n <= kMax) return static_cast<std::int64_t>(n);
    }
    return makeError(notANumberOfTheKind(value) + ", expected i64");
}

Result<std::int32_t> decodeI32(const nlohmann::json& value) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        if (const auto n = value.get<std::int64_t>(); n >= kMin && n <= kMax) return static_cast<std::int32_t>(n);
    } else if (value.is_number_unsigned()) {
        if (const auto n = value.get<std::uint64_t>(); n <= static_cast<std::uint64_t>(kMax))
            return static_cast<std::int32_t>(n);
    }
    return makeError(notANumberOfTheKind(value) + ", expected i32");
}

Result<double> decodeF64(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    return makeError(notANumberOfTheKind(value) + ", expected f64");
}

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
    if (!body->is_object()) return static_cast<const nlohmann::json*>(nullptr);
    auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
}

Result<const nlohmann::json*> argValue(const Invocation& call, std::string_view key) {
    auto value = optionalArgValue(call, key);
    if (value && !*value) {
        return makeError(argumentError(key, call.command,
                                       "command " + call.command + " missing required key " + std::string(key)));
    }
    return value;
}

}  // namespace kivo
