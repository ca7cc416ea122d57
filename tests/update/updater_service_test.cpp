// "check" through the service, with the network replaced by a table of
// answers per URL: endpoint order and outcomes, the request each endpoint
// gets, the offer and the pending update it leaves.
#include "update/updater_service.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::PageAnswer;
using testing::ServiceFixture;

const char* kPubkey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

// Answers per URL; a URL without one fails like an unreachable host.
struct FakeNetwork {
    std::map<std::string, Result<HttpResponse>> answers;
    struct Request {
        std::string url;
        HttpSettings settings;
    };
    std::shared_ptr<std::vector<Request>> requests = std::make_shared<std::vector<Request>>();

    UpdaterService::Fetch fetch() const {
        return [answers = answers, requests = requests](const std::string& url, const HttpSettings& settings) {
            requests->push_back({url, settings});
            auto it = answers.find(url);
            if (it == answers.end()) return Result<HttpResponse>(makeError("Couldn't connect to server"));
            return it->second;
        };
    }
};

HttpResponse ok(std::string body, long status = 200) { return HttpResponse{status, "OK", std::move(body)}; }

const std::string kNewer = R"({"version":"v0.2.0","notes":"New things","pub_date":"2026-12-01T10:00:00Z",
 "platforms":{"linux-x86_64":{"url":"https://d.example/kivo.AppImage","signature":"c2ln"}}, "zeta": 1, "alpha": 2})";

struct UpdaterFixture {
    ServiceFixture f;
    FakeNetwork network;
    std::shared_ptr<UpdaterService> updater;

    explicit UpdaterFixture(std::vector<std::string> endpoints, std::map<std::string, Result<HttpResponse>> answers,
                            json extra = json::object()) {
        f.host.identityValue.version = *SemVer::parse("0.1.10");
        f.host.identityValue.versionText = "0.1.10";
        network.answers = std::move(answers);
        json section = {{"endpoints", endpoints}, {"pubkey", kPubkey}};
        section.update(extra);
        updater = f.add(std::make_shared<UpdaterService>(UpdaterService::Options{
                            .fetch = network.fetch(),
                            .packageKind = PackageKind::AppImage,
                            .packageKindGiven = true,
                            .executablePath = "/opt/kivo/kivo-desktop"}),
                        section);
    }

    PageAnswer check(json args = json::object()) { return f.invoke(*updater, "check", std::move(args)); }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& r : *network.requests) out.push_back(r.url);
        return out;
    }
};

TEST(UpdaterCheck, EndpointOutcomes) {
    const std::string a = "https://a.example/latest.json", b = "https://b.example/latest.json";
    const std::string noManifest = "Could not fetch a valid release JSON from the remote";
    struct Case {
        const char* name;
        std::map<std::string, Result<HttpResponse>> answers;
        bool offered;  // else the error below, or null when it is empty
        std::string error;
        std::vector<std::string> contacted;
    };
    const Case cases[] = {
        {"first answers", {{a, ok(kNewer)}, {b, ok(kNewer)}}, true, "", {a}},
        {"first unreachable, second answers", {{b, ok(kNewer)}}, true, "", {a, b}},
        {"both unreachable: the last error", {}, false, "Couldn't connect to server", {a, b}},
        {"404 then unreachable: the error", {{a, ok("", 404)}}, false, "Couldn't connect to server", {a, b}},
        {"404 on both", {{a, ok("nope", 404)}, {b, ok("nope", 500)}}, false, noManifest, {a, b}},
        {"204 ends the check", {{a, ok("", 204)}, {b, ok(kNewer)}}, false, "", {a}},
        {"not JSON, then a manifest", {{a, ok("<html>")}, {b, ok(kNewer)}}, true, "", {a, b}},
        {"no version on the last endpoint", {{a, ok(kNewer, 404)}, {b, ok(R"({"url":"https://d/"})")}}, false,
         "missing field `version`", {a, b}},
        {"version not SemVer", {{a, ok(R"({"version":"1.2","url":"https://d/","signature":"s"})")}, {b, ok("", 404)}},
         false, SemVer::parse("1.2").error(), {a, b}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterFixture u({a, b}, c.answers);
        const PageAnswer answer = u.check();
        if (c.offered) {
            ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
            EXPECT_EQ(answer.value["version"], "0.2.0");
        } else if (c.error.empty()) {
            EXPECT_EQ(answer, PageAnswer::of(nullptr));
        } else {
            EXPECT_EQ(answer, PageAnswer::error(c.error));
        }
        EXPECT_EQ(u.urls(), c.contacted);
    }
    UpdaterFixture notJson({a}, {{a, ok("<html>")}});
    const PageAnswer answer = notJson.check();
    ASSERT_EQ(answer.kind, PageAnswer::Kind::Error);
    EXPECT_NE(answer.value.get<std::string>().find("parse error"), std::string::npos) << answer.value;
}

TEST(UpdaterCheck, TheOfferCarriesTheManifestAsSentAndLeavesAPendingUpdate) {
    const std::string a = "https://a.example/latest.json";
    UpdaterFixture u({a}, {{a, ok(kNewer)}});
    const PageAnswer answer = u.check({{"headers", json::parse(R"([["X-Channel", "beta"]])")}, {"timeout", 1500}});
    ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
    EXPECT_EQ(answer.value, json::parse(R"({"rid": 1, "currentVersion": "0.1.10", "version": "0.2.0",
        "date": "2026-12-01T10:00:00Z", "body": "New things", "rawJson": )" + kNewer + "}"));

    auto pending = u.f.host.resources("main")->get<PendingUpdate>(1);
    ASSERT_TRUE(pending);
    const PendingUpdate& p = **pending;
    EXPECT_EQ(p.rawJson, kNewer);  // byte for byte: key order and spacing kept
    EXPECT_EQ(p.downloadUrl, "https://d.example/kivo.AppImage");
    EXPECT_EQ(p.signature, "c2ln");
    EXPECT_EQ(p.pubkey, kPubkey);
    EXPECT_EQ(p.installPath, "/opt/kivo/kivo-desktop");
    // The download inherits the page's headers, not the manifest's Accept.
    EXPECT_EQ(p.settings.headers, (HeaderPairs{{"X-Channel", "beta"}}));
    EXPECT_EQ(p.settings.timeout, std::chrono::milliseconds(1500));

    ASSERT_EQ(u.network.requests->size(), 1u);
    const HttpSettings& sent = u.network.requests->front().settings;
    EXPECT_EQ(sent.headers, (HeaderPairs{{"X-Channel", "beta"}, {"Accept", "application/json"}}));
    EXPECT_EQ(sent.timeout, std::chrono::milliseconds(1500));
    EXPECT_FALSE(sent.acceptInvalidCerts || sent.acceptInvalidHostnames);

    // A second offer is a second object.
    EXPECT_EQ(u.check().value["rid"], 2);
}

TEST(UpdaterCheck, TheAppImageIsWhatAnInstallReplaces) {
    const std::string a = "https://a.example/latest.json";
    UpdaterFixture u({a}, {{a, ok(kNewer)}});
    u.f.host.appImage = "/home/ann/Apps/KIVO.AppImage";
    ASSERT_EQ(u.check().kind, PageAnswer::Kind::Value);
    EXPECT_EQ((*u.f.host.resources("main")->get<PendingUpdate>(1))->installPath, "/home/ann/Apps/KIVO.AppImage");
}

TEST(UpdaterCheck, OfferAndPlatformDecisions) {
    const std::string a = "https://a.example/latest.json";
    auto manifest = [](const char* version, const char* platforms) {
        return std::string(R"({"version":")") + version + R"(","platforms":)" + platforms + "}";
    };
    const char* linux = R"({"linux-x86_64":{"url":"https://d/plain","signature":"plain"}})";
    const char* appimage = R"({"linux-x86_64":{"url":"https://d/plain","signature":"plain"},)"
                           R"("linux-x86_64-appimage":{"url":"https://d/appimage","signature":"appimage"}})";
    const char* darwin = R"({"darwin-aarch64":{"url":"https://d/mac","signature":"mac"}})";
    const std::string fallback = "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` "
                                 "were found in the response `platforms` object";
    struct Case {
        const char* name;
        std::string body;
        json extra;
        json args;
        std::string signature;  // "" for null, "!" + text for an error
    };
    const Case cases[] = {
        {"same version", manifest("v0.1.10", linux), json::object(), json::object(), ""},
        {"pre-release of the next", manifest("0.1.11-beta.1", linux), json::object(), json::object(), "plain"},
        {"older", manifest("0.1.9", linux), json::object(), json::object(), ""},
        {"older with downgrades", manifest("0.1.9", linux), {{"allowDowngrades", true}}, json::object(), "plain"},
        {"installer key first", manifest("0.2.0", appimage), json::object(), json::object(), "appimage"},
        {"no platform for us, not newer either", manifest("0.1.0", darwin), json::object(), json::object(),
         "!" + fallback},
        {"page target", manifest("0.2.0", R"({"custom":{"url":"https://d/c","signature":"custom"}})"),
         json::object(), {{"target", "custom"}}, "custom"},
        {"page target missing", manifest("0.2.0", linux), json::object(), {{"target", "custom"}},
         "!the platform `custom` was not found in the response `platforms` object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterFixture u({a}, {{a, ok(c.body)}}, c.extra);
        const PageAnswer answer = u.check(c.args);
        if (c.signature.empty()) {
            EXPECT_EQ(answer, PageAnswer::of(nullptr));
        } else if (c.signature[0] == '!') {
            EXPECT_EQ(answer, PageAnswer::error(c.signature.substr(1)));
        } else {
            ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
            EXPECT_EQ((*u.f.host.resources("main")->get<PendingUpdate>(1))->signature, c.signature);
        }
    }
}

TEST(UpdaterCheck, TemplatesUseTheBuildAndThePageTarget) {
    const std::string endpoint = "https://u.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}";
    UpdaterFixture u({endpoint}, {});
    u.check();
    u.check({{"target", "custom"}});
    EXPECT_EQ(u.urls(), (std::vector<std::string>{"https://u.example/linux/x86_64/0.1.10?k=appimage",
                                                  "https://u.example/custom/x86_64/0.1.10?k=appimage"}));
}

TEST(UpdaterCheck, ArgumentsAreCheckedBeforeAnyRequest) {
    const std::string a = "https://a.example/latest.json";
    struct Case {
        const char* name;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"header name with a space", {{"headers", json::parse(R"([["Bad Name", "x"]])")}}, "invalid HTTP header name"},
        {"header value with a line break", {{"headers", json::parse(R"([["X-A", "a\r\nB: c"]])")}}, "failed to parse header value"},
        {"proxy not a URL", {{"proxy", "not a url"}}, Url::parse("not a url").error()},
        {"negative timeout", {{"timeout", -1}},
         "invalid args `timeout` for command `check`: invalid value: integer `-1`, expected u64"},
        {"headers not pairs", {{"headers", json::parse(R"(["X-A"])")}},
         "invalid args `headers` for command `check`: invalid type: string \"X-A\", expected a tuple of size 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterFixture u({a}, {{a, ok(kNewer)}});
        EXPECT_EQ(u.check(c.args), PageAnswer::error(c.error));
        EXPECT_TRUE(u.network.requests->empty());
    }
    UpdaterFixture none({}, {});
    EXPECT_EQ(none.check(), PageAnswer::error("Updater does not have any endpoints set."));

    UpdaterFixture accept({a}, {{a, ok("", 204)}});
    EXPECT_EQ(accept.check({{"headers", json::parse(R"([["accept", "text/plain"]])")}, {"proxy", "http://proxy.example:3128"}}),
              PageAnswer::of(nullptr));
    EXPECT_EQ(accept.network.requests->front().settings.headers, (HeaderPairs{{"accept", "text/plain"}}));
    EXPECT_EQ(accept.network.requests->front().settings.proxy, "http://proxy.example:3128/");
}

TEST(UpdaterCheck, ARegistrationWithAPlainHttpEndpointFails) {
    UpdaterService updater(UpdaterService::Options{
        .fetch = FakeNetwork{}.fetch(), .packageKind = std::nullopt, .packageKindGiven = true, .executablePath = {}});
    EXPECT_EQ(updater.start(json{{"endpoints", {"http://a/"}}, {"pubkey", kPubkey}}).error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_EQ(updater.start(json{{"endpoints", {"https://a/"}}}).error(), "missing field `pubkey`");
}

}  // namespace
}  // namespace kivo
