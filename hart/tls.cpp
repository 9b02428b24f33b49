/*
 * Runs PSK-only TLS and DTLS over in-memory buffers rather than sockets. A Context wraps an
 * SSL_CTX together with the client key, or the server's keys and cookie secret. The OpenSSL
 * callbacks reach it through the SSL_CTX app data. An Engine wraps one SSL whose custom BIO reads
 * from the engine's input queue and appends each write to its output queue. A caller feeds the
 * received bytes and calls handshake, read or write. It then sends whatever take_output returns,
 * including after a handshake step, a shutdown or a retransmit. Failures are sorted into TlsError
 * kinds with a readable text, and Key and Secret wipe their bytes when they drop them.
 */
#include "hart/tls.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

namespace hart::tls {

// Reaches the engine's buffers from the BIO callbacks, which are plain functions.
struct EngineAccess {
    // Received chunks in arrival order; for DTLS each chunk is one datagram.
    static std::deque<std::vector<std::uint8_t>>& in(Engine& e) { return e.in_; }
    // The number of bytes of the front chunk already read; it is only advanced for streams.
    static std::size_t& in_offset(Engine& e) { return e.in_offset_; }
    static std::deque<std::vector<std::uint8_t>>& out(Engine& e) { return e.out_; }
    static bool datagrams(const Engine& e) { return e.context_->datagrams(); }
    // unknown_identity_ is taken from entry before entry is moved from.
    static void set_identity(Engine& e, std::string identity, std::optional<KeyEntry> entry) {
        e.identity_ = std::move(identity);
        e.unknown_identity_ = !entry;
        e.entry_ = std::move(entry);
    }
    static const std::string& peer(const Engine& e) { return e.peer_; }
};

namespace {

// The datagram size a DTLS record is kept within: below any usual path MTU, so no flight is
// fragmented by IP.
constexpr long kDtlsMtu = 1200;
// TLS 1.2 suites offered and accepted, strongest first; TLS 1.3 uses its own (default) suites.
constexpr const char* kTls12Suites =
    "PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:PSK-AES128-CCM:PSK-AES128-CBC-SHA256:PSK-AES256-CBC-SHA384";

// --- the BIO between OpenSSL and the engine's buffers ---------------------------------------

int tls_bio_write(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    // The data pointer is the Engine, stored by its constructor.
    auto* engine = static_cast<Engine*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // Every write becomes its own chunk, so a DTLS record written in one call leaves as one
    // datagram. The write never blocks or fails.
    EngineAccess::out(*engine).emplace_back(data, data + length);
    *written = length;
    return 1;
}

int tls_bio_read(BIO* bio, char* data, std::size_t length, std::size_t* read) {
    auto* engine = static_cast<Engine*>(BIO_get_data(bio));
    auto& in = EngineAccess::in(*engine);
    BIO_clear_retry_flags(bio);
    if (in.empty()) {
        // The retry flag makes OpenSSL report SSL_ERROR_WANT_READ, so handshake and read return
        // and wait for the next feed.
        BIO_set_retry_read(bio);
        *read = 0;
        return 0;
    }
    auto& front = in.front();
    if (EngineAccess::datagrams(*engine)) {
        // One datagram per read; what does not fit is lost, as with a socket.
        const auto n = std::min(length, front.size());
        std::memcpy(data, front.data(), n);
        in.pop_front();
        *read = n;
        return 1;
    }
    auto& offset = EngineAccess::in_offset(*engine);
    // A stream read may stop inside a chunk: a 100-byte front chunk at offset 40 read with length
    // 16 copies bytes 40..55 and leaves the offset at 56.
    const auto n = std::min(length, front.size() - offset);
    std::memcpy(data, front.data() + offset, n);
    offset += n;
    // A chunk read to its end is dropped and the offset goes back to 0 for the next one.
    if (offset == front.size()) {
        in.pop_front();
        offset = 0;
    }
    *read = n;
    return 1;
}

long tls_bio_ctrl(BIO* bio, int cmd, long, void*) {
    auto* engine = static_cast<Engine*>(BIO_get_data(bio));
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        // Unread bytes are the total of all chunks less what is already read of the front one:
        // chunks of 100 and 50 with offset 40 give 110.
        case BIO_CTRL_PENDING: {
            // After destroy the data pointer is null.
            if (!engine) return 0;
            long n = 0;
            for (const auto& chunk : EngineAccess::in(*engine)) n += static_cast<long>(chunk.size());
            return n - static_cast<long>(EngineAccess::in_offset(*engine));
        }
        case BIO_CTRL_WPENDING: return 0;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        // With no socket to ask, both MTU queries answer the fixed record limit.
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kDtlsMtu;
        // Other controls answer 0, which OpenSSL reads as not supported.
        default: return 0;
    }
}

int tls_bio_create(BIO* bio) {
    // There is no descriptor to attach, so the BIO counts as ready as soon as it is made.
    BIO_set_init(bio, 1);
    return 1;
}

int tls_bio_destroy(BIO* bio) {
    // The BIO does not own the engine; only the pointer is dropped.
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* buffer_bio_method() {
    // A function-local static is initialised once, even with concurrent callers; every engine's
    // BIO shares this method, which is never freed.
    static BIO_METHOD* method = [] {
        // A fresh type index keeps this BIO type apart from OpenSSL's own.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "HART-IP buffers");
        BIO_meth_set_write_ex(m, tls_bio_write);
        BIO_meth_set_read_ex(m, tls_bio_read);
        BIO_meth_set_ctrl(m, tls_bio_ctrl);
        BIO_meth_set_create(m, tls_bio_create);
        BIO_meth_set_destroy(m, tls_bio_destroy);
        return m;
    }();
    return method;
}

// --- PSK and cookie callbacks ------------------------------------------------------------------

Context* context_of(SSL* ssl) { return static_cast<Context*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))); }
Engine* engine_of(SSL* ssl) { return static_cast<Engine*>(SSL_get_app_data(ssl)); }

}  // namespace

// The callbacks need the context's keys; they are members' friends through these.
struct ContextAccess {
    static const ClientKey& client(const Context& c) { return c.client_key_; }
    static const ServerKeys& server(const Context& c) { return c.server_keys_; }
    static const Secret& cookie_secret(const Context& c) { return c.cookie_secret_; }
};

namespace {

unsigned int client_psk(SSL* ssl, const char*, char* identity, unsigned int max_identity, unsigned char* psk,
                        unsigned int max_psk) {
    const auto& key = ContextAccess::client(*context_of(ssl));
    // The identity is copied with its terminating zero, so it needs size + 1 bytes; a return of 0
    // gives no PSK and ends the handshake.
    if (key.identity.size() + 1 > max_identity) return 0;
    const auto secret = key.key.psk(key.form);
    if (secret.size() > max_psk) return 0;
    std::memcpy(identity, key.identity.c_str(), key.identity.size() + 1);
    std::memcpy(psk, secret.bytes().data(), secret.size());
    return static_cast<unsigned int>(secret.size());
}

unsigned int server_psk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int max_psk) {
    const auto& keys = ContextAccess::server(*context_of(ssl));
    // A null identity is looked up as the empty name.
    const std::string name = identity ? identity : "";
    auto entry = keys.find(name);
    unsigned int length = 0;
    if (entry) {
        const auto secret = entry->key.psk(keys.form);
        if (secret.size() <= max_psk) {
            std::memcpy(psk, secret.bytes().data(), secret.size());
            length = static_cast<unsigned int>(secret.size());
        } else {
            // A key too long for OpenSSL's buffer is treated like an identity not found.
            entry.reset();
        }
    }
    // The identity is stored even when it is not known, so fail_from_queue can name it. Returning
    // 0 then makes OpenSSL abort the handshake.
    if (auto* engine = engine_of(ssl)) EngineAccess::set_identity(*engine, name, std::move(entry));
    return length;
}

// A DTLS cookie: an HMAC of the client's address under a key made when the server starts.
bool make_cookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
    const auto& secret = ContextAccess::cookie_secret(*context_of(ssl));
    const auto* engine = engine_of(ssl);
    // Without an engine there is no peer address to bind the cookie to, and the handshake cannot
    // go on.
    if (!engine) return false;
    const auto& peer = EngineAccess::peer(*engine);
    unsigned int n = 0;
    // HMAC-SHA256 over the engine's peer text gives a 32-byte cookie. The secret is made anew for
    // each server Context, so cookies from an earlier one do not verify.
    if (!HMAC(EVP_sha256(), secret.bytes().data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(peer.data()), peer.size(), cookie, &n))
        return false;
    *length = n;
    return true;
}

int generate_cookie(SSL* ssl, unsigned char* cookie, unsigned int* length) { return make_cookie(ssl, cookie, length) ? 1 : 0; }

int verify_cookie(SSL* ssl, const unsigned char* cookie, unsigned int length) {
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!make_cookie(ssl, expected, &n)) return 0;
    // Lengths are compared first, then the bytes in constant time, so how long the comparison
    // takes does not depend on where the bytes differ.
    return n == length && CRYPTO_memcmp(expected, cookie, n) == 0 ? 1 : 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string ssl_reason(unsigned long error) {
    // An empty error queue, for example a connection that simply ended, yields this generic text.
    if (error == 0) return "the connection failed";
    const char* reason = ERR_reason_error_string(error);
    // When OpenSSL has no string for the reason, its number is shown.
    return reason ? reason : "TLS error " + std::to_string(ERR_GET_REASON(error));
}

}  // namespace

// --- Secret, Key ---------------------------------------------------------------------------------

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        // The old bytes are cleansed before the vector takes new ones, so no copy of them is left
        // in freed memory.
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        // The moved-from secret is left empty on purpose.
        other.bytes_.clear();
    }
    return *this;
}

void Secret::wipe() {
    // OPENSSL_cleanse zeroes memory in a way the compiler does not optimise away before the clear.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

std::optional<PskForm> parse_psk_form(std::string_view word) {
    if (word == "raw") return PskForm::Raw;
    if (word == "text") return PskForm::Text;
    return std::nullopt;
}

// Every value other than Raw is named "text".
std::string_view psk_form_name(PskForm form) { return form == PskForm::Raw ? "raw" : "text"; }

Key Key::from_hex(std::string_view hex) {
    // The range is checked in characters, before any decoding.
    if (hex.size() < kMinKeyDigits || hex.size() > kMaxKeyDigits)
        throw TlsError(TlsError::Kind::Key, "a key takes " + std::to_string(kMinKeyDigits) + " to " +
                                                std::to_string(kMaxKeyDigits) + " hexadecimal digits, this one has " +
                                                std::to_string(hex.size()) + " characters");
    if (hex.size() % 2 != 0)
        throw TlsError(TlsError::Kind::Key, "a key takes an even number of hexadecimal digits (whole bytes)");
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            // Bytes decoded so far are wiped before throwing.
            OPENSSL_cleanse(bytes.data(), bytes.size());
            throw TlsError(TlsError::Kind::Key, "a key holds hexadecimal digits only (0-9, a-f), character " +
                                                    std::to_string((hi < 0 ? i : i + 1) + 1) + " is none");
        }
        // The high nibble comes first: "a7" becomes 0xa7, 167.
        bytes[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    Key key;
    key.raw_ = Secret(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    // The text form keeps the digits as given, upper or lower case. "ab…" and "AB…" give the same
    // raw key but different text PSKs.
    key.text_ = Secret(std::span(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()));
    return key;
}

Key Key::from_bytes(std::span<const std::uint8_t> bytes) {
    // The range is checked in bytes, half the digit limits.
    if (bytes.size() * 2 < kMinKeyDigits || bytes.size() * 2 > kMaxKeyDigits)
        throw TlsError(TlsError::Kind::Key, "a key takes " + std::to_string(kMinKeyDigits / 2) + " to " +
                                                std::to_string(kMaxKeyDigits / 2) + " bytes, this one has " +
                                                std::to_string(bytes.size()));
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::vector<std::uint8_t> text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // The high nibble comes first and the digits are upper case: 0x3C becomes "3C".
        text.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
        text.push_back(static_cast<std::uint8_t>(kDigits[b & 15]));
    }
    Key key;
    key.raw_ = Secret(bytes);
    key.text_ = Secret(text);
    OPENSSL_cleanse(text.data(), text.size());
    return key;
}

Secret Key::psk(PskForm form) const {
    // The raw form is the key bytes themselves.
    if (form == PskForm::Raw) return raw_;
    std::vector<std::uint8_t> text(text_.bytes().begin(), text_.bytes().end());
    // The text form is the hex digits followed by a zero byte: a 32-digit key gives a 33-byte PSK.
    text.push_back(0);
    Secret s(text);
    OPENSSL_cleanse(text.data(), text.size());
    return s;
}

Key read_key_file(const std::string& path) {
    // The permissions are checked on the file opened, not on a name that may change meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw TlsError(TlsError::Kind::Key, "key file '" + path + "': " + std::strerror(errno));
    // Closes the descriptor on every way out, throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw TlsError(TlsError::Kind::Key, "key file '" + path + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw TlsError(TlsError::Kind::Key, "key file '" + path + "': not a regular file");
    // Any permission bit for group or others refuses the file, whether read or write.
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
        throw TlsError(TlsError::Kind::Key, "key file '" + path +
                                                "' can be read or written by group or others; allow its owner alone "
                                                "(chmod 600 '" + path + "')");
    // Read into a buffer of our own, wiped after; anything far longer than a key is refused.
    std::vector<char> content(4 * kMaxKeyDigits);
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, content.data() + size, content.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            OPENSSL_cleanse(content.data(), content.size());
            throw TlsError(TlsError::Kind::Key, "key file '" + path + "': " + std::strerror(errno));
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
        // Reaching the buffer size counts as too long, so a file of exactly 4 * kMaxKeyDigits
        // bytes is refused as well.
        if (size == content.size()) {
            OPENSSL_cleanse(content.data(), content.size());
            throw TlsError(TlsError::Kind::Key, "key file '" + path + "': far longer than a key");
        }
    }
    content.resize(size);
    auto wipe = [&] { OPENSSL_cleanse(content.data(), content.size()); };
    // One line: the trailing line end (and blanks) are not part of the key.
    std::size_t end = content.size();
    // Trailing line ends, spaces and tabs are dropped; a CRLF file works.
    while (end > 0 && (content[end - 1] == '\n' || content[end - 1] == '\r' || content[end - 1] == ' ' ||
                       content[end - 1] == '\t'))
        --end;
    std::size_t begin = 0;
    while (begin < end && (content[begin] == ' ' || content[begin] == '\t')) ++begin;
    // Once the ends are trimmed, a newline still inside means more than one line.
    if (std::find(content.begin() + static_cast<std::ptrdiff_t>(begin), content.begin() + static_cast<std::ptrdiff_t>(end),
                  '\n') != content.begin() + static_cast<std::ptrdiff_t>(end)) {
        wipe();
        throw TlsError(TlsError::Kind::Key, "key file '" + path + "': the key takes one line");
    }
    try {
        // Errors from from_hex are thrown again with the file name in front.
        auto key = Key::from_hex(std::string_view(content.data() + begin, end - begin));
        wipe();
        return key;
    } catch (const TlsError& e) {
        wipe();
        throw TlsError(TlsError::Kind::Key, "key file '" + path + "': " + e.what());
    }
}

std::optional<KeyEntry> ServerKeys::find(std::string_view name) const {
    // The single configured identity is tried first and gives slot 0, writable; with an empty key
    // only the lookup function answers.
    if (!key.empty() && name == identity) return KeyEntry{key, 0, false};
    if (lookup) return lookup(name);
    return std::nullopt;
}

std::string printable(std::string_view identity) {
    std::string out;
    for (unsigned char c : identity) {
        // The backslash is escaped too, so the output reads back one way only: "a\nb" becomes
        // a\x0ab.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static constexpr char kDigits[] = "0123456789abcdef";
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

// --- Context ---------------------------------------------------------------------------------------

Context::Context(bool datagrams, bool server) : datagrams_(datagrams), server_(server) {
    const SSL_METHOD* method = datagrams ? (server ? DTLS_server_method() : DTLS_client_method())
                                         : (server ? TLS_server_method() : TLS_client_method());
    ctx_ = SSL_CTX_new(method);
    // SSL_CTX_new is what can fail here; the error queue says why.
    if (!ctx_) throw TlsError(TlsError::Kind::Protocol, "cannot set up TLS: " + ssl_reason(ERR_get_error()));
    // The callbacks find this Context again through the SSL_CTX app data.
    SSL_CTX_set_app_data(ctx_, this);
    if (datagrams) {
        // DTLS is held to version 1.2 exactly.
        SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
        // The path MTU is not asked of the BIO; each engine sets it with DTLS_set_link_mtu.
        SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU);
        SSL_CTX_set_read_ahead(ctx_, 1);
    } else {
        // TLS 1.2 at least; TLS 1.3 is also allowed.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    }
    // Renegotiation and session tickets are turned off, so every connection does a full PSK
    // handshake.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    // This list sets the TLS 1.2 suites only; TLS 1.3 keeps its default suites.
    if (SSL_CTX_set_cipher_list(ctx_, kTls12Suites) != 1)
        throw TlsError(TlsError::Kind::Protocol, "cannot set up TLS: " + ssl_reason(ERR_get_error()));
}

Context::~Context() {
    if (ctx_) SSL_CTX_free(ctx_);
}

std::shared_ptr<Context> Context::client(bool datagrams, ClientKey key) {
    // A client needs both an identity and a key before any handshake can start.
    if (key.identity.empty()) throw TlsError(TlsError::Kind::Key, "no identity to prove the key with");
    if (key.key.empty()) throw TlsError(TlsError::Kind::Key, "no key");
    std::shared_ptr<Context> c(new Context(datagrams, false));
    c->client_key_ = std::move(key);
    SSL_CTX_set_psk_client_callback(c->ctx_, client_psk);
    return c;
}

std::shared_ptr<Context> Context::server(bool datagrams, ServerKeys keys) {
    std::shared_ptr<Context> c(new Context(datagrams, true));
    c->server_keys_ = std::move(keys);
    SSL_CTX_set_psk_server_callback(c->ctx_, server_psk);
    // No TLS 1.3 session tickets are sent to clients.
    SSL_CTX_set_num_tickets(c->ctx_, 0);
    if (datagrams) {
        // 32 random bytes make the cookie key; the stack copy is wiped once the Secret holds it.
        std::uint8_t secret[32];
        if (RAND_bytes(secret, sizeof secret) != 1)
            throw TlsError(TlsError::Kind::Protocol, "cannot set up DTLS: no random bytes for the cookies");
        c->cookie_secret_ = Secret(secret);
        OPENSSL_cleanse(secret, sizeof secret);
        // With cookie exchange on, a DTLS server only continues with a client that sends back the
        // cookie for its own address.
        SSL_CTX_set_options(c->ctx_, SSL_OP_COOKIE_EXCHANGE);
        SSL_CTX_set_cookie_generate_cb(c->ctx_, generate_cookie);
        SSL_CTX_set_cookie_verify_cb(c->ctx_, verify_cookie);
    }
    return c;
}

// --- Engine ----------------------------------------------------------------------------------------

Engine::Engine(std::shared_ptr<Context> context, std::string peer) : context_(std::move(context)), peer_(std::move(peer)) {
    ssl_ = SSL_new(context_->ctx_);
    if (!ssl_) throw TlsError(TlsError::Kind::Protocol, "cannot set up TLS: " + ssl_reason(ERR_get_error()));
    SSL_set_app_data(ssl_, this);
    BIO* bio = BIO_new(buffer_bio_method());
    if (!bio) {
        // A throwing constructor runs no destructor, so the SSL is freed here.
        SSL_free(ssl_);
        throw TlsError(TlsError::Kind::Protocol, "cannot set up TLS: " + ssl_reason(ERR_get_error()));
    }
    BIO_set_data(bio, this);
    // One BIO serves both directions, and the SSL takes ownership of it.
    SSL_set_bio(ssl_, bio, bio);
    if (context_->datagrams()) DTLS_set_link_mtu(ssl_, kDtlsMtu);
    // Sets the role now, so the first handshake call knows whether to accept or connect.
    if (context_->is_server())
        SSL_set_accept_state(ssl_);
    else
        SSL_set_connect_state(ssl_);
}

Engine::~Engine() {
    if (ssl_) SSL_free(ssl_);
}

void Engine::feed(std::span<const std::uint8_t> bytes) {
    // An empty stream chunk carries nothing and is dropped, but an empty datagram is queued and
    // read as a zero-length datagram.
    if (bytes.empty() && !context_->datagrams()) return;
    in_.emplace_back(bytes.begin(), bytes.end());
}

void Engine::fail_from_queue(int ssl_error) {
    // The most recent queued error is taken, and its reason picks the kind of failure.
    const unsigned long error = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(error);
    state_ = State::Failed;
    failure_kind_ = TlsError::Kind::Protocol;
    const std::string who = context_->is_server() ? identity_ : ContextAccess::client(*context_).identity;
    // On a server, an identity the PSK callback did not find takes precedence over the alert's
    // reason.
    if (context_->is_server() && unknown_identity_) {
        failure_kind_ = TlsError::Kind::UnknownIdentity;
        failure_ = "unknown identity '" + printable(who) + "'";
    } else if (reason == SSL_R_TLSV1_ALERT_UNKNOWN_PSK_IDENTITY) {
        failure_kind_ = TlsError::Kind::UnknownIdentity;
        failure_ = "the server does not know the identity '" + printable(who) + "'";
    } else if (!context_->is_server() && reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE) {
        // TLS 1.3 gives no alert of its own to an identity the server does not know.
        failure_kind_ = TlsError::Kind::UnknownIdentity;
        failure_ = "the server refused the handshake: it does not know the identity '" + printable(who) +
                   "', or shares no cipher suite with this client";
    } else if (reason == SSL_R_SSLV3_ALERT_BAD_RECORD_MAC || reason == SSL_R_TLSV1_ALERT_DECRYPT_ERROR ||
               reason == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC || reason == SSL_R_DIGEST_CHECK_FAILED ||
               reason == SSL_R_BINDER_DOES_NOT_VERIFY ||
               // what a TLS 1.3 server answers a key that does not match the identity's
               (!context_->is_server() && reason == SSL_R_SSLV3_ALERT_ILLEGAL_PARAMETER)) {
        failure_kind_ = TlsError::Kind::WrongKey;
        failure_ = context_->is_server() ? "the client's key for '" + printable(who) + "' is wrong"
                                         : "wrong key: the server's key for the identity '" + printable(who) + "' differs";
    } else if (ssl_error == SSL_ERROR_SYSCALL && error == 0) {
        failure_ = "the connection ended in the handshake";
    } else {
        failure_ = ssl_reason(error);
    }
    // The queue is cleared so later calls do not see stale errors.
    ERR_clear_error();
}

Engine::State Engine::handshake() {
    // Once Open, Closed or Failed, the stored state is returned without touching OpenSSL.
    if (state_ != State::Handshake) return state_;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        state_ = State::Open;
        return state_;
    }
    const int e = SSL_get_error(ssl_, r);
    // A want-read or want-write result means the engine is waiting for input, and take_output may
    // hold a flight to send.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return state_;
    fail_from_queue(e);
    return state_;
}

void Engine::write(std::span<const std::uint8_t> plain) {
    if (state_ != State::Open) throw TlsError(TlsError::Kind::Protocol, "the secured connection is not open");
    ERR_clear_error();
    std::size_t written = 0;
    // A partial write counts as a failure too, and so does any other return.
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1 || written != plain.size()) {
        fail_from_queue(SSL_get_error(ssl_, 0));
        throw TlsError(failure_kind_, failure_);
    }
}

std::optional<std::vector<std::uint8_t>> Engine::read() {
    if (state_ != State::Open) return std::nullopt;
    ERR_clear_error();
    // 16384 bytes is the largest plaintext a single TLS record carries.
    std::vector<std::uint8_t> buffer(16384);
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
    if (r == 1) {
        buffer.resize(n);
        return buffer;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::nullopt;
    // The peer sent close_notify, so the connection ends cleanly rather than failing.
    if (e == SSL_ERROR_ZERO_RETURN) {
        state_ = State::Closed;
        return std::nullopt;
    }
    fail_from_queue(e);
    return std::nullopt;
}

std::vector<std::vector<std::uint8_t>> Engine::take_output() {
    // The chunks are moved out in order and the queue is left empty.
    std::vector<std::vector<std::uint8_t>> out(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end()));
    out_.clear();
    return out;
}

void Engine::shutdown() {
    if (state_ != State::Open) return;
    ERR_clear_error();
    // SSL_shutdown queues close_notify in the output, which the caller still has to take and send;
    // its result is not waited for.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    state_ = State::Closed;
}

std::string Engine::describe() const {
    // Gives a protocol version and cipher name only while open; otherwise the string is empty.
    if (state_ != State::Open) return {};
    const char* cipher = SSL_get_cipher_name(ssl_);
    return std::string(SSL_get_version(ssl_)) + " " + (cipher ? cipher : "");
}

std::optional<std::chrono::milliseconds> Engine::retransmit_in() const {
    if (!context_->datagrams() || state_ != State::Handshake) return std::nullopt;
    timeval tv{};
    // DTLSv1_get_timeout returns 1 only while a retransmission timer runs.
    if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
    // The timeout is converted to milliseconds: 1 s and 500000 µs give 1500 ms.
    return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void Engine::retransmit() {
    if (!context_->datagrams() || state_ != State::Handshake) return;
    ERR_clear_error();
    // handle_timeout writes the last flight again into the output; a negative result, such as too
    // many retries, fails the engine.
    if (DTLSv1_handle_timeout(ssl_) < 0) fail_from_queue(SSL_ERROR_SSL);
}

}  // namespace hart::tls
