// The HTTP server of the browser application. The only file that includes the HTTP library.
#include "host/ui/ui_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "host/workflows/dataset.hpp"
#include "host/model/model.hpp"
#include "host/ui/ui_assets.hpp"

namespace host {

namespace {

// The header that carries the token: set by the page on every request, from the value it took
// out of its address (the part after '#', which the browser never sends) when it started.
constexpr const char* kUiAuthorization = "Authorization";
constexpr const char* kUiBearer = "Bearer ";
constexpr int kUiMaxConnections = 32;  // connections served at once; more are answered 503 and closed
constexpr int kUiMaxStreams = 4;       // open trend streams; more are answered 503
constexpr int kUiKeepAliveRequests = 100;

bool ui_is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// A file name fit for a Content-Disposition header.
std::string ui_safe_filename(const std::string& name) {
    std::string out;
    for (char c : name)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
    return out.empty() ? std::string("download") : out;
}

// A query parameter's name or value, percent-encoded.
std::string ui_encode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// The items of a header that is a comma-separated list, without the blanks around them.
std::vector<std::string> ui_header_list(const std::string& header) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= header.size()) {
        auto end = header.find(',', at);
        if (end == std::string::npos) end = header.size();
        std::string item = header.substr(at, end - at);
        at = end + 1;
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        out.push_back(std::move(item));
    }
    return out;
}

// Whether the client takes a gzip body: "gzip" (or "*") in Accept-Encoding with a weight above 0.
bool ui_accepts_gzip(const httplib::Request& req) {
    bool any = false, named = false, gzip = false;
    for (const auto& item : ui_header_list(req.get_header_value("Accept-Encoding"))) {
        const auto semicolon = item.find(';');
        std::string coding = item.substr(0, semicolon);
        coding.erase(coding.find_last_not_of(" \t") + 1);
        for (auto& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool wanted = true;  // "q=0" refuses it
        if (const auto eq = item.find('=', semicolon == std::string::npos ? item.size() : semicolon); eq != std::string::npos) {
            try {
                wanted = std::stod(item.substr(eq + 1)) > 0;
            } catch (const std::exception&) {
                wanted = false;
            }
        }
        if (coding == "gzip" || coding == "x-gzip") {
            named = true;
            gzip = wanted;
        } else if (coding == "*") {
            any = wanted;
        }
    }
    return named ? gzip : any;
}

// gzip of a text, or nothing when it would not be smaller.
std::string ui_gzip(std::string_view text) {
    std::string out;
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
    httplib::detail::gzip_compressor gzip;
    if (!gzip.compress(text.data(), text.size(), true, [&out](const char* data, std::size_t n) {
            out.append(data, n);
            return true;
        }))
        out.clear();
#endif
    if (out.size() >= text.size()) out.clear();
    return out;
}

// A body sent as it is given. (Given to the HTTP library as content, a text would be compressed
// anew for every request whose client takes a compressed one.)
void ui_body(httplib::Response& res, std::shared_ptr<const std::string> body, const std::string& type) {
    if (body->empty()) {
        res.set_content(std::string(), type.c_str());
        return;
    }
    const auto size = body->size();
    res.set_content_provider(size, type, [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
    });
}

// An answer of the API: gzip-compressed for a client that takes it when it is large enough to gain.
void ui_answer(const httplib::Request& req, httplib::Response& res, std::string body, const std::string& type) {
    if (body.size() >= 1024 && ui_accepts_gzip(req) && type != "application/octet-stream") {
        auto packed = ui_gzip(body);
        res.set_header("Vary", "Accept-Encoding");
        if (!packed.empty()) {
            res.set_header("Content-Encoding", "gzip");
            body = std::move(packed);
        }
    }
    ui_body(res, std::make_shared<const std::string>(std::move(body)), type);
}

void ui_refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    ui_body(res, std::make_shared<const std::string>(nlohmann::json{{"error", why}}.dump()), "application/json");
}

// The hash of a file's bytes: what tells one version of it from another (its validator, and the
// part of the page's addresses that changes with the files).
std::string ui_hash(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 15; i >= 0; --i) out += kHex[(h >> (4 * i)) & 0xF];
    return out;
}

// Whether If-None-Match names this ETag (weakly compared, as that header is) or is "*".
bool ui_etag_matches(const std::string& header, const std::string& etag) {
    for (auto tag : ui_header_list(header)) {
        if (tag.starts_with("W/")) tag.erase(0, 2);
        if (tag == "*" || tag == etag) return true;
    }
    return false;
}

}  // namespace

UiFiles::UiFiles(const std::vector<UiAsset>& assets) {
    std::string all;
    for (const auto& a : assets)
        if (a.content_type != "text/html")
            all += ui_hash(std::string_view(reinterpret_cast<const char*>(a.data), a.size)) + std::string(a.path);
    prefix_ = "/v/" + ui_hash(all);
    for (const auto& a : assets) {
        UiFile f;
        f.page = a.content_type == "text/html";
        std::string body(reinterpret_cast<const char*>(a.data), a.size);
        if (f.page)
            for (const auto& other : assets) {
                if (other.content_type == "text/html") continue;
                const std::string from = "=\"" + std::string(other.path) + "\"";
                const std::string to = "=\"" + prefix_ + std::string(other.path) + "\"";
                for (auto at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
                    body.replace(at, from.size(), to);
            }
        f.type = std::string(a.content_type);
        const bool text = f.type.starts_with("text/") || f.type == "image/svg+xml";
        if (f.type.starts_with("text/")) f.type += "; charset=utf-8";
        const auto hash = ui_hash(body);
        f.etag = "\"" + hash + "\"";
        if (text) {
            auto packed = ui_gzip(body);
            if (!packed.empty()) {
                f.gzip = std::make_shared<const std::string>(std::move(packed));
                f.gzip_etag = "\"" + hash + "-gzip\"";
            }
        }
        f.body = std::make_shared<const std::string>(std::move(body));
        files_.emplace(std::string(a.path), std::move(f));
    }
}

const UiFile* UiFiles::find(const std::string& path, bool& versioned) const {
    versioned = path.size() > prefix_.size() && path.starts_with(prefix_) && path[prefix_.size()] == '/';
    const auto name = versioned ? path.substr(prefix_.size()) : path == "/" ? std::string("/index.html") : path;
    const auto it = files_.find(name);
    if (it == files_.end() || (versioned && it->second.page)) return nullptr;
    return &it->second;
}

UiListen parse_listen(const std::string& text) {
    UiListen out;
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw UsageError("--listen '" + text + "': give HOST:PORT, [IPV6]:PORT or :PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            throw UsageError("--listen '" + text + "': give HOST:PORT, [IPV6]:PORT or :PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) host = "127.0.0.1";
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
        throw UsageError("--listen '" + text + "': the port is a number 0 to 65535 (0 picks a free one)");
    out.host = host;
    out.port = std::stoi(port);
    out.loopback = ui_is_loopback(host);
    return out;
}

UiListen check_listen(const std::string& text, bool allow_remote) {
    auto listen = parse_listen(text);
    if (!listen.loopback && !allow_remote)
        throw UsageError("--listen " + text +
                         " is not a loopback address: anyone who can reach it and has the token can write to the "
                         "device; give --allow-remote to serve it anyway");
    return listen;
}

namespace {

// Why a file cannot be read (the system's reason), or nothing when it can.
std::string ui_unreadable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? std::string() : std::string("not a file");
}

// The reason OpenSSL gives for what failed last; its list of errors is emptied.
std::string ui_tls_reason() {
    const unsigned long e = ::ERR_peek_last_error();
    const char* reason = e ? ::ERR_reason_error_string(e) : nullptr;
    ::ERR_clear_error();
    return reason ? reason : "unknown reason";
}

// The server's TLS context: the certificate (with its chain) and the private key read, and checked
// to belong together; null without them (HTTP). UsageError with a one-line reason otherwise.
std::shared_ptr<SSL_CTX> ui_tls_context(const UiServerOptions& options) {
    const auto& cert = options.tls_cert;
    const auto& key = options.tls_key;
    if (cert.empty() && key.empty()) return nullptr;
    if (cert.empty() || key.empty())
        throw UsageError("HTTPS needs both --tls-cert (the certificate) and --tls-key (its private key)");
    if (const auto why = ui_unreadable(cert); !why.empty()) throw UsageError("--tls-cert " + cert + ": cannot read it: " + why);
    if (const auto why = ui_unreadable(key); !why.empty()) throw UsageError("--tls-key " + key + ": cannot read it: " + why);
    ::ERR_clear_error();
    std::shared_ptr<SSL_CTX> ctx(::SSL_CTX_new(::TLS_server_method()), &::SSL_CTX_free);
    if (!ctx) throw UsageError("cannot set up TLS: " + ui_tls_reason());
    ::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    ::SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    if (::SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
        throw UsageError("--tls-cert " + cert + ": not a certificate in PEM form (" + ui_tls_reason() + ")");
    // The key read on its own first: a key that is not one (or has a passphrase, which is not
    // asked for) is told from one that belongs to another certificate.
    std::unique_ptr<BIO, decltype(&::BIO_free)> file(::BIO_new_file(key.c_str(), "r"), &::BIO_free);
    const auto no_passphrase = [](char*, int, int, void*) { return 0; };
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> pkey(
        file ? ::PEM_read_bio_PrivateKey(file.get(), nullptr, no_passphrase, nullptr) : nullptr, &::EVP_PKEY_free);
    if (!pkey)
        throw UsageError("--tls-key " + key + ": not a private key in PEM form without a passphrase (" + ui_tls_reason() + ")");
    if (::SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || ::SSL_CTX_check_private_key(ctx.get()) != 1) {
        ::ERR_clear_error();
        throw UsageError("--tls-key " + key + " is not the private key of the certificate --tls-cert " + cert);
    }
    return ctx;
}

}  // namespace

UiListen check_server_options(const UiServerOptions& options) {
    auto listen = check_listen(options.listen, options.allow_remote);
    const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
    if (tls && options.insecure_http)
        throw UsageError("--insecure-http serves plain HTTP: give it or --tls-cert and --tls-key, not both");
    if (!listen.loopback && !tls && !options.insecure_http)
        throw UsageError("--listen " + options.listen +
                         ": plain HTTP to other machines carries the token and the device's data in clear; give "
                         "--tls-cert and --tls-key to serve HTTPS, or --insecure-http to serve plain HTTP anyway");
    ui_tls_context(options);
    return listen;
}

std::string random_token() {
    std::random_device random;  // the system's random source (/dev/urandom)
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = random();
        for (int k = 0; k < 8; ++k) token += kDigits[(word >> (4 * k)) & 0xF];
    }
    return token;
}

bool same_token(std::string_view a, std::string_view b) {
    // Every byte of the longer is looked at, whatever differs first.
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0 && !a.empty();
}

namespace {

// One connection's socket as the HTTP library reads and writes it: a request must have come whole
// before its deadline (a client that sends a header line now and then does not hold the
// connection beyond it); a write waits at most the write limit for the client to take the data.
// With a TLS session (ssl, on a socket that does not block) the bytes go through it, under the
// same limits, its handshake included.
class UiSocketStream : public httplib::Stream {
public:
    UiSocketStream(int fd, std::chrono::milliseconds write_limit, SSL* ssl = nullptr)
        : fd_(fd), write_limit_(write_limit), ssl_(ssl) {}

    // The TLS handshake, done by `until`: whether it was. A client that speaks plain HTTP instead
    // (its first byte is not that of a TLS handshake) is told, in plain HTTP, to use HTTPS.
    bool handshake(std::chrono::steady_clock::time_point until) {
        unsigned char first = 0;
        for (;;) {
            if (!wait(POLLIN, until)) return false;
            const auto n = ::recv(fd_, &first, 1, MSG_PEEK);
            if (n == 1) break;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        }
        if (first != 0x16) {
            const std::string body = R"({"error": "this server speaks HTTPS: open the https:// address ddhost ui printed"})";
            const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return false;
        }
        for (;;) {
            ::ERR_clear_error();
            const int r = ::SSL_accept(ssl_);
            if (r == 1) return true;
            const int e = ::SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ ? !wait(POLLIN, until) : e == SSL_ERROR_WANT_WRITE ? !wait(POLLOUT, until) : true) {
                ::ERR_clear_error();
                return false;
            }
        }
    }

    void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    // Whether bytes of a request are there (or come before `until`).
    bool wait_request(std::chrono::steady_clock::time_point until) const {
        return at_ < buffer_.size() || tls_pending() || wait(POLLIN, until);
    }

    bool is_readable() const override { return at_ < buffer_.size() || tls_pending() || wait_request_bytes(); }
    bool is_writable() const override { return wait(POLLOUT, std::chrono::steady_clock::now() + write_limit_); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (at_ >= buffer_.size()) {
            buffer_.clear();
            at_ = 0;
            char chunk[4096];
            ssize_t n = -1;
            if (ssl_) {
                n = tls_read(chunk, sizeof chunk);
            } else {
                if (!wait_request_bytes()) return -1;
                n = ::recv(fd_, chunk, sizeof chunk, 0);
            }
            if (n <= 0) return n;
            buffer_.assign(chunk, chunk + n);
        }
        const std::size_t n = std::min(size, buffer_.size() - at_);
        std::memcpy(ptr, buffer_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (ssl_) return tls_write(ptr, size);
        if (!is_writable()) return -1;
        return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    socket_t socket() const override { return fd_; }
    // Whether a read found the deadline passed: the connection is not used again.
    bool late() const { return late_; }

private:
    bool tls_pending() const { return ssl_ && ::SSL_pending(ssl_) > 0; }
    ssize_t tls_read(char* into, std::size_t size) {
        for (;;) {
            ::ERR_clear_error();
            const int n = ::SSL_read(ssl_, into, static_cast<int>(size));
            if (n > 0) return n;
            switch (::SSL_get_error(ssl_, n)) {
            case SSL_ERROR_WANT_READ:
                if (!wait_request_bytes()) return -1;
                break;
            case SSL_ERROR_WANT_WRITE:
                if (!wait(POLLOUT, deadline_)) return -1;
                break;
            case SSL_ERROR_ZERO_RETURN:
                return 0;  // the client closed its side
            default:
                ::ERR_clear_error();
                return -1;
            }
        }
    }
    ssize_t tls_write(const char* from, std::size_t size) {
        if (size == 0) return 0;
        const auto until = std::chrono::steady_clock::now() + write_limit_;
        for (;;) {
            ::ERR_clear_error();
            // Asked again with the same bytes until the session has taken them all.
            const int n = ::SSL_write(ssl_, from, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (n > 0) return n;
            const int e = ::SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_WRITE ? !wait(POLLOUT, until) : e == SSL_ERROR_WANT_READ ? !wait(POLLIN, until) : true) {
                ::ERR_clear_error();
                return -1;
            }
        }
    }
    bool wait_request_bytes() const {
        if (wait(POLLIN, deadline_)) return true;
        late_ = true;  // the request did not come in time
        return false;
    }
    bool wait(short events, std::chrono::steady_clock::time_point until) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
            if (n > 0) return true;  // ready, or closed: the read or write that follows tells
            if (n < 0 && errno != EINTR) return false;
        }
    }
    void address(bool local, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        const int r = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                            : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        ip.clear();
        port = 0;
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int fd_;
    std::chrono::milliseconds write_limit_;
    SSL* ssl_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    mutable bool late_ = false;
};

// A thread for each connection (their number is capped where they are served), so that no
// connection, a slow one or a stream, keeps another from being served. Shutting down waits for
// every one of them; the server closes their sockets first.
class UiConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(mutex_);
            --running_;
            idle_.notify_all();
        }).detach();
    }
    void shutdown() override {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// The socket of the connection this thread serves (for a stream to see its client go).
thread_local int ui_connection_socket = -1;

}  // namespace

// The HTTP library's server with connections served as above: each on its own thread, counted
// and closed by stop().
class UiHttpServer : public httplib::Server {
public:
    UiHttpServer() {
        new_task_queue = [] { return new UiConnectionThreads; };
    }
    std::chrono::milliseconds request_limit{10000};
    std::chrono::milliseconds keep_alive{2000};
    std::chrono::milliseconds write_limit{5000};
    // HTTPS: each connection's TLS session is made from this (the certificate and key); null: HTTP.
    std::shared_ptr<SSL_CTX> tls;

    // Closes every client connection: reads and writes under way end at once.
    void close_connections() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        bool admitted = false;
        {
            std::lock_guard lock(mutex_);
            if (!closing_ && static_cast<int>(sockets_.size()) < kUiMaxConnections) {
                sockets_.insert(sock);
                admitted = true;
            }
        }
        bool ok = false;
        if (admitted) {
            // An answer is written in parts (its head, then its body): without this the body would
            // wait for the client to acknowledge the head, which a client delays by up to 40 ms.
            const int yes = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ui_connection_socket = sock;
            auto until = std::chrono::steady_clock::now() + request_limit;
            std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(nullptr, &::SSL_free);
            if (tls) {
                // A client that went away is seen in what the write returns, not as a signal that
                // would end the program (this thread is the connection's alone).
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
                ssl.reset(::SSL_new(tls.get()));
                if (ssl && ::SSL_set_fd(ssl.get(), sock) != 1) ssl.reset();
            }
            UiSocketStream stream(sock, write_limit, ssl.get());
            // With TLS, the handshake is part of the first request's time.
            const bool ready = !tls || (ssl && stream.handshake(until));
            for (int left = ready ? kUiKeepAliveRequests : 0; left > 0; --left) {
                if (!stream.wait_request(until)) break;
                // The request, whole, by the deadline (counted from the connection's start for the
                // first one, from its first byte for those that follow).
                stream.set_deadline(left == kUiKeepAliveRequests ? until : std::chrono::steady_clock::now() + request_limit);
                bool closed = false;
                {
                    std::lock_guard lock(mutex_);
                    if (closing_) break;
                }
                ok = process_request(stream, left == 1, closed, nullptr);
                if (!ok || closed || stream.late()) break;
                until = std::chrono::steady_clock::now() + keep_alive;
            }
            if (ssl && ready) {
                ::SSL_shutdown(ssl.get());  // the closing notice, as far as it goes out at once
                ::ERR_clear_error();
            }
            ui_connection_socket = -1;
        } else {
            const std::string body = R"({"error": "too many connections: try again later"})";
            const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                     "Connection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        {
            std::lock_guard lock(mutex_);
            sockets_.erase(sock);
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
        return ok;
    }

    std::mutex mutex_;
    std::set<int> sockets_;
    bool closing_ = false;
};

struct UiServer::Impl {
    UiApi& api;
    UiServerOptions options;
    UiListen listen;
    std::string token;
    int port = 0;
    UiHttpServer server;
    bool https = false;
    // The page's files, prepared beside the start (their compression is done while the browser starts).
    std::shared_future<std::shared_ptr<const UiFiles>> files =
        std::async(std::launch::async, [] { return std::make_shared<const UiFiles>(ui_assets()); }).share();
    std::thread thread;
    bool started = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> streams{0};

    Impl(UiApi& api, UiServerOptions o) : api(api), options(std::move(o)) {}

    // The Host header names this server (loopback: by a loopback name and its port).
    bool host_allowed(const std::string& host) const {
        if (!listen.loopback) return true;  // remote access: the token alone decides
        const std::string p = ":" + std::to_string(port);
        for (const auto& name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                 listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host})
            if (host == name + p) return true;
        return false;
    }

    // The page's files are served to anyone who names this server (they hold nothing of the
    // device, and the page asks for the token itself); a request of the API must come from this
    // page's own origin and carry the token in its Authorization header. Nothing else carries it: no
    // cookie (a browser would hand it to every server on the same host, whatever its port), no
    // address that could be kept in a history or sent on.
    httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
                       "script-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                       "form-action 'self'");
        const auto host = req.get_header_value("Host");
        if (!host_allowed(host)) {
            ui_refuse(res, 403, "the Host header does not name this server");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!req.path.starts_with("/api/")) {
            // An address of the earlier form, with the token as a parameter: the page again, the
            // token moved behind '#' where the page takes it from.
            if (req.method == "GET" && req.has_param("token")) {
                if (!same_token(req.get_param_value("token"), token)) {
                    ui_refuse(res, 401, "wrong access token");
                    return httplib::Server::HandlerResponse::Handled;
                }
                std::string location = req.path, sep = "?";
                for (const auto& [k, v] : req.params)
                    if (k != "token") {
                        location += sep + ui_encode(k) + "=" + ui_encode(v);
                        sep = "&";
                    }
                res.status = 303;
                res.set_header("Location", location + "#token=" + token);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != (https ? "https://" : "http://") + host) {
            ui_refuse(res, 403, "a request from another site");
            return httplib::Server::HandlerResponse::Handled;
        }
        // What the browser says of where a request comes from: only the page's own requests pass
        // (another port of the same host is "same-site", not "same-origin").
        if (req.has_header("Sec-Fetch-Site") && req.get_header_value("Sec-Fetch-Site") != "same-origin") {
            ui_refuse(res, 403, "a request from another site");
            return httplib::Server::HandlerResponse::Handled;
        }
        const auto authorization = req.get_header_value(kUiAuthorization);
        const std::string_view bearer(kUiBearer);
        if (!authorization.starts_with(bearer) || !same_token(std::string_view(authorization).substr(bearer.size()), token)) {
            ui_refuse(res, 401, "no access token: open the address ddhost ui printed, with its token");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void serve_file(const httplib::Request& req, httplib::Response& res) {
        bool versioned = false;
        const auto prepared = files;  // a copy of its own for each thread
        const UiFile* f = prepared.get()->find(req.path, versioned);
        if (!f) {
            ui_refuse(res, 404, "no such file");
            return;
        }
        const bool gzip = f->gzip && ui_accepts_gzip(req);
        const auto& etag = gzip ? f->gzip_etag : f->etag;
        res.headers.erase("Cache-Control");  // the API's no-store, set for every answer
        res.set_header("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache");
        res.set_header("ETag", etag);
        if (f->gzip) res.set_header("Vary", "Accept-Encoding");
        if (req.has_header("If-None-Match") && ui_etag_matches(req.get_header_value("If-None-Match"), etag)) {
            res.status = 304;
            return;
        }
        if (gzip) res.set_header("Content-Encoding", "gzip");
        ui_body(res, gzip ? f->gzip : f->body, f->type);
    }

    // The trend as server-sent events: a sample every `interval` seconds (0.2 to 60, default 1) as
    // `data: SAMPLE`, or `event: wait` with the reason while the device is busy, until the page
    // goes (seen at once, not at the next sample) or the server stops.
    void serve_trend_stream(const httplib::Request& req, httplib::Response& res) {
        double interval = 1;
        if (req.has_param("interval")) {
            try {
                interval = std::stod(req.get_param_value("interval"));
            } catch (const std::exception&) {
                interval = 0;
            }
            if (!(interval >= 0.2 && interval <= 60)) {
                ui_refuse(res, 400, "'interval' is 0.2 to 60 seconds");
                return;
            }
        }
        if (++streams > kUiMaxStreams) {
            --streams;
            ui_refuse(res, 503, "too many trend streams open: close another window's trend");
            return;
        }
        std::map<std::string, std::string> query;
        if (req.has_param("lang")) query["lang"] = req.get_param_value("lang");
        const auto period = std::chrono::milliseconds(static_cast<long long>(interval * 1000));
        const int client = ui_connection_socket;
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, query, period, client](std::size_t, httplib::DataSink& sink) {
                if (stopping) {
                    sink.done();
                    return true;
                }
                const auto out = api.handle({"GET", "/api/trend", query, {}});
                std::string event =
                    out.status == 200 ? "data: " + out.body + "\n\n" : "event: wait\ndata: " + out.body + "\n\n";
                if (!sink.write(event.data(), event.size())) return false;  // the page went away
                // Until the next sample: the client sends nothing more, so anything it does (closing,
                // above all) or the server's stop ends the stream now.
                pollfd p{client, POLLIN | POLLRDHUP, 0};
                const int n = ::poll(&p, 1, static_cast<int>(period.count()));
                if (n != 0 || stopping) sink.done();
                return true;
            },
            [this](bool) { --streams; });
    }

    void serve_api(const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/api/trend/stream" && req.method == "GET") {
            serve_trend_stream(req, res);
            return;
        }
        ApiRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.params)
            if (k != "token") r.query.emplace(k, v);
        r.body = req.body;
        auto out = api.handle(r);
        res.status = out.status;
        if (!out.filename.empty())
            res.set_header("Content-Disposition", "attachment; filename=\"" + ui_safe_filename(out.filename) + "\"");
        ui_answer(req, res, std::move(out.body), out.content_type);
    }
};

namespace {

// Why an address cannot be listened on: the system's reason, found by binding it once more.
std::string ui_bind_failure(const UiListen& listen) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(listen.port);
    if (::getaddrinfo(listen.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return "no such address";
    std::string why = "cannot bind";
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0)
            why = errno == EADDRINUSE ? "address already in use" : std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return why;
}

}  // namespace

UiServer::UiServer(UiApi& api, UiServerOptions options) : impl_(std::make_unique<Impl>(api, std::move(options))) {
    auto& m = *impl_;
    m.listen = check_server_options(m.options);
    m.server.tls = ui_tls_context(m.options);
    m.https = m.server.tls != nullptr;
    m.token = m.options.token.empty() ? random_token() : m.options.token;
    m.server.request_limit = m.options.request_limit;
    m.server.set_payload_max_length(kMaxDataSetBytes + 4096);
    // The port is this server's alone: a second server on it is refused (no SO_REUSEPORT sharing).
    m.server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    m.server.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) { return m.check(req, res); });
    const auto handler = [&m](const httplib::Request& req, httplib::Response& res) {
        if (req.path.starts_with("/api/")) m.serve_api(req, res);
        else if (req.method == "GET") m.serve_file(req, res);
        else ui_refuse(res, 405, "no such request");
    };
    m.server.Get(R"(/.*)", handler);
    m.server.Post(R"(/.*)", handler);
    if (m.listen.port == 0) {
        m.port = m.server.bind_to_any_port(m.listen.host);
        if (m.port < 0) throw UsageError("cannot listen on " + m.listen.host + ": " + ui_bind_failure(m.listen));
    } else {
        if (!m.server.bind_to_port(m.listen.host, m.listen.port))
            throw UsageError("cannot listen on " + m.options.listen + ": " + ui_bind_failure(m.listen));
        m.port = m.listen.port;
    }
}

UiServer::~UiServer() { stop(); }

void UiServer::start() {
    auto& m = *impl_;
    if (m.started) return;
    m.started = true;
    m.thread = std::thread([&m] { m.server.listen_after_bind(); });
}

void UiServer::stop() {
    auto& m = *impl_;
    m.stopping = true;
    // The device's work ends first (a waiting prompt answered No, a job stopped as a signal stops
    // it), so that no request waits on it; then no more connections are taken, and those open
    // (a slow client, a stream) are closed.
    m.api.shutdown();
    m.server.stop();
    m.server.close_connections();
    if (m.thread.joinable()) m.thread.join();
    m.started = false;
}

int UiServer::port() const { return impl_->port; }
const std::string& UiServer::token() const { return impl_->token; }

std::string UiServer::url() const {
    const auto& l = impl_->listen;
    std::string host = l.host;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // The token behind '#': the browser keeps it to the page and never sends it in a request.
    return (impl_->https ? "https://" : "http://") + host + ":" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

}  // namespace host
