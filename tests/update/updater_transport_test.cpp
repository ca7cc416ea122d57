// The updater's transport through the real HTTP client, against https and
// http servers on loopback: where redirects may lead, which download
// addresses are fetched, how template values reach the path, which headers
// a page may set, what a page-set proxy's failures tell, and the size cap.
#include "update/updater_service.h"
#include "local_http_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "service_fixture.h"

namespace kivo::transport_test {
namespace {

using nlohmann::json;
using testing::PageAnswer;
using testing::ServiceFixture;

// Reads the whole file in binary mode, so signature, key and payload bytes arrive unchanged. A
// file that cannot be opened yields an empty string rather than an error, so a misspelt name shows
// up only later, as a failing case.
std::string updateTestData(const std::string& name) {
    std::ifstream file(std::string(KIVO_SOURCE_DIR) + "/tests/data/update/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// [[name, value], ...] as the page sends it.
json headerList(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Each pair becomes an inner array, so order and repeated names survive, which a JSON object
    // would not keep.
    json list = json::array();
    for (const auto& [name, value] : pairs) list.push_back(json::array({name, value}));
    return list;
}

// The download is given a channel for its events, but no case looks at them, so whatever is sent
// is dropped.
struct IgnoredChannel : ChannelSink {
    void sendChannelMessage(std::uint32_t, std::optional<std::uint32_t>, ChannelData) override {}
};

// Small enough that a few KiB run into it; the test payload is 23 bytes.
constexpr std::uint64_t kTestPackageCap = 1024;

// One row of the table. A `{}` in `config` or `checkArgs` is a null json, not an empty object, so
// the loop tests for that before using either.
struct TransportCase {
    std::string name;
    json config;  // besides the endpoint and the test key
    std::string endpoint;
    json checkArgs;
    // `{}` leaves this empty and the case ends with the check; `json::object()` does download,
    // with no extra arguments.
    std::optional<json> downloadArgs;  // download the offer with these
    std::string outcome;               // "offered", "downloaded" or the error text
    // The exact requests the case must cause on each server, in order. An empty list is a claim
    // too: that server must have seen no request.
    std::vector<std::string> tlsTargets;
    std::vector<std::string> plainTargets;
};

// Both servers serve all rows, while each row gets its own fixture and updater. A row runs
// `check`, then `download` if it asks for one, and is judged twice: by the last answer the page
// got and by the requests that reached each server.
TEST(UpdaterTransport, Table) {
    local_http::Server tls(local_http::Server::Tls), plain(local_http::Server::Plain);
    const int closed = local_http::closedPort();
    // Puts the origins and ports, known only at run time, into a text: `{tls}/package` becomes the
    // https server's origin followed by `/package`. The inner loop searches from the start until
    // the placeholder is gone, so a value must never contain its own placeholder, or it would not
    // end.
    auto fill = [&](std::string text) {
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"{tls}", tls.origin()}, {"{plain}", plain.origin()},
              {"{tlsport}", std::to_string(tls.port())}, {"{closed}", std::to_string(closed)}})
            for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
        return text;
    };
    const std::string signature = base64Encode(updateTestData("versioned.minisig"));
    auto manifest = [&](const std::string& url) {
        return local_http::ok(json{{"version", "0.2.0"}, {"url", fill(url)}, {"signature", signature}}.dump());
    };
    const std::string payload = updateTestData("payload.bin");
    // The http server's manifest also names the https package. A check redirected to http
    // therefore tests the redirect alone, not the rule on download addresses.
    for (auto* server : {&tls, &plain}) {
        server->route("/latest.json", manifest("{tls}/package"));
        server->route("/package", local_http::ok(payload, "application/octet-stream"));
    }
    tls.route("/to-tls", local_http::redirect(fill("{tls}/latest.json")));
    tls.route("/to-plain", local_http::redirect(fill("{plain}/latest.json")));
    // The manifest itself comes over https; only the package address in it is http.
    tls.route("/http-package.json", manifest("{plain}/package"));
    tls.route("/big.json", manifest("{tls}/big"));
    // Announces 4 GiB and sends no body, so the refusal has to come from the header. The length is
    // 2^32, which would wrap to 0 in a 32-bit integer and pass for a small one.
    tls.route("/big", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\nConnection: close\r\n\r\n");
    tls.route("/endless.json", manifest("{tls}/endless"));
    // Valid JSON, but more of it than any manifest needs.
    const std::string padded = "{\"version\":\"0.2.0\",\"notes\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}";
    // The text around the padding is 30 bytes long, so the body exceeds `kMaxBodyBytes` by just
    // that much.
    tls.route("/huge.json", local_http::ok(padded));
    // With no Content-Length the body ends when the connection closes, so the limit can be noticed
    // only by counting bytes as they arrive.
    tls.route("/unannounced-huge.json", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + padded);
    // 65536 bytes, 64 times the cap of 1024.
    tls.route("/endless", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(64 * 1024, 'x'));

    const json insecure = {{"dangerousInsecureTransportProtocol", true}};
    // The limits are spelled out in these two texts, so a change to `kTestPackageCap` or
    // `kMaxBodyBytes` needs a change here as well.
    const std::string tooLarge = "The update package is larger than 1024 bytes, the most the updater accepts";
    const std::string manifestTooLarge = "The response is larger than 1048576 bytes, the most the updater reads";
    // In the template row `/` and `?` arrive as `%2F` and `%3F`, so the value stays one path
    // segment; no route matches it, hence the error. A value of `..` has nothing to escape and
    // would still mean the parent directory, so it is refused before any request. In the proxy row
    // with the plain server, the recorded target is a bare host and port, the form a CONNECT
    // request uses: the client asked for a tunnel and never sent the manifest's path.
    std::vector<TransportCase> cases = {
        {"a manifest over https", {}, "/latest.json", {}, {}, "offered", {"/latest.json"}, {}},
        {"a redirect that stays on https", {}, "/to-tls", {}, {}, "offered", {"/to-tls", "/latest.json"}, {}},
        {"a redirect from https to http is not followed", {}, "/to-plain", {}, {},
         "Unsupported protocol: Protocol \"http\" not supported or disabled in libcurl", {"/to-plain"}, {}},
        {"... unless insecure transport is allowed", insecure, "/to-plain", {}, {}, "offered", {"/to-plain"},
         {"/latest.json"}},
        {"an http download address is refused", {}, "/http-package.json", {}, {},
         "The update's download URL must use a secure protocol like `https`.", {"/http-package.json"}, {}},
        {"... unless insecure transport is allowed", insecure, "/http-package.json", {}, json::object(), "downloaded",
         {"/http-package.json"}, {"/package"}},
        {"template values stay in their segment", {}, "/{{target}}/latest.json", {{"target", "../../pkg/evil.json?"}},
         {}, "Could not fetch a valid release JSON from the remote", {"/..%2F..%2Fpkg%2Fevil.json%3F/latest.json"}, {}},
        {"a template value of dots", {}, "/{{target}}/latest.json", {{"target", ".."}}, {},
         "the template value `..` of `target` is not allowed", {}, {}},
        {"headers a page may set", {}, "/latest.json",
         {{"headers", headerList({{"X-Channel", "beta"}, {"X-HTTP-Method-Override", "GET"}, {"Accept-Language", "de"}})}}, {},
         "offered", {"/latest.json"}, {}},
        {"a forbidden header for the download", {}, "/latest.json", {}, json{{"headers", headerList({{"Cookie", "a=1"}})}},
         "invalid args `headers` for command `download`: the header `Cookie` is forbidden", {"/latest.json"}, {}},
        // Whatever listens at the proxy's port, or nothing, the page reads one text.
        {"a proxy at a closed port", {}, "/latest.json", {{"proxy", fill("http://127.0.0.1:{closed}")}}, {},
         kProxyFailure, {}, {}},
        {"a proxy at an http server that is no proxy", {}, "/latest.json", {{"proxy", plain.origin()}}, {},
         kProxyFailure, {}, {fill("127.0.0.1:{tlsport}")}},
        {"a proxy at a TLS port", {}, "/latest.json", {{"proxy", fill("http://127.0.0.1:{tlsport}")}}, {},
         kProxyFailure, {}, {}},
        {"a download announced above the cap", {}, "/big.json", {}, json::object(), tooLarge, {"/big.json", "/big"},
         {}},
        {"a manifest announced above its cap", {}, "/huge.json", {}, {}, manifestTooLarge, {"/huge.json"}, {}},
        {"a manifest that runs past its cap without a length", {}, "/unannounced-huge.json", {}, {},
         manifestTooLarge, {"/unannounced-huge.json"}, {}},
        {"a download that runs past the cap without a length", {}, "/endless.json", {}, json::object(), tooLarge,
         {"/endless.json", "/endless"}, {}},
    };
    // Names in different case, such as `Host` and `host`, must both be refused, and the error
    // repeats the name as the page wrote it. Both target lists are empty, so the refusal comes
    // before any request.
    for (const char* name :
         {"Accept-Charset", "Accept-Encoding", "Access-Control-Request-Headers", "Access-Control-Request-Method",
          "Connection", "Content-Length", "Cookie", "Cookie2", "Date", "DNT", "Expect", "Host", "host", "Keep-Alive",
          "Origin", "Referer", "Set-Cookie", "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Via",
          "Proxy-Authorization", "proxy-connection", "Sec-Fetch-Site", "sec-ch-ua"})
        cases.push_back({std::string("the forbidden header ") + name, {}, "/latest.json",
                         {{"headers", headerList({{name, "x"}})}}, {},
                         std::string("invalid args `headers` for command `check`: the header `") + name +
                             "` is forbidden",
                         {}, {}});
    // The forbidden method stands second in the list and in lower case, so looking at the first
    // entry only, or comparing case exactly, would let it through. A plain `GET` is accepted in an
    // earlier row.
    cases.push_back({"a method override to TRACE", {}, "/latest.json",
                     {{"headers", headerList({{"X-HTTP-Method-Override", "GET, trace"}})}}, {},
                     "invalid args `headers` for command `check`: the header `X-HTTP-Method-Override` is forbidden",
                     {}, {}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The servers' logs grow across cases, so the lengths are noted here and only what follows
        // them is compared below.
        const std::size_t tlsSeen = tls.targets().size(), plainSeen = plain.targets().size();
        ServiceFixture f;
        // Older than the manifests' 0.2.0, since the parts compare as numbers and minor 1 is below
        // 2; otherwise there would be nothing to offer.
        f.host.identityValue.version = *SemVer::parse("0.1.10");
        f.host.identityValue.versionText = "0.1.10";
        f.channels = std::make_shared<IgnoredChannel>();
        // An endpoint starting with `/` is taken as a path on the https server, any other as a
        // full address. Certificate and host name checks are off, so that a row turns on the
        // transport rules and not on the loopback server's certificate.
        json section = {{"endpoints", {c.endpoint.starts_with("/") ? tls.url(c.endpoint) : c.endpoint}},
                        {"pubkey", base64Encode(updateTestData("test.pub"))},
                        {"dangerousAcceptInvalidCerts", true},
                        {"dangerousAcceptInvalidHostnames", true}};
        // `update` throws when given null, and its values win over the defaults above.
        if (c.config.is_object()) section.update(c.config);
        // With both fetch functions left empty, requests go through the real HTTP client.
        auto updater = f.add(std::make_shared<UpdaterService>(UpdaterService::Options{
                                 .fetch = {},
                                 .streamFetch = {},
                                 .packageKind = PackageKind::AppImage,
                                 .packageKindGiven = true,
                                 .executablePath = "/opt/kivo/kivo-desktop",
                                 .maxPackageBytes = kTestPackageCap}),
                             section);
        PageAnswer answer = f.invoke(*updater, "check", c.checkArgs.is_null() ? json::object() : c.checkArgs);
        // If the check failed, its error stays in `answer` and is compared with the expected
        // outcome, so a row cannot pass by skipping its download.
        if (c.downloadArgs && answer.kind == PageAnswer::Kind::Value) {
            json args = *c.downloadArgs;
            // The `rid` from the check's answer tells the download which offer is meant, so the
            // check has to run first, on the same updater.
            args["rid"] = answer.value["rid"];
            args["onEvent"] = "__CHANNEL__:9";
            answer = f.invoke(*updater, "download", args);
        }
        // These two words stand for success; any other outcome is the full error text, compared
        // exactly.
        if (c.outcome == "offered" || c.outcome == "downloaded") {
            EXPECT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
            if (c.outcome == "downloaded") {
                EXPECT_TRUE(answer.value.is_number_unsigned()) << answer.value;
            }
        } else {
            EXPECT_EQ(answer, PageAnswer::error(c.outcome));
        }
        // Held in locals so that the begin and end iterators below belong to the same vector.
        const auto tlsTargets = tls.targets(), plainTargets = plain.targets();
        // Comparing the whole tail catches an extra or reordered request as well as a missing one.
        EXPECT_EQ(std::vector<std::string>(tlsTargets.begin() + static_cast<std::ptrdiff_t>(tlsSeen), tlsTargets.end()),
                  c.tlsTargets);
        EXPECT_EQ(std::vector<std::string>(plainTargets.begin() + static_cast<std::ptrdiff_t>(plainSeen),
                                           plainTargets.end()),
                  c.plainTargets);
    }
}

}  // namespace
}  // namespace kivo::transport_test
