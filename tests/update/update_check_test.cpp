// The update check's decisions without the network: configuration, endpoint
// templates, manifests, the offer and the download that applies.
#include "update/update_check.h"

#include <gtest/gtest.h>

#include "common/http_header.h"

namespace kivo {
namespace {

using nlohmann::json;

// The config cases only need this text to be present and to come back unchanged; no test here
// checks a signature with it. It is in every section but the one that expects the missing field to
// be refused.
const char* kConfigPubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=";

// Dereferences the parse result unchecked, so it is only for literals known to be valid SemVer.
// Text that should fail goes to SemVer::parse directly, as "1.2" does in the manifest refusals.
SemVer version(const char* text) { return *SemVer::parse(text); }

// Each key appears in one spelling only, some in kebab case and some in camel case, so the test
// shows that both kinds are read but not what happens when a section holds both. The unknown
// `somethingElse` must not make the section fail.
TEST(UpdaterConfig, ReadsEveryKeyAndItsKebabSpelling) {
    // nlohmann::json turns a braced list into an object when every element is a pair that starts
    // with a string, and into an array otherwise. So the outer pairs form the section, while
    // `{"/S"}` becomes a list of one argument.
    auto config = parseUpdaterConfig(json{{"endpoints", {"https://u.example/a.json", "https://u.example/b"}},
                                          {"pubkey", kConfigPubkey},
                                          {"dangerous-insecure-transport-protocol", true},
                                          {"dangerous-accept-invalid-certs", true},
                                          {"dangerousAcceptInvalidHostnames", true},
                                          {"require-signed-version", true},
                                          {"allowDowngrades", true},
                                          {"windows", {{"install-mode", "quiet"}, {"installerArgs", {"/S"}}}},
                                          {"somethingElse", 1}});
    ASSERT_TRUE(config) << config.error();
    // Stops the test on a wrong count, because the next line indexes the second endpoint.
    ASSERT_EQ(config->endpoints.size(), 2u);
    EXPECT_EQ(config->endpoints[1].href(), "https://u.example/b");
    EXPECT_EQ(config->pubkey, kConfigPubkey);
    EXPECT_TRUE(config->dangerousInsecureTransportProtocol);
    EXPECT_TRUE(config->dangerousAcceptInvalidCerts);
    EXPECT_TRUE(config->dangerousAcceptInvalidHostnames);
    EXPECT_TRUE(config->requireSignedVersion);
    EXPECT_TRUE(config->allowDowngrades);
    ASSERT_TRUE(config->windows);
    EXPECT_EQ(config->windows->installMode, "quiet");
    EXPECT_EQ(config->windows->installerArgs, std::vector<std::string>{"/S"});

    // Only `pubkey` is required: a section without endpoints is accepted with an empty list, every
    // flag checked here starts as false, and `windows` stays unset instead of holding defaults.
    auto defaults = parseUpdaterConfig(json{{"pubkey", kConfigPubkey}});
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->endpoints.empty());
    EXPECT_FALSE(defaults->allowDowngrades || defaults->requireSignedVersion || defaults->dangerousAcceptInvalidCerts);
    EXPECT_FALSE(defaults->windows);
}

// An empty `error` marks a section that must be accepted, so the table holds both sides of a rule,
// such as plain http with and without the insecure flag.
TEST(UpdaterConfig, RefusesWhatCannotBeUsed) {
    const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";
    struct Case {
        const char* name;
        json section;
        std::string error;
    };
    // One http endpoint refuses the whole section even beside an https one. Errors start with the
    // path of the field, nested ones included, as in `windows.installMode`. The `allow-downgrades`
    // case passes only because that spelling is an unknown key: if it were read, its text value
    // would be refused like the one in the case before it.
    const Case cases[] = {
        {"no pubkey", {{"endpoints", json::array()}}, "missing field `pubkey`"},
        {"http endpoint", {{"pubkey", kConfigPubkey}, {"endpoints", {"https://a/", "http://b/"}}}, insecure},
        {"HTTPS in capitals is https", {{"pubkey", kConfigPubkey}, {"endpoints", {"HTTPS://a/"}}}, ""},
        {"http allowed when insecure is asked for",
         {{"pubkey", kConfigPubkey}, {"endpoints", {"http://b/"}}, {"dangerousInsecureTransportProtocol", true}}, ""},
        {"relative endpoint", {{"pubkey", kConfigPubkey}, {"endpoints", {"/latest.json"}}},
         "endpoints: " + Url::parse("/latest.json").error()},
        {"flag as text", {{"pubkey", kConfigPubkey}, {"allowDowngrades", "yes"}},
         "allowDowngrades: invalid type: string \"yes\", expected a boolean"},
        {"allowDowngrades has no kebab spelling", {{"pubkey", kConfigPubkey}, {"allow-downgrades", "yes"}}, ""},
        {"unknown install mode", {{"pubkey", kConfigPubkey}, {"windows", {{"installMode", "loud"}}}},
         "windows.installMode: unknown variant `loud`, expected one of `passive`, `basicUi`, `quiet`"},
        {"endpoints not a list", {{"pubkey", kConfigPubkey}, {"endpoints", "https://a/"}},
         "endpoints: invalid type: string \"https://a/\", expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = parseUpdaterConfig(c.section);
        // Folds success into an empty string, so one comparison covers accepted and refused
        // sections and prints the unexpected error when they differ.
        EXPECT_EQ(config ? std::string() : config.error(), c.error);
    }
}

TEST(UpdateEndpoint, TemplatesAreFilledInOrder) {
    struct Case {
        const char* endpoint;
        // Given in the order version, target, architecture, bundle type. Values left out expand to
        // `linux`, `x86_64` and `unknown`, which the short initialisers below rely on.
        EndpointValues values;
        const char* expanded;
    };
    // Values are percent-encoded so that they cannot change the URL's structure: in `a/b?c#d%2F
    // ..&e=f` the slash becomes %2F, the question mark %3F, the hash %23, and the percent sign
    // %25, which turns %2F into %252F. The result is the same in path, query and fragment. An
    // unknown placeholder stays, with its braces encoded. Three dots are an ordinary segment, and
    // `..` is accepted where the template never uses the target.
    const Case cases[] = {
        {"https://u.example/{{target}}/{{arch}}/{{current_version}}", {version("1.0.0+build.5")},
         "https://u.example/linux/x86_64/1.0.0%2Bbuild.5"},
        {"https://u.example/latest.json?kind={{bundle_type}}", {version("1.0.0"), "linux", "x86_64", "appimage"},
         "https://u.example/latest.json?kind=appimage"},
        {"https://u.example/{{bundle_type}}", {version("1.0.0")}, "https://u.example/unknown"},
        {"https://u.example/{{target}}/{{target}}", {version("2.0.0-rc.1"), "custom"},
         "https://u.example/custom/custom"},
        {"https://u.example/{{unknown}}", {version("1.0.0")}, "https://u.example/%7B%7Bunknown%7D%7D"},
        {"https://{{target}}.example/", {version("1.0.0")}, "https://linux.example/"},
        {"https://u.example/{{target}}/x?t={{target}}#{{target}}", {version("1.0.0"), "a/b?c#d%2F ..&e=f"},
         "https://u.example/a%2Fb%3Fc%23d%252F%20..%26e%3Df/x?t=a%2Fb%3Fc%23d%252F%20..%26e%3Df"
         "#a%2Fb%3Fc%23d%252F%20..%26e%3Df"},
        {"https://u.example/{{target}}/x", {version("1.0.0"), "..."}, "https://u.example/.../x"},
        {"https://u.example/latest.json", {version("1.0.0"), ".."}, "https://u.example/latest.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto expanded = expandEndpoint(*Url::parse(c.endpoint), c.values);
        ASSERT_TRUE(expanded) << expanded.error();
        EXPECT_EQ(expanded->href(), c.expanded);
    }
    // A segment of dots alone would move the path however it is encoded.
    for (const char* dots : {".", ".."})
        EXPECT_EQ(expandEndpoint(*Url::parse("https://u.example/{{target}}/latest.json"), {version("1.0.0"), dots})
                      .error(),
                  "the template value `" + std::string(dots) + "` of `target` is not allowed");
    EXPECT_EQ(bundleTypeName(PackageKind::AppImage), "appimage");
    EXPECT_EQ(bundleTypeName(std::nullopt), "unknown");
}

// `name` stands in for `version`, and both leading v's are dropped before parsing. The date must
// keep its +01:00 offset instead of being converted to UTC, and unknown fields are passed over at
// the top level and inside a platform.
TEST(UpdateManifest, ReadsTheFieldsTheCheckUses) {
    auto manifest = parseUpdateManifest(json::parse(R"({
        "name": "vv1.2.3-beta.1", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00+01:00",
        "url": "https://ignored/", "signature": "ignored",
        "platforms": {"linux-x86_64": {"url": "https://d.example/kivo.AppImage", "signature": "sig", "extra": 1}},
        "unknown": [1, 2]})"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version.toString(), "1.2.3-beta.1");
    EXPECT_EQ(manifest->notes, "Fixes");
    ASSERT_TRUE(manifest->pubDate);
    EXPECT_EQ(*manifest->pubDate->toRfc3339(), "2026-12-01T10:00:00+01:00");
    ASSERT_TRUE(manifest->platforms);
    // The platforms are a sequence of key and release pairs, so `at(0)` is a position and not a
    // lookup by key.
    EXPECT_EQ(manifest->platforms->at(0).first, "linux-x86_64");
    EXPECT_EQ(manifest->platforms->at(0).second.url, "https://d.example/kivo.AppImage");

    // Without `platforms`, the top-level `url` and `signature` together form the single release.
    auto single = parseUpdateManifest(json{{"version", "2.0.0"}, {"url", "https://d/x"}, {"signature", "s"}});
    ASSERT_TRUE(single);
    ASSERT_TRUE(single->release);
    EXPECT_EQ(single->release->signature, "s");
    EXPECT_FALSE(single->notes || single->pubDate || single->platforms);
}

TEST(UpdateManifest, RefusalsNameWhatIsWrong) {
    struct Case {
        const char* name;
        json body;
        std::string error;
    };
    // Where the expected text comes from SemVer::parse or DateTime::parseRfc3339, the table calls
    // them, so rewording those errors does not break this test. The version error is passed on as
    // it is, while the date error gets the field's name in front.
    const Case cases[] = {
        {"no version", {{"url", "https://d/"}, {"signature", "s"}}, "missing field `version`"},
        {"version not SemVer", {{"version", "1.2"}, {"url", "https://d/"}, {"signature", "s"}},
         SemVer::parse("1.2").error()},
        {"no url", {{"version", "1.0.0"}, {"signature", "s"}}, "the `url` field was not set on the updater response"},
        {"no signature", {{"version", "1.0.0"}, {"url", "https://d/"}},
         "the `signature` field was not set on the updater response"},
        {"bad date", {{"version", "1.0.0"}, {"url", "https://d/"}, {"signature", "s"}, {"pub_date", "yesterday"}},
         "invalid value for `pub_date`: " + DateTime::parseRfc3339("yesterday").error()},
        {"platform without signature", {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://d/"}}}}}},
         "platforms.linux-x86_64: missing field `signature`"},
        {"not an object", json::array(), "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = parseUpdateManifest(c.body);
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error(), c.error);
    }
}

// Without downgrades the offered version must be greater; with them it only has to differ, so an
// equal version is not offered in either mode.
TEST(UpdateOffer, NewerOnlyUnlessDowngradesAreAllowed) {
    struct Case {
        const char* offered;
        const char* current;
        bool allowDowngrades;
        bool offer;
    };
    // Build metadata takes part in the order here, although SemVer precedence ignores it: 0.1.10+2
    // is offered over 0.1.10+1, and 0.1.10+1 over 0.1.10. Numeric pre-release parts compare as
    // numbers, so alpha.10 beats alpha.9, and a pre-release ranks below its own release.
    const Case cases[] = {
        {"0.1.10", "0.1.10", false, false},   {"0.1.11", "0.1.10", false, true},
        {"0.1.11-beta.1", "0.1.10", false, true}, {"0.1.11-beta.1", "0.1.11", false, false},
        {"0.1.9", "0.1.10", false, false},    {"0.1.9", "0.1.10", true, true},
        {"0.1.10", "0.1.10", true, false},    {"0.1.10+2", "0.1.10+1", false, true},
        {"0.1.10+1", "0.1.10", false, true},  {"0.1.10", "0.1.10+1", true, true},
        {"1.0.0-alpha.10", "1.0.0-alpha.9", false, true}, {"1.0.0-alpha", "1.0.0-alpha.1", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shouldOffer(version(c.offered), version(c.current), c.allowDowngrades), c.offer)
            << c.offered << " over " << c.current << (c.allowDowngrades ? " (downgrades allowed)" : "");
}

TEST(UpdateRelease, PlatformResolution) {
    // Each release carries its own key as signature, so comparing the signature shows which
    // platform entry was chosen.
    auto withPlatforms = [](std::vector<const char*> keys) {
        UpdateManifest m;
        m.version = version("1.0.0");
        // Makes the optional list present before anything is added; an unset list would mean a
        // manifest with a single release.
        m.platforms.emplace();
        for (const char* key : keys) m.platforms->emplace_back(key, PlatformRelease{std::string("https://d/") + key, key});
        return m;
    };
    // The order matters: the key naming the package kind comes before the plain one, and
    // resolveRelease takes the first candidate the manifest has. Without a known kind only the
    // plain key is left.
    const auto candidates = platformCandidates("linux", "x86_64", PackageKind::AppImage);
    EXPECT_EQ(candidates, (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
    EXPECT_EQ(platformCandidates("linux", "x86_64", std::nullopt), std::vector<std::string>{"linux-x86_64"});

    struct Case {
        const char* name;
        UpdateManifest manifest;
        std::optional<std::string> target;
        std::string signature;  // of the release chosen, or the error
    };
    UpdateManifest single;
    single.version = version("1.0.0");
    single.release = PlatformRelease{"https://d/one", "one"};
    const std::string fallbackError =
        "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the response "
        "`platforms` object";
    // The order of keys in the manifest does not decide, only that of the candidates, and a deb
    // entry is passed over for an AppImage. A target from the page is matched exactly with no
    // fallback: `Custom` fails although linux-x86_64 is present. A manifest without platforms
    // yields its one release whatever the target.
    const Case cases[] = {
        {"installer key first", withPlatforms({"linux-x86_64", "linux-x86_64-appimage"}), std::nullopt,
         "linux-x86_64-appimage"},
        {"plain key second", withPlatforms({"linux-x86_64", "linux-x86_64-deb"}), std::nullopt, "linux-x86_64"},
        {"no candidate", withPlatforms({"darwin-aarch64"}), std::nullopt, fallbackError},
        {"page target exactly", withPlatforms({"custom", "linux-x86_64"}), "custom", "custom"},
        {"page target missing", withPlatforms({"linux-x86_64"}), "Custom",
         "the platform `Custom` was not found in the response `platforms` object"},
        {"no platforms: the one release", single, "custom", "one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = resolveRelease(c.manifest, c.target, candidates);
        EXPECT_EQ(release ? release->signature : release.error(), c.signature);
    }
}

// Names match without regard to case. The replacement keeps the position of the first pair but
// takes the new spelling, so `accept` comes before `X-Id` although it was set last.
TEST(UpdateHeaders, LaterPairsReplaceEarlierOnesOfTheSameName) {
    HeaderPairs headers;
    setHeader(headers, "Accept", "text/plain");
    setHeader(headers, "X-Id", "1");
    setHeader(headers, "accept", "application/xml");
    EXPECT_EQ(headers, (HeaderPairs{{"accept", "application/xml"}, {"X-Id", "1"}}));
    // A missing name gives a null pointer, so this has to stop the test before the next line
    // dereferences the result.
    ASSERT_NE(findHeader(headers, "ACCEPT"), nullptr);
    EXPECT_EQ(*findHeader(headers, "ACCEPT"), "application/xml");
    EXPECT_EQ(findHeader(headers, "Range"), nullptr);
}

}  // namespace
}  // namespace kivo
