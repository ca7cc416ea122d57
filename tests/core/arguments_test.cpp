#include "core/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace kivo {
namespace {

Invocation call(InvokeBody body) {
    Invocation invocation;
    invocation.command = "set_title";
    invocation.body = std::move(body);
    return invocation;
}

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
        auto value = arg<std::string>(call(c.body), "value");
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), c.text);
    }
    auto ok = arg<std::string>(call(nlohmann::json{{"value", "x"}}), "value");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "x");
}

TEST(Arguments, OptionalTreatsAbsentAndNullAlike) {
    EXPECT_EQ(*optionalArg<std::string>(call(nlohmann::json::object()), "label"), std::nullopt);
    EXPECT_EQ(*optionalArg<std::string>(call(nlohmann::json{{"label", nullptr}}), "label"), std::nullopt);
    EXPECT_EQ(*optionalArg<std::string>(call(nlohmann::json{{"label", "main"}}), "label"), "main");
    EXPECT_FALSE(optionalArg<std::string>(call(nlohmann::json{{"label", 1}}), "label"));
    EXPECT_FALSE(optionalArg<std::string>(call(Bytes{}), "label"));
}

TEST(Arguments, CustomDecoderMessageBecomesTheDetail) {
    auto decoded = argWith<int>(call(nlohmann::json{{"n", 1}}), "n",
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
        Invocation invocation = call(nlohmann::json::parse(nlohmann::json{{"eventId", c.value}}.dump()));
        invocation.command = "plugin:event|unlisten";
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
        auto required = arg<std::uint32_t>(invocation, "eventId");
        auto optional = optionalArg<std::uint32_t>(invocation, "eventId");
        if (c.decoded) {
            ASSERT_TRUE(required) << required.error();
            EXPECT_EQ(*required, *c.decoded);
            ASSERT_TRUE(optional) << optional.error();
            EXPECT_EQ(*optional, c.decoded);
        } else {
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

}  // namespace
}  // namespace kivo
