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
            // Only a packed list of bytes (parseJsonArguments) is binary: the
            // page sent an array.
            return "invalid type: sequence";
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
        case Type::binary:  // a packed list of bytes, an array on the page's side
            return "sequence";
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
        return makeError(notANumberOfTheKind(element) + ", expected u8");
    }
    return bytes;
}

std::string argumentError(std::string_view key, std::string_view command, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The array whose '[' is at `open`, when every element is plain digits for
// 0..255: its bytes in `out`, and the offset just past its ']'. Anything
// else (a sign, a fraction, an exponent, a leading zero, another kind of
// value) is left to the JSON library, which knows the right number or error.
std::optional<std::size_t> readByteArray(std::string_view text, std::size_t open, Bytes& out) {
    out.clear();
    const std::size_t n = text.size();
    std::size_t i = open + 1;
    while (i < n && isJsonSpace(text[i])) ++i;
    if (i < n && text[i] == ']') return i + 1;
    for (;;) {
        if (i >= n || !isDigit(text[i])) return std::nullopt;
        unsigned value = static_cast<unsigned>(text[i++] - '0');
        // No digit may follow a leading 0; otherwise at most three digits.
        for (int more = 0; value != 0 && more < 2 && i < n && isDigit(text[i]); ++more)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        if (value > 255 || (i < n && (isDigit(text[i]) || text[i] == '.' || text[i] == 'e' || text[i] == 'E')))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
        while (i < n && isJsonSpace(text[i])) ++i;
        if (i >= n) return std::nullopt;
        if (text[i] == ']') return i + 1;
        if (text[i] != ',') return std::nullopt;
        ++i;
        while (i < n && isJsonSpace(text[i])) ++i;
    }
}

// A long byte array found in the text: the how-manyth array of the text it
// is (counting every '[' outside strings), where it stands, and its bytes.
struct PackedList {
    std::size_t ordinal;
    std::size_t begin;
    std::size_t end;
    Bytes bytes;
};

std::vector<PackedList> findPackableLists(std::string_view text) {
    std::vector<PackedList> lists;
    Bytes bytes;
    std::size_t ordinal = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            inString = c != '"';
        } else if (c == '"') {
            inString = true;
        } else if (c == '[') {
            const std::size_t thisOrdinal = ordinal++;
            const auto end = readByteArray(text, i, bytes);
            if (end && bytes.size() >= kPackedByteListMin) {
                lists.push_back(PackedList{thisOrdinal, i, *end, std::move(bytes)});
                bytes = Bytes();
                i = *end;
                continue;
            }
        }
        ++i;
    }
    return lists;
}

// Builds the value as the JSON library's own parser does (the last of
// repeated keys wins), except that the arrays in `lists`, which the text it
// reads holds as "[]", become binary values of their bytes.
class PackingBuilder {
public:
    PackingBuilder(nlohmann::json& root, std::vector<PackedList>& lists) : root_(root), lists_(lists) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(std::int64_t value) { return put(value); }
    bool number_unsigned(std::uint64_t value) { return put(value); }
    bool number_float(double value, const std::string&) { return put(value); }
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(nlohmann::json::binary_t& value) { return put(nlohmann::json(std::move(value))); }
    bool start_object(std::size_t) {
        containers_.push_back(place(nlohmann::json::object()));
        return true;
    }
    bool key(std::string& key) {
        member_ = &(*containers_.back())[key];
        return true;
    }
    bool end_object() {
        containers_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        const std::size_t ordinal = arrays_++;
        if (next_ < lists_.size() && lists_[next_].ordinal == ordinal) {
            place(nlohmann::json::binary(std::move(lists_[next_++].bytes)));
            closesPacked_ = true;  // its "[]" ends next
            return true;
        }
        containers_.push_back(place(nlohmann::json::array()));
        return true;
    }
    bool end_array() {
        if (closesPacked_) {
            closesPacked_ = false;
            return true;
        }
        containers_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    template <class Value>
    bool put(Value&& value) {
        place(nlohmann::json(std::forward<Value>(value)));
        return true;
    }
    nlohmann::json* place(nlohmann::json value) {
        if (containers_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (containers_.back()->is_array()) {
            auto& elements = containers_.back()->get_ref<nlohmann::json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    nlohmann::json& root_;
    std::vector<PackedList>& lists_;
    std::vector<nlohmann::json*> containers_;
    nlohmann::json* member_ = nullptr;
    std::size_t arrays_ = 0;
    std::size_t next_ = 0;
    bool closesPacked_ = false;
};

Result<nlohmann::json> parseWhole(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return makeError(e.what());
    }
}

bool holdsPacked(const nlohmann::json& value) {
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* next = pending.back();
        pending.pop_back();
        if (next->is_binary()) return true;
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
            nlohmann::json::array_t elements;
            elements.reserve(next->get_binary().size());
            for (std::uint8_t byte : next->get_binary()) elements.emplace_back(std::uint64_t{byte});
            *next = std::move(elements);
        } else if (next->is_structured()) {
            for (auto& element : *next) pending.push_back(&element);
        }
    }
}

// The value under `key` as the body holds it, packed lists included.
Result<const nlohmann::json*> lookUpArgument(const Invocation& call, std::string_view key) {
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

std::string missingKeyError(const Invocation& call, std::string_view key) {
    return argumentError(key, call.command, "command " + call.command + " missing required key " + std::string(key));
}

}  // namespace

Result<nlohmann::json> parseJsonArguments(std::string_view text) {
    auto lists = findPackableLists(text);
    if (lists.empty()) return parseWhole(text);
    std::string rest;
    std::size_t from = 0;
    for (const auto& list : lists) {
        rest.append(text.substr(from, list.begin - from)).append("[]");
        from = list.end;
    }
    rest.append(text.substr(from));
    nlohmann::json value;
    PackingBuilder builder(value, lists);
    if (nlohmann::json::sax_parse(rest, &builder)) return value;
    // The text does not parse; the library's message names the place in the
    // text as it came.
    return parseWhole(text);
}

Result<const nlohmann::json*> optionalArgValue(const Invocation& call, std::string_view key) {
    auto value = lookUpArgument(call, key);
    // Decoders other than the byte-list reader expect arrays where the page
    // sent arrays. The bridge makes each call's body as a value of its own
    // and hands it to one handler at a time, so unpacking it in place is
    // safe, and changes nothing a reader could tell apart.
    if (value && *value && holdsPacked(**value)) unpack(const_cast<nlohmann::json&>(**value));
    return value;
}

Result<const nlohmann::json*> argValue(const Invocation& call, std::string_view key) {
    auto value = optionalArgValue(call, key);
    if (value && !*value) return makeError(missingKeyError(call, key));
    return value;
}

Result<Bytes> argByteList(const Invocation& call, std::string_view key) {
    auto value = lookUpArgument(call, key);
    if (!value) return std::move(value).takeError();
    if (!*value) return makeError(missingKeyError(call, key));
    auto bytes = decodeByteList(**value);
    if (!bytes) return makeError(argumentError(key, call.command, bytes.error()));
    return bytes;
}

}  // namespace kivo
