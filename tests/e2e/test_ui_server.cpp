// The browser application's server and JSON API, in process against the simulated transmitter:
// the access checks over HTTP, and the API's operations through the same handler the server calls.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/faults.hpp"
#include "device/parameters.hpp"
#include "device/transmitter.hpp"
#include "hart/frame.hpp"
#include "host/link/interrupt.hpp"
#include "host/model/model.hpp"
#include "host/sim/sim_transport.hpp"
#include "host/store/store.hpp"
#include "host/ui/ui_server.hpp"
#include "host/workflows/audit.hpp"
#include "host/workflows/lin_table.hpp"
#include "support/memory_store.hpp"
#include "support/http_client.hpp"
#include "support/run_tool.hpp"

namespace {

using nlohmann::json;

std::string ui_temp_file(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    return (dir / ("ui." + std::to_string(::getpid()) + "." + name)).string();
}

host::UiApiOptions ui_options(const std::string& dataset = {}) {
    host::UiApiOptions o;
    o.component = DD_TEST_COMPONENT;
    o.device = "sim";
    o.dataset = dataset;
    o.language = "en";
    return o;
}

struct UiAnswer {
    int status;
    json body;
};

UiAnswer ui_call(host::UiApi& api, const std::string& method, const std::string& path,
            std::map<std::string, std::string> query = {}, const std::string& body = {}) {
    auto r = api.handle({method, path, std::move(query), body});
    json j = nullptr;
    if (r.content_type == "application/json") j = json::parse(r.body);
    else j = r.body;
    return {r.status, j};
}

// Starts a job and follows it until it asks something or ends.
json ui_follow(host::UiApi& api, json job) {
    while (job["state"] == "running") {
        auto a = ui_call(api, "GET", "/api/jobs/" + std::to_string(job["id"].get<int>()),
                      {{"after", std::to_string(job["version"].get<int>())}});
        EXPECT_EQ(a.status, 200);
        job = a.body;
    }
    return job;
}

json ui_start(host::UiApi& api, const json& spec) {
    auto a = ui_call(api, "POST", "/api/jobs", {}, spec.dump());
    EXPECT_EQ(a.status, 202) << a.body.dump();
    return ui_follow(api, a.body);
}

json ui_answer(host::UiApi& api, const json& job, bool yes) {
    auto a = ui_call(api, "POST", "/api/jobs/" + std::to_string(job["id"].get<int>()) + "/answer", {},
                  json{{"yes", yes}}.dump());
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return ui_follow(api, a.body);
}

json ui_find_child(const json& menu, const std::string& name) {
    for (const auto& c : menu["children"])
        if (c["name"] == name) return c;
    return nullptr;
}

TEST(UiServerAccess, RequestsWithoutTheTokenOrFromAnotherSiteAreRefusedAndDoNothing) {
    host::UiApi api(ui_options());
    host::UiServer server(api, {"127.0.0.1:0", false, {}});
    server.start();
    const int port = server.port();
    const std::string token = server.token();
    ASSERT_EQ(token.size(), 32u);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + token};
    const std::string write = json{{"kind", "set"}, {"assignments", {{{"name", "parOperationCode"}, {"value", "716"}}}}}.dump();
    struct Case {
        const char* what;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no token", "/api/jobs", {}, 401},
        {"a wrong token", "/api/jobs", {{"Authorization", "Bearer " + std::string(32, '0')}}, 401},
        {"a token one digit short", "/api/jobs", {{"Authorization", "Bearer " + token.substr(1)}}, 401},
        {"the token without its scheme", "/api/jobs", {{"Authorization", token}}, 401},
        // The token travels in the header alone: a cookie or a parameter of the address would be
        // handed on (to every server of the host, into histories).
        {"the token as a cookie", "/api/jobs", {{"Cookie", "ddhost_ui_token=" + token}}, 401},
        {"the token as a parameter", "/api/jobs?token=" + token, {}, 401},
        {"a foreign Origin", "/api/jobs", {bearer, {"Origin", "http://evil.example"}}, 403},
        {"another port in Origin", "/api/jobs", {bearer, {"Origin", "http://127.0.0.1:1"}}, 403},
        {"a cross-site fetch", "/api/jobs", {bearer, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"a page of another port (same site)", "/api/jobs", {bearer, {"Sec-Fetch-Site", "same-site"}}, 403},
        {"typed into the address bar", "/api/jobs", {bearer, {"Sec-Fetch-Site", "none"}}, 403},
        {"a foreign Host (rebinding)", "/api/jobs", {bearer, {"Host", "evil.example:" + std::to_string(port)}}, 403},
    };
    for (const auto& c : cases) {
        const auto a = test::http_request(port, "POST", c.target, c.headers, write);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(a.headers.count("set-cookie"), 0u) << c.what;
    }
    // Nothing was started.
    const auto job = test::http_request(port, "GET", "/api/job", {bearer});
    ASSERT_EQ(job.status, 200);
    EXPECT_EQ(job.body, "null");

    // The page's files are served to anyone who names the server; they hold nothing of the device.
    // An address of the earlier form (the token as a parameter) is sent to the page with the token
    // behind '#', where the page takes it from; no cookie is set.
    const auto first = test::http_request(port, "GET", "/?token=" + token);
    EXPECT_EQ(first.status, 303);
    EXPECT_EQ(first.headers.at("location"), "/#token=" + token);
    EXPECT_EQ(first.headers.count("set-cookie"), 0u);
    EXPECT_EQ(test::http_request(port, "GET", "/?token=" + std::string(32, '0')).status, 401);
    const auto report = test::http_request(port, "GET", "/report.html?offline=1&token=" + token);
    EXPECT_EQ(report.status, 303);
    EXPECT_EQ(report.headers.at("location"), "/report.html?offline=1#token=" + token);
    // Opened from elsewhere (the file `--open` hands to the browser), the page is served.
    const auto opened = test::http_request(port, "GET", "/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}});
    EXPECT_EQ(opened.status, 200);
    EXPECT_NE(opened.body.find("<!doctype html>"), std::string::npos);
    EXPECT_EQ(opened.headers.count("set-cookie"), 0u);
    EXPECT_NE(opened.headers.at("content-security-policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(test::http_request(port, "GET", "/", {{"Host", "evil.example:" + std::to_string(port)}}).status, 403);
    // The same site's own requests pass with their Origin; files are served by exact name only.
    const auto info = test::http_request(port, "GET", "/api/info",
                                         {bearer, {"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(info.status, 200) << info.body;
    for (const auto* path : {"/../CMakeLists.txt", "/%2e%2e/etc/passwd", "/apps/ddhost/ui/app.js", "/nothing.html"})
        EXPECT_EQ(test::http_request(port, "GET", path).status, 404) << path;
    EXPECT_EQ(test::http_request(port, "GET", "/app.js").status, 200);
    // The trend as server-sent events.
    const auto stream = test::http_request(port, "GET", "/api/trend/stream?interval=0.2", {bearer}, {}, "}\n\n");
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.headers.at("content-type"), "text/event-stream");
    EXPECT_NE(stream.body.find("data: {"), std::string::npos) << stream.body;
    EXPECT_NE(stream.body.find("parMeasuredLevel"), std::string::npos) << stream.body;
    EXPECT_EQ(test::http_request(port, "GET", "/api/trend/stream?interval=0", {bearer}).status, 400);
    // The address printed has the token behind '#', never as something a request carries.
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port) + "/#token=" + token);
    server.stop();
}

// A gzip body decoded (by Debian's gzip).
std::string ui_gunzip(const std::string& data) {
    const auto file = ui_temp_file("body.gz");
    std::ofstream(file, std::ios::binary) << data;
    std::string out;
    if (FILE* gzip = ::popen(("gzip -dc '" + file + "'").c_str(), "r")) {
        char buf[8192];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, gzip)) > 0;) out.append(buf, n);
        EXPECT_EQ(::pclose(gzip), 0);
    }
    std::filesystem::remove(file);
    return out;
}

// The page's files carry a validator (a request with it is answered 304, without a body) and are
// compressed once, not per request; the page names them under a folder of their hash, kept by the
// browser for good. The API is never kept; the page's security headers go with every answer.
TEST(UiServerFiles, FilesAreValidatedCompressedOnceAndKeptOnlyTheApiIsNotStored) {
    host::UiApi api(ui_options());
    host::UiServer server(api, {"127.0.0.1:0", false, {}});
    server.start();
    const int port = server.port();
    const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + server.token()};
    const auto security = [](const test::HttpAnswer& a, const std::string& what) {
        EXPECT_EQ(a.headers.count("set-cookie"), 0u) << what;
        EXPECT_EQ(a.headers.count("content-security-policy"), 1u) << what;
        EXPECT_EQ(a.headers.count("x-content-type-options"), 1u) << what;
        EXPECT_EQ(a.headers.count("x-frame-options"), 1u) << what;
    };

    const auto page = test::http_request(port, "GET", "/");
    ASSERT_EQ(page.status, 200);
    security(page, "the page");
    EXPECT_EQ(page.headers.at("cache-control"), "no-cache");
    // src="/v/HASH/app.js", HASH 16 hexadecimal digits
    const auto app = page.body.find("/app.js\"");
    ASSERT_NE(app, std::string::npos) << page.body.substr(0, 600);
    const auto src = page.body.rfind("src=\"", app) + 5;
    const std::string folder = page.body.substr(src, app - src);
    ASSERT_EQ(folder.size(), 19u) << folder;
    EXPECT_EQ(folder.rfind("/v/", 0), 0u) << folder;
    EXPECT_EQ(folder.find_first_not_of("0123456789abcdef", 3), std::string::npos) << folder;
    EXPECT_EQ(page.body.find("=\"/style.css\""), std::string::npos);
    EXPECT_NE(page.body.find("=\"" + folder + "/style.css\""), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/report.html\""), std::string::npos);  // a page: at its own name

    for (const std::string name : {"/app.js", "/style.css", "/", "/report.html"}) {
        const bool is_page = name == "/" || name == "/report.html";
        const auto plain = test::http_request(port, "GET", name);
        ASSERT_EQ(plain.status, 200) << name;
        const auto etag = plain.headers.at("etag");
        EXPECT_EQ(plain.headers.at("cache-control"), "no-cache") << name;
        EXPECT_EQ(plain.headers.count("content-encoding"), 0u) << name;
        // Asked again with its validator (as the browser does, weak or not): 304 and no body.
        for (const auto& validator : {etag, "W/" + etag, "\"other\", " + etag}) {
            const auto again = test::http_request(port, "GET", name, {{"If-None-Match", validator}});
            EXPECT_EQ(again.status, 304) << name << " " << validator;
            EXPECT_TRUE(again.body.empty()) << name;
            EXPECT_EQ(again.headers.at("etag"), etag) << name;
            security(again, name + " 304");
        }
        EXPECT_EQ(test::http_request(port, "GET", name, {{"If-None-Match", "\"other\""}}).status, 200) << name;
        // Compressed for a client that takes gzip, the same bytes once decoded, with a validator of
        // its own; a client that takes only brotli gets the bytes as they are.
        const auto packed = test::http_request(port, "GET", name, {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_EQ(packed.status, 200) << name;
        EXPECT_EQ(packed.headers.at("content-encoding"), "gzip") << name;
        EXPECT_EQ(packed.headers.at("vary"), "Accept-Encoding") << name;
        EXPECT_NE(packed.headers.at("etag"), etag) << name;
        EXPECT_EQ(ui_gunzip(packed.body), plain.body) << name;
        EXPECT_EQ(test::http_request(port, "GET", name, {{"Accept-Encoding", "gzip"}, {"If-None-Match", packed.headers.at("etag")}})
                      .status, 304) << name;
        for (const auto* refused : {"br", "gzip;q=0, br", "identity"}) {
            const auto raw = test::http_request(port, "GET", name, {{"Accept-Encoding", refused}});
            EXPECT_EQ(raw.headers.count("content-encoding"), 0u) << name << " " << refused;
            EXPECT_EQ(raw.body, plain.body) << name << " " << refused;
        }
        // Under the folder of the hash: the same file, kept for a year; a page is not there.
        const auto kept = test::http_request(port, "GET", folder + (name == "/" ? "/index.html" : name));
        if (is_page) {
            EXPECT_EQ(kept.status, 404) << name;
        } else {
            ASSERT_EQ(kept.status, 200) << name;
            EXPECT_EQ(kept.body, plain.body) << name;
            EXPECT_EQ(kept.headers.at("etag"), etag) << name;
            EXPECT_NE(kept.headers.at("cache-control").find("max-age=31536000"), std::string::npos) << name;
            security(kept, name + " kept");
        }
    }
    // Files by exact name only, in the hash's folder too.
    for (const std::string& path : {std::string("/v/0123456789abcdef/app.js"), folder + "/../app.js", folder + "app.js",
                                   folder + "/", folder + "/nothing.js"})
        EXPECT_EQ(test::http_request(port, "GET", path).status, 404) << path;

    // The API: never stored, never answered 304; a large answer compressed for a client that takes it.
    const std::string variable = "/api/variable?name=parDistanceUnit";
    const auto plain = test::http_request(port, "GET", variable, {bearer});
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.headers.at("cache-control"), "no-store");
    EXPECT_EQ(plain.headers.count("etag"), 0u);
    ASSERT_GT(plain.body.size(), 1024u);
    const auto packed = test::http_request(port, "GET", variable, {bearer, {"Accept-Encoding", "gzip"}, {"If-None-Match", "*"}});
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(packed.headers.at("cache-control"), "no-store");
    EXPECT_EQ(packed.headers.at("content-encoding"), "gzip");
    EXPECT_EQ(ui_gunzip(packed.body), plain.body);
    const auto refused = test::http_request(port, "GET", "/api/info", {{"If-None-Match", "*"}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.headers.at("cache-control"), "no-store");
    EXPECT_EQ(test::http_request(port, "GET", "/nothing.js").headers.at("cache-control"), "no-store");
    server.stop();
}

// A file that changes gets another validator, and the pages another folder for the files; a file
// that does not keeps its validator.
TEST(UiServerFiles, AChangedFileHasAnotherValidatorAndAnotherAddress) {
    const std::string page = "<!doctype html><link href=\"/a.css\"><script src=\"/a.js\"></script><a href=\"/b.html\">";
    const std::string a1 = "let a = 1;", a2 = "let a = 2;", css = "body { margin: 0 }";
    const auto asset = [](const char* path, const char* type, const std::string& text) {
        return host::UiAsset{path, type, reinterpret_cast<const unsigned char*>(text.data()), text.size()};
    };
    const host::UiFiles before({asset("/index.html", "text/html", page), asset("/a.js", "text/javascript", a1),
                                asset("/a.css", "text/css", css)});
    const host::UiFiles after({asset("/index.html", "text/html", page), asset("/a.js", "text/javascript", a2),
                               asset("/a.css", "text/css", css)});
    bool versioned = false;
    const auto* index = before.find("/", versioned);
    ASSERT_TRUE(index);
    EXPECT_FALSE(versioned);
    EXPECT_EQ(*index->body, "<!doctype html><link href=\"" + before.prefix() + "/a.css\"><script src=\"" + before.prefix() +
                                "/a.js\"></script><a href=\"/b.html\">");
    EXPECT_NE(before.prefix(), after.prefix());
    EXPECT_NE(before.find("/a.js", versioned)->etag, after.find("/a.js", versioned)->etag);
    EXPECT_NE(before.find("/index.html", versioned)->etag, after.find("/index.html", versioned)->etag);
    EXPECT_EQ(before.find("/a.css", versioned)->etag, after.find("/a.css", versioned)->etag);
    ASSERT_TRUE(after.find(after.prefix() + "/a.js", versioned));
    EXPECT_TRUE(versioned);
    EXPECT_EQ(*after.find(after.prefix() + "/a.js", versioned)->body, a2);
    EXPECT_FALSE(after.find(before.prefix() + "/a.js", versioned));
    EXPECT_FALSE(after.find(after.prefix() + "/index.html", versioned));
}

// Every route of the API, taken from the list the API dispatches on (a route added later is
// checked here without anyone remembering to): refused without the token and from another site,
// and answered (whatever the answer) with the token from the page itself.
TEST(UiServerAccess, EveryRouteRefusesRequestsWithoutTheTokenOrFromAnotherSite) {
    host::UiApi api(ui_options());
    host::UiServer server(api, {"127.0.0.1:0", false, {}});
    server.start();
    const int port = server.port();
    const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + server.token()};
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;  // 0: neither 401 nor 403
    };
    const std::vector<Case> cases = {
        {"no token", {}, 401},
        {"no token, from the page", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, 401},
        {"a wrong token", {{"Authorization", "Bearer " + std::string(32, 'a')}}, 401},
        {"the token as a cookie", {{"Cookie", "ddhost_ui_token=" + server.token()}}, 401},
        {"cross-site", {bearer, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"another port of the host", {bearer, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:1"}}, 403},
        {"another port, no Origin", {bearer, {"Sec-Fetch-Site", "same-site"}}, 403},
        {"the page itself", {bearer, {"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, 0},
    };
    ASSERT_FALSE(host::ui_routes().empty());
    for (const auto& route : host::ui_routes()) {
        std::string path = route.path;
        if (const auto id = path.find("{id}"); id != std::string::npos) path.replace(id, 4, "1");
        ASSERT_NE(host::ui_find_route(route.method, path), nullptr) << path;
        for (const auto& c : cases) {
            // The status line and headers are enough (a stream would go on).
            const auto a = test::http_request(port, route.method, path + "?interval=60", c.headers, {}, "\r\n\r\n");
            if (c.status) EXPECT_EQ(a.status, c.status) << route.method << " " << path << ", " << c.what;
            else EXPECT_TRUE(a.status != 401 && a.status != 403 && a.status != 0) << route.method << " " << path << ": " << a.status;
        }
    }
    // None of the refused requests started anything.
    EXPECT_EQ(test::http_request(port, "GET", "/api/job", {bearer}).body, "null");
    server.stop();
}

// A client that connects and sends the start of a request, and then nothing.
struct UiSlowClient {
    int fd = -1;
    UiSlowClient(int port, const std::string& start) {
        fd = test::connect_loopback(port);
        if (fd < 0) return;
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    }
    ~UiSlowClient() {
        if (fd >= 0) ::close(fd);
    }
    // Whether the server has closed the connection (without waiting).
    bool closed_by_server() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    // Waits until the server closes the connection (whatever it sent before); false if it still
    // holds it after `seconds`.
    bool wait_closed(int seconds) const {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, seconds * 1000) <= 0) return false;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }
    UiSlowClient(const UiSlowClient&) = delete;
    UiSlowClient& operator=(const UiSlowClient&) = delete;
};

// Clients that never finish their request, and open trend streams, hold no thread that another
// request needs: a request is answered while they are all still connected. Stopping the server
// closes them all, however long their requests may take.
TEST(UiServerRobustness, SlowClientsAndStreamsDoNotBlockRequestsAndStopClosesThem) {
    host::UiApi api(ui_options());
    host::UiServerOptions options{"127.0.0.1:0", false, {}};
    options.request_limit = std::chrono::minutes(10);  // longer than the test: only stop() ends them
    auto server = std::make_unique<host::UiServer>(api, options);
    server->start();
    const int port = server->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string auth = "Authorization: Bearer " + server->token() + "\r\n";
    std::vector<std::unique_ptr<UiSlowClient>> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<UiSlowClient>(port, "GET /api/info HTTP/1.1\r\n" + host));
        ASSERT_GE(slow.back()->fd, 0);
    }
    // Streams up to their cap, each read up to its first sample.
    std::vector<std::unique_ptr<UiSlowClient>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<UiSlowClient>(
            port, "GET /api/trend/stream?interval=60 HTTP/1.1\r\n" + host + auth + "\r\n"));
        std::string got;
        char buf[4096];
        while (got.find("\n\n") == std::string::npos) {
            const auto n = ::recv(streams.back()->fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
    }
    // One stream more is refused at once (the streams are capped, well below the connections).
    const auto fifth = test::http_request(port, "GET", "/api/trend/stream?interval=60",
                                          {{"Authorization", "Bearer " + server->token()}}, {}, "\r\n\r\n");
    EXPECT_EQ(fifth.status, 503) << fifth.body;
    // A normal request is answered while every slow client and stream is still connected.
    const auto info = test::http_request(port, "GET", "/api/info", {{"Authorization", "Bearer " + server->token()}});
    EXPECT_EQ(info.status, 200) << info.body;
    for (const auto& c : slow) EXPECT_FALSE(c->closed_by_server());
    for (const auto& c : streams) EXPECT_FALSE(c->closed_by_server());
    // A stream whose client went ends then, not a sample interval later: its place is free for
    // another (the interval is a minute; the place comes back long before).
    streams.pop_back();
    bool reopened = false;
    for (int tries = 0; tries < 300 && !reopened; ++tries) {
        const auto again = test::http_request(port, "GET", "/api/trend/stream?interval=60",
                                              {{"Authorization", "Bearer " + server->token()}}, {}, "\r\n\r\n");
        reopened = again.status == 200;
        if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reopened) << "a stream whose client left still holds its place";
    // Stop returns with the slow clients and streams connected, and has closed them.
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::minutes(2)), std::future_status::ready)
        << "stop() waits for clients that never finish their requests";
    for (const auto& c : slow) EXPECT_TRUE(c->wait_closed(60));
    for (const auto& c : streams) EXPECT_TRUE(c->wait_closed(60));
}

// A client has a time for its request: one that sends a header line now and then is disconnected
// when it is over, and was never answered.
TEST(UiServerRobustness, ARequestNotSentWithinTheLimitIsDropped) {
    host::UiApi api(ui_options());
    host::UiServerOptions options{"127.0.0.1:0", false, {}};
    options.request_limit = std::chrono::milliseconds(1500);
    host::UiServer server(api, options);
    server.start();
    const int port = server.port();
    UiSlowClient client(port, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    // A header line every 0.4 s, each well within any per-read timeout, until the server hangs up.
    bool dropped = false;
    std::string answer;
    for (int i = 0; i < 100 && !dropped; ++i) {
        if (::send(client.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) <= 0) dropped = true;
        pollfd p{client.fd, POLLIN, 0};
        if (::poll(&p, 1, 400) > 0) {
            char buf[512];
            const auto n = ::recv(client.fd, buf, sizeof buf, 0);
            if (n <= 0) dropped = true;
            else answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_TRUE(dropped) << answer;
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    // The server serves on.
    EXPECT_EQ(test::http_request(port, "GET", "/api/info", {{"Authorization", "Bearer " + server.token()}}).status, 200);
    server.stop();
}

// An answer goes out in parts (its head, then its body): the server's end of a connection sends
// each at once (TCP_NODELAY), else the body waits for the client to acknowledge the head, which a
// client kept open delays by up to 40 ms for every answer.
TEST(UiServerRobustness, TheServersEndOfAConnectionSendsWithoutWaiting) {
    host::UiApi api(ui_options());
    host::UiServer server(api, {"127.0.0.1:0", false, {}});
    server.start();
    const int fd = test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // answered, the connection kept open
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    // The server's end of this connection, among this process's sockets: its peer is this client.
    int server_end = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int other = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t a = sizeof local, b = sizeof peer;
        if (other == fd || ::getsockname(other, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
            ::getpeername(other, reinterpret_cast<sockaddr*>(&peer), &b) != 0 || local.sin_family != AF_INET)
            continue;
        if (ntohs(local.sin_port) == server.port() && peer.sin_port == mine.sin_port) server_end = other;
    }
    ASSERT_GE(server_end, 0) << "the server's end of the connection was not found";
    int nodelay = 0;
    len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    ::close(fd);
    server.stop();
}

// The port is the server's alone: a second server on it fails with the reason, and so does the
// tool (exit status 2), instead of sharing the port.
TEST(UiServerRobustness, ASecondServerOnAPortInUseFails) {
    host::UiApi api(ui_options());
    host::UiServer first(api, {"127.0.0.1:0", false, {}});
    first.start();
    const std::string listen = "127.0.0.1:" + std::to_string(first.port());
    try {
        host::UiServer second(api, {listen, false, {}});
        ADD_FAILURE() << "a second server listens on " << listen;
    } catch (const host::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("address already in use"), std::string::npos) << e.what();
    }
    const auto tool = test::run_ddhost("ui --listen " + listen);
    EXPECT_EQ(tool.status, 2) << tool.out << tool.err;
    EXPECT_NE(tool.err.find("address already in use"), std::string::npos) << tool.err;
    EXPECT_EQ(tool.out.find("token="), std::string::npos) << tool.out;
    // The first one still answers.
    EXPECT_EQ(test::http_request(first.port(), "GET", "/api/info", {{"Authorization", "Bearer " + first.token()}}).status, 200);
    first.stop();
}

TEST(UiServerAccess, ListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        bool loopback;
        int port;
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.1:0", true, true, 0},
                                           {"localhost:8080", true, true, 8080},
                                           {"[::1]:9000", true, true, 9000},
                                           {":0", true, true, 0},
                                           {"0.0.0.0:8080", true, false, 8080},
                                           {"192.168.1.5:80", true, false, 80},
                                           {"127.0.0.1", false, false, 0},
                                           {"127.0.0.1:70000", false, false, 0},
                                           {"127.0.0.1:x", false, false, 0}}) {
        if (!c.ok) {
            EXPECT_THROW(host::parse_listen(c.text), host::UsageError) << c.text;
            continue;
        }
        const auto l = host::parse_listen(c.text);
        EXPECT_EQ(l.loopback, c.loopback) << c.text;
        EXPECT_EQ(l.port, c.port) << c.text;
    }
    // Another machine's reach needs the explicit permission; nothing is bound without it.
    host::UiApi api(ui_options());
    EXPECT_THROW(host::UiServer(api, {"0.0.0.0:0", false, {}}), host::UsageError);
    EXPECT_TRUE(host::same_token("abc", "abc"));
    EXPECT_FALSE(host::same_token("abc", "abd"));
    EXPECT_FALSE(host::same_token("abc", "abcd"));
    EXPECT_FALSE(host::same_token("", ""));
    EXPECT_NE(host::random_token(), host::random_token());
}

TEST(UiServerTool, RefusesARemoteAddressWithoutPermissionAndStopsCleanlyOnASignal) {
    // Refused before the device is opened.
    const auto remote = test::run_ddhost("ui --listen 0.0.0.0:0");
    EXPECT_EQ(remote.status, 2);
    EXPECT_NE(remote.err.find("--allow-remote"), std::string::npos) << remote.err;
    EXPECT_EQ(remote.out.find("token="), std::string::npos) << remote.out;
    // Started, it prints its address; SIGINT stops it with status 0.
    const auto out = ui_temp_file("serve.out");
    const std::string script = std::string("'") + DD_TEST_DDHOST + "' --component '" + DD_TEST_COMPONENT + "' ui >'" +
                               out + "' 2>&1 & pid=$!; i=0; while [ $i -lt 300 ]; do grep -q token= '" + out +
                               "' && break; sleep 0.1; i=$((i+1)); done; kill -INT $pid; wait $pid; echo status=$? >>'" +
                               out + "'";
    ASSERT_EQ(std::system(script.c_str()), 0);
    const auto text = test::slurp(out);
    EXPECT_NE(text.find("ddhost ui: http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("ddhost ui: stopped"), std::string::npos) << text;
    EXPECT_NE(text.find("status=0"), std::string::npos) << text;
    std::filesystem::remove(out);
}

// The HTTP library and its compression are the browser server's, a library that `ddhost ui` alone
// loads: another command's process never maps them; `ddhost ui`'s does, and serves. (TLS is not
// among them: the secured HART-IP transport is the host's own.)
TEST(UiServerTool, OnlyTheUiCommandMapsTheHttpLibraryAndItServes) {
    const std::vector<std::string> http_parts = {"ddhost_ui_server.so", "libcpp-httplib", "libbrotli"};
    // Every library a process loads, as the dynamic loader reports it (those it loads later included).
    for (const std::string command : {"info", "get parOperationCode", "--help"}) {
        const auto log = ui_temp_file("loader.log");
        const std::string line = "LD_DEBUG=libs '" + std::string(DD_TEST_DDHOST) + "' --component '" + DD_TEST_COMPONENT +
                                 "' " + command + " >/dev/null 2>'" + log + "'";
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
        const auto text = test::slurp(log);
        std::filesystem::remove(log);
        // (the log names what the program loads at run time: for `--help` nothing, else the component)
        ASSERT_NE(text.find("libstdc++"), std::string::npos) << command << ": no loader log\n" << text;
        if (command != "--help") {
            EXPECT_NE(text.find("QPK5A_3C_0401.so"), std::string::npos) << command << '\n' << text;
        }
        for (const auto& part : http_parts) EXPECT_EQ(text.find(part), std::string::npos) << command << " loads " << part;
    }

    const auto out = ui_temp_file("mapped.out");
    const std::string program = DD_TEST_DDHOST, component = DD_TEST_COMPONENT;
    std::vector<std::string> words = {program, "--component", component, "ui"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    std::string text;
    for (int i = 0; i < 300 && (text = test::slurp(out)).find("token=") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto at = text.find("http://127.0.0.1:"), hash = text.find("/#token=");
    if (at == std::string::npos || hash == std::string::npos) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "ddhost ui did not start:\n" << text;
    }
    const std::string maps = test::slurp("/proc/" + std::to_string(pid) + "/maps");
    for (const auto& part : http_parts) EXPECT_NE(maps.find(part), std::string::npos) << "ddhost ui does not map " << part;
    const int port = std::stoi(text.substr(at + 17, hash - at - 17));
    const std::string token = text.substr(hash + 8, 32);
    const auto page = test::http_request(port, "GET", "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body.substr(0, 200);
    const auto info = test::http_request(port, "GET", "/api/info", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(info.status, 200) << info.body;
    EXPECT_NE(info.body.find("\"connected\":true"), std::string::npos) << info.body.substr(0, 400);
    ::kill(pid, SIGINT);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(test::slurp(out).find("ddhost ui: stopped"), std::string::npos) << test::slurp(out);
    std::filesystem::remove(out);
}

// A browser server that is missing, not one, or not loadable is a one-line error before the device
// is opened (here one that nothing answers, which would be an error of its own) or anything is served.
TEST(UiServerTool, AServerLibraryThatCannotBeUsedIsAOneLineError) {
    const auto not_elf = ui_temp_file("not-a-library.so");
    std::ofstream(not_elf) << "not a library\n";
    struct Case {
        std::string path;
        const char* says;
    };
    for (const auto& c : std::vector<Case>{{ui_temp_file("missing.so"), "no such file"},
                                           {DD_TEST_COMPONENT, "not the browser server"},
                                           {DD_TEST_PLAIN_LIBRARY, "not the browser server"},
                                           {not_elf, "cannot load"}}) {
        const auto log = ui_temp_file("plugin.err");
        const std::string line = "DDHOST_UI_SERVER='" + c.path + "' '" + std::string(DD_TEST_DDHOST) + "' --component '" +
                                 DD_TEST_COMPONENT + "' --device hartip://127.0.0.1:9 ui >/dev/null 2>'" + log + "'";
        const int raw = std::system(line.c_str());
        const auto err = test::slurp(log);
        std::filesystem::remove(log);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << c.path << ": " << raw;
        EXPECT_EQ(err.rfind("ddhost: the browser server " + c.path + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    std::filesystem::remove(not_elf);
}

// A certificate for 127.0.0.1 and its key, made once per run with the openssl command; a key of no
// certificate here; the certificate's key under a passphrase. Removed when the tests end.
struct UiTestCertificate {
    std::string cert, key, other_key, locked_key;
    ~UiTestCertificate() {
        for (const auto* f : {&cert, &key, &other_key, &locked_key})
            if (!f->empty()) std::filesystem::remove(*f);
    }
};

const UiTestCertificate& ui_certificate() {
    static const UiTestCertificate made = [] {
        UiTestCertificate c{ui_temp_file("cert.pem"), ui_temp_file("key.pem"), ui_temp_file("other-key.pem"),
                            ui_temp_file("locked-key.pem")};
        const std::string line =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout '" + c.key + "' -out '" + c.cert + "' 2>/dev/null"
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + c.other_key + "'"
            " && openssl pkey -in '" + c.key + "' -aes128 -passout pass:secret -out '" + c.locked_key + "'";
        if (std::system(line.c_str()) != 0) c.cert.clear();
        return c;
    }();
    return made;
}

// Over HTTPS the page and the API are served as over HTTP: a write goes through and the device has
// the value afterwards; a request whose Origin is the same address over plain HTTP is another site
// and changes nothing; plain HTTP to the port is answered only with a 400 that says to use HTTPS;
// no answer sets a cookie (the token
// travels in the Authorization header alone). A client that never starts its handshake is dropped
// when its time is over, and others are served meanwhile.
TEST(UiServerTls, ThePageAndTheApiOverHttpsAndNothingInClear) {
    const auto& c = ui_certificate();
    ASSERT_FALSE(c.cert.empty()) << "the openssl command could not make a test certificate";
    auto device = std::make_shared<device::Transmitter>();
    auto api_options = ui_options();
    api_options.open = [device](host::DeviceModel& model) {
        auto session = std::make_unique<host::Session>(model, std::make_unique<host::InProcessTransport>(device));
        session->connect();
        return session;
    };
    host::UiApi api(api_options);
    host::UiServerOptions options{"127.0.0.1:0", false, {}};
    options.tls_cert = c.cert;
    options.tls_key = c.key;
    options.request_limit = std::chrono::milliseconds(1500);
    host::UiServer server(api, options);
    server.start();
    const int port = server.port();
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(server.url(), origin + "/#token=" + server.token());
    const std::vector<std::pair<std::string, std::string>> own = {
        {"Authorization", "Bearer " + server.token()}, {"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}};
    UiSlowClient silent(port, "");  // connected, no handshake
    ASSERT_GE(silent.fd, 0);

    std::vector<test::HttpAnswer> answers;
    answers.push_back(test::https_request(port, c.cert, "GET", "/"));
    EXPECT_EQ(answers.back().status, 200);
    EXPECT_NE(answers.back().body.find("<!doctype html>"), std::string::npos) << answers.back().body.substr(0, 200);
    answers.push_back(test::https_request(port, c.cert, "GET", "/?token=" + server.token()));
    EXPECT_EQ(answers.back().status, 303);

    ASSERT_EQ(device->distance_unit(), 45);
    const auto set = [](const char* unit) {
        return json{{"kind", "set"},
                    {"assignments", {{{"name", "parOperationCode"}, {"value", "716"}}, {{"name", "parDistanceUnit"}, {"value", unit}}}}}
            .dump();
    };
    answers.push_back(test::https_request(port, c.cert, "POST", "/api/jobs", own, set("ft")));
    ASSERT_EQ(answers.back().status, 202) << answers.back().body;
    auto job = json::parse(answers.back().body);
    while (job["state"] == "running") {
        answers.push_back(test::https_request(port, c.cert, "GET",
                                              "/api/jobs/" + std::to_string(job["id"].get<int>()) +
                                                  "?after=" + std::to_string(job["version"].get<int>()),
                                              own));
        ASSERT_EQ(answers.back().status, 200) << answers.back().body;
        job = json::parse(answers.back().body);
    }
    EXPECT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(device->distance_unit(), 44);

    auto plain_origin = own;
    plain_origin[1].second = "http://127.0.0.1:" + std::to_string(port);
    answers.push_back(test::https_request(port, c.cert, "POST", "/api/jobs", plain_origin, set("m")));
    EXPECT_EQ(answers.back().status, 403) << answers.back().body;
    answers.push_back(test::https_request(port, c.cert, "GET", "/api/job", own));
    EXPECT_EQ(answers.back().status, 200);
    EXPECT_EQ(answers.back().body.find("\"m\""), std::string::npos) << answers.back().body;
    EXPECT_EQ(device->distance_unit(), 44);

    for (const auto* target : {"/", "/api/info"}) {
        const auto clear = test::http_request(port, "GET", target, {own[0]});
        EXPECT_EQ(clear.status, 400) << target;
        EXPECT_NE(clear.body.find("https://"), std::string::npos) << clear.body;
        EXPECT_EQ(clear.body.find("Sondrix"), std::string::npos) << clear.body;
    }
    EXPECT_EQ(test::https_request(port, c.cert, "GET", "/api/info", own).status, 200);
    for (const auto& a : answers) EXPECT_EQ(a.headers.count("set-cookie"), 0u) << a.status << " " << a.body.substr(0, 200);

    EXPECT_TRUE(silent.wait_closed(60)) << "a client without a handshake holds its connection";
    EXPECT_EQ(test::https_request(port, c.cert, "GET", "/api/info", own).status, 200);
    server.stop();
}

// The tool: plain HTTP to other machines only with --insecure-http; HTTPS there without it; a
// certificate or key it cannot use is a one-line error (status 2) before the device is opened (one
// that nothing answers here, which would be an error of its own) and before anything is served.
TEST(UiServerTool, RemotePlainHttpOnlyWhenAskedForAndCertificatesItCannotUseAreOneLineErrors) {
    const auto& c = ui_certificate();
    ASSERT_FALSE(c.cert.empty()) << "the openssl command could not make a test certificate";
    struct Refused {
        std::string args;
        const char* says;
    };
    const std::string remote = "--listen 0.0.0.0:0 --allow-remote";
    for (const auto& r : std::vector<Refused>{
             {remote, "--insecure-http"},
             {"--tls-cert '" + c.cert + "'", "both --tls-cert"},
             {"--tls-key '" + c.key + "'", "both --tls-cert"},
             {"--tls-cert '" + c.cert + ".missing' --tls-key '" + c.key + "'", "cannot read it: No such file"},
             {"--tls-cert '" + c.cert + "' --tls-key /", "--tls-key /: cannot read it"},
             {"--tls-cert '" + c.key + "' --tls-key '" + c.key + "'", "not a certificate"},
             {"--tls-cert '" + c.cert + "' --tls-key '" + c.cert + "'", "not a private key"},
             {"--tls-cert '" + c.cert + "' --tls-key '" + c.locked_key + "'", "without a passphrase"},
             {"--tls-cert '" + c.cert + "' --tls-key '" + c.other_key + "'", "is not the private key of the certificate"},
             {"--tls-cert '" + c.cert + "' --tls-key '" + c.key + "' --insecure-http", "not both"},
         }) {
        const auto run = test::run_ddhost("--device hartip://127.0.0.1:9 ui " + r.args + " </dev/null");
        EXPECT_EQ(run.status, 2) << r.args << '\n' << run.err;
        EXPECT_EQ(run.err.rfind("ddhost: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << r.args << '\n' << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out.find("token="), std::string::npos) << run.out;
    }
    // Served, then stopped with SIGINT: plain HTTP when asked for (with a warning that says so),
    // HTTPS without asking.
    struct Served {
        std::string args;
        const char* address;
        bool in_clear;
    };
    for (const auto& s : std::vector<Served>{{remote + " --insecure-http", "ddhost ui: http://127.0.0.1:", true},
                                             {remote + " --tls-cert '" + c.cert + "' --tls-key '" + c.key + "'",
                                              "ddhost ui: https://127.0.0.1:", false}}) {
        const auto out = ui_temp_file("remote.out");
        const std::string script = std::string("'") + DD_TEST_DDHOST + "' --component '" + DD_TEST_COMPONENT + "' ui " +
                                   s.args + " >'" + out + "' 2>&1 & pid=$!; i=0; while [ $i -lt 300 ]; do grep -q token= '" +
                                   out + "' && break; sleep 0.1; i=$((i+1)); done; kill -INT $pid; wait $pid; echo status=$? >>'" +
                                   out + "'";
        ASSERT_EQ(std::system(script.c_str()), 0);
        const auto text = test::slurp(out);
        std::filesystem::remove(out);
        EXPECT_NE(text.find(s.address), std::string::npos) << s.args << '\n' << text;
        EXPECT_NE(text.find("status=0"), std::string::npos) << s.args << '\n' << text;
        EXPECT_EQ(text.find("in clear") != std::string::npos, s.in_clear) << s.args << '\n' << text;
    }
}

TEST(UiApi, IdentityStatusMenusAndTheEditor) {
    host::UiApi api(ui_options());
    auto info = ui_call(api, "GET", "/api/info");
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.body["device_name"], "Sondrix M / KTV 7x / V4.xx");
    EXPECT_TRUE(info.body["connected"].get<bool>());
    EXPECT_EQ(info.body["identity"]["device_revision"], 4);
    // The page sizes its table by what the server says, the profile's size.
    EXPECT_EQ(info.body["table_points"], host::kLinPoints);

    auto status = ui_call(api, "GET", "/api/status");
    ASSERT_EQ(status.status, 200) << status.body.dump();
    EXPECT_EQ(status.body["tag"], "LT-101");
    EXPECT_GE(status.body["status"].size(), 7u);  // the device status and the six bytes of command 48

    auto icon = api.handle({"GET", "/api/icon.bmp", {}, {}});
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body.substr(0, 2), "BM");

    auto outline = ui_call(api, "GET", "/api/outline");
    ASSERT_EQ(outline.status, 200) << outline.body.dump();
    EXPECT_EQ(outline.body["name"], "root_menu");
    EXPECT_FALSE(outline.body["children"].empty());

    // A menu's variables come with the values read now, their units and ages.
    auto menu = ui_call(api, "GET", "/api/menu", {{"name", "root_menu"}});
    ASSERT_EQ(menu.status, 200) << menu.body.dump();
    bool any_submenu = false;
    for (const auto& c : menu.body["children"]) any_submenu = any_submenu || c["kind"] == "menu";
    EXPECT_TRUE(any_submenu);
    auto basic = ui_call(api, "GET", "/api/menu", {{"name", "CALIBRATION"}});
    ASSERT_EQ(basic.status, 200) << basic.body.dump();
    const auto empty = ui_find_child(basic.body, "parEmptyCalibration");
    ASSERT_FALSE(empty.is_null()) << basic.body.dump();
    EXPECT_EQ(empty["value"], "15.000");
    EXPECT_EQ(empty["unit"], "m");
    EXPECT_EQ(empty["origin"], "device");
    EXPECT_TRUE(empty["age"].is_number());

    auto unit = ui_call(api, "GET", "/api/variable", {{"name", "parDistanceUnit"}});
    ASSERT_EQ(unit.status, 200) << unit.body.dump();
    EXPECT_EQ(unit.body["editor"], "enum");
    EXPECT_EQ(unit.body["value"], 45);
    EXPECT_FALSE(unit.body["choices"].empty());
    EXPECT_EQ(ui_call(api, "GET", "/api/variable", {{"name", "noSuchVariable"}}).status, 400);
    EXPECT_EQ(ui_call(api, "GET", "/api/menu", {{"name", "noSuchMenu"}}).status, 400);
    EXPECT_EQ(ui_call(api, "GET", "/api/nothing").status, 404);

    auto report = ui_call(api, "GET", "/api/report");
    ASSERT_EQ(report.status, 200) << report.body.dump();
    EXPECT_EQ(report.body["menu"]["name"], "menu_Print_Online");
    EXPECT_FALSE(report.body["menu"]["children"].empty());

    // A sample carries the wall-clock time it was read at (milliseconds since 1970), between the
    // request and its answer, besides the seconds since the server started.
    const auto ms_now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = ms_now();
    auto trend = ui_call(api, "GET", "/api/trend");
    const auto after = ms_now();
    ASSERT_EQ(trend.status, 200) << trend.body.dump();
    EXPECT_TRUE(trend.body["values"]["parMeasuredLevel"].is_number()) << trend.body.dump();
    EXPECT_TRUE(trend.body["t"].is_number());
    ASSERT_TRUE(trend.body["time"].is_number_integer()) << trend.body.dump();
    EXPECT_GE(trend.body["time"].get<long long>(), before);
    EXPECT_LE(trend.body["time"].get<long long>(), after);
}

// A sample of the trend reads the values one reply carries with one transaction: the PV and the
// loop current come together with command 3, the other five through the parameter channel.
TEST(UiApi, TheTrendReadsWhatOneReplyCarriesInOneTransaction) {
    auto device = std::make_shared<device::Transmitter>();
    auto options = ui_options();
    options.open = [device](host::DeviceModel& model) {
        auto session = std::make_unique<host::Session>(model, std::make_unique<host::InProcessTransport>(device));
        session->connect();
        return session;
    };
    host::UiApi api(options);
    ASSERT_EQ(ui_call(api, "GET", "/api/trend").status, 200);
    const auto before = device->transactions();
    const auto trend = ui_call(api, "GET", "/api/trend");
    ASSERT_EQ(trend.status, 200) << trend.body.dump();
    EXPECT_EQ(device->transactions() - before, 6u);
    ASSERT_EQ(trend.body["values"].size(), 7u);
    for (const auto& [name, value] : trend.body["values"].items()) EXPECT_TRUE(value.is_number()) << name;
}

TEST(UiApi, TextsFollowTheServersLanguageElseTheBrowsers) {
    auto options = ui_options();
    options.language.clear();
    host::UiApi api(options);
    struct Case {
        const char* lang;
        const char* label;
    };
    for (const auto& c : std::vector<Case>{{"de", "Grundabgleich"}, {"fr-FR", "Etalonnage base"}, {"xx", "basic setup"},
                                           {"", "basic setup"}, {"DE", "basic setup"}}) {
        auto menu = ui_call(api, "GET", "/api/menu", {{"name", "CALIBRATION"}, {"lang", c.lang}});
        EXPECT_EQ(menu.body["label"], c.label) << c.lang;
    }
    host::UiApi english(ui_options());  // --lang en wins over the browser's
    EXPECT_EQ(ui_call(english, "GET", "/api/menu", {{"name", "CALIBRATION"}, {"lang", "de"}}).body["label"], "basic setup");
}

TEST(UiApi, EditsAreCheckedWrittenAndAnswered) {
    host::UiApi api(ui_options());
    // A value out of the device's limits: refused before anything is sent.
    auto bad = ui_start(api, {{"kind", "set"},
                           {"assignments", {{{"name", "parOperationCode"}, {"value", "716"}},
                                            {{"name", "parEmptyCalibration"}, {"value", "999"}}}}});
    EXPECT_EQ(bad["state"], "failed");
    EXPECT_NE(bad["error"].get<std::string>().find("out of range"), std::string::npos) << bad.dump();
    // Edits sent together: unlocked, then written; the values are the device's after the write.
    auto ok = ui_start(api, {{"kind", "set"},
                          {"assignments", {{{"name", "parOperationCode"}, {"value", "716"}},
                                           {{"name", "parDistanceUnit"}, {"value", "ft"}}}}});
    ASSERT_EQ(ok["state"], "done") << ok.dump();
    EXPECT_EQ(ok["result"]["values"]["parDistanceUnit"], "ft");
    auto menu = ui_call(api, "GET", "/api/menu", {{"name", "CALIBRATION"}});
    EXPECT_EQ(ui_find_child(menu.body, "parEmptyCalibration")["unit"], "ft") << menu.body.dump();
    // Malformed requests.
    EXPECT_EQ(ui_call(api, "POST", "/api/jobs", {}, "not json").status, 400);
    EXPECT_EQ(ui_call(api, "POST", "/api/jobs", {}, R"({"kind":"set","assignments":[]})").status, 400);
    EXPECT_EQ(ui_call(api, "POST", "/api/jobs", {}, R"({"kind":"explode"})").status, 400);
    EXPECT_EQ(ui_call(api, "POST", "/api/jobs", {}, R"({"kind":"method","name":"noSuchMethod"})").status, 400);
}

// A batch that changes the distance unit and then gives a length: the length is meant in the unit
// shown beside its field when it was typed. Online the device is read afterwards by another
// session; offline the data set's values are read.
TEST(UiApi, ALengthAfterAUnitChangeInOneBatchIsWrittenAsTyped) {
    const auto state = ui_temp_file("unit-batch-state.json");
    struct Case {
        const char* what;
        json assignments;
        const char* unit;   // the device's distance unit afterwards
        double empty;       // and its empty calibration in that unit
    };
    const json unlock = {{"name", "parOperationCode"}, {"value", "716"}};
    const std::vector<Case> cases = {
        {"unit first, then the length in the new unit", {unlock, {{"name", "parDistanceUnit"}, {"value", "ft"}},
                                                          {{"name", "parEmptyCalibration"}, {"value", "50"}}},
         "ft", 50.0},
        {"the same, the length with the unit it was typed in", {unlock, {{"name", "parDistanceUnit"}, {"value", "ft"}},
                                                                {{"name", "parEmptyCalibration"}, {"value", "50"}, {"unit", "ft"}}},
         "ft", 50.0},
        {"the length typed beside m, then the unit", {unlock, {{"name", "parEmptyCalibration"}, {"value", "12"}, {"unit", "m"}},
                                                       {{"name", "parDistanceUnit"}, {"value", "ft"}}},
         "ft", 12 / 0.3048},
        // Typed beside m before the unit change was added in front of it: sent as 12 m in ft.
        {"the length typed beside m, sent after the unit", {unlock, {{"name", "parDistanceUnit"}, {"value", "ft"}},
                                                             {{"name", "parEmptyCalibration"}, {"value", "12"}, {"unit", "m"}}},
         "ft", 12 / 0.3048},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(state);
        auto options = ui_options();
        options.device = "sim:" + state;
        {
            host::UiApi api(options);
            auto job = ui_start(api, {{"kind", "set"}, {"assignments", c.assignments}});
            EXPECT_EQ(job["state"], "done") << c.what << ": " << job.dump();
        }
        const auto got = test::run_ddhost("--device sim:" + state + " get parDistanceUnit parEmptyCalibration --json");
        ASSERT_EQ(got.status, 0) << c.what << ": " << got.err;
        const auto device = json::parse(got.out);
        EXPECT_EQ(device["parDistanceUnit"]["text"], c.unit) << c.what;
        EXPECT_NEAR(device["parEmptyCalibration"]["value"].get<double>(), c.empty, 1e-3) << c.what;
    }
    // A unit of another kind than the variable's is refused before anything is sent.
    std::filesystem::remove(state);
    {
        auto options = ui_options();
        options.device = "sim:" + state;
        host::UiApi api(options);
        auto job = ui_start(api, {{"kind", "set"}, {"assignments", {unlock, {{"name", "parEmptyCalibration"}, {"value", "12"}, {"unit", "s"}}}}});
        EXPECT_EQ(job["state"], "failed") << job.dump();
        EXPECT_NE(job["error"].get<std::string>().find("nothing was written"), std::string::npos) << job.dump();
    }
    const auto got = test::run_ddhost("--device sim:" + state + " get parOperationCode parEmptyCalibration --json");
    const auto device = json::parse(got.out);
    EXPECT_EQ(device["parEmptyCalibration"]["value"], 15.0);
    EXPECT_NE(device["parOperationCode"]["value"], 716);

    // Offline the same batches give the data set the same values.
    const auto file = ui_temp_file("unit-batch.json");
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        {
            host::UiApi api(ui_options());
            ASSERT_EQ(ui_start(api, {{"kind", "upload"}})["state"], "done");
            std::ofstream(file) << api.handle({"GET", "/api/dataset/file", {}, {}}).body;
        }
        host::UiApi api(ui_options(file));
        auto job = ui_start(api, {{"kind", "set"}, {"offline", true}, {"assignments", c.assignments}});
        ASSERT_EQ(job["state"], "done") << c.what << ": " << job.dump();
        const auto got = test::run_ddhost("get --dataset " + file + " parDistanceUnit parEmptyCalibration --json");
        ASSERT_EQ(got.status, 0) << c.what << ": " << got.err;
        const auto data = json::parse(got.out);
        EXPECT_EQ(data["parDistanceUnit"]["text"], c.unit) << c.what;
        EXPECT_NEAR(data["parEmptyCalibration"]["value"].get<double>(), c.empty, 1e-3) << c.what;
    }
    std::filesystem::remove(file);
    std::filesystem::remove(state);
    std::filesystem::remove(state + ".lock");
}

TEST(UiApi, AMethodAsksThroughTheApiAndOtherRequestsWaitMeanwhile) {
    host::UiApi api(ui_options());
    auto job = ui_start(api, {{"kind", "method"}, {"name", "Reset_Config_changed_Flag"}});
    ASSERT_EQ(job["state"], "question") << job.dump();
    EXPECT_NE(job["prompt"].get<std::string>().find("Config Changed Flag"), std::string::npos);
    // The device is the method's until it ends: other requests are told so at once.
    EXPECT_EQ(ui_call(api, "GET", "/api/status").status, 409);
    EXPECT_EQ(ui_call(api, "POST", "/api/jobs", {}, R"({"kind":"lin_read"})").status, 409);
    auto done = ui_answer(api, job, true);
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_TRUE(done["result"]["completed"].get<bool>());
    EXPECT_EQ(ui_call(api, "GET", "/api/status").status, 200);

    // A question left open when the server shuts down is answered No; the job ends.
    auto open = ui_start(api, {{"kind", "method"}, {"name", "Restart_Device"}});
    ASSERT_EQ(open["state"], "question");
    api.shutdown();
    auto after = ui_call(api, "GET", "/api/job");
    EXPECT_EQ(after.body["state"], "done") << after.body.dump();
    EXPECT_NE(after.body["texts"].dump().find("shutting down"), std::string::npos) << after.body.dump();
}

// The browser's writes are recorded as the command line's are, the browser session named by an id
// of its own (never the page's token): a set, a table write, a method and a download, each with
// pending records completed after the read-back. The device is read in the test.
TEST(UiApi, EveryWriteOfTheBrowserIsInTheAuditTrailWithItsSession) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_config_changed(true);
    test_support::MemoryStore store;
    auto options = ui_options();
    options.open = [&](host::DeviceModel& model) {
        auto session = std::make_unique<host::Session>(model, std::make_unique<host::InProcessTransport>(device));
        session->connect();
        host::AuditRecorder::attach(model, *session, [&]() -> host::store::Store& { return store; }, host::audit_context());
        return session;
    };
    host::UiApi api(options);
    ASSERT_EQ(ui_start(api, {{"kind", "lin_read"}})["state"], "done");
    ASSERT_EQ(ui_start(api, {{"kind", "upload"}})["state"], "done");
    struct Case {
        const char* action;
        json spec;
        bool confirm;  // the job asks, and is answered yes
        std::function<void()> before;
        std::function<bool()> device_holds;
    };
    const json unlock = {{"name", "parOperationCode"}, {"value", "716"}};
    const Case cases[] = {
        {"set", {{"kind", "set"}, {"assignments", {unlock, {{"name", "parDistanceUnit"}, {"value", "ft"}}}}}, false, [] {},
         [&] { return device->number(device::par::kDistanceUnit) == 44; }},
        {"table", {{"kind", "lin_write"}, {"points", json::parse("[[0,0],[1,100],[2,250]]")}}, false, [] {},
         [&] { return std::abs(device->table()[1].volume - 100) < 1e-3; }},
        {"method", {{"kind", "method"}, {"name", "Reset_Config_changed_Flag"}}, true, [] {},
         [&] { return !device->config_changed(); }},
        // The data set holds metres; the device was set to feet above.
        {"download", {{"kind", "download"}}, false, [] {},
         [&] { return device->number(device::par::kDistanceUnit) == 45; }},
    };
    std::string session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const auto from = store.records.size();
        c.before();
        auto job = ui_start(api, c.spec);
        if (c.confirm) job = ui_answer(api, job, true);
        ASSERT_EQ(job["state"], "done") << job.dump();
        EXPECT_TRUE(c.device_holds());
        ASSERT_GT(store.records.size(), from);
        std::size_t done = 0;
        for (std::size_t i = from; i < store.records.size(); ++i) {
            const auto& r = store.records[i];
            EXPECT_EQ(r.action, c.action);
            EXPECT_EQ(r.uid, "005A-5A3C-00A3F1");
            if (session.empty()) session = r.session;
            EXPECT_EQ(r.session, session);
            if (r.outcome != "pending") continue;
            const auto* completion = store.completion_of(r.seq);
            ASSERT_NE(completion, nullptr) << r.variable;
            if (completion->outcome == "done") ++done;
        }
        EXPECT_GT(done, 0u);
    }
    EXPECT_TRUE(session.starts_with("ui-")) << session;
    api.shutdown();
}

TEST(UiApi, TheLinearisationTable) {
    host::UiApi api(ui_options());
    auto read = ui_start(api, {{"kind", "lin_read"}});
    ASSERT_EQ(read["state"], "done") << read.dump();
    EXPECT_EQ(read["result"]["points"].size(), 32u);
    EXPECT_EQ(read["result"]["state"], "EXIT_READ_TABLE");
    // The checks of ddhost lin: rising levels, values within their variables.
    auto falling = ui_call(api, "POST", "/api/lin/check", {}, R"({"points":[[0,0],[2,10],[1,20]]})");
    EXPECT_EQ(falling.status, 400);
    EXPECT_NE(falling.body["error"].get<std::string>().find("row 3"), std::string::npos) << falling.body.dump();
    EXPECT_EQ(ui_call(api, "POST", "/api/lin/check", {}, R"({"points":[[0,0],[1,10],[2,20]]})").status, 200);
    auto csv = ui_call(api, "POST", "/api/lin/csv", {}, "level,volume\n0,0\n1.5,42\n");
    ASSERT_EQ(csv.status, 200) << csv.body.dump();
    EXPECT_EQ(csv.body["points"], json::parse("[[0.0,0.0],[1.5,42.0]]"));
    EXPECT_EQ(ui_call(api, "POST", "/api/lin/csv", {}, "level,volume\nx,1\n").status, 400);
    auto exported = api.handle({"POST", "/api/lin/export", {}, R"({"points":[[0,0],[1.5,42],[0,0]]})"});
    EXPECT_EQ(exported.body, "level,volume\n0.0,0.0\n1.5,42.0\n");
    EXPECT_EQ(exported.filename, "table.csv");
}

// A table write replaces the device's whole table: the API takes one only after a table came in
// this session from the device or from the user, whatever the page sends.
TEST(UiApi, TheTableIsWrittenOnlyAfterOneWasReadOrImported) {
    const auto state = ui_temp_file("table-state.json");
    std::filesystem::remove(state);
    auto options = ui_options();
    options.device = "sim:" + state;  // the device's table outlives each session
    const auto table = json::parse("[[0.0,0.0],[1.0,100.0],[2.0,250.0]]");
    {
        // A table the device holds, written the way the page writes it: read first.
        host::UiApi api(options);
        ASSERT_EQ(ui_start(api, {{"kind", "lin_read"}})["state"], "done");
        ASSERT_EQ(ui_start(api, {{"kind", "set"}, {"assignments", {{{"name", "parOperationCode"}, {"value", "716"}}}}})["state"], "done");
        auto written = ui_start(api, {{"kind", "lin_write"}, {"points", table}});
        ASSERT_EQ(written["state"], "done") << written.dump();
    }
    {
        // A new session: the page's empty table (what it would send unread) is refused.
        host::UiApi api(options);
        for (const auto& points : {json::array({{0, 0}}), json(std::vector<json>(32, json::array({0, 0})))}) {
            const auto refused = ui_call(api, "POST", "/api/jobs", {}, json{{"kind", "lin_write"}, {"points", points}}.dump());
            EXPECT_EQ(refused.status, 409) << refused.body.dump();
            EXPECT_NE(refused.body["error"].get<std::string>().find("nothing was written"), std::string::npos);
        }
        EXPECT_TRUE(ui_call(api, "GET", "/api/job").body.is_null());
        // The device's table is as it was.
        auto read = ui_start(api, {{"kind", "lin_read"}});
        ASSERT_EQ(read["state"], "done") << read.dump();
        for (std::size_t k = 0; k < table.size(); ++k) EXPECT_EQ(read["result"]["points"][k], table[k]) << k;
    }
    {
        // A table imported from a file is one the user gave: written.
        host::UiApi api(options);
        ASSERT_EQ(ui_call(api, "POST", "/api/lin/csv", {}, "level,volume\n0,0\n1,50\n").status, 200);
        auto a = ui_call(api, "POST", "/api/jobs", {}, json{{"kind", "lin_write"}, {"points", json::parse("[[0,0],[1,50]]")}}.dump());
        ASSERT_EQ(a.status, 202) << a.body.dump();
        EXPECT_EQ(ui_follow(api, a.body)["state"], "done");
        auto read = ui_start(api, {{"kind", "lin_read"}});
        EXPECT_EQ(read["result"]["points"][1], json::parse("[1.0,50.0]"));
        EXPECT_EQ(read["result"]["points"][2], json::parse("[0.0,0.0]"));
    }
    std::filesystem::remove(state);
    std::filesystem::remove(state + ".lock");
}

// A request whose members have the wrong types is refused as bad input, naming the member,
// and starts nothing.
TEST(UiApi, WrongTypesInARequestAreBadInput) {
    host::UiApi api(ui_options());
    struct Case {
        const char* path;
        const char* body;
        const char* names;  // in the error
    };
    for (const auto& c : std::vector<Case>{
             {"/api/jobs", R"({"kind":5})", "'kind'"},
             {"/api/jobs", R"({"kind":["set"]})", "'kind'"},
             {"/api/jobs", R"({"kind":"set","offline":"yes","assignments":[{"name":"parEmptyCalibration","value":"12"}]})", "'offline'"},
             {"/api/jobs", R"({"kind":"set","offline":1,"assignments":[{"name":"parEmptyCalibration","value":"12"}]})", "'offline'"},
             {"/api/jobs", R"({"kind":"set","assignments":[{"name":"parEmptyCalibration","value":12}]})", "assignment"},
             {"/api/jobs", R"({"kind":"set","assignments":{"name":"x"}})", "'assignments'"},
             {"/api/jobs", R"({"kind":"method","name":7})", "'name'"},
             {"/api/jobs", R"({"kind":"method","name":"Reset_Config_changed_Flag","lang":1})", "'lang'"},
             {"/api/jobs", R"({"kind":"lin_write","points":[["a",1]]})", "row 1"},
             {"/api/jobs", R"({"kind":"lin_write","points":"[[0,0]]"})", "'points'"},
             {"/api/jobs", R"([1,2])", "JSON object"},
             {"/api/lin/check", R"({"points":{"a":1}})", "'points'"},
             {"/api/lin/export", R"({"points":[[0]]})", "row 1"},
         }) {
        const auto a = ui_call(api, "POST", c.path, {}, c.body);
        EXPECT_EQ(a.status, 400) << c.path << " " << c.body << ": " << a.body.dump();
        ASSERT_TRUE(a.body.contains("error")) << c.body;
        const auto error = a.body["error"].get<std::string>();
        EXPECT_NE(error.find(c.names), std::string::npos) << c.body << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    EXPECT_TRUE(ui_call(api, "GET", "/api/job").body.is_null());
}

// A method asked for while another job holds the device is refused at once (it is computed on
// the device's model only under its lock), and the job under way goes on undisturbed.
TEST(UiApi, AMethodAskedForWhileAJobRunsIsRefusedAndTheJobGoesOn) {
    host::UiApi api(ui_options());
    auto job = ui_start(api, {{"kind", "method"}, {"name", "Reset_Config_changed_Flag"}});
    ASSERT_EQ(job["state"], "question") << job.dump();
    for (int i = 0; i < 20; ++i) {
        const auto other = ui_call(api, "POST", "/api/jobs", {}, R"({"kind":"method","name":"Restart_Device"})");
        EXPECT_EQ(other.status, 409) << other.body.dump();
        EXPECT_NE(other.body["error"].get<std::string>().find("busy"), std::string::npos);
    }
    const auto still = ui_call(api, "GET", "/api/job");
    EXPECT_EQ(still.body["id"], job["id"]);
    EXPECT_EQ(still.body["state"], "question");
    auto done = ui_answer(api, job, true);
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_TRUE(done["result"]["completed"].get<bool>());
}

TEST(UiApi, DataSetsUploadCompareSaveAndDownloadWithItsPlan) {
    const auto file = ui_temp_file("dataset.json");
    std::filesystem::remove(file);
    {
        host::UiApi api(ui_options());
        EXPECT_EQ(ui_call(api, "GET", "/api/dataset/plan").status, 409);  // no data set yet
        auto up = ui_start(api, {{"kind", "upload"}});
        ASSERT_EQ(up["state"], "done") << up.dump();
        auto saved = api.handle({"GET", "/api/dataset/file", {}, {}});
        ASSERT_EQ(saved.status, 200);
        std::ofstream(file) << saved.body;
    }
    host::UiApi api(ui_options(file));
    auto same = ui_call(api, "GET", "/api/dataset/compare");
    ASSERT_EQ(same.status, 200) << same.body.dump();
    EXPECT_TRUE(same.body["differences"].empty()) << same.body.dump();
    // An offline edit goes into the file.
    auto edit = ui_start(api, {{"kind", "set"}, {"offline", true},
                            {"assignments", {{{"name", "parEmptyCalibration"}, {"value", "12.5"}}}}});
    ASSERT_EQ(edit["state"], "done") << edit.dump();
    {
        std::ifstream in(file);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_NE(text.find("12.5"), std::string::npos);
    }
    auto diff = ui_call(api, "GET", "/api/dataset/compare");
    ASSERT_EQ(diff.body["differences"].size(), 1u) << diff.body.dump();
    EXPECT_EQ(diff.body["differences"][0]["name"], "parEmptyCalibration");
    EXPECT_EQ(diff.body["differences"][0]["left"], "15.000 m");
    EXPECT_EQ(diff.body["differences"][0]["right"], "12.500 m");
    auto plan = ui_call(api, "GET", "/api/dataset/plan");
    ASSERT_EQ(plan.status, 200) << plan.body.dump();
    int writes = 0;
    bool unlock_left_out = false;
    for (const auto& e : plan.body["entries"]) {
        if (e["action"] == "write") {
            ++writes;
            EXPECT_EQ(e["name"], "parEmptyCalibration");
        }
        if (e["name"] == "parOperationCode") unlock_left_out = e["action"] == "left out" && !e["reason"].get<std::string>().empty();
    }
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(unlock_left_out) << plan.body.dump();
    auto down = ui_start(api, {{"kind", "download"}});
    ASSERT_EQ(down["state"], "done") << down.dump();
    EXPECT_EQ(down["result"]["written"], 1);
    EXPECT_TRUE(down["result"]["verified"].get<bool>());
    EXPECT_TRUE(ui_call(api, "GET", "/api/dataset/compare").body["differences"].empty());
    // The offline tree and a report of the data set.
    auto offline = ui_call(api, "GET", "/api/outline", {{"offline", "1"}});
    EXPECT_EQ(offline.body["name"], "offline_root_menu");
    // Offline entries are writable as a download judges them (the device unlocked).
    auto calibration = ui_call(api, "GET", "/api/menu", {{"name", "CALIBRATION_OFFLINE"}, {"offline", "1"}});
    const auto empty = ui_find_child(calibration.body, "parEmptyCalibration");
    EXPECT_EQ(empty["value"], "12.500") << calibration.body.dump();
    EXPECT_FALSE(empty["read_only"].get<bool>());
    auto report = ui_call(api, "GET", "/api/report", {{"offline", "1"}});
    ASSERT_EQ(report.status, 200) << report.body.dump();
    EXPECT_EQ(report.body["menu"]["name"], "menu_Print_Offline");
    // A data set of another device is refused.
    EXPECT_EQ(ui_call(api, "POST", "/api/dataset", {}, R"({"identity":{"manufacturer":1,"device_type":2,"device_revision":3},"values":{}})")
                  .status,
              400);
    std::filesystem::remove(file);
}

// The browser says what the command line says, from the same host functions: the warning before a
// polling address is written (then read back from the device), and the note on the names of a data
// set the component does not have.
TEST(UiApi, SaysWhatTheCommandLineSays) {
    host::UiApi api(ui_options());
    auto set = ui_start(api, {{"kind", "set"},
                              {"assignments", {{{"name", "parOperationCode"}, {"value", "716"}},
                                               {{"name", "polling_address"}, {"value", "3"}}}}});
    ASSERT_EQ(set["state"], "done") << set.dump();
    bool warned = false;
    for (const auto& t : set["texts"])
        warned = warned || t.get<std::string>().starts_with("warning: polling address 3 puts the device in multidrop mode");
    EXPECT_TRUE(warned) << set.dump();
    auto read = ui_call(api, "GET", "/api/variable", {{"name", "polling_address"}});
    ASSERT_EQ(read.status, 200) << read.body.dump();
    EXPECT_EQ(read.body["value"], 3) << read.body.dump();

    auto loaded = ui_call(api, "POST", "/api/dataset", {},
                          R"({"identity":{"manufacturer":90,"device_type":60,"device_revision":4},)"
                          R"("values":{"noSuchVariable":1,"parDistanceUnit":44}})");
    ASSERT_EQ(loaded.status, 200) << loaded.body.dump();
    EXPECT_EQ(loaded.body["notes"], json::array({"the data set names 1 variable this component does not have, skipped: "
                                                 "noSuchVariable"}));
}

// The router takes what a route needs from its row: on a server with a data set and no device,
// every request on the device is answered 503, those on the data set (and the component) are
// answered, and a route on the other side of its offline flag is none.
TEST(UiApi, TheRouterTakesWhatEachRouteNeeds) {
    const auto file = ui_temp_file("router.json");
    {
        host::UiApi api(ui_options());
        ASSERT_EQ(ui_start(api, {{"kind", "upload"}})["state"], "done");
        std::ofstream(file) << api.handle({"GET", "/api/dataset/file", {}, {}}).body;
    }
    auto options = ui_options(file);
    options.device.clear();
    host::UiApi api(options);
    const std::string points = R"({"points":[[1,10],[2,20]]})";
    const struct {
        const char* method;
        const char* path;
        std::map<std::string, std::string> query;
        std::string body;
        int status;
    } cases[] = {
        {"GET", "/api/status", {}, {}, 503},
        {"GET", "/api/menu", {{"name", "root_menu"}}, {}, 503},
        {"GET", "/api/variable", {{"name", "parEmptyCalibration"}}, {}, 503},
        {"GET", "/api/trend", {}, {}, 503},
        {"GET", "/api/report", {}, {}, 503},
        {"GET", "/api/dataset/compare", {}, {}, 503},
        {"GET", "/api/dataset/plan", {}, {}, 503},
        {"POST", "/api/lin/check", {}, points, 503},
        {"POST", "/api/jobs", {}, R"({"kind":"upload"})", 503},
        {"GET", "/api/methods", {}, {}, 200},
        {"GET", "/api/info", {}, {}, 200},
        {"GET", "/api/dataset", {}, {}, 200},
        {"GET", "/api/menu", {{"name", "CALIBRATION_OFFLINE"}, {"offline", "1"}}, {}, 200},
        {"GET", "/api/variable", {{"name", "parEmptyCalibration"}, {"offline", "1"}}, {}, 200},
        {"GET", "/api/report", {{"offline", "1"}}, {}, 200},
        {"GET", "/api/lin", {{"offline", "1"}}, {}, 200},
        {"POST", "/api/lin/export", {}, points, 200},
        {"GET", "/api/status", {{"offline", "1"}}, {}, 404},
        {"GET", "/api/lin", {}, {}, 404},
        {"GET", "/api/trend/stream", {}, {}, 404},  // the server's own
        {"DELETE", "/api/info", {}, {}, 404},
    };
    for (const auto& c : cases) {
        const auto a = api.handle({c.method, c.path, c.query, c.body});
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << (c.query.count("offline") ? "offline" : "")
                                      << ": " << a.body;
    }
    // The route list names each method and path of the table once.
    std::set<std::string> seen;
    for (const auto& route : host::ui_routes())
        EXPECT_TRUE(seen.insert(std::string(route.method) + " " + route.path).second) << route.path;
    std::filesystem::remove(file);
}


// The plant in the browser. A store file of the test's own holds the inventory: TK-1 (the
// transmitter in process the window starts on, on a serial line), TK-2 (another one on that line),
// FT-9 (a device of another type), TK-3 (one that no longer answers) and TK-4 (one on the line that
// no longer answers). Its devices are reached through the
// connector as the server reaches them, and their state is read in the test.
// The window's link to the transmitter, on which the user asks to stop once, as the request a
// test names goes out (a write of the parameter channel, command 175, to a parameter number).
class UiStopOnWrite final : public host::Transport {
public:
    UiStopOnWrite(std::shared_ptr<device::Transmitter> d, const int* parameter)
        : inner_(std::make_unique<host::InProcessTransport>(std::move(d))), parameter_(parameter) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const auto frame = hart::decode(request);
        if (*parameter_ >= 0 && !stopped_ && frame.command == 175 && frame.data.size() >= 2 &&
            (frame.data[0] << 8 | frame.data[1]) == *parameter_) {
            stopped_ = true;
            host::request_interrupt();
        }
        return inner_->exchange(request);
    }
    std::string describe() const override { return inner_->describe(); }

private:
    std::unique_ptr<host::Transport> inner_;
    const int* parameter_;
    bool stopped_ = false;
};

struct UiPlant {
    static constexpr const char* kTank = "005A-5A3C-00A3F1";
    static constexpr const char* kOther = "005A-5A3C-00B001";
    std::string db = ui_temp_file("plant.db");
    std::shared_ptr<device::Transmitter> tank = std::make_shared<device::Transmitter>();
    std::shared_ptr<device::Transmitter> other;
    bool store_down = false;  // the store cannot be reached: every open fails
    int stop_at_write = -1;   // the parameter whose write the user stops the window's work at
    std::unique_ptr<host::store::Store> audit_store;  // the window's recorder's

    UiPlant() {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
        device::Identity id;
        id.device_id = 0x00B001;
        other = std::make_shared<device::Transmitter>(id);
        auto st = host::store::open_store(db);
        const auto add = [&](const char* uid, const char* tag, const char* at, bool managed) {
            host::store::DeviceRecord d;
            d.uid = uid;
            d.tag = tag;
            d.manufacturer = 0x5A;
            d.device_type = managed ? 0x5A3C : 0x2626;
            d.device_revision = 4;
            d.connection = at;
            d.managed = managed;
            d.first_seen = d.last_seen = "2026-12-01T08:00:00Z";
            st->record_device(d);
        };
        add(kTank, "TK-1", "test://tank#0", true);
        add(kOther, "TK-2", "serial:/dev/ttyTEST#3", true);
        add("0026-2626-000001", "FT-9", "test://flow#0", false);
        add("005A-5A3C-00C001", "TK-3", "test://gone#0", true);
        add("005A-5A3C-00C002", "TK-4", "serial:/dev/ttyTEST#2", true);
    }
    ~UiPlant() {
        audit_store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    }

    std::unique_ptr<host::store::Store> open_store() {
        if (store_down) throw host::store::StoreError("could not connect to the server: Connection refused");
        return host::store::open_store(db, host::store::OpenMode::Existing);
    }
    // The device's session as the program opens one: identified, its writes recorded.
    std::unique_ptr<host::Session> open_window(host::DeviceModel& model) {
        auto session = std::make_unique<host::Session>(model, std::make_unique<UiStopOnWrite>(tank, &stop_at_write));
        session->connect();
        host::AuditRecorder::attach(
            model, *session,
            [this]() -> host::store::Store& {
                if (!audit_store) audit_store = open_store();
                return *audit_store;
            },
            host::audit_context());
        return session;
    }
    host::UiApiOptions options() {
        auto o = ui_options();
        o.device = "serial:/dev/ttyTEST";  // (the window's device as the page names it)
        o.open = [this](host::DeviceModel& model) { return open_window(model); };
        o.open_store = [this] { return open_store(); };
        o.connector.open_session = [this](host::DeviceModel& model, const std::string& url, const host::SessionOptions& at) {
            std::shared_ptr<device::Transmitter> d = url == "test://tank"                                   ? tank
                                                     : url == "serial:/dev/ttyTEST" && at.polling_address == 3 ? other
                                                                                                              : nullptr;
            if (!d) throw host::TransportError(host::TransportError::Kind::Timeout, "no reply from " + url);
            auto session = std::make_unique<host::Session>(model, std::make_unique<host::InProcessTransport>(d));
            session->connect();
            return session;
        };
        return o;
    }
    // The window's device uploaded through the API and stored as the device's next version.
    int store_version(host::UiApi& api, const std::string& uid) {
        EXPECT_EQ(ui_start(api, {{"kind", "upload"}})["state"], "done");
        host::store::Version v;
        v.uid = uid;
        v.time = "2026-12-0" + std::to_string(++versions) + "T09:00:00Z";
        v.user = "tech";
        v.host = "ws-7";
        v.dataset = api.handle({"GET", "/api/dataset/file", {}, {}}).body;
        v.changes = versions == 1 ? "first version" : "parEmptyCalibration changed";
        return open_store()->add_version(v);
    }
    int versions = 0;
};

json ui_plant_row(const json& plant, const std::string& tag) {
    for (const auto& d : plant["devices"])
        if (d["tag"] == tag) return d;
    return nullptr;
}

// The Plant page lists what `plant list` lists; a device's history, its differences (between two
// versions and against the device read now) and approving a version; names the store does not
// have are 4xx, a device that does not answer an error of its own that leaves the window as it was,
// a store that cannot be reached 503 on every plant request.
TEST(UiPlant, InventoryHistoryDifferencesAndApproval) {
    UiPlant plant;
    host::UiApi api(plant.options());
    ASSERT_EQ(plant.store_version(api, UiPlant::kTank), 1);
    plant.tank->set_number(device::par::kEmptyCalibration, 12500);  // changed at the device
    ASSERT_EQ(plant.store_version(api, UiPlant::kTank), 2);

    auto list = ui_call(api, "GET", "/api/plant");
    ASSERT_EQ(list.status, 200) << list.body.dump();
    EXPECT_EQ(list.body["window"], UiPlant::kTank);
    ASSERT_EQ(list.body["devices"].size(), 5u) << list.body.dump();
    auto tk1 = ui_plant_row(list.body, "TK-1");
    EXPECT_EQ(tk1["window"], true);
    EXPECT_EQ(tk1["managed"], true);
    EXPECT_EQ(tk1["connection"], "test://tank#0");
    EXPECT_EQ(tk1["last_seen"], "2026-12-01T08:00:00Z");
    EXPECT_EQ(tk1["last_backup"], json({{"version", 2}, {"time", "2026-12-02T09:00:00Z"}}));
    EXPECT_TRUE(tk1["approved"].is_null());
    EXPECT_TRUE(tk1["drift"].is_null());
    EXPECT_EQ(ui_plant_row(list.body, "FT-9")["managed"], false);
    EXPECT_EQ(ui_plant_row(list.body, "TK-2")["window"], false);
    EXPECT_TRUE(ui_plant_row(list.body, "TK-2")["last_backup"].is_null());

    auto approve = ui_call(api, "POST", "/api/plant/approve", {}, json{{"device", "TK-1"}, {"version", 1}}.dump());
    ASSERT_EQ(approve.status, 200) << approve.body.dump();
    EXPECT_EQ(ui_plant_row(ui_call(api, "GET", "/api/plant").body, "TK-1")["approved"], 1);
    EXPECT_EQ(plant.open_store()->approved(UiPlant::kTank), 1);
    auto history = ui_call(api, "GET", "/api/plant/history", {{"device", "TK-1"}});
    ASSERT_EQ(history.status, 200) << history.body.dump();
    ASSERT_EQ(history.body["versions"].size(), 2u);
    EXPECT_EQ(history.body["versions"][0],
              json({{"version", 1}, {"time", "2026-12-01T09:00:00Z"}, {"user", "tech"}, {"host", "ws-7"}, {"approved", true},
                    {"changes", "first version"}}));
    EXPECT_EQ(history.body["versions"][1]["approved"], false);
    EXPECT_EQ(history.body["window"], true);

    // Two versions, and a version against the device read now (changed once more at the device).
    auto diff = ui_call(api, "GET", "/api/plant/diff", {{"device", "TK-1"}, {"from", "1"}, {"to", "2"}});
    ASSERT_EQ(diff.status, 200) << diff.body.dump();
    ASSERT_EQ(diff.body["differences"].size(), 1u) << diff.body.dump();
    EXPECT_EQ(diff.body["differences"][0]["name"], "parEmptyCalibration");
    EXPECT_EQ(diff.body["left"], "TK-1@1");
    plant.tank->set_number(device::par::kEmptyCalibration, 11000);
    auto live = ui_call(api, "GET", "/api/plant/diff", {{"device", "TK-1"}, {"from", "2"}, {"to", "device"}});
    ASSERT_EQ(live.status, 200) << live.body.dump();
    ASSERT_EQ(live.body["differences"].size(), 1u) << live.body.dump();
    EXPECT_EQ(live.body["right"], "device");
    EXPECT_NE(live.body["differences"][0]["left"].get<std::string>().find("12.5"), std::string::npos) << live.body.dump();
    EXPECT_NE(live.body["differences"][0]["right"].get<std::string>().find("11"), std::string::npos) << live.body.dump();

    const struct {
        const char* method;
        const char* path;
        std::map<std::string, std::string> query;
        json body;
        int status;
        const char* says;
    } cases[] = {
        {"GET", "/api/plant/history", {{"device", "TK-404"}}, nullptr, 404, "no device 'TK-404' in the inventory"},
        {"GET", "/api/plant/history", {}, nullptr, 400, "'device' is missing"},
        {"GET", "/api/plant/audit", {{"device", "TK-404"}}, nullptr, 404, "no device 'TK-404'"},
        {"GET", "/api/plant/diff", {{"device", "TK-1"}, {"from", "9"}, {"to", "1"}}, nullptr, 404, "TK-1 has no version 9 (versions 1 to 2)"},
        {"GET", "/api/plant/diff", {{"device", "TK-1"}, {"from", "0"}, {"to", "1"}}, nullptr, 400, "numbered from 1"},
        {"GET", "/api/plant/diff", {{"device", "TK-2"}, {"from", "1"}, {"to", "device"}}, nullptr, 404, "TK-2 has no stored version"},
        {"POST", "/api/plant/approve", {}, {{"device", "TK-1"}, {"version", 7}}, 404, "TK-1 has no version 7"},
        {"POST", "/api/plant/approve", {}, {{"device", "TK-1"}}, 400, "'version'"},
        {"POST", "/api/plant/open", {}, {{"device", "TK-404"}}, 404, "no device 'TK-404'"},
        {"POST", "/api/plant/open", {}, {{"device", "FT-9"}}, 409, "of another type"},
        {"POST", "/api/plant/open", {}, {{"device", "TK-3"}}, 502,
         "TK-3 could not be opened at test://gone#0: no reply from test://gone; the window stays on its device"},
        // On the window's line: its session closed first, and opened again.
        {"POST", "/api/plant/open", {}, {{"device", "TK-4"}}, 502,
         "TK-4 could not be opened at serial:/dev/ttyTEST#2: no reply from serial:/dev/ttyTEST; the window is on its device again"},
        {"POST", "/api/plant/open", {}, {{"device", "TK-1"}}, 200, ""},  // already open: its session goes on
    };
    for (const auto& c : cases) {
        const auto a = ui_call(api, c.method, c.path, c.query, c.body.is_null() ? std::string() : c.body.dump());
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.dump() << ": " << a.body.dump();
        EXPECT_NE(a.body.value("error", "").find(c.says), std::string::npos) << c.path << ": " << a.body.dump();
    }
    // The devices that did not answer left the window on its device, read now.
    EXPECT_EQ(ui_call(api, "GET", "/api/plant").body["window"], UiPlant::kTank);
    EXPECT_EQ(ui_call(api, "GET", "/api/info").body["identity"]["device_id"], 0xA3F1);
    EXPECT_EQ(ui_call(api, "GET", "/api/status").status, 200);
    EXPECT_EQ(plant.open_store()->approved(UiPlant::kTank), 1);  // the refused approval changed nothing

    // The store out of reach: each plant request says so, and nothing else changes.
    plant.store_down = true;
    for (const auto& [method, path, query, body] :
         std::vector<std::tuple<std::string, std::string, std::map<std::string, std::string>, std::string>>{
             {"GET", "/api/plant", {}, ""},
             {"GET", "/api/plant/history", {{"device", "TK-1"}}, ""},
             {"GET", "/api/plant/audit", {{"device", "TK-1"}}, ""},
             {"GET", "/api/plant/diff", {{"device", "TK-1"}, {"from", "1"}, {"to", "device"}}, ""},
             {"POST", "/api/plant/approve", {}, R"({"device":"TK-1","version":2})"},
             {"POST", "/api/plant/open", {}, R"({"device":"TK-2"})"},
             {"POST", "/api/jobs", {}, R"({"kind":"restore","device":"TK-1","version":1,"confirm":true})"}}) {
        const auto a = ui_call(api, method, path, query, body);
        EXPECT_EQ(a.status, 503) << path << ": " << a.body.dump();
        EXPECT_NE(a.body.value("error", "").find("the plant store cannot be used: could not connect to the server"),
                  std::string::npos)
            << a.body.dump();
    }
    plant.store_down = false;
    EXPECT_EQ(plant.open_store()->approved(UiPlant::kTank), 1);
    EXPECT_EQ(plant.tank->number(device::par::kEmptyCalibration), 11000);
    EXPECT_EQ(ui_call(api, "GET", "/api/job").body["kind"], "upload");  // no restore was started

    // A server without a plant store.
    host::UiApi bare(ui_options());
    const auto none = ui_call(bare, "GET", "/api/plant");
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body["error"], "no plant store: this server was started without one");
    api.shutdown();
}

// A restore through the API: confirmed, on the window's device only, verified by reading back and
// recorded in the audit trail with the browser session; a value the device refuses leaves it with
// its own, and a restore stopped half way says what the device holds. The device is read in the test.
TEST(UiPlant, RestoreIsVerifiedRecordedAndARefusedOrStoppedOneSaysWhatTheDeviceHolds) {
    UiPlant plant;
    host::UiApi api(plant.options());
    ASSERT_EQ(plant.store_version(api, UiPlant::kTank), 1);
    {
        // The same configuration kept as TK-2's, a device this window is not on.
        auto v = *plant.open_store()->version(UiPlant::kTank, 1);
        v.uid = UiPlant::kOther;
        ASSERT_EQ(plant.open_store()->add_version(v), 1);
    }
    ASSERT_EQ(plant.tank->number(device::par::kEmptyCalibration), 15000);
    plant.tank->set_number(device::par::kEmptyCalibration, 12500);

    const json restore = {{"kind", "restore"}, {"device", "TK-1"}, {"version", 1}, {"confirm", true}};
    const struct {
        const char* what;
        json spec;
        int status;
        const char* says;
    } refused[] = {
        {"unconfirmed", {{"kind", "restore"}, {"device", "TK-1"}, {"version", 1}}, 400, "confirm"},
        {"not the window's device", {{"kind", "restore"}, {"device", "TK-2"}, {"version", 1}, {"confirm", true}}, 409,
         "TK-2 (005A-5A3C-00B001) is not the device of this window"},
        {"no such version", {{"kind", "restore"}, {"device", "TK-1"}, {"version", 5}, {"confirm", true}}, 404, "no version 5"},
        {"no such device", {{"kind", "restore"}, {"device", "LT-9"}, {"version", 1}, {"confirm", true}}, 404, "no device 'LT-9'"},
    };
    for (const auto& c : refused) {
        const auto a = ui_call(api, "POST", "/api/jobs", {}, c.spec.dump());
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.dump();
        EXPECT_NE(a.body.value("error", "").find(c.says), std::string::npos) << c.what << ": " << a.body.dump();
    }
    EXPECT_EQ(plant.tank->number(device::par::kEmptyCalibration), 12500);
    EXPECT_EQ(plant.other->number(device::par::kEmptyCalibration), 15000);
    // Nor is a device other than the window's compared live (a second session to it is never opened).
    const auto elsewhere = ui_call(api, "GET", "/api/plant/diff", {{"device", "TK-2"}, {"from", "1"}, {"to", "device"}});
    EXPECT_EQ(elsewhere.status, 409) << elsewhere.body.dump();
    EXPECT_NE(elsewhere.body.value("error", "").find("open it from the Plant page to compare a version with it"),
              std::string::npos)
        << elsewhere.body.dump();

    const auto before = plant.open_store()->audit({}).size();
    auto job = ui_start(api, restore);
    ASSERT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["result"]["verified"], true) << job.dump();
    EXPECT_EQ(job["result"]["written"], 1) << job.dump();
    EXPECT_EQ(job["result"]["verdict"], json::array({"verified: the device holds version 1's values (read back)"}));
    EXPECT_EQ(plant.tank->number(device::par::kEmptyCalibration), 15000);
    EXPECT_TRUE(plant.tank->locked());

    // In the audit trail, newest first, as the restore of this browser session; the chain whole.
    auto audit = ui_call(api, "GET", "/api/plant/audit", {{"device", "TK-1"}});
    ASSERT_EQ(audit.status, 200) << audit.body.dump();
    EXPECT_EQ(audit.body["chain"]["whole"], true) << audit.body.dump();
    const auto& records = audit.body["records"];
    ASSERT_GT(records.size(), 0u);
    EXPECT_EQ(records.size(), plant.open_store()->audit({}).size() - before);
    std::string session;
    bool restored = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (i) {
            EXPECT_LT(r["seq"], records[i - 1]["seq"]);
        }
        EXPECT_EQ(r["action"], "restore");
        EXPECT_EQ(r["uid"], UiPlant::kTank);
        if (session.empty()) session = r["session"];
        EXPECT_EQ(r["session"], session);
        restored = restored || (r["variable"] == "parEmptyCalibration" && r["outcome"] == "done" &&
                                r["read_back"].get<std::string>().find("15") == 0);
    }
    EXPECT_TRUE(session.starts_with("ui-")) << session;
    EXPECT_TRUE(restored) << records.dump();

    // The device refusing that value: the restore says so, verifies nothing, and the device keeps its own.
    plant.tank->set_number(device::par::kEmptyCalibration, 12500);
    plant.tank->faults().add(device::parse_fault("175#45=rc:7"));
    job = ui_start(api, restore);
    ASSERT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["result"]["verified"], false) << job.dump();
    EXPECT_EQ(job["result"]["refused"], 1) << job.dump();
    EXPECT_EQ(job["result"]["verdict"][0],
              "the device refused 1 value of version 1 and holds its own value there; the others were read back");
    EXPECT_EQ(plant.tank->number(device::par::kEmptyCalibration), 12500);
    EXPECT_TRUE(plant.tank->locked());
    audit = ui_call(api, "GET", "/api/plant/audit", {{"device", "TK-1"}});
    bool said = false;
    for (const auto& r : audit.body["records"])
        said = said || (r["variable"] == "parEmptyCalibration" && r["outcome"] == "refused" && r["session"] == session);
    EXPECT_TRUE(said) << audit.body.dump();

    // Stopped as the value goes out: the job says what the device holds, and it does; locked again,
    // the trail's record of that write is completed as interrupted with what was read back.
    plant.tank->faults().clear();
    plant.stop_at_write = device::par::kEmptyCalibration;
    job = ui_start(api, restore);
    host::clear_interrupt();
    ASSERT_EQ(job["state"], "failed") << job.dump();
    const auto error = job["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("download interrupted")) << job.dump();
    const bool wrote = error.find("1 written (parEmptyCalibration)") != std::string::npos;
    EXPECT_EQ(plant.tank->number(device::par::kEmptyCalibration), wrote ? 15000 : 12500) << error;
    EXPECT_TRUE(plant.tank->locked());
    audit = ui_call(api, "GET", "/api/plant/audit", {{"device", "TK-1"}});
    said = false;
    for (const auto& r : audit.body["records"])
        said = said || (r["variable"] == "parEmptyCalibration" && r["outcome"] == "interrupted" &&
                        r["read_back"].get<std::string>().starts_with(wrote ? "15" : "12.5"));
    EXPECT_TRUE(said) << audit.body.dump();
    EXPECT_EQ(audit.body["chain"]["whole"], true);
    api.shutdown();
}

// Opening a device of the inventory moves the window to it: its identity and status are the new
// device's, read now, and what the window writes goes to it, recorded with the same browser session.
TEST(UiPlant, OpeningADeviceMovesTheWindowToIt) {
    UiPlant plant;
    host::UiApi api(plant.options());
    const json unlock = {{"name", "parOperationCode"}, {"value", "716"}};
    const json feet = {{"kind", "set"}, {"assignments", {unlock, {{"name", "parDistanceUnit"}, {"value", "ft"}}}}};
    ASSERT_EQ(ui_start(api, feet)["state"], "done");
    ASSERT_EQ(plant.tank->number(device::par::kDistanceUnit), 44);
    ASSERT_EQ(ui_start(api, {{"kind", "lin_read"}})["state"], "done");
    const auto first = plant.open_store()->audit({});
    ASSERT_FALSE(first.empty());

    auto opened = ui_call(api, "POST", "/api/plant/open", {}, json{{"device", "TK-2"}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.body.dump();
    EXPECT_EQ(ui_call(api, "GET", "/api/info").body["identity"]["device_id"], 0xB001);
    EXPECT_EQ(ui_call(api, "GET", "/api/info").body["device"], "serial:/dev/ttyTEST#3");
    EXPECT_EQ(ui_call(api, "GET", "/api/plant").body["window"], UiPlant::kOther);
    // A table read from the other device is not written to this one.
    EXPECT_EQ(ui_call(api, "POST", "/api/jobs", {}, R"({"kind":"lin_write","points":[[0,0],[1,10]]})").status, 409);

    ASSERT_EQ(ui_start(api, feet)["state"], "done");
    EXPECT_EQ(plant.other->number(device::par::kDistanceUnit), 44);
    plant.tank->set_number(device::par::kDistanceUnit, 45);
    ASSERT_EQ(ui_call(api, "GET", "/api/variable", {{"name", "parDistanceUnit"}}).status, 200);
    EXPECT_EQ(plant.tank->number(device::par::kDistanceUnit), 45);  // nothing went to the other one
    const auto all = plant.open_store()->audit({});
    ASSERT_GT(all.size(), first.size());
    for (std::size_t i = first.size(); i < all.size(); ++i) {
        EXPECT_EQ(all[i].uid, UiPlant::kOther);
        EXPECT_EQ(all[i].session, first.front().session);
    }
    api.shutdown();
}

}  // namespace
