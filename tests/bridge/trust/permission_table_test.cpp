/*
 * Checks who may call which plugin command. A table is asked with a command, a window label, a
 * webview label and the context of the calling page, and an empty answer means refused. The
 * fixture's tests load the table built into the program and pin what it grants and leaves out. The
 * others feed small JSON tables to fromJson, so that patterns, deny rules, remembered answers and
 * load errors show without the real data.
 */
#include "bridge/trust/permission_table.h"

#include <gtest/gtest.h>

#include "bridge/scripts/page_scripts.h"

namespace kivo {
namespace {

// The real table, built from the data file with this build's hosted host.
class BuiltInTable : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so no test goes on with an
    // empty table when the data fails to load.
    void SetUp() override {
        auto built = builtInPermissionTable();
        ASSERT_TRUE(built) << built.error();
        table = std::move(*built);
    }

    // The one label is passed as both window and webview, so neither kind of pattern may match it
    // when a test expects a refusal because of the label.
    bool allowed(const std::string& command, const std::string& page, const std::string& window = "main") {
        auto url = Url::parse(page);
        EXPECT_TRUE(url) << page;
        return !table.resolve(command, window, window, CallerContext::of(*url)).empty();
    }

    PermissionTable table;
    const std::string host = KIVO_HOSTED_HOST;
};

TEST_F(BuiltInTable, GrantsExactly132Commands) { EXPECT_EQ(table.allowedCommandCount(), 132u); }

TEST_F(BuiltInTable, RemotePatternEdgeCases) {
    // Drops the port from the hosted host: "a.example:8443" gives "a.example", and a host without
    // a port stays whole. The suffix case puts its x before the port, as in "a.examplex:8443", so
    // only the name differs.
    const std::string name = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    const bool hasPort = host.find(':') != std::string::npos;
    struct Case {
        std::string name;
        std::string page;
        bool allowed;
    };
    const Case cases[] = {
        {"origin", "https://" + host, true},
        {"root", "https://" + host + "/", true},
        {"deep path, query and fragment", "https://" + host + "/a/b/c?x=1&y#frag", true},
        {"plain http", "http://" + host + "/", false},
        {"other port", "https://" + name + ":" + (hasPort ? "1" : "8443") + "/", false},
        {"sub-domain", "https://sub." + host + "/", false},
        {"suffix host", "https://" + name + "x" + (hasPort ? host.substr(name.size()) : "") + "/", false},
        {"local page", "lumen://localhost/", true},
        {"local scheme, other host", "lumen://example/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.page);
        EXPECT_EQ(allowed("plugin:window|set_focus", c.page), c.allowed);
    }
}

TEST_F(BuiltInTable, OtherWindowLabelsAreRefused) {
    EXPECT_FALSE(allowed("plugin:window|set_focus", "https://" + host + "/", "other"));
    EXPECT_FALSE(allowed("plugin:window|set_focus", "lumen://localhost/", "Main"));
}

TEST_F(BuiltInTable, NotableAbsences) {
    for (const char* command : {"plugin:window|close", "plugin:window|start_dragging", "plugin:window|hide",
                                "plugin:window|set_size", "plugin:webview|set_webview_zoom", "plugin:os|hostname",
                                "plugin:deep-link|register", "plugin:opener|open_path",
                                "plugin:__LUMEN_CHANNEL__|fetch"}) {
        SCOPED_TRACE(command);
        EXPECT_FALSE(allowed(command, "https://" + host + "/"));
        EXPECT_FALSE(allowed(command, "lumen://localhost/"));
    }
}

// Each context yields its own single grant: the https page gets the remote one and the lumen page
// the local one, not both.
TEST_F(BuiltInTable, GrantsAreLocalThenRemoteAndCarryNoScope) {
    auto remote = table.resolve("plugin:event|emit", "main", "main", CallerContext::of(*Url::parse("https://" + host)));
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_FALSE(remote[0]->local);
    EXPECT_FALSE(remote[0]->scopeId);
    auto local = table.resolve("plugin:event|emit", "main", "main", CallerContext::of(*Url::parse("lumen://localhost/")));
    ASSERT_EQ(local.size(), 1u);
    EXPECT_TRUE(local[0]->local);
}

// The order of the allow list is part of the check. A plugin without scope values answers an empty
// list, while an unknown command scope key is an error that names the key.
TEST_F(BuiltInTable, Scopes) {
    auto opener = table.globalScope("opener");
    ASSERT_EQ(opener.allow.size(), 4u);
    EXPECT_EQ(opener.allow[0], nlohmann::json({{"url", "mailto:*"}}));
    EXPECT_EQ(opener.allow[3], nlohmann::json({{"url", "https://*"}}));
    EXPECT_TRUE(opener.deny.empty());
    EXPECT_TRUE(table.globalScope("os").allow.empty());
    EXPECT_EQ(table.commandScope(7).error(), "missing command scope for key 7");
}

TEST(PermissionTable, DenyWinsForItsContextWhateverTheLabels) {
    auto table = PermissionTable::fromJson(nlohmann::json::parse(R"({
        "remoteUrls": ["https://a.example/*"], "windows": ["ma?n", "w-[0-9]*"], "webviews": [],
        "allow": {"s": ["c", "d"]}, "deny": {"s": ["d"]}})"));
    ASSERT_TRUE(table) << table.error();
    auto remote = CallerContext::of(*Url::parse("https://a.example/x"));
    // "ma?n" matches "main", with the question mark taking one character. The webview label "x"
    // needs no match because the window label already has one.
    EXPECT_FALSE(table->resolve("plugin:s|c", "main", "x", remote).empty());
    // "w-[0-9]*" wants a digit after the dash: "w-12" has one, "w-x" below does not.
    EXPECT_FALSE(table->resolve("plugin:s|c", "w-12", "x", remote).empty());
    EXPECT_TRUE(table->resolve("plugin:s|c", "w-x", "x", remote).empty());
    EXPECT_TRUE(table->resolve("plugin:s|d", "main", "x", remote).empty());
}

TEST(PermissionTable, RememberedAnswersStayRightPastTheMemoBound) {
    auto table = PermissionTable::fromJson(nlohmann::json::parse(R"({
        "remoteUrls": ["https://a.example/*"], "windows": ["main"], "webviews": [], "allow": {"s": ["c"]}})"));
    ASSERT_TRUE(table) << table.error();
    // Far more distinct pages than the memo holds, each asked twice, allowed
    // and refused ones interleaved.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 300; ++i) {
            const bool good = i % 2 == 0;
            const std::string url = (good ? "https://a.example/p" : "https://b.example/p") + std::to_string(i);
            SCOPED_TRACE(url);
            // Even numbers are on the allowed host and odd ones are not, so an answer remembered
            // for the wrong page, say p0's given to p1, fails here.
            EXPECT_EQ(table->resolve("plugin:s|c", "main", "main", CallerContext::of(*Url::parse(url))).empty(), !good);
        }
    }
}

// The table has no remoteUrls, which a local page does not need. "panel-1" counts only in the
// webview position: as a window label it matches nothing, since windows is empty.
TEST(PermissionTable, WebviewPatternAloneIsEnough) {
    auto table = PermissionTable::fromJson(nlohmann::json::parse(R"({
        "windows": [], "webviews": ["panel-*"], "allow": {"s": ["c"]}})"));
    ASSERT_TRUE(table) << table.error();
    auto local = CallerContext::of(*Url::parse("lumen://localhost/"));
    EXPECT_FALSE(table->resolve("plugin:s|c", "anything", "panel-1", local).empty());
    EXPECT_TRUE(table->resolve("plugin:s|c", "panel-1", "other", local).empty());
}

TEST(PermissionTable, PatternThatDoesNotParseIsAnError) {
    auto table = PermissionTable::fromJson(nlohmann::json::parse(R"({"remoteUrls": ["https://a.example/(("]})"));
    EXPECT_FALSE(table);
}

// An object cannot be read as a string. Only the start of the message is pinned.
TEST(PermissionTable, ScopeValuesOfTheWrongShape) {
    auto read = deserializeScopeValues<std::string>({nlohmann::json{{"url", "x"}}});
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("error deserializing scope: "));
}

}  // namespace
}  // namespace kivo
