#include "device/hartip_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "device/state_file.hpp"
#include "device/transmitter.hpp"

namespace device {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using hart::ip::Message;
using hart::ip::MessageId;
using hart::ip::MessageType;

constexpr std::size_t kMaxQueued = 32;       // requests a client may send ahead of their replies
constexpr std::size_t kMaxConnections = 64;  // TCP connections at a time, with or without a session
// Connections beyond kMaxConnections that are taken in only to be told why they are refused (see
// run_tcp); beyond these, a connection is closed at once.
constexpr std::size_t kMaxRefused = 16;
// The UDP socket's receive buffer: room for a session initiate from each of about a thousand
// clients arriving together (a datagram takes some 700 bytes of buffer on Linux).
constexpr int kUdpReceiveBuffer = 1 << 20;
constexpr Millis kIdlePoll{1000};

int until(Clock::time_point now, Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<Millis>(t - now).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, kIdlePoll.count()));
}

}  // namespace

struct HartIpServer::Pending {
    Clock::time_point due;
    hart::Bytes bytes;
    bool close_after = false;
    hart::net::Address to;  // UDP: the client
    std::string peer;       // UDP: the client's address as text
};

struct HartIpServer::Connection {
    hart::net::Socket socket;
    std::string peer;
    hart::ip::StreamReader reader;
    SessionState session;
    Clock::time_point since = Clock::now();  // connected
    Clock::time_point last = since;          // bytes last received
    std::deque<Message> queue;
    bool refused = false;  // over the limit: its first request is answered with the refusal
    std::optional<Pending> pending;
    // A reply the socket has not taken in full, and when it last took some of it. While there is
    // one, the connection is not read from and no further request is answered.
    hart::Bytes out;
    Clock::time_point sent;
    bool closing = false;  // the session has ended: close once `out` is sent
    bool closed = false;
};

HartIpServer::HartIpServer(ServerOptions options, PduHandler handler)
    : options_(std::move(options)),
      responder_(options_, std::move(handler), [this](const std::string& line) { note(line); }) {
    socket_ = hart::net::listen(options_.listen, options_.udp);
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
    return std::string("HART-IP over ") + (options_.udp ? "UDP" : "TCP") + " on " +
           hart::net::Endpoint{options_.listen.host, port_}.text();
}

void HartIpServer::stop() {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
}

void HartIpServer::note(const std::string& line) {
    if (log) log(line);
}

void HartIpServer::run() {
    // A stop() before run() still ends it at once; drain what earlier runs left.
    if (options_.udp)
        run_udp();
    else
        run_tcp();
    char buf[16];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
}

HartIpResponder::HartIpResponder(const ServerOptions& options, PduHandler handler,
                                 std::function<void(const std::string&)> note)
    : udp_(options.udp),
      max_sessions_(options.max_sessions),
      min_inactivity_ms_(options.min_inactivity_ms),
      max_inactivity_ms_(options.max_inactivity_ms),
      handler_(std::move(handler)),
      note_(std::move(note)) {}

void HartIpResponder::note(const std::string& line) const {
    if (note_) note_(line);
}

void HartIpResponder::end(SessionState& session) {
    if (!session.open) return;
    session.open = false;
    --open_sessions_;
}

Answer HartIpResponder::answer(const Message& request, SessionState& session) {
    Answer a;
    auto reply = respond(request, session, a.close, a.delay);
    if (reply) {
        try {
            a.reply = hart::ip::encode(*reply);
        } catch (const hart::ip::HartIpError& e) {
            note(std::string("the device's reply cannot be sent: ") + e.what());
            a.delay = Millis(0);
        }
    }
    if (a.close) end(session);
    return a;
}

std::optional<Message> HartIpResponder::respond(const Message& request, SessionState& session, bool& close,
                                                Millis& delay) {
    using namespace hart::ip::status;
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
    using hart::ip::error_code::kServiceUnavailable;
    using hart::ip::error_code::kSessionClosed;
    if (request.header.version != hart::ip::kVersion) return error(kVersionNotSupported, kServiceUnavailable);
    if (request.header.type != MessageType::Request) {
        note("ignored a " + hart::ip::message_type_name(request.header.type) + " from a client");
        return std::nullopt;
    }
    switch (request.header.id) {
        case MessageId::SessionInitiate: {
            if (session.open) {
                out.header.status = kAccessRestricted;  // a session is already open here
                return out;
            }
            if (request.body.size() < 5) {
                out.header.status = kTooFewDataBytes;
                return out;
            }
            const auto asked = hart::ip::decode_session_initiate(request.body);
            if (asked.master_type > 1) {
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
            out.body = hart::ip::encode_session_initiate({asked.master_type, granted});
            session.open = true;
            session.inactivity_ms = granted;
            ++open_sessions_;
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
            try {
                served = handler_(request.body);
            } catch (const std::exception& e) {
                note(std::string("the device failed on a request: ") + e.what());
                return std::nullopt;
            }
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
    }
    return error(kUnknownMessage, kServiceUnavailable);
}

// A connection over the limit is kept only until its first request: a session initiate is
// answered with status 15, all available sessions in use, which is the answer HART-IP gives a
// client that no session can be granted to (a client tells it from a connection that failed, and
// may try again later); any other request gets the error for a request without a session. The
// connection closes after the answer.
Answer HartIpServer::refusal(const Message& request) {
    Answer a;
    a.close = true;
    if (request.header.version == hart::ip::kVersion && request.header.type == MessageType::Request &&
        request.header.id == MessageId::SessionInitiate) {
        Message out;
        out.header.type = MessageType::Response;
        out.header.id = request.header.id;
        out.header.sequence = request.header.sequence;
        out.header.status = hart::ip::status::kAllSessionsInUse;
        a.reply = hart::ip::encode(out);
        return a;
    }
    SessionState none;
    auto answer = responder_.answer(request, none);
    a.reply = std::move(answer.reply);
    return a;
}

void HartIpServer::run_tcp() {
    std::vector<std::unique_ptr<Connection>> connections;
    auto drop = [&](Connection& c, const std::string& why) {
        if (c.closed) return;
        responder_.end(c.session);
        c.closed = true;
        note(c.peer + ": " + why);
    };
    // Hands what the socket takes of the unsent reply to it, without waiting.
    auto flush = [&](Connection& c, Clock::time_point now) {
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
        if (c.closing) drop(c, "session closed");
    };
    auto reply = [&](Connection& c, hart::Bytes bytes, bool close, Clock::time_point now) {
        c.out = std::move(bytes);
        c.sent = now;
        c.closing = close;
        flush(c, now);
    };
    for (;;) {
        auto now = Clock::now();
        // Replies that are due, then the requests that waited for them.
        for (auto& c : connections) {
            if (c->pending && c->pending->due <= now) {
                auto p = std::move(*c->pending);
                c->pending.reset();
                reply(*c, std::move(p.bytes), p.close_after, now);
            }
            while (!c->closed && !c->closing && !c->pending && c->out.empty() && !c->queue.empty()) {
                const auto request = std::move(c->queue.front());
                c->queue.pop_front();
                auto answer = c->refused ? refusal(request) : responder_.answer(request, c->session);
                if (!answer.reply) {
                    if (answer.close) drop(*c, "session closed");
                    continue;
                }
                if (answer.delay.count() > 0)
                    c->pending = Pending{now + answer.delay, std::move(*answer.reply), answer.close, {}, {}};
                else
                    reply(*c, std::move(*answer.reply), answer.close, now);
            }
            if (!c->closed && !c->out.empty() && now - c->sent > options_.send_timeout)
                drop(*c, "cannot send: the client takes no data");
            const auto limit = c->session.open ? Millis(c->session.inactivity_ms) : options_.initiate_timeout;
            const auto from = c->session.open ? c->last : c->since;
            const bool timed = !c->session.open || c->session.inactivity_ms > 0;
            if (timed && !c->closed && !c->closing && !c->pending && now - from > limit)
                drop(*c, c->session.open ? "session ended after inactivity" : "no session initiated");
        }
        std::erase_if(connections, [](const auto& c) { return c->closed; });

        int timeout = static_cast<int>(kIdlePoll.count());
        for (const auto& c : connections) {
            if (c->pending) timeout = std::min(timeout, until(now, c->pending->due));
            if (!c->out.empty()) timeout = std::min(timeout, until(now, c->sent + options_.send_timeout));
            const auto limit = c->session.open ? Millis(c->session.inactivity_ms) : options_.initiate_timeout;
            if (!c->session.open || c->session.inactivity_ms > 0)
                timeout = std::min(timeout, until(now, (c->session.open ? c->last : c->since) + limit));
        }
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {socket_.fd(), POLLIN, 0}};
        for (const auto& c : connections) {
            short events = 0;
            if (!c->out.empty())
                events = POLLOUT;
            else if (!c->pending && !c->closing)
                events = POLLIN;
            fds.push_back({c->socket.fd(), events, 0});
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;
        now = Clock::now();
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            const auto refused = static_cast<std::size_t>(
                std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c->refused; }));
            if (fd >= 0 && refused >= kMaxRefused) {
                ::close(fd);
                note("refused a connection: too many connections");
            } else if (fd >= 0) {
                auto c = std::make_unique<Connection>();
                c->refused = connections.size() - refused >= kMaxConnections;
                c->socket = hart::net::Socket(fd);
                c->reader = hart::ip::StreamReader(options_.max_message);
                c->since = c->last = now;
                hart::net::Address peer;
                socklen_t len = sizeof peer.storage;
                if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &len) == 0) {
                    peer.length = len;
                    peer.family = peer.storage.ss_family;
                    c->peer = peer.text();
                }
                note(c->peer + (c->refused ? ": refused a connection: too many connections" : ": connected"));
                connections.push_back(std::move(c));
            }
        }
        // Connections accepted just now come after the polled ones.
        for (std::size_t i = 0; i + 2 < fds.size(); ++i) {
            auto& c = *connections[i];
            const auto revents = fds[i + 2].revents;
            if (!c.out.empty()) {
                // A client that does not read is not read from; an error shows when sending.
                if (revents & (POLLOUT | POLLHUP | POLLERR)) flush(c, now);
                continue;
            }
            if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(c.socket.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                drop(c, c.reader.pending() > 0 ? "connection closed in the middle of a message" : "connection closed");
                continue;
            }
            c.last = now;
            c.reader.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            try {
                while (auto m = c.reader.next()) c.queue.push_back(std::move(*m));
            } catch (const hart::ip::HartIpError& e) {
                drop(c, std::string("malformed message, connection closed: ") + e.what());
                continue;
            }
            if (c.queue.size() > kMaxQueued) drop(c, "too many requests ahead of their replies");
        }
    }
    // Stopped: the connections close with their sessions.
    for (auto& c : connections) responder_.end(c->session);
}

void HartIpServer::run_udp() {
    struct Peer {
        hart::net::Address address;
        SessionState session;
        Clock::time_point last;
    };
    std::map<std::string, Peer> peers;
    std::vector<Pending> pending;
    auto send = [&](const Pending& p) {
        try {
            hart::net::send_datagram(socket_.fd(), p.bytes, &p.to);
        } catch (const hart::net::NetError& e) {
            note(p.to.text() + ": " + e.what());
        }
    };
    for (;;) {
        auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due <= now) {
                send(*it);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = peers.begin(); it != peers.end();) {
            auto& peer = it->second;
            if (peer.session.open && now - peer.last > Millis(peer.session.inactivity_ms)) {
                responder_.end(peer.session);
                note(it->first + ": session ended after inactivity");
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
        int timeout = static_cast<int>(kIdlePoll.count());
        for (const auto& p : pending) timeout = std::min(timeout, until(now, p.due));
        for (const auto& [name, peer] : peers)
            timeout = std::min(timeout, until(now, peer.last + Millis(peer.session.inactivity_ms)));
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;
        if (!(fds[1].revents & POLLIN)) continue;
        now = Clock::now();

        std::uint8_t buffer[2048];
        hart::net::Address from;
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(socket_.fd(), buffer, sizeof buffer, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from.storage), &from.length);
        if (n < 0) continue;
        from.family = from.storage.ss_family;
        const auto name = from.text();
        if (static_cast<std::size_t>(n) > sizeof buffer) {
            note(name + ": dropped a datagram of " + std::to_string(n) + " bytes");
            continue;
        }
        Message request;
        try {
            request = hart::ip::decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), options_.max_message);
        } catch (const hart::ip::HartIpError& e) {
            note(name + ": dropped a malformed datagram: " + e.what());
            continue;
        }
        auto [it, fresh] = peers.try_emplace(name, Peer{from, {}, now});
        auto& peer = it->second;
        peer.last = now;
        auto answer = responder_.answer(request, peer.session);
        if (answer.reply && answer.delay.count() > 0) {
            // Replies held back are bounded per client, as a TCP client's requests ahead of their
            // replies are.
            const auto held =
                std::count_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.peer == name; });
            if (static_cast<std::size_t>(held) >= kMaxQueued)
                note(name + ": too many requests ahead of their replies, a reply dropped");
            else
                pending.push_back(Pending{now + answer.delay, std::move(*answer.reply), answer.close, from, name});
        } else if (answer.reply) {
            send(Pending{now, std::move(*answer.reply), answer.close, from, name});
        }
        if (fresh && !peer.session.open) {
            peers.erase(it);  // no session came of it: keep no state for the sender
        } else if (answer.close) {
            note(name + ": session closed");
            peers.erase(it);
        }
    }
    // Stopped: the clients' sessions end.
    for (auto& [name, peer] : peers) responder_.end(peer.session);
}

bool unlocks(std::span<const std::uint8_t> pdu) {
    try {
        const auto frame = hart::decode(pdu);
        return frame.command == 175 && frame.data.size() > 2 &&
               ((frame.data[0] << 8) | frame.data[1]) == par::kOperationCode;
    } catch (const hart::FrameError&) {
        return false;
    }
}

PduHandler serve_device(Transmitter& device, DeviceServing how) {
    const auto start_real = Clock::now();
    const auto start_virtual = device.clock().now();
    auto keeper = how.state_file.empty() ? nullptr : std::make_shared<StateKeeper>(device, how.state_file);
    return [&device, how, start_real, start_virtual, keeper](std::span<const std::uint8_t> pdu) {
        std::unique_lock<std::mutex> guard;
        if (how.lock) guard = std::unique_lock<std::mutex>(*how.lock);
        if (how.follow_real_time)
            device.clock().advance_to(start_virtual + std::chrono::duration_cast<Duration>(Clock::now() - start_real));
        auto reply = device.handle(pdu);
        if (keeper) {
            try {
                keeper->commit();
            } catch (const std::exception&) {
                // The change is not kept (the device is back to what its file holds): the request
                // is answered as a device error (response code 6, device malfunction), never with
                // silence; later requests are answered as usual.
                if (reply.frame) {
                    try {
                        auto frame = hart::decode(*reply.frame);
                        const std::uint8_t status = frame.data.size() > 1 ? frame.data[1] : 0;
                        frame.data = {6, static_cast<std::uint8_t>(status | 0x80)};
                        reply.frame = hart::encode(frame);
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        Served served;
        served.delay = std::chrono::duration_cast<Millis>(reply.delay);
        served.no_device = !reply.addressed;
        if (reply.frame) {
            auto begin = std::find_if(reply.frame->begin(), reply.frame->end(), [](std::uint8_t b) { return b != hart::kPreamble; });
            served.pdu = hart::Bytes(begin, reply.frame->end());
        }
        return served;
    };
}

}  // namespace device
