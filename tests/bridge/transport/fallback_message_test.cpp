/*
 * Feeds JSON texts to parseFallbackMessage together with a page address and checks the call or the
 * error text that comes back. The first two tests cover messages that parse, one with every member
 * set and one with the optional members left out. The last two are tables of messages that must be
 * refused: one asks only for some error text, the other for the exact wording. Each parse stands
 * alone, so rows can be added or reordered freely.
 */
#include "bridge/transport/fallback_message.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

// The address carries a query and a fragment so that the href check in ReadsEveryField would
// notice either being dropped.
Url page() { return *Url::parse("https://app.example/chat?x#y"); }

TEST(FallbackMessage, ReadsEveryField) {
    // 4294967295 is the largest u32, so the error id must survive without turning negative or
    // being cut short.
    auto call = parseFallbackMessage(
        R"({"cmd":"plugin:app|version","callback":1,"error":4294967295,"payload":{"a":[1]},)"
        R"("options":{"headers":{"Lumen-Channel-Id":"3"},"customProtocolIpcBlocked":true},)"
        R"("__LUMEN_INVOKE_KEY__":"key"})",
        page());
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->command, "plugin:app|version");
    EXPECT_EQ(call->callback, 1u);
    EXPECT_EQ(call->error, 4294967295u);
    EXPECT_EQ(std::get<nlohmann::json>(call->body), nlohmann::json::parse(R"({"a":[1]})"));
    // The header was sent as Lumen-Channel-Id, so finding it in lower case shows that lookup
    // ignores case. The assertion stops the test before the next line would dereference null.
    ASSERT_NE(call->headers.find("lumen-channel-id"), nullptr);
    EXPECT_EQ(*call->headers.find("lumen-channel-id"), "3");
    EXPECT_TRUE(call->customProtocolIpcBlocked);
    EXPECT_EQ(call->invokeKey, "key");
    EXPECT_EQ(call->pageUrl.href(), "https://app.example/chat?x#y");
}

TEST(FallbackMessage, OptionsDefault) {
    auto call = parseFallbackMessage(R"({"cmd":"c","callback":1,"error":2,"__LUMEN_INVOKE_KEY__":"k"})", page());
    ASSERT_TRUE(call) << call.error();
    EXPECT_FALSE(call->customProtocolIpcBlocked);
    EXPECT_EQ(call->headers.size(), 0u);
    // A message without a payload yields an empty object, not null.
    EXPECT_EQ(std::get<nlohmann::json>(call->body), nlohmann::json::object());
}

TEST(FallbackMessage, BadMessagesAreErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "{"},
        {"not an object", "[1]"},
        {"no cmd", R"({"callback":1,"error":2,"__LUMEN_INVOKE_KEY__":"k"})"},
        {"callback not u32", R"({"cmd":"c","callback":-1,"error":2,"__LUMEN_INVOKE_KEY__":"k"})"},
        {"callback too big", R"({"cmd":"c","callback":4294967296,"error":2,"__LUMEN_INVOKE_KEY__":"k"})"},
        {"no key", R"({"cmd":"c","callback":1,"error":2})"},
        {"header not text", R"({"cmd":"c","callback":1,"error":2,"__LUMEN_INVOKE_KEY__":"k","options":{"headers":{"a":1}}})"},
        {"deep", nullptr},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // The null row stands for 200000 opening brackets, built here instead of in the table. The
        // parser has to return an error for such nesting, not run out of stack.
        std::string message = text ? text : std::string(200000, '[');
        auto call = parseFallbackMessage(message, page());
        EXPECT_FALSE(call);
        // EXPECT_FALSE lets the test go on, so error() is read only when there is one.
        if (!call) {
            EXPECT_FALSE(call.error().empty());
        }
    }
}

// What the page's console shows for a message of the wrong shape: the texts
// every JSON member reader of the bridge gives, with the member's place.
TEST(FallbackMessage, MalformedMembersAreNamed) {
    // Has no braces, so rows can put members before and after it. Rows with a bad callback or
    // error spell out the whole message instead.
    const std::string head = R"("callback":1,"error":2,"__LUMEN_INVOKE_KEY__":"k")";
    const std::pair<std::string, std::string> cases[] = {
        {"[1]", "invalid type: sequence, expected a map"},
        {"{" + head + "}", "missing field `cmd`"},
        {R"({"cmd":5,)" + head + "}", "cmd: invalid type: integer `5`, expected a string"},
        {R"({"cmd":null,)" + head + "}", "cmd: invalid type: null, expected a string"},
        {R"({"cmd":"c","callback":-1,"error":2,"__LUMEN_INVOKE_KEY__":"k"})",
         "callback: invalid value: integer `-1`, expected u32"},
        {R"({"cmd":"c","callback":1,"error":"2","__LUMEN_INVOKE_KEY__":"k"})",
         "error: invalid type: string \"2\", expected u32"},
        {R"({"cmd":"c",)" + head + R"(,"options":[]})", "options: invalid type: sequence, expected a map"},
        {R"({"cmd":"c",)" + head + R"(,"options":{"headers":true}})",
         "options.headers: invalid type: boolean `true`, expected a map"},
        {R"({"cmd":"c",)" + head + R"(,"options":{"headers":{"X-A":1}}})",
         "options.headers.X-A: invalid type: integer `1`, expected a string"},
        {R"({"cmd":"c",)" + head + R"(,"options":{"customProtocolIpcBlocked":"yes"}})",
         "options.customProtocolIpcBlocked: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [text, error] : cases) {
        auto call = parseFallbackMessage(text, page());
        ASSERT_FALSE(call) << text;
        EXPECT_EQ(call.error(), error) << text;
    }
}

}  // namespace
}  // namespace kivo
