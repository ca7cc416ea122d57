// HTTPS GET for the updater, through libcurl: one blocking request on the
// calling (worker) thread, with the settings a check or download carries.
//
//   HttpSettings settings{.headers = {{"Accept", "application/json"}}, .timeout = 30s};
//   auto response = httpGet(url, settings);
//   if (!response) return response.error();  // the client's message
//   if (response->status == 204) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_header.h"
#include "common/result.h"

namespace kivo {

inline constexpr const char* kUpdaterUserAgent = "lumen-plugin-updater/2.12.0";

struct HttpSettings {
    HeaderList headers;
    // From connecting until the body has been read.
    std::optional<std::chrono::milliseconds> timeout;
    // Given by the page. Its failures all read kProxyFailure, whatever went
    // wrong, so that a page cannot use the shell to probe which local ports
    // are open.
    std::optional<std::string> proxy;
    // Only when the configuration asks for them.
    bool acceptInvalidCerts = false;
    bool acceptInvalidHostnames = false;
    // Plain http, for the request and its redirects; without it every hop
    // must be https, so no redirect can take the request off TLS.
    bool insecureTransportAllowed = false;
};

// What any failed request through the page's proxy fails with.
inline constexpr const char* kProxyFailure = "The request through the proxy failed";

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase, when the server sent one
    std::string body;    // read only for a 2xx status other than 204
};

// The most httpGet reads of a body. It reads release manifests, a few KiB
// even with long notes; a host that sends more is broken or hostile, and
// what it sends is held in memory.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 20;

// The request fails (no connection, TLS, time limit, a body above
// kMaxBodyBytes) with the client's message; any status is a response.
Result<HttpResponse> httpGet(const std::string& url, const HttpSettings& settings);

// A download that hands the body over as it arrives.
struct HttpStreamHandler {
    // Once the final response's status and headers are in, before any body
    // byte: the status, its reason phrase as sent, and the Content-Length
    // header's text if there was one. False ends the transfer without the body.
    std::function<bool(long status, const std::string& reason, const std::optional<std::string>& contentLength)>
        onResponse;
    // Each chunk as the client receives it. False ends the transfer there;
    // the request then answers like one whose body was not wanted.
    std::function<bool(std::string_view chunk)> onChunk;
};

// The same request, streaming; the response carries no body.
Result<HttpResponse> httpGetStreaming(const std::string& url, const HttpSettings& settings,
                                      HttpStreamHandler& handler);

// Sets the CA locations the HTTP client reads from the environment (only
// where unset, so a user's own choice stays). Changing the environment is
// safe only while no other thread runs, so this is called first thing at
// start-up. libcurl's own global set-up is left to the first request: this
// libcurl does it thread-safely, and start-up need not pay for it.
void prepareHttpClientProcessState();

}  // namespace kivo
