/*
 * Checks the context that BuiltInContext::build() produces without any input: identity, main
 * window, tray, security flags, service sections, the embedded page and the icons. One context is
 * built for the whole fixture and its tests just read it, so they can run in any order. Two
 * further tests call parseWindowSettings directly, which separates the parser's defaults from the
 * values the built-in window sets. Hosts and the application id come from macros, so those checks
 * follow the build's configuration.
 */
#include "app/built_in_context.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

class BuiltInContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once, before the fixture's first test. release() hands the object over to the raw
        // static pointer, so nothing else frees it and TearDownTestSuite has to delete it.
        auto built = BuiltInContext::build();
        ASSERT_TRUE(built.ok()) << built.error();
        context = std::move(built).value().release();
    }
    static void TearDownTestSuite() { delete context; }
    static BuiltInContext* context;
};
BuiltInContext* BuiltInContextTest::context = nullptr;

TEST_F(BuiltInContextTest, Identity) {
    const Identity& id = context->identity();
    EXPECT_EQ(id.productName, "KIVO");
    EXPECT_EQ(id.version.toString(), "0.1.10");
    // The parts are checked as numbers as well as text, so 10 is a patch number of ten and not the
    // digits 1 and 0.
    EXPECT_EQ(id.version.major, 0u);
    EXPECT_EQ(id.version.minor, 1u);
    EXPECT_EQ(id.version.patch, 10u);
    EXPECT_EQ(id.identifier, KIVO_APP_ID);
    EXPECT_EQ(id.description, "KIVO desktop app");
    EXPECT_EQ(id.authors, "KIVO");
    EXPECT_EQ(id.packageName, "kivo-desktop");
}

TEST_F(BuiltInContextTest, MainWindowSettings) {
    ASSERT_EQ(context->windows().size(), 1u);
    const WindowSettings& w = context->windows()[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.create);
    EXPECT_TRUE(w.externalUrl);
    // The slash at the end belongs to the expected text: href() gives the serialised URL, where a
    // bare https host has the path "/".
    EXPECT_EQ(w.url.href(), std::string("https://") + KIVO_HOSTED_HOST + "/");
    EXPECT_EQ(w.title, "KIVO");
    EXPECT_TRUE(w.center);
    EXPECT_EQ(w.width, 1280.0);
    EXPECT_EQ(w.height, 800.0);
    EXPECT_EQ(w.minWidth, 900.0);
    EXPECT_EQ(w.minHeight, 600.0);
    // A missing upper limit is an empty optional, not a size of zero.
    EXPECT_FALSE(w.maxWidth.has_value());
    EXPECT_FALSE(w.maxHeight.has_value());
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.visible && w.focus && w.focusable && w.decorations && w.shadow);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.alwaysOnTop || w.alwaysOnBottom);
    EXPECT_FALSE(w.skipTaskbar || w.contentProtected || w.incognito);
    EXPECT_TRUE(w.zoomHotkeysEnabled);
    EXPECT_TRUE(w.dragDropEnabled);
    EXPECT_FALSE(w.theme.has_value());
    EXPECT_FALSE(w.userAgent.has_value());
}

// An empty object is valid input. The results differ from the built-in window (800 by 600 instead
// of 1280 by 800, not centred, zoom hotkeys off, a local page instead of an external URL), so
// MainWindowSettings cannot pass on defaults alone.
TEST(WindowSettingsDefaults, OmittedKeysTakeTheirDefaults) {
    auto w = parseWindowSettings(nlohmann::json::object());
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->label, "main");
    EXPECT_FALSE(w->externalUrl);
    EXPECT_EQ(w->url.href(), "lumen://localhost/index.html");
    EXPECT_FALSE(w->center);
    EXPECT_EQ(w->width, 800.0);
    EXPECT_EQ(w->height, 600.0);
    EXPECT_FALSE(w->minWidth.has_value());
    EXPECT_FALSE(w->zoomHotkeysEnabled);
}

TEST(WindowSettingsDefaults, MistypedValueIsAnError) {
    // Defaults cover absent keys, not bad ones: a string where a number belongs fails the whole
    // parse, and so does a top-level value that is not an object.
    EXPECT_FALSE(parseWindowSettings(nlohmann::json{{"width", "wide"}}).ok());
    EXPECT_FALSE(parseWindowSettings(nlohmann::json::array()).ok());
}

TEST_F(BuiltInContextTest, TrayEntry) {
    ASSERT_TRUE(context->tray().has_value());
    const TraySettings& t = *context->tray();
    EXPECT_EQ(t.iconPath, "icons/icon.png");
    EXPECT_EQ(t.effectiveId(), "main");
    // Both are tested for presence, not for their text, so an empty title would fail here too.
    EXPECT_FALSE(t.title || t.tooltip);
    EXPECT_FALSE(t.iconAsTemplate);
    EXPECT_TRUE(t.menuOnLeftClick);
    EXPECT_TRUE(t.showMenuOnLeftClick);
}

TEST_F(BuiltInContextTest, SecurityFlags) {
    EXPECT_FALSE(context->security().csp.has_value());
    EXPECT_FALSE(context->security().freezePrototype);
    EXPECT_FALSE(context->security().withGlobalBridge);
    EXPECT_FALSE(context->useAppIdAsGtkId());
}

TEST_F(BuiltInContextTest, ServiceSections) {
    // Asking for a service without settings gives a JSON null rather than an error.
    for (const char* service : {"notification", "window-state", "opener", "os", "process", "single-instance", "app"})
        EXPECT_TRUE(context->serviceSection(service).is_null()) << service;
    EXPECT_EQ(context->serviceSection("deep-link"),
              nlohmann::json::parse(R"({"desktop": {"schemes": ["kivo"]}})"));
    // The const reference matters: operator[] on a mutable JSON object inserts a missing key,
    // which would alter the size checked at the end.
    const auto& updater = context->serviceSection("updater");
    ASSERT_TRUE(updater.is_object());
    EXPECT_EQ(updater["endpoints"], nlohmann::json::array({std::string("https://") + KIVO_UPDATE_HOST +
                                                           "/desktop/latest.json"}));
    // Pins the length of the key text, not its content. The size check below then rules out
    // further keys beside these two.
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(updater.size(), 2u);
}

TEST_F(BuiltInContextTest, EmbeddedPageText) {
    auto page = context->asset("/index.html");
    ASSERT_TRUE(page.has_value());
    // The host appears twice in the page's message, as link target and as link text, so both must
    // follow the macro.
    const std::string host = KIVO_HOSTED_HOST;
    EXPECT_TRUE(page->starts_with("<!doctype html>"));
    EXPECT_NE(page->find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page->find("<title>KIVO</title>"), std::string::npos);
    EXPECT_NE(page->find("background: #0D1117"), std::string::npos);
    EXPECT_NE(page->find("color: #e6edf3"), std::string::npos);
    EXPECT_NE(page->find("font: 15px \"Space Grotesk\", system-ui, sans-serif"), std::string::npos);
    EXPECT_NE(page->find("height: 100vh"), std::string::npos);
    EXPECT_NE(page->find("a { color: #00E5FF; }"), std::string::npos);
    EXPECT_NE(page->find("<p>KIVO could not reach <a href=\"https://" + host + "\">" + host +
                         "</a>. Check your connection and reopen the app.</p>"),
              std::string::npos);
}

// asset() does no normalising: a missing leading slash, a shortened extension and the bare root
// all find nothing. The fallback for such paths is the job of lookupLocalAsset, tested next.
TEST_F(BuiltInContextTest, AssetLookupIsByExactPath) {
    EXPECT_FALSE(context->asset("index.html").has_value());
    EXPECT_FALSE(context->asset("/index.htm").has_value());
    EXPECT_FALSE(context->asset("/").has_value());
}

TEST_F(BuiltInContextTest, EveryLocalPathAnswersTheFallbackPage) {
    // Whole optionals are compared, so a match means the same bytes. That the page exists at all
    // is established by EmbeddedPageText.
    const auto page = context->asset("/index.html");
    for (const char* path : {"", "index.html", "/index.html", "/", "room/42", "/deep/path/", "style.css", "..", "%00"})
        EXPECT_EQ(lookupLocalAsset(*context, path), page) << "path: " << path;
}

TEST_F(BuiltInContextTest, IconsAreRawRgba) {
    const RgbaImage icon = context->windowIcon();
    const RgbaImage tray = context->trayImage();
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    // Four bytes a pixel without header or row padding: 32 * 32 * 4 = 4096, and for the tray 512 *
    // 512 * 4 = 1048576.
    EXPECT_EQ(icon.pixels.size(), 4096u);
    EXPECT_EQ(tray.width, 512);
    EXPECT_EQ(tray.height, 512);
    EXPECT_EQ(tray.pixels.size(), 1048576u);
    // Corners are transparent, the dark ground fills the middle.
    EXPECT_EQ(icon.pixels[3], 0);
    // Byte offset of row 256: 256 * 512 * 4 = 524288. Adding 40 * 4 + 3 = 163 reaches the alpha
    // byte of the pixel in column 40, which must be fully opaque.
    const std::size_t centreRow = 256 * 512 * 4;
    EXPECT_EQ(tray.pixels[centreRow + 40 * 4 + 3], 255);
}

}  // namespace
}  // namespace kivo
