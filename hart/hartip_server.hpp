// A HART-IP server in front of any PDU handler (a device, a gateway): it accepts sessions over TCP
// (one per connection) or UDP (one per client address), answers session initiate, keep alive and
// session close itself and hands every token-passing PDU to the handler. One thread serves all
// sessions with poll(); replies the handler wants held back are sent when their time comes, without
// blocking the others.
//
// Malformed input is answered where the protocol allows it (a message of another version, an
// unknown message, a request outside a session) and otherwise dropped: a TCP connection whose
// byte count is out of bounds is closed, a malformed datagram is discarded. Sessions end on
// session close, on inactivity, or when their connection goes.
//
// What the server holds per client is bounded: a TCP connection's partial message, the requests it
// sent ahead of their replies and one reply its socket has not taken yet; a UDP client's replies
// held back. A TCP client that leaves its replies unread is not read from until it takes them, and
// is dropped when it takes nothing for `send_timeout`; the other sessions are served meanwhile.
//
// With `security` set the server takes secured sessions (HART-IP version 2): the session initiate
// is answered in clear, then the client's TLS handshake (DTLS over UDP, with the cookie exchange)
// must prove a key the server knows before anything else is served; the messages inside are
// handled as in clear. Version-1 clients are refused unless `allow_v1`. A server without
// `security` answers a version-2 session initiate with "version not supported".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hart/hartip.hpp"
#include "hart/net.hpp"
#include "hart/tls.hpp"

namespace hart::ip {

class SessionObserver;

struct ServerOptions {
    hart::net::Endpoint listen{"127.0.0.1", kDefaultPort};
    bool udp = false;
    std::size_t max_sessions = 16;
    // The inactivity time granted is the client's, within these bounds (status 8 when changed).
    // Over TCP a client may ask for 0, no inactivity time: its session lasts as long as its
    // connection. Over UDP, where no connection ends a session, 0 is granted as the least time.
    std::uint32_t min_inactivity_ms = 100;
    std::uint32_t max_inactivity_ms = 10 * 60 * 1000;
    // How long a TCP connection may stay without a session, counted from its connection.
    std::chrono::milliseconds initiate_timeout{10000};
    // How long a TCP client may leave a reply unread (its socket taking none of it) before its
    // connection is dropped.
    std::chrono::milliseconds send_timeout{1000};
    std::size_t max_message = kMaxMessageSize;
    // Secured sessions: the keys clients prove (slot 0's identity and key, and `keys.lookup`, the
    // hook a key store plugs into), and whether version-1 clients are served beside them.
    struct Security {
        hart::tls::ServerKeys keys;
        bool allow_v1 = false;
    };
    std::optional<Security> security;
    // Keeps account of the sessions (an audit log) and answers Read Audit Log; none: that message
    // is answered as one this server does not implement.
    std::shared_ptr<SessionObserver> observer;
};

// What becomes of one token-passing PDU: the reply PDU (nothing: the request stays unanswered)
// and how long to hold it back.
struct Served {
    std::optional<hart::Bytes> pdu;
    std::chrono::milliseconds delay{0};
    // No device here takes the PDU (it is for another address): the server says so at once
    // instead of leaving the client to wait out its timeout.
    bool no_device = false;
    // The request changed the device (for the audit log's "writes occurred").
    bool wrote = false;
    // The device that took the request as the logs name it, and its configuration change counter
    // after it: a gateway's, which serves many (empty: the server's one device).
    std::string device;
    std::uint16_t config_counter = 0;
};
// One client's session as the server sees it.
struct SessionState {
    bool open = false;
    std::uint32_t inactivity_ms = 0;  // granted at session initiate; 0 over TCP: none
    // Who the client is: its address ("address:port"), and for a secured session the identity
    // its key proved, the slot that key is kept in and whether that client may only read.
    std::string peer;
    std::string identity;  // empty: not secured
    int slot = -1;
    bool read_only = false;
    // The HART-IP version of the session (2: secured), from its session initiate.
    std::uint8_t version = 0;
    // A secured session whose handshake is complete: its messages are served.
    bool secured = false;
    // The observer's record of this session (see SessionObserver).
    std::uint64_t record = 0;
};

// How a session ended.
enum class SessionEnd {
    Closed,    // the client closed it
    TimedOut,  // inactivity
    Aborted,   // its connection went, or the client broke the protocol
    Stopped,   // the server stopped
};

// What the server tells of its sessions, in its one thread. opened() may set session.record for
// the calls that follow.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    virtual void opened(SessionState& session) = 0;
    // A session initiate that could not be granted for what it held (bad initialization).
    virtual void refused(const SessionState& session) = 0;
    virtual void request(const SessionState& session) = 0;
    // The handler's answer to a request (served.wrote: it changed a device).
    virtual void replied(const SessionState& session, const Served& served) = 0;
    virtual void ended(const SessionState& session, SessionEnd why) = 0;
    // A secured session whose handshake completed: session.identity, slot and read_only are set now.
    virtual void secured(const SessionState& session) { (void)session; }
    // A secured session whose handshake failed (a wrong key, an unknown identity, ...).
    virtual void handshake_failed(const SessionState& session, const std::string& why) {
        (void)session;
        (void)why;
    }
    // The response body to Read Audit Log and its status.
    virtual std::pair<std::uint8_t, hart::Bytes> read_audit_log(std::span<const std::uint8_t> body) = 0;
};
// The handler answers a PDU in the session it came in (the client it came from).
using PduHandler = std::function<Served(std::span<const std::uint8_t> pdu, const SessionState& session)>;

// The server's answer to one message.
struct Answer {
    std::optional<hart::Bytes> reply;    // the encoded message; nothing: the request stays unanswered
    std::chrono::milliseconds delay{0};  // how long to hold the reply back
    bool close = false;                  // the session ended with this message
    // A secured session was granted: after this reply (in clear) the connection carries TLS.
    bool secure = false;
};

// The protocol side of the server, without sockets: it answers each message of a client in that
// client's session and counts the sessions open. One thread uses it; sessions() may be read from
// any thread.
class HartIpResponder {
public:
    // `note` receives one line per event worth reporting.
    HartIpResponder(const ServerOptions& options, PduHandler handler,
                    std::function<void(const std::string&)> note = {});

    // The answer to one message. A session opens with a session initiate granted and ends with a
    // session close answered (`close`); the caller ends it with end() when it goes otherwise. A
    // reply of the handler too long for a message is dropped (and noted).
    Answer answer(const Message& request, SessionState& session);
    // Ends a session that goes without session close (inactivity, lost connection); a session not
    // open is left as it is.
    void end(SessionState& session, SessionEnd why = SessionEnd::Aborted);
    std::size_t sessions() const { return open_sessions_.load(); }

private:
    std::optional<Message> respond(const Message& request, SessionState& session, bool& close,
                                             std::chrono::milliseconds& delay);
    void note(const std::string& line) const;

    bool udp_;
    bool secure_;    // version-2 sessions are served
    bool allow_v1_;  // beside version 1 (always, without security)
    std::size_t max_sessions_;
    std::uint32_t min_inactivity_ms_;
    std::uint32_t max_inactivity_ms_;
    PduHandler handler_;
    std::function<void(const std::string&)> note_;
    std::shared_ptr<SessionObserver> observer_;
    std::atomic<std::size_t> open_sessions_{0};
};

class HartIpServer {
public:
    // Binds the socket (port 0: a free port). Throws hart::net::NetError when it cannot.
    HartIpServer(ServerOptions options, PduHandler handler);
    ~HartIpServer();
    HartIpServer(const HartIpServer&) = delete;
    HartIpServer& operator=(const HartIpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string describe() const;  // "HART-IP over TCP on 127.0.0.1:5094", "secured HART-IP (TLS) over TCP on ..."
    // Serves until stop() is called; the sessions open then end with it.
    void run();
    // Ends run(); safe from another thread and from a signal handler.
    void stop();
    // Sessions open now (for tests; while the server runs, the value may be a moment old).
    std::size_t sessions() const { return responder_.sessions(); }
    // Receives one line per event worth reporting (sessions, malformed input).
    std::function<void(const std::string&)> log;

private:
    struct Pending;
    class Channel;
    class TcpChannel;
    class UdpChannel;

    // The one loop of the server: polls the channel's sockets beside the wake-up pipe until stop().
    void serve(Channel& channel);
    void note(const std::string& line);

    ServerOptions options_;
    HartIpResponder responder_;
    std::shared_ptr<hart::tls::Context> tls_;  // with security
    hart::net::Socket socket_;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

}  // namespace hart::ip
