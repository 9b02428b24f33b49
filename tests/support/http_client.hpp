// A minimal HTTP/1.1 client for tests of the browser application's server: one request per
// connection, the whole answer read until the server closes it (or, for a stream, until the text
// `until` has come); over TLS too (https_request), the server's certificate checked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A socket connected to the port on loopback, or -1.
inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::string http_request_text(int port, const std::string& method, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     const std::string& body) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& [k, v] : headers) {
        request += k + ": " + v + "\r\n";
        host = host || k == "Host";
    }
    if (!host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    request += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request;
}

// An answer as it came (status 0 for none).
inline HttpAnswer http_parse_answer(const std::string& raw) {
    HttpAnswer out;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) return out;
    out.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    while (at < head_end) {
        const auto end = raw.find("\r\n", at);
        const auto line = raw.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = end + 2;
    }
    out.body = raw.substr(head_end + 4);
    return out;
}

inline HttpAnswer http_request(int port, const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = {}, const std::string& until = {}) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    const auto request = http_request_text(port, method, target, headers, body);
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        raw.append(buf, static_cast<std::size_t>(n));
        if (!until.empty() && raw.find(until) != std::string::npos) break;
    }
    ::close(fd);
    return http_parse_answer(raw);
}

// The same over TLS: the server must prove itself with a certificate for 127.0.0.1 that `ca_file`
// (PEM) vouches for; no answer (status 0) when the handshake or that check fails.
inline HttpAnswer https_request(int port, const std::string& ca_file, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::string& body = {}) {
    SSL_CTX* ctx = ::SSL_CTX_new(::TLS_client_method());
    if (!ctx) return {};
    HttpAnswer out;
    const bool trusted = ::SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1;
    const int fd = connect_loopback(port);
    SSL* ssl = ::SSL_new(ctx);
    if (fd >= 0 && ssl && trusted) {
        ::SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), "127.0.0.1");
        ::SSL_set_fd(ssl, fd);
        if (::SSL_connect(ssl) == 1) {
            const auto request = http_request_text(port, method, target, headers, body);
            if (::SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
                std::string raw;
                char buf[8192];
                for (int n; (n = ::SSL_read(ssl, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
                out = http_parse_answer(raw);
            }
        }
    }
    if (ssl) ::SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    ::SSL_CTX_free(ctx);
    return out;
}

}  // namespace test
