/*
 * Checks which page origins get the bridge and how they are recognised. Origins are drawn from a
 * permission table, document URLs are reduced to the same kind of key, and a list of origins
 * becomes a JavaScript condition that guards a script. The key ties these together, since the
 * condition compares it with the page's location.
 */
#include "bridge/page_origins.h"

#include <gtest/gtest.h>

#include "bridge/permission_table.h"

namespace kivo {
namespace {

// Dereferences both results unchecked, so it takes only URLs that parse and have an origin. URLs
// without one are tested through `pageOriginOf` itself.
PageOrigin originOf(const char* url) { return *pageOriginOf(*Url::parse(url)); }

TEST(PageOrigins, TakenFromThePermissionTable) {
    auto table = PermissionTable::fromJson(
        {{"remoteUrls", {"https://app.example:8443/*", "https://*.example/*"}},
         {"windows", {"main"}},
         {"allow", {{"app", {"version"}}}}});
    ASSERT_TRUE(table) << table.error();
    // A pattern with a wildcard host names no single origin and gets no bridge.
    EXPECT_EQ(table->pageOrigins(),
              (std::vector<PageOrigin>{{"https", "app.example", "8443"}, {"lumen", "localhost", ""}}));
    EXPECT_EQ(table->pageOrigins()[0].key(), "https://app.example:8443");
    // The port 8443 is part of the key but is left out of the allow-list pattern.
    EXPECT_EQ(table->pageOrigins()[0].allowListPattern(), "https://app.example/*");
    EXPECT_EQ(table->pageOrigins()[1].key(), "lumen://localhost");
}

// The key is what the page's own location gives, so the scripts' check and
// the shell's agree: default ports vanish, others stay.
TEST(PageOrigins, KeysOfDocumentAndRequestUrls) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.example/chat?x#y", "https://app.example"},
        {"https://app.example:443/", "https://app.example"},
        {"https://app.example:8443/a", "https://app.example:8443"},
        {"https://APP.example", "https://app.example"},
        {"lumen://localhost/index.html", "lumen://localhost"},
        {"http://app.example/", "http://app.example"},
    };
    for (const auto& [url, key] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(originOf(url).key(), key);
    }
    EXPECT_FALSE(pageOriginOf(*Url::parse("about:blank")));
    EXPECT_FALSE(pageOriginOf(*Url::parse("data:text/html,x")));
}

TEST(PageOrigins, CheckExpressionReadsOnlyLocation) {
    const std::vector<PageOrigin> origins{{"https", "app.example", ""}};
    EXPECT_EQ(originCheckExpression(origins),
              "((o) => o === \"https://app.example\")(location.protocol + '//' + location.host)");
    // With no origins the condition is the constant `false`, so a script guarded by it runs
    // nowhere.
    EXPECT_EQ(originCheckExpression({}), "false");
    EXPECT_EQ(guardedForOrigins(origins, "x()"), "if (" + originCheckExpression(origins) + ") {\nx()\n}\n");
}

}  // namespace
}  // namespace kivo
