// Reading a command's named arguments from the JSON object body.
//
//   auto value = arg<std::string>(call, "value");          // required
//   auto label = optionalArg<std::string>(call, "label");  // absent or null: nullopt
//   if (!value) return call.resolver->reject(value.error());
//
// Failures are the page-visible text
//   invalid args `<key>` for command `<command>`: <detail>
// where the detail says the key is missing, that the body was raw bytes, or
// gives the decoder's message for a value of the wrong shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/invocation.h"
#include "common/result.h"

namespace kivo {

std::string argumentError(std::string_view key, std::string_view command, std::string_view detail);

// The value under `key`, or the argument error for a missing key or a bytes body.
Result<const nlohmann::json*> argValue(const Invocation& call, std::string_view key);
// Null when the key is absent; the bytes-body error still applies.
Result<const nlohmann::json*> optionalArgValue(const Invocation& call, std::string_view key);

// The kind of value given, in the words of the decoders' errors
// ("integer `5`", "string \"x\"", "sequence", "map", "null").
std::string describeJsonValue(const nlohmann::json& value);

// Members of JSON objects inside a call, a message or a host's answer
// (options, payloads, manifests), read with the texts every such reader
// shares, those of the JSON decoder:
//   missing field `url`
//   invalid type: integer `5`, expected a string
//   invalid value: integer `300`, expected u8
// A member's error names its place in front, as in
// "attachments[0].url: missing field `url`" or "text: invalid type: ...".
//
//   auto text = optionalField<std::string>(payload, "text", decodeText);
//   if (!text) return std::move(text).takeError();

// The member under `key`; null when it is absent or JSON null.
const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view key);
Error missingFieldError(std::string_view key);
Error wrongTypeError(const nlohmann::json& value, std::string_view expected);
Error wrongValueError(const nlohmann::json& value, std::string_view expected);
// "<path>: <error>"
Error atField(std::string_view path, Error error);

// Decoders for members: "expected a string", "expected a boolean", "expected
// a sequence" (and "expected a string" for an element of the list).
Result<std::string> decodeText(const nlohmann::json& value);
Result<bool> decodeFlag(const nlohmann::json& value);
Result<std::vector<std::string>> decodeTextList(const nlohmann::json& value);

// The member under `key` decoded, none when it is absent or null; the
// decoder's error with the key in front.
template <class T, class Decode>
Result<std::optional<T>> optionalField(const nlohmann::json& object, std::string_view key, Decode decode) {
    const nlohmann::json* value = jsonMember(object, key);
    if (!value) return std::optional<T>();
    auto decoded = decode(*value);
    if (!decoded) return atField(key, std::move(decoded).takeError());
    return std::optional<T>(std::move(decoded).value());
}

// The same for a member that must be there: "missing field `<key>`" when it
// is absent, the decoder's error (a null included) otherwise.
template <class T, class Decode>
Result<T> requiredField(const nlohmann::json& object, std::string_view key, Decode decode) {
    auto it = object.find(key);
    if (it == object.end()) return missingFieldError(key);
    auto decoded = decode(*it);
    if (!decoded) return atField(key, std::move(decoded).takeError());
    return std::move(decoded).value();
}

// Decodes with `decode(json) -> Result<T>`, whose error text becomes the detail.
template <class T, class Decode>
Result<T> argWith(const Invocation& call, std::string_view key, Decode decode) {
    auto value = argValue(call, key);
    if (!value) return std::move(value).takeError();
    auto decoded = decode(**value);
    if (!decoded) return makeError(argumentError(key, call.command, decoded.error()));
    return std::move(decoded).value();
}

template <class T, class Decode>
Result<std::optional<T>> optionalArgWith(const Invocation& call, std::string_view key, Decode decode) {
    auto value = optionalArgValue(call, key);
    if (!value) return std::move(value).takeError();
    if (!*value || (*value)->is_null()) return std::optional<T>();
    auto decoded = decode(**value);
    if (!decoded) return makeError(argumentError(key, call.command, decoded.error()));
    return std::optional<T>(std::move(decoded).value());
}

// The JSON library's own conversion, its exception text as the detail.
template <class T>
Result<T> decodeJson(const nlohmann::json& value) {
    try {
        return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
        return makeError(e.what());
    }
}

// Ids and handles from the page are u32. The JSON library would wrap -1,
// 4294967296, 1.5 or true into one, so that a wrong id silently names a
// different one; only an integer in 0..4294967295 is taken, and anything
// else is described as in "invalid value: integer `-1`, expected u32".
template <>
Result<std::uint32_t> decodeJson<std::uint32_t>(const nlohmann::json& value);

// Strict decoders for page arguments, for argWith and optionalArgWith; the
// JSON library's own conversion would take true as 1 and round 1.5 to 1.
// A signed integer such as a count: "expected i64" otherwise.
Result<std::int64_t> decodeI64(const nlohmann::json& value);
// A 32-bit signed integer such as an exit status: "expected i32" otherwise.
Result<std::int32_t> decodeI32(const nlohmann::json& value);
// A number such as a screen coordinate, not a boolean: "expected f64" otherwise.
Result<double> decodeF64(const nlohmann::json& value);

// A list of bytes such as pixel data or a file's contents (a Uint8Array
// arrives as an array of numbers): "expected a sequence" for anything but
// an array, "expected u8" for an element outside 0..255. A packed list (one
// binary JSON value, see Invocation::body) is its bytes.
Result<Bytes> decodeByteList(const nlohmann::json& value);

// The list of bytes under `key`: decodeByteList's result and error texts,
// without unpacking a list the body holds packed. Every other reader here
// sees the array of numbers the page sent.
Result<Bytes> argByteList(const Invocation& call, std::string_view key);

template <class T>
Result<T> arg(const Invocation& call, std::string_view key) {
    return argWith<T>(call, key, decodeJson<T>);
}

template <class T>
Result<std::optional<T>> optionalArg(const Invocation& call, std::string_view key) {
    return optionalArgWith<T>(call, key, decodeJson<T>);
}

}  // namespace kivo
