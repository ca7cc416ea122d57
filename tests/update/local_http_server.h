// A small HTTP or HTTPS server on a free loopback port, for tests of the
// updater's real HTTP client: it answers each request from a table of
// canned responses by request target and records the targets it was asked
// for. One connection at a time, each closed after its answer.
//
//   local_http::Server tls(local_http::Server::Tls);
//   tls.route("/latest.json", local_http::ok(manifest));
//   httpGet(tls.url("/latest.json"), settings);  // the certificate is self-signed
//   tls.targets();                               // {"/latest.json"}
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::local_http {

// A complete answer with a body and its length.
inline std::string ok(const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string redirect(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A port on which nothing listens (it was free a moment ago).
inline int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class Server {
public:
    enum Kind { Plain, Tls };

    explicit Server(Kind kind) : kind_(kind) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (kind_ == Tls) context_ = selfSignedContext();
        if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        if (write(stop_[1], "x", 1) < 0) {
        }
        thread_.join();
        close(listener_);
        close(stop_[0]);
        close(stop_[1]);
        if (context_) SSL_CTX_free(context_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    std::string origin() const {
        return std::string(kind_ == Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string url(const std::string& target) const { return origin() + target; }

    // The raw response (status line, headers and body) for `target`; others get 404.
    void route(const std::string& target, std::string response) {
        std::lock_guard lock(mutex_);
        routes_[target] = std::move(response);
    }
    // The request targets asked for so far, in order ("127.0.0.1:443" for a CONNECT).
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    static SSL_CTX* selfSignedContext() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, cert);
        SSL_CTX_use_PrivateKey(context, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return context;
    }

    void serve() {
        // A client that hangs up early must not end the test with SIGPIPE:
        // held back on this thread, the write fails instead.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            close(connection);
        }
    }

    void answer(int connection) {
        SSL* tls = nullptr;
        if (context_) {
            tls = SSL_new(context_);
            SSL_set_fd(tls, connection);
            if (SSL_accept(tls) != 1) {
                SSL_free(tls);
                return;
            }
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int got = tls ? SSL_read(tls, buffer, sizeof buffer)
                                : static_cast<int>(read(connection, buffer, sizeof buffer));
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t start = request.find(' ');
        const std::size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (end != std::string::npos) {
            const std::string target = request.substr(start + 1, end - start - 1);
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            if (auto it = routes_.find(target); it != routes_.end()) response = it->second;
        }
        for (std::size_t sent = 0; sent < response.size();) {
            const int put = tls ? SSL_write(tls, response.data() + sent, static_cast<int>(response.size() - sent))
                                : static_cast<int>(write(connection, response.data() + sent, response.size() - sent));
            if (put <= 0) break;
            sent += static_cast<std::size_t>(put);
        }
        if (tls) {
            SSL_shutdown(tls);
            SSL_free(tls);
        }
    }

    Kind kind_;
    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    SSL_CTX* context_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> routes_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

}  // namespace kivo::local_http
