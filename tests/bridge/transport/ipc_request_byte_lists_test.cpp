// Long byte lists in JSON bodies: which the transport keeps packed, and
// that every argument reader sees the same bytes, values and error texts as
// for a body the JSON library parsed itself.
#include "bridge/transport/ipc_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arguments.h"
#include "support/invocation.h"

namespace kivo {
namespace {

// The text of a JSON array of `count` bytes counting up from `first`.
std::string byteArrayText(std::size_t count, std::size_t first = 0, const char* comma = ",") {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += comma;
        text += std::to_string((first + i) & 255);
    }
    return text + "]";
}

Bytes countingBytes(std::size_t count, std::size_t first = 0) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((first + i) & 255);
    return bytes;
}

// A long list with one more element, written as `last`, before its end.
std::string longListEndingIn(const char* last) {
    std::string text = byteArrayText(kPackedByteListMin);
    text.insert(text.size() - 1, std::string(",") + last);
    return text;
}

Bytes plus(Bytes bytes, std::uint8_t last) {
    bytes.push_back(last);
    return bytes;
}

// Bodies read by parseJsonArguments and argByteList against the JSON
// library's parse and decodeByteList: the same bytes, the same error texts,
// and the same value for every other reader.
TEST(Arguments, ByteListBodies) {
    const std::size_t n = kPackedByteListMin;
    const std::string longList = byteArrayText(n);
    const std::string expectedU8 = ", expected u8";
    const std::string spaced = byteArrayText(n, 7, " ,\n\t");
    struct Case {
        std::string name;
        std::string body;
        // Bytes read, or the detail of the argument error; `parses` false:
        // the body itself is refused with the library's parse error.
        std::optional<Bytes> expected;
        std::string detail;
        bool parses = true;
    };
    const std::vector<Case> cases = {
        {"empty", R"({"v": []})", Bytes{}, ""},
        {"0 and 255, short", R"({"v": [0, 255]})", Bytes{0, 255}, ""},
        {"0 to 255, long", "{\"v\":" + longList + "}", countingBytes(n), ""},
        {"one short of a long list", "{\"v\":" + byteArrayText(n - 1) + "}", countingBytes(n - 1), ""},
        {"256 at the end", "{\"v\":" + longListEndingIn("256") + "}", std::nullopt,
         "invalid value: integer `256`" + expectedU8},
        {"four digits", "{\"v\":" + longListEndingIn("1000") + "}", std::nullopt,
         "invalid value: integer `1000`" + expectedU8},
        {"-1", "{\"v\":" + longListEndingIn("-1") + "}", std::nullopt, "invalid value: integer `-1`" + expectedU8},
        {"-0 is a zero", "{\"v\":" + longListEndingIn("-0") + "}", plus(countingBytes(n), 0), ""},
        {"1.5", "{\"v\":" + longListEndingIn("1.5") + "}", std::nullopt,
         "invalid type: floating point `1.5`" + expectedU8},
        {"exponent", "{\"v\":" + longListEndingIn("1e2") + "}", std::nullopt,
         "invalid type: floating point `100.0`" + expectedU8},
        {"1.0", "{\"v\":" + longListEndingIn("1.0") + "}", std::nullopt,
         "invalid type: floating point `1.0`" + expectedU8},
        {"a string element", "{\"v\":" + longListEndingIn("\"1\"") + "}", std::nullopt,
         "invalid type: string \"1\"" + expectedU8},
        {"null element", "{\"v\":" + longListEndingIn("null") + "}", std::nullopt, "invalid type: null" + expectedU8},
        {"true element", "{\"v\":" + longListEndingIn("true") + "}", std::nullopt,
         "invalid type: boolean `true`" + expectedU8},
        {"a long list inside the list", "{\"v\": [" + longList + "]}", std::nullopt,
         "invalid type: sequence" + expectedU8},
        {"a long list as the first element", "{\"v\": [" + longList + ", 1]}", std::nullopt,
         "invalid type: sequence" + expectedU8},
        {"an object holding a long list", "{\"v\": {\"rgba\": " + longList + "}}", std::nullopt,
         "invalid type: map, expected a sequence"},
        {"a long list written in a string", "{\"v\": \"" + longList + "\"}", std::nullopt,
         "invalid type: string \"" + longList + "\", expected a sequence"},
        {"whitespace everywhere", "\r\n{ \"v\" :\t[ " + spaced.substr(1, spaced.size() - 2) + " \r\n] }\n",
         countingBytes(n, 7), ""},
        {"an escaped quote and a bracket in a string before",
         "{\"s\": \"a\\\"[1,\\\\\", \"v\": " + byteArrayText(n, 3) + "}", countingBytes(n, 3), ""},
        {"the last of repeated keys", "{\"v\": " + longList + ", \"v\": " + byteArrayText(n + 5, 9) + "}",
         countingBytes(n + 5, 9), ""},
        {"other lists and keys around",
         "{\"a\": " + longList + ", \"v\": " + byteArrayText(n, 1) + ", \"w\": [[1, 2], " + longList +
             "], \"x\": {\"y\": " + longList + "}, \"z\": 5}",
         countingBytes(n, 1), ""},
        {"huge", "{\"v\":" + byteArrayText(std::size_t{1} << 20, 5) + "}", countingBytes(std::size_t{1} << 20, 5), ""},
        {"missing", "{\"w\": " + longList + "}", std::nullopt, "command set_title missing required key v"},
        {"not an object", longList, std::nullopt, "command set_title missing required key v"},
        {"a leading zero", "{\"v\":" + longListEndingIn("01") + "}", std::nullopt, "", false},
        {"a missing comma", "{\"v\":" + longListEndingIn("1 2") + "}", std::nullopt, "", false},
        {"cut off", "{\"v\":" + longList.substr(0, longList.size() - 1), std::nullopt, "", false},
        {"a trailing comma", "{\"v\":" + longListEndingIn("") + "}", std::nullopt, "", false},
        {"text after the body", "{\"v\":" + longList + "} " + longList, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseJsonArguments(c.body);
        nlohmann::json reference;
        std::string referenceError;
        try {
            reference = nlohmann::json::parse(c.body);
        } catch (const nlohmann::json::exception& e) {
            referenceError = e.what();
        }
        if (!c.parses) {
            ASSERT_FALSE(parsed);
            ASSERT_FALSE(referenceError.empty());
            EXPECT_EQ(parsed.error(), referenceError);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_TRUE(referenceError.empty()) << referenceError;

        auto fast = argByteList(callWithBody(*parsed), "v");
        auto old = argWith<Bytes>(callWithBody(reference), "v", decodeByteList);
        if (c.expected) {
            ASSERT_TRUE(fast) << fast.error();
            EXPECT_EQ(*fast, *c.expected);
            ASSERT_TRUE(old) << old.error();
            EXPECT_EQ(*old, *c.expected);
        } else {
            const std::string text = argumentError("v", "set_title", c.detail);
            ASSERT_FALSE(fast);
            EXPECT_EQ(fast.error(), text);
            ASSERT_FALSE(old);
            EXPECT_EQ(old.error(), text);
        }

        // Every other reader sees what the library parsed, packed lists
        // turned back into numbers.
        if (!reference.is_object()) continue;
        auto packedCall = callWithBody(*parsed);  // not const: a generic read unpacks in place
        for (const auto& [key, value] : reference.items()) {
            auto seen = argValue(packedCall, key);
            ASSERT_TRUE(seen) << seen.error();
            EXPECT_EQ(**seen, value) << key;
            EXPECT_EQ(describeJsonValue(**seen), describeJsonValue(value)) << key;
        }
    }
}

// The point of the packed form is that a long list is not a value per
// element: the lists that qualify must come out packed, and nothing else.
TEST(Arguments, WhichListsArePacked) {
    const std::size_t n = kPackedByteListMin;
    struct Case {
        std::string name;
        std::string body;
        bool packed;
    };
    const std::vector<Case> cases = {
        {"long", "{\"v\":" + byteArrayText(n) + "}", true},
        {"long, spaced", "{\"v\":[ " + byteArrayText(n, 0, " , ").substr(1) + "}", true},
        {"short", "{\"v\":" + byteArrayText(n - 1) + "}", false},
        {"a negative zero", "{\"v\":" + longListEndingIn("-0") + "}", false},
        {"a fraction", "{\"v\":" + longListEndingIn("2.0") + "}", false},
        {"past a byte", "{\"v\":" + longListEndingIn("256") + "}", false},
        {"nested", "{\"v\":[" + byteArrayText(n) + "]}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseJsonArguments(c.body);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ((*parsed)["v"].is_binary(), c.packed);
    }
    auto nested = parseJsonArguments("{\"v\":[" + byteArrayText(n) + "]}");
    ASSERT_TRUE(nested);
    EXPECT_TRUE((*nested)["v"][0].is_binary());
}

}  // namespace
}  // namespace kivo
