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

constexpr std::size_t kMaxQueued = 32;       // requests a TCP client may send ahead of its replies
constexpr std::size_t kMaxConnections = 64;  // TCP connections at a time, with or without a session
constexpr Millis kSendTimeout{1000};
constexpr Millis kIdlePoll{1000};

int until(Clock::time_point now, Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<Millis>(t - now).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, kIdlePoll.count()));
}

}  // namespace

struct HartIpServer::Session {
    bool open = false;
    std::uint32_t inactivity_ms = 0;
    Clock::time_point last = Clock::now();
};

struct HartIpServer::Pending {
    Clock::time_point due;
    hart::Bytes bytes;
    bool close_after = false;
    hart::net::Address to;  // UDP: the client
};

struct HartIpServer::Connection {
    hart::net::Socket socket;
    std::string peer;
    hart::ip::StreamReader reader;
    Session session;
    std::deque<Message> queue;
    std::optional<Pending> pending;
    bool closed = false;
};

HartIpServer::HartIpServer(ServerOptions options, PduHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    socket_ = hart::net::listen(options_.listen, options_.udp);
    port_ = hart::net::local_port(socket_);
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

std::optional<Message> HartIpServer::respond(const Message& request, Session& session, bool& close, Millis& delay) {
    using namespace hart::ip::status;
    Message out;
    out.header.type = MessageType::Response;
    out.header.id = request.header.id;
    out.header.sequence = request.header.sequence;
    auto error = [&](std::uint8_t status) {
        out.header.type = MessageType::Error;
        out.header.status = status;
        return out;
    };
    if (request.header.version != hart::ip::kVersion) return error(kVersionNotSupported);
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
            if (open_sessions_ >= options_.max_sessions) {
                out.header.status = kAllSessionsInUse;
                return out;
            }
            const auto granted = std::clamp(asked.inactivity_close_ms, options_.min_inactivity_ms, options_.max_inactivity_ms);
            out.header.status = granted == asked.inactivity_close_ms ? kSuccess : kSetToNearest;
            out.body = hart::ip::encode_session_initiate({asked.master_type, granted});
            session.open = true;
            session.inactivity_ms = granted;
            ++open_sessions_;
            return out;
        }
        case MessageId::SessionClose:
            if (!session.open) return error(kAccessRestricted);
            close = true;
            return out;
        case MessageId::KeepAlive:
            if (!session.open) return error(kAccessRestricted);
            return out;
        case MessageId::TokenPassingPdu: {
            if (!session.open) return error(kAccessRestricted);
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
            if (!served.pdu) return std::nullopt;
            out.body = *served.pdu;
            delay = served.delay;
            return out;
        }
    }
    return error(kUnknownMessage);
}

void HartIpServer::run_tcp() {
    std::vector<std::unique_ptr<Connection>> connections;
    auto drop = [&](Connection& c, const std::string& why) {
        if (c.closed) return;
        if (c.session.open) --open_sessions_;
        c.session.open = false;
        c.closed = true;
        note(c.peer + ": " + why);
    };
    auto send = [&](Connection& c, const hart::Bytes& bytes) {
        try {
            hart::net::send_all(c.socket.fd(), bytes, kSendTimeout);
        } catch (const hart::net::NetError& e) {
            drop(c, std::string("cannot send: ") + e.what());
        }
    };
    for (;;) {
        auto now = Clock::now();
        // Replies that are due, then the requests that waited for them.
        for (auto& c : connections) {
            if (c->pending && c->pending->due <= now) {
                send(*c, c->pending->bytes);
                if (c->pending->close_after) drop(*c, "session closed");
                c->pending.reset();
            }
            while (!c->closed && !c->pending && !c->queue.empty()) {
                const auto request = std::move(c->queue.front());
                c->queue.pop_front();
                bool close = false;
                Millis delay{0};
                auto answer = respond(request, c->session, close, delay);
                if (!answer) continue;
                Pending p{now + delay, hart::ip::encode(*answer), close, {}};
                if (delay.count() > 0) {
                    c->pending = std::move(p);
                } else {
                    send(*c, p.bytes);
                    if (close) drop(*c, "session closed");
                }
            }
            const auto limit = c->session.open ? Millis(c->session.inactivity_ms) : options_.initiate_timeout;
            if (!c->closed && !c->pending && now - c->session.last > limit)
                drop(*c, c->session.open ? "session ended after inactivity" : "no session initiated");
        }
        std::erase_if(connections, [](const auto& c) { return c->closed; });

        int timeout = static_cast<int>(kIdlePoll.count());
        for (const auto& c : connections) {
            if (c->pending) timeout = std::min(timeout, until(now, c->pending->due));
            const auto limit = c->session.open ? Millis(c->session.inactivity_ms) : options_.initiate_timeout;
            timeout = std::min(timeout, until(now, c->session.last + limit));
        }
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {socket_.fd(), POLLIN, 0}};
        for (const auto& c : connections) fds.push_back({c->socket.fd(), static_cast<short>(c->pending ? 0 : POLLIN), 0});
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) return;
        now = Clock::now();
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && connections.size() >= kMaxConnections) {
                ::close(fd);
                note("refused a connection: too many connections");
            } else if (fd >= 0) {
                auto c = std::make_unique<Connection>();
                c->socket = hart::net::Socket(fd);
                c->reader = hart::ip::StreamReader(options_.max_message);
                hart::net::Address peer;
                socklen_t len = sizeof peer.storage;
                if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &len) == 0) {
                    peer.length = len;
                    peer.family = peer.storage.ss_family;
                    c->peer = peer.text();
                }
                note(c->peer + ": connected");
                connections.push_back(std::move(c));
            }
        }
        // Connections accepted just now come after the polled ones.
        for (std::size_t i = 0; i + 2 < fds.size(); ++i) {
            auto& c = *connections[i];
            const auto revents = fds[i + 2].revents;
            if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(c.socket.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                drop(c, c.reader.pending() > 0 ? "connection closed in the middle of a message" : "connection closed");
                continue;
            }
            c.session.last = now;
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
}

void HartIpServer::run_udp() {
    struct Peer {
        hart::net::Address address;
        Session session;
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
            auto& s = it->second.session;
            if (s.open && now - s.last > Millis(s.inactivity_ms)) {
                --open_sessions_;
                note(it->first + ": session ended after inactivity");
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
        int timeout = static_cast<int>(kIdlePoll.count());
        for (const auto& p : pending) timeout = std::min(timeout, until(now, p.due));
        for (const auto& [name, peer] : peers)
            timeout = std::min(timeout, until(now, peer.session.last + Millis(peer.session.inactivity_ms)));
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) return;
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
        auto [it, fresh] = peers.try_emplace(name, Peer{from, {}});
        auto& peer = it->second;
        peer.session.last = now;
        bool close = false;
        Millis delay{0};
        auto answer = respond(request, peer.session, close, delay);
        if (answer) {
            Pending p{now + delay, hart::ip::encode(*answer), close, from};
            if (delay.count() > 0)
                pending.push_back(std::move(p));
            else
                send(p);
        }
        if (fresh && !peer.session.open) {
            peers.erase(it);  // no session came of it: keep no state for the sender
        } else if (close) {
            --open_sessions_;
            note(name + ": session closed");
            peers.erase(it);
        }
    }
}

PduHandler serve_device(Transmitter& device, DeviceServing how) {
    const auto start_real = Clock::now();
    const auto start_virtual = device.clock().now();
    auto saved = std::make_shared<std::uint64_t>(device.revision());
    return [&device, how, start_real, start_virtual, saved](std::span<const std::uint8_t> pdu) {
        std::unique_lock<std::mutex> guard;
        if (how.lock) guard = std::unique_lock<std::mutex>(*how.lock);
        if (how.follow_real_time)
            device.clock().advance_to(start_virtual + std::chrono::duration_cast<Duration>(Clock::now() - start_real));
        auto reply = device.handle(pdu);
        if (!how.state_file.empty() && device.revision() != *saved) {
            *saved = device.revision();
            save_state(device, how.state_file);
        }
        Served served;
        served.delay = std::chrono::duration_cast<Millis>(reply.delay);
        if (reply.frame) {
            auto begin = std::find_if(reply.frame->begin(), reply.frame->end(), [](std::uint8_t b) { return b != hart::kPreamble; });
            served.pdu = hart::Bytes(begin, reply.frame->end());
        }
        return served;
    };
}

}  // namespace device
