// "check" through the service, with the network replaced by a table of
// answers per URL: endpoint order and outcomes, the request each endpoint
// gets, the offer and the pending update it leaves.
#include "update/updater_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "service_fixture.h"
#include "support/temp_folder.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::PageAnswer;
using testing::ServiceFixture;

// The check tests only see this key carried through into the pending update, where it is compared
// as text. `DownloadFixture` puts its own key over it, because its signatures really are verified.
const char* kPubkey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

// A streamed answer: status, Content-Length header and the body's chunks.
struct StreamAnswer {
    long status = 200;
    // Raw header text, not a number, so that a test can send malformed values such as "2 3";
    // nullopt stands for an answer without the header.
    std::optional<std::string> contentLength;
    // Each element becomes one `onChunk` call, so the split decides how many progress events a
    // test sees.
    std::vector<std::string> chunks;
};

// Answers per URL; a URL without one fails like an unreachable host. The
// service's fetch functions share the tables, so a test may fill them later.
struct FakeNetwork {
    struct Request {
        std::string url;
        HttpSettings settings;
    };
    struct State {
        // Keyed by the exact URL that is requested, after any endpoint template has been filled
        // in.
        std::map<std::string, Result<HttpResponse>> answers;
        std::map<std::string, StreamAnswer> downloads;
        // Checks and downloads share this list, in call order, so after a download `back()` is the
        // package request and `front()` is the first endpoint.
        std::vector<Request> requests;
    };
    // Must stay the first member: the aliases below are initialised from it. Don't point it at
    // another `State` later, since the aliases would go on referring to the old one.
    std::shared_ptr<State> state = std::make_shared<State>();
    std::map<std::string, Result<HttpResponse>>& answers = state->answers;
    std::map<std::string, StreamAnswer>& downloads = state->downloads;
    std::vector<Request>* requests = &state->requests;

    UpdaterService::Fetch fetch() const {
        // The lambda captures the shared pointer by value, so the tables live as long as the
        // service's copy does, even when the `FakeNetwork` was a temporary.
        return [state = state](const std::string& url, const HttpSettings& settings) {
            // Recorded before the lookup, so an endpoint that turns out to be unreachable still
            // counts as contacted.
            state->requests.push_back({url, settings});
            auto it = state->answers.find(url);
            if (it == state->answers.end()) return Result<HttpResponse>(makeError("Couldn't connect to server"));
            return it->second;
        };
    }

    // Plays a download into the handler synchronously: status and length first, then the chunks in
    // order. A URL with no entry fails before the handler hears anything.
    UpdaterService::StreamFetch streamFetch() const {
        return [state = state](const std::string& url, const HttpSettings& settings,
                               HttpStreamHandler& handler) -> Result<HttpResponse> {
            state->requests.push_back({url, settings});
            auto it = state->downloads.find(url);
            if (it == state->downloads.end()) return makeError("Couldn't connect to server");
            const StreamAnswer& answer = it->second;
            // The handler steers the transfer: false from `onResponse` skips the whole body, and
            // false from `onChunk` drops the chunks that remain.
            if (handler.onResponse(answer.status, "", answer.contentLength))
                for (const auto& chunk : answer.chunks)
                    if (!handler.onChunk(chunk)) break;
            // The body is left empty because it went to the handler. A handler that stopped early
            // still gets a normal response here, so a refusal has to come from what the service
            // itself remembers.
            return HttpResponse{answer.status, "", ""};
        };
    }
};

// The name describes the default only: tests pass 204, 404 and 500 too, and the reason text stays
// "OK" for them.
HttpResponse ok(std::string body, long status = 200) { return HttpResponse{status, "OK", std::move(body)}; }

// The line break, the uneven spacing and "zeta" ahead of "alpha" are deliberate: parsing this and
// dumping it again would sort the keys and lose the spacing, so a byte comparison shows whether
// the original text was kept.
const std::string kNewer = R"({"version":"v0.2.0","notes":"New things","pub_date":"2026-12-01T10:00:00Z",
 "platforms":{"linux-x86_64":{"url":"https://d.example/kivo.AppImage","signature":"c2ln"}}, "zeta": 1, "alpha": 2})";

struct UpdaterFixture {
    ServiceFixture f;
    FakeNetwork network;
    std::shared_ptr<UpdaterService> updater;

    // `extra` holds further configuration keys for the updater's section, and a key given there
    // wins over the fixture's own.
    explicit UpdaterFixture(std::vector<std::string> endpoints, std::map<std::string, Result<HttpResponse>> answers,
                            json extra = json::object()) {
        // The running version is 0.1.10 because its two-digit patch number tells numeric from
        // textual order: 0.1.9 is older, although it sorts after 0.1.10 as text.
        f.host.identityValue.version = *SemVer::parse("0.1.10");
        f.host.identityValue.versionText = "0.1.10";
        // Assigns through the alias into the shared state, so the fetch functions made below read
        // these answers.
        network.answers = std::move(answers);
        json section = {{"endpoints", endpoints}, {"pubkey", kPubkey}};
        // Replaces whole top-level keys: an `extra` with "pubkey" swaps the key, and one with
        // "allowDowngrades" just adds it.
        section.update(extra);
        // The package kind fixes what the tests expect elsewhere: the `linux-x86_64-appimage`
        // platform key is tried first and `{{bundle_type}}` becomes "appimage". The executable
        // path is what an install would replace when the host has no AppImage path.
        updater = f.add(std::make_shared<UpdaterService>(UpdaterService::Options{
                            .fetch = network.fetch(),
                            .streamFetch = network.streamFetch(),
                            .packageKind = PackageKind::AppImage,
                            .packageKindGiven = true,
                            .executablePath = "/opt/kivo/kivo-desktop"}),
                        section);
    }

    PageAnswer check(json args = json::object()) { return f.invoke(*updater, "check", std::move(args)); }
    // Lists every request so far, including downloads and the ones that failed, so it shows order
    // as well as where a check stopped.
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
    // The rows pin down which outcome wins. An unreachable host, bad JSON or a bad manifest is an
    // error, and the latest one is reported if no endpoint succeeds. A failure status is no error
    // of its own: its body is not read, even when it holds a valid manifest, and it does not
    // displace an earlier error, as the last row shows with "1.2" and then a 404. If there were
    // failure statuses alone, the general message is given. A 204 means no update and stops the
    // search at once.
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
        // A fresh fixture for each row, so the request list starts empty and resource ids start at
        // 1.
        UpdaterFixture u({a, b}, c.answers);
        const PageAnswer answer = u.check();
        if (c.offered) {
            ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
            // The manifest says "v0.2.0"; the offer gives the version without the leading "v".
            EXPECT_EQ(answer.value["version"], "0.2.0");
        } else if (c.error.empty()) {
            EXPECT_EQ(answer, PageAnswer::of(nullptr));
        } else {
            EXPECT_EQ(answer, PageAnswer::error(c.error));
        }
        // Checks both directions: the later endpoint is tried after a failure and left alone after
        // an answer that settles the check.
        EXPECT_EQ(u.urls(), c.contacted);
    }
    // Kept out of the table because the message is the JSON parser's own wording, so only a
    // fragment of it is matched. With a single endpoint no later outcome can replace the error.
    UpdaterFixture notJson({a}, {{a, ok("<html>")}});
    const PageAnswer answer = notJson.check();
    ASSERT_EQ(answer.kind, PageAnswer::Kind::Error);
    EXPECT_NE(answer.value.get<std::string>().find("parse error"), std::string::npos) << answer.value;
}

TEST(UpdaterCheck, TheOfferCarriesTheManifestAsSentAndLeavesAPendingUpdate) {
    const std::string a = "https://a.example/latest.json";
    UpdaterFixture u({a}, {{a, ok(kNewer)}});
    // The timeout is in milliseconds: 1500 here is compared with `milliseconds(1500)` both in the
    // request and in the pending update.
    const PageAnswer answer = u.check({{"headers", json::parse(R"([["X-Channel", "beta"]])")}, {"timeout", 1500}});
    ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
    // `kNewer` is spliced in unquoted, so `rawJson` is expected as an object, not a string.
    // Comparing parsed values ignores key order, which is why the stored text is checked
    // separately below.
    EXPECT_EQ(answer.value, json::parse(R"({"rid": 1, "currentVersion": "0.1.10", "version": "0.2.0",
        "date": "2026-12-01T10:00:00Z", "body": "New things", "rawJson": )" + kNewer + "}"));

    auto pending = u.f.host.resources("main")->get<PendingUpdate>(1);
    ASSERT_TRUE(pending);
    // Two steps: the first star opens the lookup's result, the second the pointer held in it.
    const PendingUpdate& p = **pending;
    EXPECT_EQ(p.rawJson, kNewer);  // byte for byte: key order and spacing kept
    EXPECT_EQ(p.downloadUrl, "https://d.example/kivo.AppImage");
    // Still the base64 text from the manifest; a check neither decodes nor verifies it.
    EXPECT_EQ(p.signature, "c2ln");
    EXPECT_EQ(p.pubkey, kPubkey);
    // This test sets no AppImage path on the host, so the executable path from the options is
    // used.
    EXPECT_EQ(p.installPath, "/opt/kivo/kivo-desktop");
    // The download inherits the page's headers, not the manifest's Accept.
    EXPECT_EQ(p.settings.headers, (HeaderPairs{{"X-Channel", "beta"}}));
    EXPECT_EQ(p.settings.timeout, std::chrono::milliseconds(1500));

    ASSERT_EQ(u.network.requests->size(), 1u);
    // A reference into the request list. The second check below appends to that list and may move
    // its elements, so don't use `sent` after it.
    const HttpSettings& sent = u.network.requests->front().settings;
    // The page's headers come first and the default Accept is appended. The comparison is by
    // order, so moving the default to the front would fail here.
    EXPECT_EQ(sent.headers, (HeaderPairs{{"X-Channel", "beta"}, {"Accept", "application/json"}}));
    EXPECT_EQ(sent.timeout, std::chrono::milliseconds(1500));
    // With neither option given by the page, both certificate checks must stay on.
    EXPECT_FALSE(sent.acceptInvalidCerts || sent.acceptInvalidHostnames);

    // A second offer is a second object.
    EXPECT_EQ(u.check().value["rid"], 2);
}

TEST(UpdaterCheck, TheAppImageIsWhatAnInstallReplaces) {
    const std::string a = "https://a.example/latest.json";
    UpdaterFixture u({a}, {{a, ok(kNewer)}});
    // Set after the service was added, so this passes only if the path is read at the time of the
    // check.
    u.f.host.appImage = "/home/ann/Apps/KIVO.AppImage";
    ASSERT_EQ(u.check().kind, PageAnswer::Kind::Value);
    EXPECT_EQ((*u.f.host.resources("main")->get<PendingUpdate>(1))->installPath, "/home/ann/Apps/KIVO.AppImage");
}

TEST(UpdaterCheck, OfferAndPlatformDecisions) {
    const std::string a = "https://a.example/latest.json";
    // `platforms` is pasted in as raw JSON and must be a complete object; `version` is wrapped in
    // quotes here.
    auto manifest = [](const char* version, const char* platforms) {
        return std::string(R"({"version":")") + version + R"(","platforms":)" + platforms + "}";
    };
    const char* linux = R"({"linux-x86_64":{"url":"https://d/plain","signature":"plain"}})";
    // Each entry's signature repeats its name, so the signature in the pending update tells which
    // platform entry was chosen.
    const char* appimage = R"({"linux-x86_64":{"url":"https://d/plain","signature":"plain"},)"
                           R"("linux-x86_64-appimage":{"url":"https://d/appimage","signature":"appimage"}})";
    const char* darwin = R"({"darwin-aarch64":{"url":"https://d/mac","signature":"mac"}})";
    // The order in this message is the search order: the key with the installer suffix, then the
    // plain one.
    const std::string fallback = "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` "
                                 "were found in the response `platforms` object";
    struct Case {
        const char* name;
        std::string body;
        json extra;
        json args;
        std::string signature;  // "" for null, "!" + text for an error
    };
    // Versions are compared with 0.1.10. 0.1.11-beta.1 is offered because patch 11 beats 10 before
    // the pre-release tag matters. The darwin row uses the older 0.1.0 on purpose: it must give
    // the platform error, not null, which shows that the platform is looked up before the versions
    // are compared. A target named by the page is looked up alone, with no fallback to the
    // built-in keys, so "custom" fails although `linux-x86_64` is present.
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
            // The leading "!" is only the table's marker and is cut off before comparing.
            EXPECT_EQ(answer, PageAnswer::error(c.signature.substr(1)));
        } else {
            ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
            // The offer itself does not show which platform entry was used, so this looks into the
            // pending update, which has id 1 in a fresh fixture.
            EXPECT_EQ((*u.f.host.resources("main")->get<PendingUpdate>(1))->signature, c.signature);
        }
    }
}

TEST(UpdaterCheck, TemplatesUseTheBuildAndThePageTarget) {
    const std::string endpoint = "https://u.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}";
    // No answers are needed: both checks fail as unreachable, but their filled-in URLs are
    // recorded first.
    UpdaterFixture u({endpoint}, {});
    u.check();
    u.check({{"target", "custom"}});
    // Without a page target `{{target}}` is the bare system name "linux", not "linux-x86_64". A
    // page target replaces that one placeholder and leaves arch, version and bundle type as they
    // were.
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
    // In the raw strings `\r\n` is a JSON escape, so `json::parse` turns it into a real line break
    // in the header value. The proxy row takes its text from `Url::parse` itself, so it tests that
    // the error is passed on unchanged and not how it is worded.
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
        // The endpoint would offer an update, so a check that let a bad argument through would
        // show up as a value and a recorded request.
        UpdaterFixture u({a}, {{a, ok(kNewer)}});
        EXPECT_EQ(u.check(c.args), PageAnswer::error(c.error));
        EXPECT_TRUE(u.network.requests->empty());
    }
    UpdaterFixture none({}, {});
    EXPECT_EQ(none.check(), PageAnswer::error("Updater does not have any endpoints set."));

    // A 204 ends the check with null, which leaves only the request itself to look at.
    UpdaterFixture accept({a}, {{a, ok("", 204)}});
    EXPECT_EQ(accept.check({{"headers", json::parse(R"([["accept", "text/plain"]])")}, {"proxy", "http://proxy.example:3128"}}),
              PageAnswer::of(nullptr));
    // The page's lower-case "accept" counts as the Accept header, so the default is not added;
    // header names are matched without regard to case.
    EXPECT_EQ(accept.network.requests->front().settings.headers, (HeaderPairs{{"accept", "text/plain"}}));
    // The proxy is passed on in its parsed form, which adds the trailing slash.
    EXPECT_EQ(accept.network.requests->front().settings.proxy, "http://proxy.example:3128/");
}

TEST(UpdaterCheck, ARegistrationWithAPlainHttpEndpointFails) {
    // Built without a host, since `start` is expected to fail on the configuration alone. The
    // temporary `FakeNetwork` may go at once because the fetch function keeps its state alive.
    UpdaterService updater(UpdaterService::Options{
        .fetch = FakeNetwork{}.fetch(), .streamFetch = {}, .packageKind = std::nullopt, .packageKindGiven = true, .executablePath = {}});
    EXPECT_EQ(updater.start(json{{"endpoints", {"http://a/"}}, {"pubkey", kPubkey}}).error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
    // The endpoint is a valid https one here, so the missing key is the only thing left to
    // complain about.
    EXPECT_EQ(updater.start(json{{"endpoints", {"https://a/"}}}).error(), "missing field `pubkey`");
}

// A file that cannot be opened reads as an empty string and reports nothing, so a wrong name shows
// up later as a failed signature or comparison.
std::string testData(const std::string& name) {
    std::ifstream file(std::string(KIVO_SOURCE_DIR) + "/tests/data/update/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}


// The JSON messages sent on channel 9, in order.
struct RecordingSink : ChannelSink {
    std::vector<json> messages;
    void sendChannelMessage(std::uint32_t channel, std::optional<std::uint32_t>, ChannelData data) override {
        // 9 is the number in the "__CHANNEL__:9" argument that the tests pass as `onEvent`.
        EXPECT_EQ(channel, 9u);
        // Other kinds of channel data are not recorded, so a test that counts messages sees the
        // JSON ones alone.
        if (auto* text = std::get_if<ChannelJson>(&data)) messages.push_back(json::parse(text->text));
    }
};

// A check that offers 0.2.0 signed as `signatureFile` (test key unless the
// configuration says otherwise), ready for the download.
struct DownloadFixture : UpdaterFixture {
    // Both URLs are static because the constructor needs `kEndpoint` for the base class, before
    // any member of this object exists.
    static constexpr const char* kEndpoint = "https://a.example/latest.json";
    static constexpr const char* kPackage = "https://d.example/kivo.AppImage";
    // The handle `download` sends. Tests overwrite it to aim a download at another resource or at
    // none.
    std::uint32_t rid = 0;

    // The base class gets an empty answer table and the entries are added afterwards; the service
    // sees them because its fetch functions share that table. The check at the end makes the
    // offer, so each fixture starts with one pending update and one recorded request.
    DownloadFixture(const std::string& signatureFile, StreamAnswer download, json extra = json::object())
        : UpdaterFixture({kEndpoint}, {}, withTestKey(std::move(extra))) {
        // The flat form of a manifest, with `url` and `signature` at the top level and no
        // `platforms`. The signature field is the base64 of the entire signature file.
        const json manifest = {{"version", "0.2.0"}, {"url", kPackage}, {"signature", base64Encode(testData(signatureFile))}};
        network.answers.insert_or_assign(kEndpoint, ok(manifest.dump()));
        network.downloads.insert_or_assign(kPackage, std::move(download));
        const PageAnswer offer = check();
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function, which
        // GoogleTest does not support in a constructor.
        EXPECT_EQ(offer.kind, PageAnswer::Kind::Value) << offer.value;
        rid = offer.value.value("rid", 0u);
    }

    // Static for the same reason as the URLs: it runs while the base class is still being
    // constructed.
    static json withTestKey(json extra) {
        if (!extra.contains("pubkey")) extra["pubkey"] = base64Encode(testData("test.pub"));
        return extra;
    }

    // The download's answer and the messages its channel carried.
    std::pair<PageAnswer, std::vector<json>> download(json args = json::object()) {
        // The handle and the channel are written over whatever `args` holds, so callers pass only
        // the optional arguments. To use another handle, set the `rid` member.
        args["rid"] = rid;
        args["onEvent"] = "__CHANNEL__:9";
        // A new sink for each call, so the returned messages belong to this download alone.
        auto sink = std::make_shared<RecordingSink>();
        f.channels = sink;
        const PageAnswer answer = f.invoke(*updater, "download", args);
        return {answer, sink->messages};
    }
};

StreamAnswer payloadIn(std::vector<std::string> chunks, std::optional<std::string> contentLength = std::nullopt) {
    return StreamAnswer{200, std::move(contentLength), std::move(chunks)};
}

TEST(UpdaterDownload, EventsAndTheVerifiedPackage) {
    const std::string payload = testData("payload.bin");
    const std::string head = payload.substr(0, 5), rest = payload.substr(5);
    // The "+" in front of the length checks that a signed number is accepted; Started must still
    // carry the plain number.
    DownloadFixture d("versioned.minisig", payloadIn({head, rest}, "+" + std::to_string(payload.size())));
    auto [answer, events] = d.download();
    ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
    // `chunkLength` is the size of each chunk, not a running total: 5 first, then the rest of the
    // payload.
    EXPECT_EQ(events, (std::vector<json>{
                          {{"event", "Started"}, {"data", {{"contentLength", payload.size()}}}},
                          {{"event", "Progress"}, {"data", {{"chunkLength", head.size()}}}},
                          {{"event", "Progress"}, {"data", {{"chunkLength", rest.size()}}}},
                          {{"event", "Finished"}},
                      }));
    // A successful download answers with a handle; the bytes stay on the host's side as a resource
    // in the caller's table.
    auto package = d.f.host.resources("main")->get<DownloadedPackage>(answer.value.get<std::uint32_t>());
    ASSERT_TRUE(package);
    EXPECT_EQ(std::string((*package)->bytes.begin(), (*package)->bytes.end()), payload);
    // The request: the inherited settings and the download's Accept.
    const auto& request = d.network.requests->back();
    EXPECT_EQ(request.url, DownloadFixture::kPackage);
    // The Accept that the check sent for JSON must not reappear here: the pending update keeps
    // only the page's headers, and this check had none.
    EXPECT_EQ(request.settings.headers, (HeaderPairs{{"Accept", "application/octet-stream"}}));
}

TEST(UpdaterDownload, ContentLengthOnlyWhenItIsAPlainNumber) {
    const std::string payload = testData("payload.bin");
    // A length that cannot be used becomes null and the download goes on. The twenty nines exceed
    // the largest 64-bit value, 18446744073709551615, and must not wrap or be clipped. "0x17" is
    // 23 in hexadecimal but is not accepted as a number.
    for (const auto& [header, expected] : std::vector<std::pair<std::optional<std::string>, json>>{
             {std::nullopt, nullptr}, {"23", 23}, {"+23", 23}, {"-23", nullptr}, {"2 3", nullptr}, {"", nullptr},
             {"99999999999999999999", nullptr}, {"0x17", nullptr}}) {
        SCOPED_TRACE(header.value_or("(none)"));
        // The header value is not tied to the payload's real size; only how it is reported matters
        // here.
        DownloadFixture d("versioned.minisig", payloadIn({payload}, header));
        auto [answer, events] = d.download();
        // Guards `front()`, which is undefined on an empty vector.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front()["data"]["contentLength"], expected);
    }
}

TEST(UpdaterDownload, Refusals) {
    const std::string payload = testData("payload.bin");
    struct Case {
        const char* name;
        std::string signature;
        StreamAnswer download;
        json extra;
        json args;
        std::string error;
        // Separates the two stages: a bad argument or status is refused before any event, while a
        // signature can only be judged once all the bytes have arrived.
        bool eventsSent;
    };
    // Each row changes one thing from a download that would succeed. In the wrong-version row the
    // signature matches the bytes but names 0.2.1, while the manifest announces 0.2.0. `extra`
    // goes into the updater's configuration and `args` into the download call.
    const Case cases[] = {
        {"404", "versioned.minisig", StreamAnswer{404, "9", {"not found"}}, json::object(), json::object(),
         "`Download request failed with status: 404 Not Found`", false},
        {"a code without a reason phrase", "versioned.minisig", StreamAnswer{599, std::nullopt, {}}, json::object(),
         json::object(), "`Download request failed with status: 599 <unknown status code>`", false},
        {"another key", "other-key.minisig", payloadIn({payload}), json::object(), json::object(),
         "The signature was created with a different key than the one provided", true},
        {"tampered bytes", "versioned.minisig", payloadIn({payload + "!"}), json::object(), json::object(),
         "The signature verification failed", true},
        {"signed for another version", "wrong-version.minisig", payloadIn({payload}), json::object(), json::object(),
         "The update was signed for version 0.2.1 but the update endpoint announced version 0.2.0. The endpoint "
         "response may have been tampered with to force installing a different release.",
         true},
        {"no version in the signature, required", "unversioned.minisig", payloadIn({payload}),
         {{"requireSignedVersion", true}}, json::object(),
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.",
         true},
        {"bad header", "versioned.minisig", payloadIn({payload}), json::object(),
         {{"headers", json::parse(R"([["Bad Name", "x"]])")}}, "invalid HTTP header name", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadFixture d(c.signature, c.download, c.extra);
        auto [answer, events] = d.download(c.args);
        EXPECT_EQ(answer, PageAnswer::error(c.error));
        EXPECT_EQ(!events.empty(), c.eventsSent);
        if (c.eventsSent) {
            // Finished marks the end of the transfer, not success: it is sent even when the
            // signature is then refused, so a page must wait for the command's answer.
            EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
        }
        // A refused package must not be stored, or the page could get at unverified bytes through
        // a handle.
        EXPECT_EQ(d.f.host.resources("main")->size(), 1u) << "only the pending update";
    }
}

TEST(UpdaterDownload, WithoutAVersionFieldTheSignatureStillCountsUnlessRequired) {
    // The same signature file that `Refusals` rejects under `requireSignedVersion`; here the
    // option is absent and the download goes through.
    DownloadFixture d("unversioned.minisig", payloadIn({testData("payload.bin")}));
    EXPECT_EQ(d.download().first.kind, PageAnswer::Kind::Value);
}

TEST(UpdaterDownload, PageHeadersReplaceTheInheritedOnesAndRepeatedNamesStay) {
    // For a download 204 is an ordinary success status with no body, unlike in a check, where it
    // means no update.
    DownloadFixture d("versioned.minisig", StreamAnswer{204, std::nullopt, {}});
    auto [answer, events] = d.download({{"headers", json::parse(R"([["X-A", "1"], ["X-A", "2"]])")}, {"timeout", 700}});
    // An empty body: only Finished; and the signature cannot match nothing.
    EXPECT_EQ(events, (std::vector<json>{json{{"event", "Finished"}}}));
    EXPECT_EQ(answer, PageAnswer::error("The signature verification failed"));
    const auto& request = d.network.requests->back();
    // Both "X-A" pairs survive in the order given, so headers must stay a list; a map by name
    // would drop one.
    EXPECT_EQ(request.settings.headers,
              (HeaderPairs{{"X-A", "1"}, {"X-A", "2"}, {"Accept", "application/octet-stream"}}));
    EXPECT_EQ(request.settings.timeout, std::chrono::milliseconds(700));
}

TEST(UpdaterDownload, AHandleOfAnotherKindIsInvalid) {
    DownloadFixture d("versioned.minisig", payloadIn({testData("payload.bin")}));
    const auto [answer, events] = d.download();
    ASSERT_EQ(answer.kind, PageAnswer::Kind::Value);
    d.rid = answer.value.get<std::uint32_t>();  // the package, not a pending update
    EXPECT_EQ(d.download().first, PageAnswer::error("The resource id " + std::to_string(d.rid) + " is invalid."));
    // An id that was never handed out gets the same message as one of the wrong kind, so the page
    // cannot tell the two apart.
    d.rid = 77;
    EXPECT_EQ(d.download().first, PageAnswer::error("The resource id 77 is invalid."));
}

// The web view went away while the call ran: its table went with it. A
// check has nowhere to keep its pending update; an id names nothing.
TEST(UpdaterDownload, ACallerWithoutATableGetsNoResource) {
    DownloadFixture d("versioned.minisig", payloadIn({testData("payload.bin")}));
    testing::Caller gone;
    // The pending update lives in the table of "main". This caller names a web view that has none,
    // so even the correct id finds nothing.
    gone.webview = "closed";
    const json channel = "__CHANNEL__:9";
    const std::string invalid = "The resource id " + std::to_string(d.rid) + " is invalid.";
    struct Row {
        const char* command;
        json args;
        std::string error;
    } rows[] = {
        {"check", json::object(), "webview not found"},
        {"download", {{"rid", d.rid}, {"onEvent", channel}}, invalid},
        {"install", {{"updateRid", d.rid}, {"bytesRid", d.rid}}, invalid},
        {"download_and_install", {{"rid", d.rid}, {"onEvent", channel}}, invalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(d.f.invoke(*d.updater, row.command, row.args, gone), PageAnswer::error(row.error));
    }
}

TEST(UpdaterInstall, TheVerifiedPackageReplacesTheAppImageAndItsHandleGoes) {
    const TempFolder dir("updater-install");
    const std::string appImage = (dir.path() / "KIVO.AppImage").string();
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before anything replaces it.
    std::ofstream(appImage) << "old";
    const std::string payload = testData("payload.bin");

    DownloadFixture d("versioned.minisig", payloadIn({payload}));
    d.f.host.appImage = appImage;
    // The pending update was made before the AppImage was known: offer again.
    d.rid = d.check().value["rid"].get<std::uint32_t>();
    auto [answer, events] = d.download();
    ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
    const auto bytesRid = answer.value.get<std::uint32_t>();
    // The package's handle in place of the pending update's is refused, and the refusal must not
    // use up the bytes: the proper install right after needs them.
    EXPECT_EQ(d.f.invoke(*d.updater, "install", {{"updateRid", bytesRid}, {"bytesRid", bytesRid}}),
              PageAnswer::error("The resource id " + std::to_string(bytesRid) + " is invalid."));
    EXPECT_EQ(d.f.invoke(*d.updater, "install",
                         {{"updateRid", d.rid}, {"bytesRid", bytesRid}, {"restartAfterInstall", true}}),
              PageAnswer::of(nullptr));
    std::ifstream in(appImage);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), payload);
    // The bytes are gone with the install; the pending update stays.
    EXPECT_FALSE(d.f.host.resources("main")->get<DownloadedPackage>(bytesRid));
    // It must survive the install, because the combined command below uses the same handle again.
    EXPECT_TRUE(d.f.host.resources("main")->get<PendingUpdate>(d.rid));

    // Both steps in one call.
    std::ofstream(appImage) << "old again";
    // A fresh sink, so the last message checked below comes from the combined command and not from
    // the earlier download.
    auto sink = std::make_shared<RecordingSink>();
    d.f.channels = sink;
    // Answers null rather than a package handle, since the bytes are installed within the same
    // call.
    EXPECT_EQ(d.f.invoke(*d.updater, "download_and_install", {{"rid", d.rid}, {"onEvent", "__CHANNEL__:9"}}),
              PageAnswer::of(nullptr));
    std::ifstream again(appImage);
    // The file was reset to "old again" above, so a match proves that this second install wrote
    // it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()), payload);
    EXPECT_EQ(sink->messages.back(), (json{{"event", "Finished"}}));
}

}  // namespace
}  // namespace kivo
