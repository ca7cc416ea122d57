#include "update/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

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
    bool bodyStarted = false;
    bool skipBody = false;  // the status says the body is not wanted
};

bool wantsBody(long status) { return status >= 200 && status <= 299 && status != 204; }

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // A status line starts each response of the exchange (redirects, 100
    // Continue); the last one counts.
    if (line.starts_with("HTTP/")) {
        transfer->response.reason.clear();
        const std::size_t code = line.find(' ');
        if (code != std::string_view::npos) {
            const std::size_t reason = line.find(' ', code + 1);
            if (reason != std::string_view::npos) {
                std::string_view text = line.substr(reason + 1);
                while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
                transfer->response.reason = std::string(text);
            }
        }
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->bodyStarted) {
        transfer->bodyStarted = true;
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        transfer->skipBody = !wantsBody(status);
    }
    // Ending the transfer early: for a status that is not an answer, the
    // status is all the caller looks at.
    if (transfer->skipBody) return 0;
    transfer->response.body.append(data, size * count);
    return size * count;
}

}  // namespace

Result<HttpResponse> httpGet(const std::string& url, const HttpSettings& settings) {
    std::unique_ptr<CURL, CurlEasyCleanup> curl(curl_easy_init());
    if (!curl) return makeError("failed to create the HTTP client");
    char errorText[CURL_ERROR_SIZE] = {};
    Transfer transfer;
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
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever the build decodes
    if (settings.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout->count()));
    if (settings.proxy) curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy->c_str());
    if (settings.acceptInvalidCerts) curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    if (settings.acceptInvalidHostnames) curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    if (code == CURLE_WRITE_ERROR && transfer.skipBody) {
        transfer.response.body.clear();
        return std::move(transfer.response);
    }
    if (code != CURLE_OK) {
        std::string message = curl_easy_strerror(code);
        if (errorText[0] != '\0') message += std::string(": ") + errorText;
        return makeError(message);
    }
    if (!wantsBody(status)) transfer.response.body.clear();
    return std::move(transfer.response);
}

void prepareHttpClientProcessState() {
    setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
    setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace kivo
