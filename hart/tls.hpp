// Secured HART-IP (version 2): TLS over TCP and DTLS 1.2 over UDP with pre-shared keys, no
// certificates. A client proves a key by its identity; both sides derive the TLS pre-shared key
// from it in one of two forms (PskForm).
//
// The connection is driven over buffers (Engine): the encrypted bytes that arrive are fed in, the
// bytes to send are taken out, and whoever owns the socket moves them. That keeps one code path for
// the client (blocking, over its ByteStream) and the server (its one poll loop), for TCP and UDP.
//
// Key bytes live in Secret, which wipes them when it goes; they are never put in a message text.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace hart::tls {

// A key that cannot be used, a key file refused, a handshake that failed; the text says why.
class TlsError : public std::runtime_error {
public:
    enum class Kind {
        Key,              // a key or key file that cannot be used
        UnknownIdentity,  // the server does not know the identity
        WrongKey,         // the peers' keys differ
        Protocol,         // any other failure of the handshake or of a record
    };
    TlsError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Bytes that are wiped (OPENSSL_cleanse) when they go or are replaced.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~Secret() { wipe(); }
    Secret(const Secret& other) : bytes_(other.bytes_) {}
    Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    void wipe();
    std::vector<std::uint8_t> bytes_;
};

// How the TLS pre-shared key is made from a key: its bytes (the hex decoded, the default), or the
// hex text as written followed by a NUL, which some servers hand to TLS instead.
enum class PskForm { Raw, Text };
// "raw" or "text"; nothing for any other word.
std::optional<PskForm> parse_psk_form(std::string_view word);
std::string_view psk_form_name(PskForm form);

inline constexpr std::size_t kMinKeyDigits = 32;
inline constexpr std::size_t kMaxKeyDigits = 128;

// A key: its bytes and the hex text it was written as.
class Key {
public:
    Key() = default;
    // 32 to 128 hexadecimal digits, an even count. Throws TlsError (Key) saying what is wrong
    // without repeating the text.
    static Key from_hex(std::string_view hex);
    // Bytes (16 to 64); their text is the hex in upper case.
    static Key from_bytes(std::span<const std::uint8_t> bytes);
    bool empty() const { return raw_.empty(); }
    std::span<const std::uint8_t> raw() const { return raw_.bytes(); }
    // The pre-shared key in the form asked for.
    Secret psk(PskForm form) const;

private:
    Secret raw_;
    Secret text_;
};

// Reads a key file: the key as 32 to 128 hex digits on one line. Refuses a file that others than
// its owner can read or write (naming it and `chmod 600`), a missing one and a malformed key.
// Throws TlsError (Key).
Key read_key_file(const std::string& path);

// What the server knows of one identity.
struct KeyEntry {
    Key key;
    int slot = -1;
    bool read_only = false;
};
// Finds the key of an identity (a key store); nothing for an identity it does not know.
using KeyLookup = std::function<std::optional<KeyEntry>(std::string_view identity)>;

// The keys a server accepts: slot 0's identity and key, then whatever the lookup finds.
struct ServerKeys {
    std::string identity;
    Key key;
    KeyLookup lookup;
    PskForm form = PskForm::Raw;
    std::optional<KeyEntry> find(std::string_view identity) const;
};

// What a client proves.
struct ClientKey {
    std::string identity;
    Key key;
    PskForm form = PskForm::Raw;
};

// An identity as it may be shown in a message: printable ASCII kept, anything else as \xNN.
std::string printable(std::string_view identity);

// The OpenSSL context of one side: TLS 1.2 (PSK suites) and 1.3 over a stream, DTLS 1.2 over
// datagrams. Shared by the engines made from it; not copied.
class Context {
public:
    static std::shared_ptr<Context> client(bool datagrams, ClientKey key);
    static std::shared_ptr<Context> server(bool datagrams, ServerKeys keys);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    bool datagrams() const { return datagrams_; }
    bool is_server() const { return server_; }

private:
    friend class Engine;
    friend struct ContextAccess;
    Context(bool datagrams, bool server);

    bool datagrams_;
    bool server_;
    ssl_ctx_st* ctx_ = nullptr;
    ClientKey client_key_;
    ServerKeys server_keys_;
    Secret cookie_secret_;  // DTLS: the key the server's cookies are made with
};

// One secured connection over buffers. Received encrypted bytes go to feed() (over datagrams,
// one datagram per call); what is to be sent comes out of take_output() (over datagrams, one
// datagram per element). Not thread-safe; one thread drives it.
class Engine {
public:
    enum class State { Handshake, Open, Failed, Closed };

    // `peer`: the remote address, which a DTLS server's cookies are bound to.
    Engine(std::shared_ptr<Context> context, std::string peer = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void feed(std::span<const std::uint8_t> bytes);
    // Runs the handshake as far as the bytes fed allow.
    State handshake();
    State state() const { return state_; }
    // Encrypts `plain` (over datagrams: one record, so one datagram). Throws TlsError when the
    // connection is not open.
    void write(std::span<const std::uint8_t> plain);
    // The next decrypted bytes (over datagrams: one record), nothing while none are complete. A
    // connection that fails or that the peer closes changes state(); read() then returns nothing.
    std::optional<std::vector<std::uint8_t>> read();
    std::vector<std::vector<std::uint8_t>> take_output();
    bool has_output() const { return !out_.empty(); }
    // Says goodbye (close_notify) when open.
    void shutdown();

    // Why the connection failed, in words; the kind of failure.
    const std::string& failure() const { return failure_; }
    TlsError::Kind failure_kind() const { return failure_kind_; }
    // The server: the identity the client named and what is known of it (set during the
    // handshake, proven once the handshake is complete).
    const std::string& identity() const { return identity_; }
    const std::optional<KeyEntry>& entry() const { return entry_; }
    // "TLSv1.2 PSK-AES128-GCM-SHA256", once open.
    std::string describe() const;

    // DTLS: how long until a lost flight is sent again (nothing: no timer runs), and sending it.
    std::optional<std::chrono::milliseconds> retransmit_in() const;
    void retransmit();

private:
    friend struct EngineAccess;
    void fail_from_queue(int ssl_error);

    std::shared_ptr<Context> context_;
    std::string peer_;
    ssl_st* ssl_ = nullptr;
    State state_ = State::Handshake;
    std::string failure_;
    TlsError::Kind failure_kind_ = TlsError::Kind::Protocol;
    std::string identity_;
    std::optional<KeyEntry> entry_;
    bool unknown_identity_ = false;
    // The bytes between OpenSSL and the socket.
    std::deque<std::vector<std::uint8_t>> in_;
    std::size_t in_offset_ = 0;  // over a stream: how much of in_.front() was read
    std::deque<std::vector<std::uint8_t>> out_;
};

}  // namespace hart::tls
