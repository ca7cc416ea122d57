/*
 * Checks the list of scripts prepared for a page: their order, the values filled into them and the
 * origin guard around each. The options decide which optional scripts are present, and the service
 * scripts passed in are placed between the initialisation script and the zoom script. Scripts
 * meant for a single document are checked separately, because they test the origin and a document
 * token instead.
 */
#include "bridge/scripts/page_scripts.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

PageScriptOptions options() {
    PageScriptOptions o;
    // The quotes inside the key show that it is written as an escaped JavaScript string. Inserted
    // as it stands, it would end the literal early.
    o.invokeKey = "K3y-\"with\"-quotes";
    o.windowLabel = "main";
    o.webviewLabel = "main";
    o.zoomHotkeys = true;
    o.origins = {{"https", "app.example", ""}, {"lumen", "localhost", ""}};
    return o;
}

// The exact opening that the two origins of `options()` produce, in the same order. Changing the
// origins there means changing this text.
constexpr char kGuard[] =
    "if (((o) => o === \"https://app.example\" || o === \"lumen://localhost\")(location.protocol + '//' + "
    "location.host)) {\n";

TEST(PageScripts, OrderAndFilledValues) {
    const auto scripts = pageScripts(options(), {"/* notification */", "/* event */"});
    // Seven is four built-in scripts, the two service scripts passed in, and the zoom script at
    // the end.
    ASSERT_EQ(scripts.size(), 7u);
    EXPECT_NE(scripts[0].find("'isLumen'"), std::string::npos);
    EXPECT_NE(scripts[1].find(R"(const invokeKey = "K3y-\"with\"-quotes")"), std::string::npos);
    EXPECT_NE(scripts[2].find(R"(currentWindow: { label: "main" })"), std::string::npos);
    EXPECT_NE(scripts[3].find("'brownfield'"), std::string::npos);
    EXPECT_NE(scripts[3].find("__internal_unstable_listeners_function_id__"), std::string::npos);
    EXPECT_EQ(scripts[4], std::string(kGuard) + "/* notification */\n}\n");
    EXPECT_EQ(scripts[5], std::string(kGuard) + "/* event */\n}\n");
    // Every script, the one holding the key first of all, runs only in
    // documents of the served origins.
    for (const auto& script : scripts) EXPECT_TRUE(script.starts_with(kGuard)) << script.substr(0, 80);
    EXPECT_NE(scripts[6].find("plugin:webview|set_webview_zoom"), std::string::npos);
    // A leftover marker would mean that a template value was never filled in.
    for (const auto& script : scripts) EXPECT_EQ(script.find("__TEMPLATE_"), std::string::npos);
    // The initialisation script is one function call; the freeze stays out.
    EXPECT_TRUE(scripts[3].substr(std::string(kGuard).size()).starts_with("(function () {"));
    EXPECT_EQ(scripts[3].find("Object.freeze(Object.prototype)"), std::string::npos);
}

TEST(PageScripts, OptionalParts) {
    auto o = options();
    o.zoomHotkeys = false;
    o.freezePrototype = true;
    const auto scripts = pageScripts(o, {});
    // Without service scripts and zoom hotkeys, the seven of the full list shrink to the four
    // built-in ones.
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_NE(scripts[3].find("Object.freeze(Object.prototype)"), std::string::npos);
    // The freeze must come ahead of the rest of the initialisation script.
    EXPECT_LT(scripts[3].find("Object.freeze(Object.prototype)"), scripts[3].find("brownfield"));
}

TEST(PageScripts, ScriptsForOneDocumentCheckOriginThenToken) {
    EXPECT_EQ(scriptForDocument({"https", "app.example", "8443"}, "abc123", "run()"),
              "if (location.origin === \"https://app.example:8443\" && "
              "window.__LUMEN_INTERNALS__.documentToken === 'abc123') { run() }");
    // For the `lumen` scheme host and protocol are compared separately, whereas the https case
    // above compares `location.origin` in one go.
    EXPECT_EQ(scriptForDocument({"lumen", "localhost", ""}, "t", "x"),
              "if (location.host === \"localhost\" && location.protocol === \"lumen:\" && "
              "window.__LUMEN_INTERNALS__.documentToken === 't') { x }");
}

TEST(PageScripts, EventServiceScript) {
    EXPECT_NE(eventServicePageScript().find("__LUMEN_EVENT_PLUGIN_INTERNALS__"), std::string::npos);
}

}  // namespace
}  // namespace kivo
