// The HTTP server of the browser application: the page's files and the JSON API of UiApi, the API
// behind an access token (the Authorization header, "Bearer TOKEN") and checks of the Host, Origin
// and Sec-Fetch-Site headers. Loopback only unless remote access is allowed explicitly; HTTPS with a
// certificate and key given, and then required for an address other machines reach unless plain
// HTTP is asked for explicitly.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/ui/ui_api.hpp"
#include "host/ui/ui_assets.hpp"

namespace host {

struct UiListen {
    std::string host;  // as given, without brackets: "127.0.0.1", "::1", "0.0.0.0"
    int port = 0;      // 0: any free port
    bool loopback = false;
};
// "HOST:PORT", "[V6]:PORT" or ":PORT" (loopback); throws UsageError for anything else.
UiListen parse_listen(const std::string& text);
// parse_listen, refusing (UsageError) an address that is not loopback unless remote access is allowed.
UiListen check_listen(const std::string& text, bool allow_remote);

struct UiServerOptions {
    std::string listen = "127.0.0.1:0";
    bool allow_remote = false;  // required for an address that is not loopback
    std::string token;          // empty: a new random one
    // The time a client has to send a request whole (from its connection, or from the request's
    // first byte on a connection kept open, the TLS handshake included); a client that has not is
    // disconnected.
    std::chrono::milliseconds request_limit{10000};
    // HTTPS: the certificate (PEM, the chain after it) and its private key (PEM, without a
    // passphrase). Both or neither.
    std::string tls_cert{}, tls_key{};
    // Plain HTTP on an address other machines reach (the token and the device's data in clear on
    // the network): refused unless asked for with this.
    bool insecure_http = false;
};

// Everything the server would refuse before it binds: the address (check_listen), plain HTTP to
// other machines without insecure_http, and the certificate and key (that they can be read, are
// what they should be and belong together). Throws UsageError with a one-line reason.
UiListen check_server_options(const UiServerOptions& options);

// A new access token: 32 hexadecimal digits from the system's random source.
std::string random_token();
// Whether two texts are equal, in a time that does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b);

// The page's files as served, prepared once when the server starts: each with its validator (ETag,
// the hash of its bytes) and, for text, its gzip form, so that nothing is compressed per request.
// The pages (HTML) name the other files under a folder named by the hash of them all, /v/HASH/:
// those addresses change whenever any file does, so the browser keeps what it got from them for a
// year without asking again; a page itself is asked again each time (answered 304 while it has not
// changed). Every file is also served at its own name, asked again each time.
struct UiFile {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const std::string> gzip;  // null: served as it is only
    std::string type;                         // the Content-Type
    std::string etag, gzip_etag;              // quoted, as sent
    bool page = false;                        // HTML: never under /v/HASH/
};

class UiFiles {
public:
    explicit UiFiles(const std::vector<UiAsset>& assets);
    // The file a request's path names ("/" the index page), and whether the path is a versioned
    // one; null for none (also for a folder /v/ of another hash).
    const UiFile* find(const std::string& path, bool& versioned) const;
    // "/v/HASH", the folder the pages name the other files under.
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
    std::map<std::string, UiFile> files_;
};

class UiServer {
public:
    // Checks the options (check_server_options: UsageError) and binds the address (UsageError when
    // it cannot). Nothing is served before start().
    UiServer(UiApi& api, UiServerOptions options);
    ~UiServer();
    UiServer(const UiServer&) = delete;
    UiServer& operator=(const UiServer&) = delete;

    void start();  // serves on a thread of its own
    // Stops serving: the device's work under way is ended (as UiApi::shutdown ends it), and every
    // client connection is closed, a slow client or a trend stream included.
    void stop();

    int port() const;
    const std::string& token() const;
    // The address to open, with the token behind '#' (kept by the browser, never sent):
    // "http://127.0.0.1:PORT/#token=..." ("https://" with TLS).
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
