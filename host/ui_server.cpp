// The HTTP server of the browser application. The only file that includes the HTTP library.
#include "host/ui_server.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <random>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "host/dataset.hpp"
#include "host/model.hpp"
#include "host/ui_assets.hpp"

namespace host {

namespace {

constexpr const char* kUiCookie = "ddhost_ui_token";

bool ui_is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// The value of one cookie in a Cookie header, or empty.
std::string ui_cookie(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        auto end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        auto part = header.substr(at, end - at);
        const auto first = part.find_first_not_of(' ');
        part = first == std::string::npos ? std::string() : part.substr(first);
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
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

void ui_refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
}

}  // namespace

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

struct UiServer::Impl {
    UiApi& api;
    UiServerOptions options;
    UiListen listen;
    std::string token;
    int port = 0;
    httplib::Server server;
    std::thread thread;
    bool started = false;
    // Ends the live streams when the server stops.
    std::mutex stream_mutex;
    std::condition_variable stream_cv;
    bool stopping = false;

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

    // Refuses a request that is not this page's: a foreign Host or Origin, no token or a wrong one.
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
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
            ui_refuse(res, 403, "a request from another site");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A page opened with the token in its address from elsewhere (the file `--open` hands to the
        // browser) is let in by the token itself; nothing else from another site is.
        const bool cross_site = req.get_header_value("Sec-Fetch-Site") == "cross-site";
        const bool page_with_token = req.method == "GET" && !req.path.starts_with("/api/") && req.has_param("token") &&
                                     req.get_header_value("Sec-Fetch-Mode") == "navigate";
        if (cross_site && !page_with_token) {
            ui_refuse(res, 403, "a request from another site");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_param("token")) {
            if (!same_token(req.get_param_value("token"), token)) {
                ui_refuse(res, 401, "wrong access token");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.set_header("Set-Cookie", std::string(kUiCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            // A page opened with the token in its address: the same page without it, the cookie set.
            // Reached from another site, it is served as it is: the browser would not send the cookie
            // on the rest of a navigation another site started.
            if (req.method == "GET" && !req.path.starts_with("/api/") && !cross_site) {
                std::string location = req.path, sep = "?";
                for (const auto& [k, v] : req.params)
                    if (k != "token") {
                        location += sep + ui_encode(k) + "=" + ui_encode(v);
                        sep = "&";
                    }
                res.status = 303;
                res.set_header("Location", location);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (!same_token(ui_cookie(req.get_header_value("Cookie"), kUiCookie), token)) {
            ui_refuse(res, 401, "no access token: open the address ddhost ui printed, with its token");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void serve_file(const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.path == "/" ? "/index.html" : req.path;
        for (const auto& a : ui_assets())
            if (a.path == path) {
                std::string type(a.content_type);
                if (type.starts_with("text/")) type += "; charset=utf-8";
                res.set_content(reinterpret_cast<const char*>(a.data), a.size, type.c_str());
                return;
            }
        ui_refuse(res, 404, "no such file");
    }

    // The trend as server-sent events: a sample every `interval` seconds (0.2 to 60, default 1) as
    // `data: SAMPLE`, or `event: wait` with the reason while the device is busy, until the page
    // goes or the server stops.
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
        std::map<std::string, std::string> query;
        if (req.has_param("lang")) query["lang"] = req.get_param_value("lang");
        const auto period = std::chrono::milliseconds(static_cast<long long>(interval * 1000));
        res.set_chunked_content_provider("text/event-stream", [this, query, period](std::size_t, httplib::DataSink& sink) {
            {
                std::lock_guard lock(stream_mutex);
                if (stopping) {
                    sink.done();
                    return true;
                }
            }
            const auto out = api.handle({"GET", "/api/trend", query, {}});
            std::string event = out.status == 200 ? "data: " + out.body + "\n\n" : "event: wait\ndata: " + out.body + "\n\n";
            if (!sink.write(event.data(), event.size())) return false;  // the page went away
            std::unique_lock lock(stream_mutex);
            stream_cv.wait_for(lock, period, [this] { return stopping; });
            return true;
        });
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
        res.set_content(out.body, out.content_type.c_str());
    }
};

UiServer::UiServer(UiApi& api, UiServerOptions options) : impl_(std::make_unique<Impl>(api, std::move(options))) {
    auto& m = *impl_;
    m.listen = check_listen(m.options.listen, m.options.allow_remote);
    m.token = m.options.token.empty() ? random_token() : m.options.token;
    m.server.set_payload_max_length(kMaxDataSetBytes + 4096);
    m.server.set_keep_alive_timeout(2);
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
        if (m.port < 0) throw UsageError("cannot listen on " + m.listen.host + " (no free port, or no such address)");
    } else {
        if (!m.server.bind_to_port(m.listen.host, m.listen.port))
            throw UsageError("cannot listen on " + m.options.listen + " (in use, or no such address)");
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
    {
        std::lock_guard lock(m.stream_mutex);
        m.stopping = true;
        m.stream_cv.notify_all();
    }
    // The device's work ends first (a waiting prompt answered No, a job stopped as a signal stops
    // it), so that no request waits on it; then the server stops.
    m.api.shutdown();
    m.server.stop();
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
    return "http://" + host + ":" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

}  // namespace host
