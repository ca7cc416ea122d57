#include "bridge/trust/page_origins.h"

#include <gtest/gtest.h>

#include "bridge/trust/permission_table.h"

namespace kivo {
namespace {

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

// What commits in the window's top frame, and the origin its bar names
// (empty: no bar). A navigation reaches the window as the document it
// commits; the steps before it (the page's script, a frame's target=_top, a
// chain of redirects) are how it came, noted per row.
TEST(PageOrigins, ForeignTopLevelDocuments) {
    const std::vector<PageOrigin> own{{"https", "app.example", ""}, {"lumen", "localhost", ""}};
    const struct {
        const char* name;
        const char* committed;
        const char* bar;
    } cases[] = {
        {"the hosted page", "https://app.example/", ""},
        {"another page of the hosted origin", "https://app.example/settings?tab=1#x", ""},
        {"the default port written out", "https://app.example:443/", ""},
        {"the shell's own page", "lumen://localhost/index.html", ""},
        {"redirects out to a sign-in host and back", "https://app.example/sso/callback?code=1", ""},
        {"a blob the hosted page made", "blob:https://app.example/4f1c", ""},
        {"a foreign page by the page's script", "https://phish.example/signin", "https://phish.example"},
        {"a foreign page by a frame's target=_top", "https://ads.example/landing", "https://ads.example"},
        {"redirects out that do not come back", "https://idp.example/login?return=x", "https://idp.example"},
        {"the hosted host on another port", "https://app.example:8443/", "https://app.example:8443"},
        {"the hosted host without TLS", "http://app.example/", "http://app.example"},
        {"a sub-domain of the hosted host", "https://login.app.example/", "https://login.app.example"},
        {"a name with the hosted host as user name", "https://app.example@evil.example/app.example",
         "https://evil.example"},
        {"a look-alike internationalised name", "https://\xD0\xB0pp.example/", "https://xn--pp-6kc.example"},
        {"a blob made by a foreign page", "blob:https://evil.example/4f1c", "https://evil.example"},
        {"a data document", "data:text/html,<h1>KIVO</h1>", "data:"},
        {"a blank document", "about:blank", "about:"},
        {"a local file", "file:///home/user/KIVO.html", "file:"},
        {"not a URL", "no scheme here", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(foreignDocumentOrigin(c.committed, own).value_or(""), c.bar);
    }
}

TEST(PageOrigins, CheckExpressionReadsOnlyLocation) {
    const std::vector<PageOrigin> origins{{"https", "app.example", ""}};
    EXPECT_EQ(originCheckExpression(origins),
              "((o) => o === \"https://app.example\")(location.protocol + '//' + location.host)");
    EXPECT_EQ(originCheckExpression({}), "false");
    EXPECT_EQ(guardedForOrigins(origins, "x()"), "if (" + originCheckExpression(origins) + ") {\nx()\n}\n");
}

}  // namespace
}  // namespace kivo
