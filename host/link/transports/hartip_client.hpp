// The host's HART-IP client: a session with a HART-IP server over a byte stream (TCP or UDP, or
// one it is given), through which request frames go as token-passing PDUs. It opens the session when it is made, keeps it alive
// when it has been idle for half the inactivity time, checks every response (version, message,
// sequence number, status) and closes the session when it goes. An inactivity time of 0 granted
// (over TCP: the session lasts as long as the connection) needs no keep alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "hart/hartip.hpp"
#include "hart/net.hpp"
#include "host/link/transport.hpp"
#include "host/link/transports/byte_stream.hpp"
#include "hart/tls.hpp"

namespace host {

// Secured HART-IP: the identity the client proves its key with, and where the key is. Each is
// taken from the environment when not given: DDHOST_PSK_IDENTITY, and DDHOST_PSK (the key's hex
// digits). The key itself never goes in an address or on a command line.
struct HartIpSecurity {
    std::string identity;
    std::string key_file;  // the key as 32 to 128 hex digits on one line; owner-only (chmod 600)
    hart::tls::PskForm form = hart::tls::PskForm::Raw;
    // Applies one "KEY=VALUE": identity, key-file, psk-form (raw or text). Throws TransportError
    // (Usage) naming the fault.
    void set(std::string_view option);
    // The settings given, as ",KEY=VALUE" each.
    std::string text() const;
    // The identity and key, read now (the key file, or the environment). Throws TransportError
    // (Usage) for a missing identity or key, a key file refused or a malformed key.
    hart::tls::ClientKey client_key() const;
};

// "hartip://HOST[:PORT]" (HART-IP over TCP) or "hartip+udp://HOST[:PORT]" (over UDP); the port
// is 5094 when none is given. Secured (HART-IP version 2): "hartips://HOST[:PORT][,KEY=VALUE]..."
// over TLS, "hartips+udp://..." over DTLS, with the settings of HartIpSecurity. Any of them may
// carry ",answer-time=SECONDS": how long a reply may take on this connection (0.1 to 600 s) in
// place of the usual 2 s, for a gateway that queues the requests of a loop's devices behind the
// transactions already on that loop.
struct HartIpUrl : DeviceUrl {
    bool udp = false;
    bool secure = false;
    hart::net::Endpoint server;
    HartIpSecurity security;
    std::optional<std::chrono::milliseconds> answer_time;  // none: the connect options' timeout
    // `text` is the whole address, `rest` what follows the scheme.
    static std::unique_ptr<DeviceUrl> read_tcp(std::string_view text, std::string_view rest);
    static std::unique_ptr<DeviceUrl> read_udp(std::string_view text, std::string_view rest);
    static std::unique_ptr<DeviceUrl> read_tls(std::string_view text, std::string_view rest);
    static std::unique_ptr<DeviceUrl> read_dtls(std::string_view text, std::string_view rest);
    std::string text() const override;
    std::unique_ptr<Transport> open(const ConnectOptions& options) const override;
};

struct HartIpClientOptions {
    bool udp = false;  // the stream the client makes itself: UDP, else TCP
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds reply_timeout{2000};
    std::uint32_t inactivity_close_ms = 60000;  // asked for in the session initiate
    std::uint8_t master_type = 1;               // primary master
    // The HART-IP version spoken: 2 asks for a secured session, which the stream secures after
    // the session initiate (ByteStream::secure); a server that answers in version 1 is refused.
    std::uint8_t version = hart::ip::kVersion;
    std::size_t max_message = hart::ip::kMaxMessageSize;
};

class HartIpClient : public Transport {
public:
    // Connects and opens the session. Throws TransportError: Refused when nobody listens or the
    // server refuses the session, Timeout, Malformed or Protocol for a bad answer.
    HartIpClient(const hart::net::Endpoint& server, HartIpClientOptions options = {});
    // The same over the stream given (not yet connected); `options.udp` is not used.
    HartIpClient(std::unique_ptr<ByteStream> stream, HartIpClientOptions options = {});
    ~HartIpClient() override;

    hart::Bytes exchange(std::span<const std::uint8_t> request) override;
    std::string describe() const override;
    void close() override;
    // Connects again and opens a new session, after the old one was lost.
    bool reopen() override;

    // Sends a keep alive and waits for its response.
    void keep_alive();
    // Reads the server's audit log (Read Audit Log), every record it keeps, in as many requests as
    // that takes. Throws TransportError (Protocol for a server that does not keep one).
    hart::ip::AuditLog read_audit_log();
    // Waits in steps of half the granted inactivity time, with a keep alive after each.
    void idle(std::chrono::milliseconds wait) override;
    // How long later exchanges wait for their response.
    void set_reply_timeout(std::chrono::milliseconds timeout) { options_.reply_timeout = timeout; }
    // The inactivity time the server granted.
    std::uint32_t inactivity_close_ms() const { return granted_ms_; }
    // The status of the session initiate response (0, or 8 when the server changed the timer).
    std::uint8_t initiate_status() const { return initiate_status_; }
    bool open() const { return stream_->is_open(); }

private:
    void open_session();
    hart::ip::Message transact(hart::ip::MessageId id, const hart::Bytes& body);
    void send(const hart::ip::Message& message);
    hart::ip::Message receive(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void lose(TransportError::Kind kind, const std::string& why);

    [[noreturn]] void lose(const hart::net::NetError& error);

    HartIpClientOptions options_;
    std::unique_ptr<ByteStream> stream_;
    hart::ip::StreamReader reader_;
    std::uint16_t sequence_ = 0;
    std::uint32_t granted_ms_ = 0;
    std::uint8_t initiate_status_ = 0;
    std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace host
