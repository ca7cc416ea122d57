/*
 * Checks how the arguments of a command are taken from the body of its call and turned into typed
 * values, and pins the exact text of each refusal. Decoders judge a single JSON value and describe
 * what is wrong with it. The argument readers find the key, run a decoder and put the key and
 * command name in front of its detail, while the field readers do the same for members of an
 * object with just the key in front. Several tables send their values through JSON text, because
 * parsing decides whether a number is held as signed, unsigned or floating.
 */
#include "core/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/invocation.h"

namespace kivo {
namespace {

// The four rows give three kinds of detail: the key is missing, the body is raw bytes, or the
// value has the wrong shape. A JSON body that is not an object has no keys, so it is reported as a
// missing key. The last text is the JSON library's own wording passed through, so it changes if
// the library words its errors differently.
TEST(Arguments, TheThreeDetails) {
    struct Case {
        const char* name;
        InvokeBody body;
        std::string text;
    };
    const Case cases[] = {
        {"missing", nlohmann::json::object(),
         "invalid args `value` for command `set_title`: command set_title missing required key value"},
        {"body not an object", nlohmann::json::array({1}),
         "invalid args `value` for command `set_title`: command set_title missing required key value"},
        {"bytes payload", Bytes{1, 2},
         "invalid args `value` for command `set_title`: command set_title expected a value for key value but the "
         "IPC call used a bytes payload"},
        {"wrong shape", nlohmann::json{{"value", 5}},
         "invalid args `value` for command `set_title`: [json.exception.type_error.302] type must be string, but is "
         "number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = arg<std::string>(callWithBody(c.body), "value");
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), c.text);
    }
    auto ok = arg<std::string>(callWithBody(nlohmann::json{{"value", "x"}}), "value");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "x");
}

// The result has two layers: the outer one says whether the argument was acceptable, the inner
// optional whether it was there. The star removes the outer layer, so the first three lines
// compare the inner one. A value of the wrong type is still refused, and so is a bytes payload,
// even an empty one, because it can't carry a label at all.
TEST(Arguments, OptionalTreatsAbsentAndNullAlike) {
    EXPECT_EQ(*optionalArg<std::string>(callWithBody(nlohmann::json::object()), "label"), std::nullopt);
    EXPECT_EQ(*optionalArg<std::string>(callWithBody(nlohmann::json{{"label", nullptr}}), "label"), std::nullopt);
    EXPECT_EQ(*optionalArg<std::string>(callWithBody(nlohmann::json{{"label", "main"}}), "label"), "main");
    EXPECT_FALSE(optionalArg<std::string>(callWithBody(nlohmann::json{{"label", 1}}), "label"));
    EXPECT_FALSE(optionalArg<std::string>(callWithBody(Bytes{}), "label"));
}

// The key is present, so the decoder is reached, and it fails without looking at the value. What
// follows the colon can therefore come only from its error.
TEST(Arguments, CustomDecoderMessageBecomesTheDetail) {
    auto decoded = argWith<int>(callWithBody(nlohmann::json{{"n", 1}}), "n",
                                [](const nlohmann::json&) -> Result<int> { return makeError("nope"); });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid args `n` for command `set_title`: nope");
}

// Ids such as a listener's are u32: anything the JSON library would wrap or
// round into one must be refused, or the call acts on a different id.
TEST(Arguments, U32TakesOnlyIntegersInRange) {
    struct Case {
        const char* name;
        nlohmann::json value;
        std::optional<std::uint32_t> decoded;  // nullopt: refused with `detail`
        std::string detail;
    };
    // The refused integers are those a plain conversion would turn into another id: -1 would
    // become 4294967295 and 4294967296 would become 0. A float is refused even when it is whole,
    // so "1.0" is parsed from text to be sure that it is held as floating point. A string is named
    // with its contents, while arrays and objects are named by their kind alone.
    const Case cases[] = {
        {"zero", 0u, 0u, ""},
        {"largest", 4294967295u, 4294967295u, ""},
        {"signed but in range", std::int64_t{7}, 7u, ""},
        {"negative", -1, std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"one past the largest", 4294967296u, std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"largest u64", std::numeric_limits<std::uint64_t>::max(), std::nullopt,
         "invalid value: integer `18446744073709551615`, expected u32"},
        {"fraction", 1.5, std::nullopt, "invalid type: floating point `1.5`, expected u32"},
        {"whole float", nlohmann::json::parse("1.0"), std::nullopt, "invalid type: floating point `1.0`, expected u32"},
        {"true", true, std::nullopt, "invalid type: boolean `true`, expected u32"},
        {"false", false, std::nullopt, "invalid type: boolean `false`, expected u32"},
        {"digits in a string", "1", std::nullopt, "invalid type: string \"1\", expected u32"},
        {"null", nullptr, std::nullopt, "invalid type: null, expected u32"},
        {"array", nlohmann::json::array({1}), std::nullopt, "invalid type: sequence, expected u32"},
        {"object", nlohmann::json{{"id", 1}}, std::nullopt, "invalid type: map, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Through the page's route: JSON text, parsed, then the named argument.
        Invocation invocation = callWithBody(nlohmann::json::parse(nlohmann::json{{"eventId", c.value}}.dump()));
        // The command is replaced after the call is built, so the texts below also show that its
        // name is read from the invocation and copied unchanged, with the colon and bar in it.
        invocation.command = "plugin:event|unlisten";
        // The same value is decoded as built here and as parsed from text, because the library may
        // store the two differently: std::int64_t{7} is held as signed, while a parsed "7" is held
        // as unsigned. Both must give the same answer. The pointers refer to the table row and to
        // the invocation's body, which both outlive the loop.
        const nlohmann::json* values[] = {&c.value, &std::get<nlohmann::json>(invocation.body).at("eventId")};
        for (const nlohmann::json* value : values) {
            auto direct = decodeJson<std::uint32_t>(*value);
            if (c.decoded) {
                ASSERT_TRUE(direct) << direct.error();
                EXPECT_EQ(*direct, *c.decoded);
            } else {
                ASSERT_FALSE(direct) << *direct;
                EXPECT_EQ(direct.error(), c.detail);
            }
        }
        // Both readers must agree with the direct decoding above: the same number when it is
        // accepted, and the same detail behind the prefix when it is refused.
        auto required = arg<std::uint32_t>(invocation, "eventId");
        auto optional = optionalArg<std::uint32_t>(invocation, "eventId");
        if (c.decoded) {
            ASSERT_TRUE(required) << required.error();
            EXPECT_EQ(*required, *c.decoded);
            ASSERT_TRUE(optional) << optional.error();
            // This compares one optional with another, so a success that came back without a value
            // would fail here.
            EXPECT_EQ(*optional, c.decoded);
        } else {
            // Built from the row's detail, so the table states each reason once and the wrapping
            // is checked separately from it.
            const std::string text = "invalid args `eventId` for command `plugin:event|unlisten`: " + c.detail;
            ASSERT_FALSE(required);
            EXPECT_EQ(required.error(), text);
            // Null is "absent" to an optional argument; every other refusal stands.
            if (c.value.is_null()) {
                ASSERT_TRUE(optional) << optional.error();
                EXPECT_EQ(*optional, std::nullopt);
            } else {
                ASSERT_FALSE(optional);
                EXPECT_EQ(optional.error(), text);
            }
        }
    }
}

// A count is an i64 and a coordinate an f64: the same refusals as for ids,
// so that "5" or true never passes as a number.
TEST(Arguments, SignedAndFloatingNumbers) {
    struct Case {
        const char* name;
        nlohmann::json value;
        std::optional<std::int64_t> i64;  // nullopt: refused with `i64Detail`
        std::string i64Detail;
        std::optional<double> f64;  // nullopt: refused with `f64Detail`
        std::string f64Detail;
    };
    // Each value is judged twice, and the two decoders may disagree. 2.5 is no i64 but a valid
    // f64, and 9223372036854775808 is one too large for an i64 but can be held by a double. The
    // largest i64 is accepted as an f64 although a double can't hold it exactly: it rounds up to
    // 9223372036854775808.0, so the expectation goes through the same cast.
    const Case cases[] = {
        {"zero", 0, 0, "", 0.0, ""},
        {"negative", -5, -5, "", -5.0, ""},
        {"largest i64", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), "",
         static_cast<double>(std::numeric_limits<std::int64_t>::max()), ""},
        {"one past the largest i64", std::uint64_t{9223372036854775808u}, std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64", 9223372036854775808.0, ""},
        {"fraction", 2.5, std::nullopt, "invalid type: floating point `2.5`, expected i64", 2.5, ""},
        {"true", true, std::nullopt, "invalid type: boolean `true`, expected i64", std::nullopt,
         "invalid type: boolean `true`, expected f64"},
        {"digits in a string", "5", std::nullopt, "invalid type: string \"5\", expected i64", std::nullopt,
         "invalid type: string \"5\", expected f64"},
        {"null", nullptr, std::nullopt, "invalid type: null, expected i64", std::nullopt,
         "invalid type: null, expected f64"},
        {"object", nlohmann::json{{"x", 1}}, std::nullopt, "invalid type: map, expected i64", std::nullopt,
         "invalid type: map, expected f64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Through the page's route: JSON text, parsed.
        const auto value = nlohmann::json::parse(c.value.dump());
        // The expected optional selects the branch, so a value that is wrongly accepted fails at
        // the assertion and is printed with the message.
        auto i64 = decodeI64(value);
        if (c.i64) {
            ASSERT_TRUE(i64) << i64.error();
            EXPECT_EQ(*i64, *c.i64);
        } else {
            ASSERT_FALSE(i64) << *i64;
            EXPECT_EQ(i64.error(), c.i64Detail);
        }
        // Decoded from the same parsed value whatever the i64 decoder said. Integers are accepted
        // here, so -5 gives -5.0.
        auto f64 = decodeF64(value);
        if (c.f64) {
            ASSERT_TRUE(f64) << f64.error();
            EXPECT_EQ(*f64, *c.f64);
        } else {
            ASSERT_FALSE(f64) << *f64;
            EXPECT_EQ(f64.error(), c.f64Detail);
        }
    }
}

// The rows hold JSON text, so each number reaches the decoder just as the parser stores it. Both
// limits are tried together with their neighbours outside the range: a conversion that wrapped
// would turn 2147483648 into -2147483648 and pass it on as a valid number.
TEST(Arguments, ThirtyTwoBitSignedIntegers) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<std::int32_t> expected;  // nullopt: refused with `detail`
        std::string detail;
    };
    const Case cases[] = {
        {"zero", "0", 0, ""},
        {"exit status 3", "3", 3, ""},
        {"negative", "-1", -1, ""},
        {"largest", "2147483647", 2147483647, ""},
        {"smallest", "-2147483648", std::numeric_limits<std::int32_t>::min(), ""},
        {"one past the largest", "2147483648", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"one below the smallest", "-2147483649", std::nullopt,
         "invalid value: integer `-2147483649`, expected i32"},
        {"fraction", "3.5", std::nullopt, "invalid type: floating point `3.5`, expected i32"},
        {"true", "true", std::nullopt, "invalid type: boolean `true`, expected i32"},
        {"digits in a string", "\"3\"", std::nullopt, "invalid type: string \"3\", expected i32"},
        {"null", "null", std::nullopt, "invalid type: null, expected i32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeI32(nlohmann::json::parse(c.json));
        if (c.expected) {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*decoded, *c.expected);
        } else {
            ASSERT_FALSE(decoded) << *decoded;
            EXPECT_EQ(decoded.error(), c.detail);
        }
    }
}

TEST(Arguments, ByteLists) {
    struct Case {
        const char* name;
        const char* json;
        // An empty list is a success that holds no bytes, so it is written as Bytes{} and stays
        // distinct from nullopt.
        std::optional<Bytes> expected;  // nullopt: refused with `detail`
        std::string detail;
    };
    // One bad element refuses the whole list: for [1, 256] nothing is returned, not even the 1,
    // and 256 is not cut down to 0. The end of the text tells which level failed. "expected u8" is
    // about an element, while "expected a sequence" is about the value as a whole. An object is no
    // sequence even when its keys look like indexes.
    const Case cases[] = {
        {"empty", "[]", Bytes{}, ""},
        {"the whole range", "[0, 1, 254, 255]", Bytes{0, 1, 254, 255}, ""},
        {"past a byte", "[1, 256]", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"negative", "[-1]", std::nullopt, "invalid value: integer `-1`, expected u8"},
        {"fraction", "[1.5]", std::nullopt, "invalid type: floating point `1.5`, expected u8"},
        {"text element", "[\"1\"]", std::nullopt, "invalid type: string \"1\", expected u8"},
        {"a text", "\"abc\"", std::nullopt, "invalid type: string \"abc\", expected a sequence"},
        {"an object", "{\"0\": 1}", std::nullopt, "invalid type: map, expected a sequence"},
        {"null", "null", std::nullopt, "invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeByteList(nlohmann::json::parse(c.json));
        if (c.expected) {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*decoded, *c.expected);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.detail);
        }
    }
}

// The member readers every JSON object of a call goes through: absent and
// null alike are none for an optional member, a required one tells them
// apart, and the key stands in front of what its value got wrong.
TEST(JsonFields, MembersReadWithTheDecodersTexts) {
    // One member for each kind of value, so that each decoder meets its own kind as well as
    // foreign ones. The key "missing" used below is left out of the object on purpose, next to
    // "none", which is present but null.
    const nlohmann::json object = {{"text", "a"},  {"number", 5},     {"flag", true},  {"none", nullptr},
                                   {"list", nlohmann::json::array({"x"})}, {"mixed", nlohmann::json::array({"x", 1})}, {"map", {{"k", 1}}}};
    struct Case {
        const char* key;
        std::string text;       // optional text member: the value or the error
        std::string required;   // required text member
        std::string flag;       // optional boolean member
        std::string list;       // optional list of texts
    };
    // Stands for an optional member without a value. No value or error text in the table equals
    // it, so the three outcomes of a read can be compared as one string.
    const std::string absent = "(none)";
    // In the "mixed" row the list itself is fine and its second element is not, so the error
    // speaks of the integer 1 and expects a string. It names the key but not the position of the
    // element. The text for a missing required member stands alone, without the key and colon in
    // front.
    const Case cases[] = {
        {"text", "a", "a", "text: invalid type: string \"a\", expected a boolean",
         "text: invalid type: string \"a\", expected a sequence"},
        {"number", "number: invalid type: integer `5`, expected a string",
         "number: invalid type: integer `5`, expected a string", "number: invalid type: integer `5`, expected a boolean",
         "number: invalid type: integer `5`, expected a sequence"},
        {"flag", "flag: invalid type: boolean `true`, expected a string",
         "flag: invalid type: boolean `true`, expected a string", "true",
         "flag: invalid type: boolean `true`, expected a sequence"},
        {"none", absent, "none: invalid type: null, expected a string", absent, absent},
        {"missing", absent, "missing field `missing`", absent, absent},
        {"list", "list: invalid type: sequence, expected a string", "list: invalid type: sequence, expected a string",
         "list: invalid type: sequence, expected a boolean", "x"},
        {"mixed", "mixed: invalid type: sequence, expected a string", "mixed: invalid type: sequence, expected a string",
         "mixed: invalid type: sequence, expected a boolean", "mixed: invalid type: integer `1`, expected a string"},
        {"map", "map: invalid type: map, expected a string", "map: invalid type: map, expected a string",
         "map: invalid type: map, expected a boolean", "map: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto text = optionalField<std::string>(object, c.key, decodeText);
        // The error has to be looked at first, because a failed read has no optional to unwrap.
        EXPECT_EQ(!text ? text.error() : text->value_or(absent), c.text);
        // A null member is handed to the decoder and refused there as null, while a missing key is
        // refused before any decoding.
        auto required = requiredField<std::string>(object, c.key, decodeText);
        EXPECT_EQ(required ? *required : required.error(), c.required);
        auto flag = optionalField<bool>(object, c.key, decodeFlag);
        // Three layers are taken apart in order: the error, then the absent member, then the
        // boolean. Testing *flag alone would say only that a value is there, so a stored false
        // would look like true; the second star reads the boolean itself.
        EXPECT_EQ(!flag ? flag.error() : !*flag ? absent : **flag ? "true" : "false", c.flag);
        auto list = optionalField<std::vector<std::string>>(object, c.key, decodeTextList);
        // Only the first element is compared, which is enough for the one list that is accepted,
        // {"x"}. An empty list would make at(0) throw and fail the test.
        EXPECT_EQ(!list ? list.error() : !*list ? absent : (*list)->at(0), c.list);
    }
}

}  // namespace
}  // namespace kivo
