#include "hart/hartip_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>

namespace hart::ip {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr std::size_t kMaxQueued = 32;       // requests a client may send ahead of their replies
// TCP connections kept at a time, with or without a session: every session the server may grant
// and up to 48 more that have not initiated one yet (at least 64).
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kSpareConnections = 48;
std::size_t connection_limit(std::size_t max_sessions) { return std::max(kMaxConnections, max_sessions + kSpareConnections); }
// How long the server takes in no connection after the system had no descriptor for one (the
// waiting connections stay queued; the sessions open are served meanwhile).
constexpr std::chrono::milliseconds kAcceptPause{200};
// Connections beyond the connection limit that are taken in only to be told why they are refused (see
// TcpChannel::refusal); beyond these, a connection is closed at once.
constexpr std::size_t kMaxRefused = 16;
// The UDP socket's receive buffer: room for a session initiate from each of about a thousand
// clients arriving together (a datagram takes some 700 bytes of buffer on Linux).
constexpr int kUdpReceiveBuffer = 1 << 20;
constexpr Millis kIdlePoll{1000};
// Connections the system completes before the server takes them in: room for a crowd of clients
// (a tool opening a session per device) arriving together.
constexpr int kListenBacklog = 128;

int until(Clock::time_point now, Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<Millis>(t - now).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, kIdlePoll.count()));
}

}  // namespace

// A reply held back until its time.
struct HartIpServer::Pending {
    Clock::time_point due;
    hart::Bytes bytes;
    bool close_after = false;
    hart::net::Address to;  // UDP: the client
    std::string peer;       // UDP: the client's address as text
};

HartIpServer::HartIpServer(ServerOptions options, PduHandler handler)
    : options_(std::move(options)),
      responder_(options_, std::move(handler), [this](const std::string& line) { note(line); }) {
    if (options_.security) tls_ = hart::tls::Context::server(options_.udp, options_.security->keys);
    socket_ = hart::net::listen(options_.listen, options_.udp, kListenBacklog);
    port_ = hart::net::local_port(socket_);
    if (options_.udp) {
        // Best effort: the system may cap the size, and a smaller buffer only drops more under load.
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer);
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw hart::net::NetError(hart::net::NetError::Kind::System, "cannot make a pipe: " + hart::net::error_text(errno));
}

HartIpServer::~HartIpServer() {
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

std::string HartIpServer::describe() const {
    const std::string secured = !tls_ ? "" : options_.udp ? "secured (DTLS) " : "secured (TLS) ";
    return secured + "HART-IP over " + (options_.udp ? "UDP" : "TCP") + " on " +
           hart::net::Endpoint{options_.listen.host, port_}.text();
}

void HartIpServer::stop() {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
}

void HartIpServer::note(const std::string& line) {
    if (log) log(line);
}

HartIpResponder::HartIpResponder(const ServerOptions& options, PduHandler handler,
                                 std::function<void(const std::string&)> note)
    : udp_(options.udp),
      secure_(options.security.has_value()),
      allow_v1_(!options.security || options.security->allow_v1),
      max_sessions_(options.max_sessions),
      min_inactivity_ms_(options.min_inactivity_ms),
      max_inactivity_ms_(options.max_inactivity_ms),
      handler_(std::move(handler)),
      note_(std::move(note)),
      observer_(options.observer) {}

void HartIpResponder::note(const std::string& line) const {
    if (note_) note_(line);
}

void HartIpResponder::end(SessionState& session, SessionEnd why) {
    if (!session.open) return;
    session.open = false;
    session.secured = false;
    --open_sessions_;
    if (observer_) observer_->ended(session, why);
}

Answer HartIpResponder::answer(const Message& request, SessionState& session) {
    Answer a;
    auto reply = respond(request, session, a.close, a.delay);
    if (reply) {
        try {
            a.reply = encode(*reply);
        } catch (const HartIpError& e) {
            note(std::string("the device's reply cannot be sent: ") + e.what());
            a.delay = Millis(0);
        }
    }
    if (a.close) end(session, SessionEnd::Closed);
    a.secure = a.reply && session.open && session.version == kSecureVersion && !session.secured &&
               request.header.id == MessageId::SessionInitiate;
    return a;
}

std::optional<Message> HartIpResponder::respond(const Message& request, SessionState& session, bool& close,
                                                Millis& delay) {
    using namespace status;
    Message out;
    out.header.type = MessageType::Response;
    out.header.id = request.header.id;
    out.header.sequence = request.header.sequence;
    // An Error message carries the reason as its one body byte.
    auto error = [&](std::uint8_t status, std::uint8_t code) {
        out.header.type = MessageType::Error;
        out.header.status = status;
        out.body = {code};
        return out;
    };
    using error_code::kServiceUnavailable;
    using error_code::kSessionClosed;
    const auto version = request.header.version;
    const bool known = (version == kVersion && allow_v1_) || (version == kSecureVersion && secure_);
    // Inside a session every answer has the session's version (a secured session's answers go
    // inside its TLS, whatever came in).
    if (session.open) out.header.version = session.version;
    if (!known) {
        if (version == kVersion) note(session.peer + ": refused a version-1 (clear) request: secured sessions only");
        return error(kVersionNotSupported, kServiceUnavailable);
    }
    if (!session.open) out.header.version = version;
    // A session keeps the version it was opened with.
    if (session.open && version != session.version) return error(kVersionNotSupported, kServiceUnavailable);
    // A secured session serves nothing before its handshake is complete (its channel takes the
    // bytes meanwhile for the handshake; this is for any other caller).
    if (session.open && version == kSecureVersion && !session.secured && request.header.id != MessageId::SessionInitiate)
        return error(kAccessRestricted, kServiceUnavailable);
    if (request.header.type != MessageType::Request) {
        note("ignored a " + message_type_name(request.header.type) + " from a client");
        return std::nullopt;
    }
    switch (request.header.id) {
        case MessageId::SessionInitiate: {
            if (session.open) {
                out.header.status = kAccessRestricted;  // a session is already open here
                return out;
            }
            if (request.body.size() < 5) {
                if (observer_) observer_->refused(session);
                out.header.status = kTooFewDataBytes;
                return out;
            }
            const auto asked = decode_session_initiate(request.body);
            if (asked.master_type > 1) {
                if (observer_) observer_->refused(session);
                out.header.status = kInvalidSelection;
                return out;
            }
            if (open_sessions_ >= max_sessions_) {
                out.header.status = kAllSessionsInUse;
                return out;
            }
            const auto granted = asked.inactivity_close_ms == 0 && !udp_
                                     ? 0
                                     : std::clamp(asked.inactivity_close_ms, min_inactivity_ms_, max_inactivity_ms_);
            out.header.status = granted == asked.inactivity_close_ms ? kSuccess : kSetToNearest;
            out.body = encode_session_initiate({asked.master_type, granted});
            session.open = true;
            session.inactivity_ms = granted;
            session.version = version;
            session.secured = false;
            ++open_sessions_;
            if (observer_) observer_->opened(session);
            return out;
        }
        case MessageId::SessionClose:
            if (!session.open) return error(kAccessRestricted, kSessionClosed);
            close = true;
            return out;
        case MessageId::KeepAlive:
            if (!session.open) return error(kAccessRestricted, kSessionClosed);
            return out;
        case MessageId::TokenPassingPdu: {
            if (!session.open) return error(kAccessRestricted, kSessionClosed);
            if (request.body.empty()) {
                out.header.status = kTooFewDataBytes;
                return out;
            }
            Served served;
            if (observer_) observer_->request(session);
            try {
                served = handler_(request.body, session);
            } catch (const std::exception& e) {
                note(std::string("the device failed on a request: ") + e.what());
                return std::nullopt;
            }
            if (observer_ && (served.pdu || served.wrote)) observer_->replied(session, served);
            if (!served.pdu && served.no_device) {
                out.header.type = MessageType::Nak;
                out.header.status = kInvalidSelection;
                return out;
            }
            if (!served.pdu) return std::nullopt;
            out.body = std::move(*served.pdu);
            delay = served.delay;
            return out;
        }
        case MessageId::ReadAuditLog: {
            if (!observer_) break;
            if (!session.open) return error(kAccessRestricted, kSessionClosed);
            auto [status, body] = observer_->read_audit_log(request.body);
            out.header.status = status;
            out.body = std::move(body);
            return out;
        }
    }
    return error(kUnknownMessage, kServiceUnavailable);
}

// What the server's one loop asks of its socket: a TCP socket with its connections, or a UDP
// socket with its clients.
class HartIpServer::Channel {
public:
    virtual ~Channel() = default;
    // Sends the replies that are due, answers the requests that waited for them and ends what has
    // timed out.
    virtual void tick(Clock::time_point now) = 0;
    // How long poll() may wait from `now` before the next of those is due.
    virtual int timeout(Clock::time_point now) const = 0;
    // Appends the descriptors to poll, with what to poll them for.
    virtual void watch(std::vector<pollfd>& fds) const = 0;
    // Takes what poll() found on the descriptors watch() appended (in its order).
    virtual void ready(std::span<const pollfd> fds, Clock::time_point now) = 0;
    // The server stops: the sessions open end with it.
    virtual void end() = 0;
};

void HartIpServer::serve(Channel& channel) {
    for (;;) {
        const auto now = Clock::now();
        channel.tick(now);
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        channel.watch(fds);
        if (::poll(fds.data(), fds.size(), channel.timeout(now)) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;
        channel.ready(std::span<const pollfd>(fds).subspan(1), Clock::now());
    }
    channel.end();
}

// TCP: one session per connection.
class HartIpServer::TcpChannel final : public Channel {
public:
    explicit TcpChannel(HartIpServer& server) : server_(server) {}

    void tick(Clock::time_point now) override {
        if (accept_paused_ && *accept_paused_ <= now) accept_paused_.reset();  // try again (noted once)
        // Replies that are due, then the requests that waited for them.
        for (auto& c : connections_) {
            if (c->pending && c->pending->due <= now) {
                auto p = std::move(*c->pending);
                c->pending.reset();
                reply(*c, std::move(p.bytes), p.close_after, now);
            }
            while (!c->closed && !c->closing && !c->pending && c->out.empty() && !c->queue.empty()) {
                const auto request = std::move(c->queue.front());
                c->queue.pop_front();
                auto answer = c->refused ? refusal(request) : server_.responder_.answer(request, c->session);
                if (!answer.reply) {
                    if (answer.close) drop(*c, "session closed");
                    continue;
                }
                if (answer.delay.count() > 0)
                    c->pending = Pending{now + answer.delay, std::move(*answer.reply), answer.close, {}, {}};
                else
                    reply(*c, std::move(*answer.reply), answer.close, now);
                if (answer.secure) {
                    start_tls(*c, now);
                } else if (c->held && !c->tls) {
                    // The session initiate that held the stream back was refused: read on in clear.
                    c->held = false;
                    parse(*c);
                }
            }
            if (!c->closed && !c->out.empty() && now - c->sent > server_.options_.send_timeout)
                drop(*c, "cannot send: the client takes no data");
            if (const auto at = expiry(*c); at && !c->closed && !c->closing && !c->pending && now > *at)
                drop(*c, c->session.open ? "session ended after inactivity" : "no session initiated", SessionEnd::TimedOut);
        }
        std::erase_if(connections_, [](const auto& c) { return c->closed; });
    }

    int timeout(Clock::time_point now) const override {
        int timeout = static_cast<int>(kIdlePoll.count());
        if (accept_paused_) timeout = std::min(timeout, until(now, *accept_paused_));
        for (const auto& c : connections_) {
            if (c->pending) timeout = std::min(timeout, until(now, c->pending->due));
            if (!c->out.empty()) timeout = std::min(timeout, until(now, c->sent + server_.options_.send_timeout));
            if (const auto at = expiry(*c)) timeout = std::min(timeout, until(now, *at));
        }
        return timeout;
    }

    void watch(std::vector<pollfd>& fds) const override {
        fds.push_back({server_.socket_.fd(), static_cast<short>(accept_paused_ ? 0 : POLLIN), 0});
        for (const auto& c : connections_) {
            short events = 0;
            if (!c->out.empty())
                events = POLLOUT;
            else if (!c->pending && !c->closing)
                events = POLLIN;
            fds.push_back({c->socket.fd(), events, 0});
        }
    }

    void ready(std::span<const pollfd> fds, Clock::time_point now) override {
        if (fds[0].revents & POLLIN) accept(now);
        // Connections accepted just now come after the polled ones.
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            auto& c = *connections_[i];
            const auto revents = fds[i + 1].revents;
            if (!c.out.empty()) {
                // A client that does not read is not read from; an error shows when sending.
                if (revents & (POLLOUT | POLLHUP | POLLERR)) flush(c, now);
                continue;
            }
            if (revents & (POLLIN | POLLHUP | POLLERR)) receive(c, now);
        }
    }

    void end() override {
        for (auto& c : connections_) server_.responder_.end(c->session, SessionEnd::Stopped);
    }

private:
    struct Connection {
        // Secured: the TLS connection the bytes go through after the session initiate, and
        // since when its handshake runs.
        std::unique_ptr<hart::tls::Engine> tls;
        Clock::time_point tls_since;
        // A version-2 session initiate is queued: the bytes after it are not read as messages
        // until it is answered (they may be the TLS handshake).
        bool held = false;
        hart::net::Socket socket;
        std::string peer;
        StreamReader reader;
        SessionState session;
        Clock::time_point since = Clock::now();  // connected
        Clock::time_point last = since;          // bytes last received
        std::deque<Message> queue;
        bool refused = false;  // over the limit: its first request is answered with the refusal
        std::optional<Pending> pending;
        // A reply the socket has not taken in full, and when it last took some of it. While there
        // is one, the connection is not read from and no further request is answered.
        hart::Bytes out;
        Clock::time_point sent;
        bool closing = false;  // the session has ended: close once `out` is sent
        bool closed = false;
    };

    // When a connection without a session, or a session with an inactivity time, runs out of time;
    // nothing for a session without one.
    std::optional<Clock::time_point> expiry(const Connection& c) const {
        if (!c.session.open) return c.since + server_.options_.initiate_timeout;
        if (c.tls && !c.session.secured) return c.tls_since + server_.options_.initiate_timeout;
        if (c.session.inactivity_ms == 0) return std::nullopt;
        return c.last + Millis(c.session.inactivity_ms);
    }

    void drop(Connection& c, const std::string& why, SessionEnd end = SessionEnd::Aborted) {
        if (c.closed) return;
        server_.responder_.end(c.session, end);
        c.closed = true;
        server_.note(c.peer + ": " + why);
    }

    // Hands what the socket takes of the unsent reply to it, without waiting.
    void flush(Connection& c, Clock::time_point now) {
        while (!c.closed && !c.out.empty()) {
            const ssize_t n = ::send(c.socket.fd(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out.erase(c.out.begin(), c.out.begin() + n);
                c.sent = now;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                const int e = errno;
                drop(c, e == EPIPE || e == ECONNRESET ? std::string("connection closed")
                                                      : "cannot send: " + hart::net::error_text(e));
            }
        }
        if (c.closing && c.out.empty()) drop(c, "session closed");
    }

    void reply(Connection& c, hart::Bytes bytes, bool close, Clock::time_point now) {
        // In a secured connection even the answer that ends the session (which has ended when
        // it is sent) goes inside TLS.
        if (c.tls && c.tls->state() == hart::tls::Engine::State::Open) {
            try {
                c.tls->write(bytes);
                if (close) c.tls->shutdown();
            } catch (const hart::tls::TlsError& e) {
                drop(c, std::string("secured connection failed: ") + e.what());
                return;
            }
            bytes.clear();
            for (auto& chunk : c.tls->take_output()) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
        c.out = std::move(bytes);
        c.sent = now;
        c.closing = close;
        flush(c, now);
    }

    // The session initiate of a secured session is answered: what follows on the connection is
    // the TLS handshake, then messages inside TLS.
    void start_tls(Connection& c, Clock::time_point now) {
        c.held = false;
        try {
            c.tls = std::make_unique<hart::tls::Engine>(server_.tls_, c.peer);
        } catch (const hart::tls::TlsError& e) {
            drop(c, std::string("cannot secure the session: ") + e.what());
            return;
        }
        c.tls_since = now;
        const auto rest = c.reader.take_rest();
        if (!rest.empty()) {
            c.tls->feed(rest);
            pump(c, now);
        }
    }

    // Runs the connection's TLS on what was fed to it: the handshake, then the messages inside.
    void pump(Connection& c, Clock::time_point now) {
        auto& tls = *c.tls;
        if (tls.state() == hart::tls::Engine::State::Handshake && tls.handshake() == hart::tls::Engine::State::Open) {
            c.session.secured = true;
            c.session.identity = tls.identity();
            c.session.slot = tls.entry() ? tls.entry()->slot : -1;
            c.session.read_only = tls.entry() && tls.entry()->read_only;
            server_.note(c.peer + ": secured with " + tls.describe() + ", identity '" +
                         hart::tls::printable(tls.identity()) + "'" +
                         (c.session.slot >= 0 ? ", key slot " + std::to_string(c.session.slot) : std::string()) +
                         (c.session.read_only ? ", read only" : ""));
            if (server_.options_.observer) server_.options_.observer->secured(c.session);
        }
        while (c.session.secured) {
            auto plain = tls.read();
            if (!plain) break;
            c.reader.append(*plain);
        }
        // Handshake messages and alerts to send (out is empty here: a connection with unsent
        // bytes is not read from).
        hart::Bytes out;
        for (auto& chunk : tls.take_output()) out.insert(out.end(), chunk.begin(), chunk.end());
        if (!out.empty()) {
            c.out.insert(c.out.end(), out.begin(), out.end());
            c.sent = now;
            flush(c, now);
        }
        if (c.closed) return;
        if (tls.state() == hart::tls::Engine::State::Failed) {
            if (!c.session.secured && server_.options_.observer)
                server_.options_.observer->handshake_failed(c.session, tls.failure());
            c.closing = true;
            if (c.out.empty()) drop(c, "secured connection failed: " + tls.failure());
            else server_.note(c.peer + ": secured connection failed: " + tls.failure());
            return;
        }
        if (tls.state() == hart::tls::Engine::State::Closed) {
            drop(c, "connection closed");
            return;
        }
        if (c.session.secured) parse(c);
    }

    // Takes the complete messages from the reader. On a secured server a version-2 session
    // initiate in clear holds the rest back (see Connection::held). False when the connection was
    // dropped.
    bool parse(Connection& c) {
        try {
            while (!c.held) {
                auto m = c.reader.next();
                if (!m) break;
                c.held = server_.tls_ && !c.tls && m->header.version == kSecureVersion &&
                         m->header.id == MessageId::SessionInitiate && m->header.type == MessageType::Request;
                c.queue.push_back(std::move(*m));
            }
        } catch (const HartIpError& e) {
            drop(c, std::string("malformed message, connection closed: ") + e.what());
            return false;
        }
        if (c.queue.size() > kMaxQueued) {
            drop(c, "too many requests ahead of their replies");
            return false;
        }
        return true;
    }

    // A connection over the limit is kept only until its first request: a session initiate is
    // answered with status 15, all available sessions in use, which is the answer HART-IP gives a
    // client that no session can be granted to (a client tells it from a connection that failed,
    // and may try again later); any other request gets the error for a request without a session.
    // The connection closes after the answer.
    Answer refusal(const Message& request) {
        Answer a;
        a.close = true;
        if ((request.header.version == kVersion || request.header.version == kSecureVersion) &&
            request.header.type == MessageType::Request && request.header.id == MessageId::SessionInitiate) {
            Message out;
            out.header.version = request.header.version;
            out.header.type = MessageType::Response;
            out.header.id = request.header.id;
            out.header.sequence = request.header.sequence;
            out.header.status = status::kAllSessionsInUse;
            a.reply = encode(out);
            return a;
        }
        SessionState none;
        auto answer = server_.responder_.answer(request, none);
        a.reply = std::move(answer.reply);
        return a;
    }

    void accept(Clock::time_point now) {
        int fd = ::accept4(server_.socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued, and the socket ready: poll() would wake at once
                // for it until a descriptor is free again.
                if (!accept_failing_)
                    server_.note("cannot take in a connection: " + hart::net::error_text(errno) + "; it waits until sessions end");
                accept_failing_ = true;
                accept_paused_ = now + kAcceptPause;
            }
            return;
        }
        if (accept_failing_) server_.note("taking in connections again");
        accept_failing_ = false;
        const auto refused = static_cast<std::size_t>(
            std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->refused; }));
        if (refused >= kMaxRefused) {
            ::close(fd);
            server_.note("refused a connection: too many connections");
            return;
        }
        auto c = std::make_unique<Connection>();
        c->refused = connections_.size() - refused >= connection_limit(server_.options_.max_sessions);
        c->socket = hart::net::Socket(fd);
        c->reader = StreamReader(server_.options_.max_message);
        c->since = c->last = now;
        hart::net::Address peer;
        socklen_t len = sizeof peer.storage;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &len) == 0) {
            peer.length = len;
            peer.family = peer.storage.ss_family;
            c->peer = peer.text();
            c->session.peer = c->peer;
        }
        server_.note(c->peer + (c->refused ? ": refused a connection: too many connections" : ": connected"));
        connections_.push_back(std::move(c));
    }

    void receive(Connection& c, Clock::time_point now) {
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(c.socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
            drop(c, c.reader.pending() > 0 ? "connection closed in the middle of a message" : "connection closed");
            return;
        }
        c.last = now;
        const std::span<const std::uint8_t> got(buffer, static_cast<std::size_t>(n));
        if (c.tls) {
            c.tls->feed(got);
            pump(c, now);
            return;
        }
        c.reader.append(got);
        parse(c);
    }

    HartIpServer& server_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::optional<Clock::time_point> accept_paused_;  // no descriptor was free: accept again then
    bool accept_failing_ = false;                     // since the last connection taken in
};

// UDP: one session per client address.
class HartIpServer::UdpChannel final : public Channel {
public:
    explicit UdpChannel(HartIpServer& server) : server_(server) {}

    void tick(Clock::time_point now) override {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due <= now) {
                send(*it);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = peers_.begin(); it != peers_.end();) {
            auto& peer = it->second;
            if (peer.session.open && now - peer.last > Millis(peer.session.inactivity_ms)) {
                server_.responder_.end(peer.session, SessionEnd::TimedOut);
                server_.note(it->first + ": session ended after inactivity");
                it = peers_.erase(it);
            } else if (handshaking(peer) && now - peer.tls_since > server_.options_.initiate_timeout) {
                if (server_.options_.observer)
                    server_.options_.observer->handshake_failed(peer.session, "no handshake completed in time");
                server_.responder_.end(peer.session);
                server_.note(it->first + ": no DTLS handshake completed, session ended");
                it = peers_.erase(it);
            } else {
                if (handshaking(peer)) {
                    // A flight of the handshake that went unanswered is sent again.
                    if (const auto in = peer.tls->retransmit_in(); in && in->count() == 0) {
                        peer.tls->retransmit();
                        send_output(peer, it->first);
                    }
                }
                ++it;
            }
        }
    }

    int timeout(Clock::time_point now) const override {
        int timeout = static_cast<int>(kIdlePoll.count());
        for (const auto& p : pending_) timeout = std::min(timeout, until(now, p.due));
        for (const auto& [name, peer] : peers_) {
            timeout = std::min(timeout, until(now, peer.last + Millis(peer.session.inactivity_ms)));
            if (handshaking(peer)) {
                timeout = std::min(timeout, until(now, peer.tls_since + server_.options_.initiate_timeout));
                if (const auto in = peer.tls->retransmit_in()) timeout = std::min(timeout, until(now, now + *in));
            }
        }
        return timeout;
    }

    void watch(std::vector<pollfd>& fds) const override { fds.push_back({server_.socket_.fd(), POLLIN, 0}); }

    void ready(std::span<const pollfd> fds, Clock::time_point now) override {
        if (!(fds[0].revents & POLLIN)) return;
        std::uint8_t buffer[2048];
        hart::net::Address from;
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(server_.socket_.fd(), buffer, sizeof buffer, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) return;
        from.family = from.storage.ss_family;
        const auto name = from.text();
        if (static_cast<std::size_t>(n) > sizeof buffer) {
            server_.note(name + ": dropped a datagram of " + std::to_string(n) + " bytes");
            return;
        }
        const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(n));
        // A secured session's datagrams are DTLS records.
        if (auto it = peers_.find(name); it != peers_.end() && it->second.tls) {
            secured(it, datagram, now);
            return;
        }
        // A DTLS record of a session that has ended (the client's goodbye, a late retransmission):
        // nothing to answer.
        if (server_.tls_ && datagram.size() >= 3 && datagram[0] >= 20 && datagram[0] <= 23 && datagram[1] == 0xFE) return;
        Message request;
        try {
            request = decode(datagram, server_.options_.max_message);
        } catch (const HartIpError& e) {
            server_.note(name + ": dropped a malformed datagram: " + e.what());
            return;
        }
        auto [it, fresh] = peers_.try_emplace(name, Peer{from, {}, now, nullptr, {}});
        auto& peer = it->second;
        peer.last = now;
        if (fresh) peer.session.peer = name;
        auto answer = server_.responder_.answer(request, peer.session);
        deliver(peer, name, answer, now);
        if (fresh && !peer.session.open) {
            peers_.erase(it);  // no session came of it: keep no state for the sender
        } else if (answer.close) {
            server_.note(name + ": session closed");
            peers_.erase(it);
        } else if (answer.secure) {
            try {
                peer.tls = std::make_unique<hart::tls::Engine>(server_.tls_, name);
                peer.tls_since = now;
            } catch (const hart::tls::TlsError& e) {
                server_.note(name + ": cannot secure the session: " + e.what());
                server_.responder_.end(peer.session);
                peers_.erase(it);
            }
        }
    }

    void end() override {
        for (auto& [name, peer] : peers_) server_.responder_.end(peer.session, SessionEnd::Stopped);
    }

private:
    struct Peer {
        hart::net::Address address;
        SessionState session;
        Clock::time_point last;
        // Secured: the DTLS connection after the session initiate, and since when its handshake runs.
        std::unique_ptr<hart::tls::Engine> tls;
        Clock::time_point tls_since;
    };
    using Peers = std::map<std::string, Peer>;

    static bool handshaking(const Peer& peer) { return peer.tls && !peer.session.secured; }

    // A datagram of a secured session: the handshake, then one message per record.
    void secured(Peers::iterator it, std::span<const std::uint8_t> datagram, Clock::time_point now) {
        const auto name = it->first;
        auto& peer = it->second;
        auto& tls = *peer.tls;
        peer.last = now;
        tls.feed(datagram);
        if (tls.state() == hart::tls::Engine::State::Handshake && tls.handshake() == hart::tls::Engine::State::Open) {
            peer.session.secured = true;
            peer.session.identity = tls.identity();
            peer.session.slot = tls.entry() ? tls.entry()->slot : -1;
            peer.session.read_only = tls.entry() && tls.entry()->read_only;
            server_.note(name + ": secured with " + tls.describe() + ", identity '" + hart::tls::printable(tls.identity()) +
                         "'" + (peer.session.slot >= 0 ? ", key slot " + std::to_string(peer.session.slot) : std::string()) +
                         (peer.session.read_only ? ", read only" : ""));
            if (server_.options_.observer) server_.options_.observer->secured(peer.session);
        }
        while (peer.session.secured) {
            auto plain = tls.read();
            if (!plain) break;
            Message request;
            try {
                request = decode(*plain, server_.options_.max_message);
            } catch (const HartIpError& e) {
                server_.note(name + ": dropped a malformed message: " + e.what());
                continue;
            }
            auto answer = server_.responder_.answer(request, peer.session);
            deliver(peer, name, answer, now);
            if (answer.close) {
                server_.note(name + ": session closed");
                peers_.erase(it);
                return;
            }
        }
        send_output(peer, name);
        if (tls.state() == hart::tls::Engine::State::Failed || tls.state() == hart::tls::Engine::State::Closed) {
            if (tls.state() == hart::tls::Engine::State::Failed && !peer.session.secured && server_.options_.observer)
                server_.options_.observer->handshake_failed(peer.session, tls.failure());
            server_.note(name + (tls.state() == hart::tls::Engine::State::Closed
                                     ? std::string(": the client closed the secured connection")
                                     : ": secured connection failed: " + tls.failure()));
            server_.responder_.end(peer.session);
            peers_.erase(it);
        }
    }

    // Sends an answer now or when its time comes; in a secured session encrypted now, one
    // datagram per record.
    void deliver(Peer& peer, const std::string& name, Answer& answer, Clock::time_point now) {
        if (!answer.reply) return;
        std::vector<hart::Bytes> datagrams;
        if (peer.tls && peer.tls->state() == hart::tls::Engine::State::Open) {
            try {
                peer.tls->write(*answer.reply);
                if (answer.close) peer.tls->shutdown();
            } catch (const hart::tls::TlsError& e) {
                server_.note(name + ": " + e.what());
                return;
            }
            datagrams = peer.tls->take_output();
        } else {
            datagrams.push_back(std::move(*answer.reply));
        }
        if (answer.delay.count() > 0) {
            // Replies held back are bounded per client, as a TCP client's requests ahead of their
            // replies are.
            const auto held =
                std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.peer == name; });
            if (static_cast<std::size_t>(held) >= kMaxQueued) {
                server_.note(name + ": too many requests ahead of their replies, a reply dropped");
                return;
            }
            for (auto& d : datagrams) pending_.push_back(Pending{now + answer.delay, std::move(d), answer.close, peer.address, name});
        } else {
            for (auto& d : datagrams) send(Pending{now, std::move(d), answer.close, peer.address, name});
        }
    }

    void send_output(Peer& peer, const std::string& name) {
        for (auto& d : peer.tls->take_output()) send(Pending{Clock::now(), std::move(d), false, peer.address, name});
    }

    void send(const Pending& p) {
        try {
            hart::net::send_datagram(server_.socket_.fd(), p.bytes, &p.to);
        } catch (const hart::net::NetError& e) {
            server_.note(p.to.text() + ": " + e.what());
        }
    }

    HartIpServer& server_;
    Peers peers_;
    std::vector<Pending> pending_;
};

void HartIpServer::run() {
    if (options_.udp) {
        UdpChannel channel(*this);
        serve(channel);
    } else {
        TcpChannel channel(*this);
        serve(channel);
    }
    // A stop() before run() still ends it at once; drain what earlier runs left.
    char buf[16];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace hart::ip
