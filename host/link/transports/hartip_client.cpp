#include "host/link/transports/hartip_client.hpp"

#include <fmt/format.h>

#include <thread>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
using hart::ip::MessageId;
using hart::ip::MessageType;

// Responses with an earlier sequence number (late answers to requests that timed out) are
// dropped; this many in a row end the wait.
constexpr int kMaxStaleResponses = 8;

std::string status_part(std::uint8_t status) {
    return fmt::format("{} (status {})", hart::ip::status_text(status), status);
}

}  // namespace

HartIpClient::HartIpClient(const hart::net::Endpoint& server, HartIpClientOptions options)
    : server_(server), options_(options), reader_(options.max_message) {
    open_session();
}

void HartIpClient::open_session() {
    reader_ = hart::ip::StreamReader(options_.max_message);
    try {
        if (options_.udp) {
            server_address_ = hart::net::resolve(server_, true);
            peer_ = server_address_;
            socket_ = hart::net::open_udp(server_address_);
        } else {
            socket_ = hart::net::connect_tcp(server_, options_.connect_timeout);
        }
    } catch (const hart::net::NetError& e) {
        const auto kind = e.kind() == hart::net::NetError::Kind::Timeout ? TransportError::Kind::Timeout
                          : e.kind() == hart::net::NetError::Kind::Address ? TransportError::Kind::Usage
                                                                            : TransportError::Kind::Refused;
        throw TransportError(kind, e.what());
    }
    last_activity_ = Clock::now();
    const auto response = transact(MessageId::SessionInitiate,
                                   hart::ip::encode_session_initiate({options_.master_type, options_.inactivity_close_ms}));
    initiate_status_ = response.header.status;
    try {
        granted_ms_ = hart::ip::decode_session_initiate(response.body).inactivity_close_ms;
    } catch (const hart::ip::HartIpError& e) {
        lose(TransportError::Kind::Malformed, std::string("the session initiate response is malformed: ") + e.what());
    }
    if (options_.udp) peer_ = last_from_;  // the session answers from there
}

bool HartIpClient::reopen() {
    socket_.reset();
    open_session();
    return true;
}

HartIpClient::~HartIpClient() {
    try {
        close();
    } catch (...) {
    }
}

std::string HartIpClient::describe() const {
    return std::string("HART-IP over ") + (options_.udp ? "UDP" : "TCP") + " to " + server_.text();
}

void HartIpClient::lose(TransportError::Kind kind, const std::string& why) {
    socket_.reset();
    throw TransportError(kind, describe() + ": " + why);
}

void HartIpClient::send(const hart::ip::Message& message) {
    const auto bytes = hart::ip::encode(message);
    try {
        if (options_.udp)
            hart::net::send_datagram(socket_.fd(), bytes, &peer_);
        else
            hart::net::send_all(socket_.fd(), bytes, options_.reply_timeout);
    } catch (const hart::net::NetError& e) {
        if (e.kind() == hart::net::NetError::Kind::Closed)
            lose(TransportError::Kind::SessionLost, "the server closed the connection");
        if (e.kind() == hart::net::NetError::Kind::Refused)
            lose(TransportError::Kind::SessionLost, "nobody listens any more");
        lose(TransportError::Kind::SessionLost, e.what());
    }
    last_activity_ = Clock::now();
}

hart::ip::Message HartIpClient::receive(Clock::time_point deadline) {
    auto timed_out = [&] {
        const auto ms = options_.reply_timeout.count();
        throw TransportError(TransportError::Kind::Timeout,
                             fmt::format("{}: no answer within {} ms", describe(), ms));
    };
    for (;;) {
        if (!options_.udp) {
            try {
                if (auto m = reader_.next()) return *m;
            } catch (const hart::ip::HartIpError& e) {
                lose(TransportError::Kind::Malformed, std::string("malformed message: ") + e.what());
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !hart::net::wait_readable(socket_.fd(), left)) timed_out();
        std::uint8_t buffer[2048];
        hart::net::Address from;
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(socket_.fd(), buffer, sizeof buffer, options_.udp ? MSG_TRUNC : 0,
                                     options_.udp ? reinterpret_cast<sockaddr*>(&from.storage) : nullptr,
                                     options_.udp ? &from.length : nullptr);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ECONNREFUSED) lose(TransportError::Kind::SessionLost, "nobody listens any more");
            lose(TransportError::Kind::SessionLost, "cannot receive: " + hart::net::error_text(errno));
        }
        if (options_.udp) {
            from.family = from.storage.ss_family;
            if (!hart::net::same_host(from, server_address_)) continue;  // not the server's
            last_from_ = from;
            if (static_cast<std::size_t>(n) > sizeof buffer)
                lose(TransportError::Kind::Malformed, fmt::format("a datagram of {} bytes is too long", n));
            try {
                return hart::ip::decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
                                        options_.max_message);
            } catch (const hart::ip::HartIpError& e) {
                lose(TransportError::Kind::Malformed, std::string("malformed message: ") + e.what());
            }
        }
        if (n == 0) {
            if (reader_.pending() > 0)
                lose(TransportError::Kind::SessionLost, "the server closed the connection in the middle of a message (" +
                                                            std::to_string(reader_.pending()) + " bytes received)");
            lose(TransportError::Kind::SessionLost, "the server closed the connection");
        }
        reader_.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
}

hart::ip::Message HartIpClient::transact(MessageId id, const hart::Bytes& body) {
    if (!socket_.valid()) throw TransportError(TransportError::Kind::SessionLost, describe() + ": the session is closed");
    hart::ip::Message request;
    request.header.type = MessageType::Request;
    request.header.id = id;
    request.header.sequence = sequence_++;
    request.body = body;
    send(request);
    const auto deadline = Clock::now() + options_.reply_timeout;
    int stale = 0;
    for (;;) {
        auto m = receive(deadline);
        const auto& h = m.header;
        if (h.version != hart::ip::kVersion)
            lose(TransportError::Kind::Malformed,
                 fmt::format("a message of HART-IP version {} (expected {})", h.version, hart::ip::kVersion));
        if (h.type == MessageType::Publish) continue;  // burst data is not asked for here
        if (h.sequence != request.header.sequence) {
            if (++stale > kMaxStaleResponses)
                lose(TransportError::Kind::Protocol, "too many responses out of sequence (expected " +
                                                         std::to_string(request.header.sequence) + ")");
            continue;
        }
        if (h.type == MessageType::Error || h.type == MessageType::Nak) {
            if (id == MessageId::TokenPassingPdu && h.status == hart::ip::status::kInvalidSelection) {
                last_activity_ = Clock::now();
                throw TransportError(TransportError::Kind::NoDevice,
                                     describe() + ": the server answers that no device is at the address the request names (" +
                                         hart::ip::status_text(h.status) + ", status " + std::to_string(h.status) + ")");
            }
            const std::string code =
                m.body.empty() ? "" : ", " + hart::ip::error_code_text(m.body[0]);
            if (h.status == hart::ip::status::kAccessRestricted && id != MessageId::SessionInitiate)
                lose(TransportError::Kind::SessionLost, "the server has no session for this client" + code);
            if (id == MessageId::SessionInitiate)
                lose(TransportError::Kind::Refused, "the server refused the session: " + status_part(h.status) + code);
            lose(TransportError::Kind::Protocol, "the server answered the " + hart::ip::message_id_name(id) +
                                                     " with an error: " + status_part(h.status) + code);
        }
        if (h.type != MessageType::Response)
            lose(TransportError::Kind::Protocol, "expected a response, got a " + hart::ip::message_type_name(h.type));
        if (h.id != id)
            lose(TransportError::Kind::Protocol, "the response is a " + hart::ip::message_id_name(h.id) + ", expected a " +
                                                     hart::ip::message_id_name(id));
        const bool ok = h.status == hart::ip::status::kSuccess ||
                        (id == MessageId::SessionInitiate && h.status == hart::ip::status::kSetToNearest);
        if (!ok) {
            if (id == MessageId::SessionInitiate)
                lose(TransportError::Kind::Refused, "the server refused the session: " + status_part(h.status));
            lose(TransportError::Kind::Protocol,
                 "the " + hart::ip::message_id_name(id) + " failed: " + status_part(h.status));
        }
        last_activity_ = Clock::now();
        return m;
    }
}

hart::Bytes HartIpClient::exchange(std::span<const std::uint8_t> request) {
    std::size_t start = 0;
    while (start < request.size() && request[start] == 0xFF) ++start;
    if (start == request.size()) throw TransportError(TransportError::Kind::Usage, "no frame to send");
    // Keep the session from running out between two far-apart exchanges.
    if (granted_ms_ > 0 && Clock::now() - last_activity_ > std::chrono::milliseconds(granted_ms_ / 2)) keep_alive();
    auto response = transact(MessageId::TokenPassingPdu, hart::Bytes(request.begin() + static_cast<std::ptrdiff_t>(start), request.end()));
    if (response.body.empty()) lose(TransportError::Kind::Malformed, "the token-passing PDU response carries no frame");
    return response.body;
}

void HartIpClient::keep_alive() { transact(MessageId::KeepAlive, {}); }

void HartIpClient::idle(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    const auto step = std::chrono::milliseconds(std::max<std::uint32_t>(granted_ms_ / 2, 50));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        if (granted_ms_ == 0) {
            std::this_thread::sleep_for(left);
            return;
        }
        std::this_thread::sleep_for(std::min(left, step));
        if (Clock::now() < until && socket_.valid()) keep_alive();
    }
}

void HartIpClient::close() {
    if (!socket_.valid()) return;
    auto saved = options_.reply_timeout;
    options_.reply_timeout = std::min(saved, std::chrono::milliseconds(500));
    try {
        transact(MessageId::SessionClose, {});
    } catch (const TransportError&) {
        // The session ends either way.
    }
    options_.reply_timeout = saved;
    socket_.reset();
}

}  // namespace host
