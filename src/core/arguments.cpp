/*
 * Turns JSON into typed values or error text, both for a command's arguments and for members of
 * objects nested in them. An argument is first looked up in the call's body, where packed byte
 * lists are normally expanded into arrays before a decoder sees them; the byte-list reader skips
 * that step and takes the packed bytes directly. Decoders know neither key nor command and return
 * only the bare complaint, which their callers then put in context. Lookups return pointers into
 * the JSON they search, so that JSON has to outlive them.
 */
#include "core/arguments.h"

#include <limits>
#include <utility>
#include <vector>

namespace kivo {

namespace {

// What a numeric argument got instead, in the decoder's words: a kind of value
// that is not a number at all is the wrong type, a number of the right kind
// outside the range the wrong value.
std::string notANumberOfTheKind(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    // The replace handler matters: by default dump throws on a string that is not valid UTF-8, and
    // building an error message would then raise an exception of its own.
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
            // Only a packed list of bytes (bridge/transport/ipc_request.h) is binary: the
            // page sent an array.
            return "invalid type: sequence";
        case Type::discarded:
            break;
    }
    return "invalid type: discarded value";
}

}  // namespace

// Names the kind of value without judging it; wrongTypeError and wrongValueError add the "invalid
// type" or "invalid value" in front.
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
        case Type::binary:  // a packed list of bytes, an array on the page's side
            return "sequence";
        default:
            return "byte array";
    }
}

// The unsigned test comes first because is_number_integer is true for unsigned values as well, so
// the second branch sees only numbers stored as signed. A number out of range falls through to the
// shared error: 4294967295 is returned, 4294967296 is not.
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

// A number stored as signed fits by definition. One stored as unsigned is checked first, since
// 9223372036854775808 would otherwise turn negative in the cast.
Result<std::int64_t> decodeI64(const nlohmann::json& value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        if (const auto n = value.get<std::uint64_t>(); n <= kMax) return static_cast<std::int64_t>(n);
    }
    return makeError(notANumberOfTheKind(value) + ", expected i64");
}

// Each storage kind is compared in its own 64-bit type before narrowing, so -2147483648 and
// 2147483647 pass while 2147483648 is refused instead of wrapping.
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

// Integers are accepted too, so 5 becomes 5.0; beyond 2^53 the conversion may round.
Result<double> decodeF64(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    return makeError(notANumberOfTheKind(value) + ", expected f64");
}

// A packed list is copied whole, while an array is checked element by element and the first bad
// one discards the rest. [1, 256] fails with "invalid value: integer `256`, expected u8", which
// names the element but not its position. An empty array gives an empty list.
Result<Bytes> decodeByteList(const nlohmann::json& value) {
    if (value.is_binary()) return Bytes(value.get_binary().begin(), value.get_binary().end());
    if (!value.is_array()) return makeError(notANumberOfTheKind(value) + ", expected a sequence");
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        if (element.is_number_unsigned()) {
            if (const auto n = element.get<std::uint64_t>(); n <= 255) {
                bytes.push_back(static_cast<std::uint8_t>(n));
                continue;
            }
        } else if (element.is_number_integer()) {
            if (const auto n = element.get<std::int64_t>(); n >= 0 && n <= 255) {
                bytes.push_back(static_cast<std::uint8_t>(n));
                continue;
            }
        }
        // Reached by whatever did not hit a continue above: integers outside the range, floats
        // even when whole, such as 1.0, and values that are not numbers.
        return makeError(notANumberOfTheKind(element) + ", expected u8");
    }
    return bytes;
}

// A value that is not an object reads like one lacking the member, so optionalField yields none
// for it rather than an error.
const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

Error missingFieldError(std::string_view key) { return makeError("missing field `" + std::string(key) + "`"); }

Error wrongTypeError(const nlohmann::json& value, std::string_view expected) {
    return makeError("invalid type: " + describeJsonValue(value) + ", expected " + std::string(expected));
}

Error wrongValueError(const nlohmann::json& value, std::string_view expected) {
    return makeError("invalid value: " + describeJsonValue(value) + ", expected " + std::string(expected));
}

// Nested calls join their places with a colon: "url" and then "attachments[0]" give
// "attachments[0]: url: ...". A dotted path therefore has to be passed whole.
Error atField(std::string_view path, Error error) {
    error.message.insert(0, std::string(path) + ": ");
    return error;
}

Result<std::string> decodeText(const nlohmann::json& value) {
    if (!value.is_string()) return wrongTypeError(value, "a string");
    return value.get<std::string>();
}

Result<bool> decodeFlag(const nlohmann::json& value) {
    if (!value.is_boolean()) return wrongTypeError(value, "a boolean");
    return value.get<bool>();
}

// The first element that is not a string, null included, ends the decoding, and the error
// describes that element, not the list.
Result<std::vector<std::string>> decodeTextList(const nlohmann::json& value) {
    if (!value.is_array()) return wrongTypeError(value, "a sequence");
    std::vector<std::string> texts;
    for (const auto& element : value) {
        if (!element.is_string()) return wrongTypeError(element, "a string");
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

std::string argumentError(std::string_view key, std::string_view command, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

namespace {

// Walks with its own stack rather than by recursion, so deeply nested input does not use up the
// call stack.
bool holdsPacked(const nlohmann::json& value) {
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* next = pending.back();
        pending.pop_back();
        if (next->is_binary()) return true;
        // Iterating a scalar in this library yields the scalar itself, so without this test a
        // number would be pushed again and again and the loop would not end.
        if (next->is_structured())
            for (const auto& element : *next) pending.push_back(&element);
    }
    return false;
}

// Turns the packed lists in `value` back into arrays of numbers, as the
// JSON library would have parsed them.
void unpack(nlohmann::json& value) {
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json* next = pending.back();
        pending.pop_back();
        if (next->is_binary()) {
            // Built completely before the assignment, which destroys the bytes being read.
            // Pointers still pending stay valid, because the node is overwritten in place and had
            // no children queued.
            nlohmann::json::array_t elements;
            elements.reserve(next->get_binary().size());
            // The unsigned 64-bit type gives the element the same JSON kind as a parsed
            // non-negative number, so decoders take the same branch for both.
            for (std::uint8_t byte : next->get_binary()) elements.emplace_back(std::uint64_t{byte});
            *next = std::move(elements);
        } else if (next->is_structured()) {
            for (auto& element : *next) pending.push_back(&element);
        }
    }
}

// The value under `key` as the body holds it, packed lists included; the
// body is the call's to unpack (Invocation::body).
Result<nlohmann::json*> lookUpArgument(const Invocation& call, std::string_view key) {
    // Three outcomes: an error for a bytes body, a null pointer for a key that is not there, or a
    // pointer into the body. A JSON null under the key counts as present.
    auto* body = std::get_if<nlohmann::json>(&call.body);
    if (!body) {
        return makeError(argumentError(key, call.command,
                                       "command " + call.command + " expected a value for key " + std::string(key) +
                                           " but the IPC call used a bytes payload"));
    }
    if (!body->is_object()) return static_cast<nlohmann::json*>(nullptr);
    auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
}

// For key `id` and command `open` this gives "invalid args `id` for command `open`: command open
// missing required key id".
std::string missingKeyError(const Invocation& call, std::string_view key) {
    return argumentError(key, call.command, "command " + call.command + " missing required key " + std::string(key));
}

}  // namespace

// The unpacking alters the body although the call is const, and it lasts: a later argByteList for
// the same key reads the array and gets the same bytes.
Result<const nlohmann::json*> optionalArgValue(const Invocation& call, std::string_view key) {
    auto value = lookUpArgument(call, key);
    if (!value) return std::move(value).takeError();
    // Decoders other than the byte-list reader expect arrays where the page
    // sent arrays; unpacking in place changes nothing a reader could tell apart.
    if (*value && holdsPacked(**value)) unpack(**value);
    return static_cast<const nlohmann::json*>(*value);
}

// Only an absent key is reported as missing. A JSON null passes through to the decoder, which for
// a u32 answers "invalid type: null, expected u32".
Result<const nlohmann::json*> argValue(const Invocation& call, std::string_view key) {
    auto value = optionalArgValue(call, key);
    if (value && !*value) return makeError(missingKeyError(call, key));
    return value;
}

// Uses lookUpArgument rather than argValue, which would expand a packed list into one JSON number
// per byte only for it to be read back. That is why the missing-key check is repeated here.
Result<Bytes> argByteList(const Invocation& call, std::string_view key) {
    auto value = lookUpArgument(call, key);
    if (!value) return std::move(value).takeError();
    if (!*value) return makeError(missingKeyError(call, key));
    auto bytes = decodeByteList(**value);
    if (!bytes) return makeError(argumentError(key, call.command, bytes.error()));
    return bytes;
}

}  // namespace kivo
