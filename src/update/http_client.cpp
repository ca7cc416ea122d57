#include "update/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#ifdef KIVO_DEV_TRUST_DEMO_CERT
#include <fstream>
#include <iterator>
#endif

#include "common/ascii_text.h"

namespace kivo {

namespace {

struct CurlEasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    CURL* handle = nullptr;
    HttpResponse response;
    std::optional<std::string> contentLength;  // of the last response's headers
    HttpStreamHandler* handler = nullptr;       // streaming: the caller's callbacks
    bool responded = false;                     // the handler has had the response
    bool skipBody = false;                      // the body is not wanted
    bool hasLocation = false;                   // the last response names a place to go
    bool bodyTooLarge = false;                  // announced or sent above kMaxBodyBytes
};

#ifdef KIVO_DEV_TRUST_DEMO_CERT
// Development builds only: the demo host's self-signed certificate is
// trusted next to the system's authorities, as the web view trusts it.
std::string trustedCertificatesWithDemo() {
    std::string blob;
    const char* paths[] = {std::getenv("SSL_CERT_FILE"), KIVO_DEV_CERT_FILE};
    for (const char* path : paths) {
        if (!path) continue;
        std::ifstream file(path, std::ios::binary);
        blob.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        blob += '\n';
    }
    return blob;
}
#endif

bool wantsBody(long status) { return status >= 200 && status <= 299 && status != 204; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool respond(Transfer& transfer);

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        // The end of a response's headers. For the final response the caller
        // learns of it here, not at the first body byte, so that a response
        // it turns down (a status or a length it does not take) ends before
        // its body is read, even one that never sends a body.
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        const bool interim = status < 200 || (isFollowedRedirect(status) && transfer->hasLocation);
        if (!interim && !respond(*transfer)) return 0;
    } else if (line.starts_with("HTTP/")) {
        // A status line starts each response of the exchange (redirects, 100
        // Continue); the last one counts.
        transfer->response.reason.clear();
        transfer->contentLength.reset();
        transfer->hasLocation = false;
        const std::size_t code = line.find(' ');
        if (code != std::string_view::npos) {
            const std::size_t reason = line.find(' ', code + 1);
            if (reason != std::string_view::npos) transfer->response.reason = std::string(trimAsciiSpaceEnd(line.substr(reason + 1)));
        }
    } else if (startsWithNoCase(line, "content-length:")) {
        transfer->contentLength = std::string(trimAsciiSpace(line.substr(15)));
    } else if (startsWithNoCase(line, "location:")) {
        transfer->hasLocation = true;
    }
    return size * count;
}

// Tells a streaming caller about the response once; false when it wants no body.
bool respond(Transfer& transfer) {
    if (transfer.responded) return !transfer.skipBody;
    transfer.responded = true;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    if (transfer.handler)
        transfer.skipBody = !transfer.handler->onResponse(status, transfer.response.reason, transfer.contentLength);
    else
        transfer.skipBody = !wantsBody(status);
    if (!transfer.handler && !transfer.skipBody) {
        const auto length = parseContentLength(transfer.contentLength);
        transfer.bodyTooLarge = length && *length > kMaxBodyBytes;
        if (transfer.bodyTooLarge) return false;
    }
    return !transfer.skipBody;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Returning short ends the transfer: for a status that is not an
    // answer, the status is all the caller looks at.
    if (!respond(*transfer)) return 0;
    const std::string_view chunk(data, size * count);
    if (transfer->handler) {
        if (!transfer->handler->onChunk(chunk)) {
            transfer->skipBody = true;
            return 0;
        }
    } else {
        if (chunk.size() > kMaxBodyBytes - transfer->response.body.size()) {
            transfer->bodyTooLarge = true;
            return 0;
        }
        transfer->response.body.append(chunk);
    }
    return size * count;
}

Result<HttpResponse> perform(const std::string& url, const HttpSettings& settings, Transfer& transfer) {
    // One handle per thread, reset for each request: its live connections
    // (and TLS sessions) outlast the request, so checks made one after
    // another reuse them where the settings allow it.
    thread_local std::unique_ptr<CURL, CurlEasyCleanup> curl;
    if (curl) {
        curl_easy_reset(curl.get());
    } else {
        curl.reset(curl_easy_init());
        if (!curl) return makeError("failed to create the HTTP client");
    }
    char errorText[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, CurlSlistFree> headers;
    for (const auto& [name, value] : settings.headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (!appended) return makeError("failed to create the HTTP client");
        headers.release();
        headers.reset(appended);
    }
    CURL* h = curl.get();
    transfer.handle = h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUpdaterUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    const char* protocols = settings.insecureTransportAllowed ? "http,https" : "https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (settings.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout->count()));
    if (settings.proxy) curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy->c_str());
    // The page's headers are for the update host, never for the proxy, and
    // the proxy's answer to CONNECT is not a response of the update host.
    curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef KIVO_DEV_TRUST_DEMO_CERT
    static const std::string trusted = trustedCertificatesWithDemo();
    curl_blob trustedBlob{const_cast<char*>(trusted.data()), trusted.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trustedBlob);
#endif
    if (settings.acceptInvalidCerts) curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    if (settings.acceptInvalidHostnames) curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // Large pieces for downloads: each piece the client hands over is one
    // progress message to the page, and many small ones cost more than the
    // transfer itself.
    if (transfer.handler) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_WRITE_ERROR && transfer.skipBody) {
        transfer.response.body.clear();
        return std::move(transfer.response);
    }
    if (transfer.bodyTooLarge)
        return makeError("The response is larger than " + std::to_string(kMaxBodyBytes) + " bytes, the most the updater reads");
    if (code != CURLE_OK) {
        // The client's words would tell a refused connection from a port
        // that answered in another protocol, and so whether something
        // listens there; through the page's proxy every failure reads alike.
        if (settings.proxy) return makeError(kProxyFailure);
        std::string message = curl_easy_strerror(code);
        if (errorText[0] != '\0') message += std::string(": ") + errorText;
        return makeError(message);
    }
    respond(transfer);  // an empty body: the response was not seen yet
    if (transfer.skipBody) transfer.response.body.clear();
    return std::move(transfer.response);
}

}  // namespace

Result<HttpResponse> httpGet(const std::string& url, const HttpSettings& settings) {
    Transfer transfer;
    return perform(url, settings, transfer);
}

Result<HttpResponse> httpGetStreaming(const std::string& url, const HttpSettings& settings,
                                      HttpStreamHandler& handler) {
    Transfer transfer;
    transfer.handler = &handler;
    return perform(url, settings, transfer);
}

void prepareHttpClientProcessState() {
    setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
    setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

}  // namespace kivo
