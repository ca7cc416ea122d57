/*
 * Tests how command arguments are taken out of an invocation's body and how failures are worded. A
 * helper wraps a body in an invocation of one fixed command, and the tests pass it to arg,
 * optionalArg and argWith. Failures share one prefix naming the key and the command, followed by a
 * detail that depends on the cause.
 */
#include "bridge/arguments.h"

#include <gtest/gtest.h>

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
    // A JSON body that is not an object is reported as a missing key, while a bytes body has its
    // own detail. For a value of the wrong type the detail is the JSON library's exception text,
    // so this row depends on that library's wording.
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
    // The outer dereference opens the Result, leaving the optional to compare: absence is a
    // success holding nullopt.
    EXPECT_EQ(*optionalArg<std::string>(call(nlohmann::json::object()), "label"), std::nullopt);
    EXPECT_EQ(*optionalArg<std::string>(call(nlohmann::json{{"label", nullptr}}), "label"), std::nullopt);
    EXPECT_EQ(*optionalArg<std::string>(call(nlohmann::json{{"label", "main"}}), "label"), "main");
    EXPECT_FALSE(optionalArg<std::string>(call(nlohmann::json{{"label", 1}}), "label"));
    // A bytes body is an error even when it is empty; it does not count as an absent key.
    EXPECT_FALSE(optionalArg<std::string>(call(Bytes{}), "label"));
}

// The decoder fails whatever it is given, so the key is present and its own message must follow
// the shared prefix unchanged.
TEST(Arguments, CustomDecoderMessageBecomesTheDetail) {
    auto decoded = argWith<int>(call(nlohmann::json{{"n", 1}}), "n",
                                [](const nlohmann::json&) -> Result<int> { return makeError("nope"); });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid args `n` for command `set_title`: nope");
}

}  // namespace
}  // namespace kivo
