#include "host/link/transports/hartip_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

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

std::unique_ptr<DeviceUrl> read_hartip(std::string_view text, std::string_view rest, bool udp) {
    auto url = std::make_unique<HartIpUrl>();
    url->udp = udp;
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    try {
        url->server = hart::net::parse_endpoint(rest, hart::ip::kDefaultPort);
    } catch (const hart::net::NetError& e) {
        throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': " + e.what());
    }
    if (url->server.port == 0) throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': port 0");
    return url;
}

}  // namespace

std::unique_ptr<DeviceUrl> HartIpUrl::read_tcp(std::string_view text, std::string_view rest) {
    return read_hartip(text, rest, false);
}

std::unique_ptr<DeviceUrl> HartIpUrl::read_udp(std::string_view text, std::string_view rest) {
    return read_hartip(text, rest, true);
}

std::string HartIpUrl::text() const { return (udp ? "hartip+udp://" : "hartip://") + server.text(); }

std::unique_ptr<Transport> HartIpUrl::open(const ConnectOptions& options) const {
    HartIpClientOptions client;
    client.udp = udp;
    client.connect_timeout = options.timeout;
    client.reply_timeout = options.timeout;
    return std::make_unique<HartIpClient>(server, client);
}

HartIpClient::HartIpClient(const hart::net::Endpoint& server, HartIpClientOptions options)
    : HartIpClient(std::make_unique<SocketStream>(server, options.udp), options) {}

HartIpClient::HartIpClient(std::unique_ptr<ByteStream> stream, HartIpClientOptions options)
    : options_(options), stream_(std::move(stream)), reader_(options.max_message) {
    if (!stream_) throw TransportError(TransportError::Kind::Usage, "a HART-IP client needs a stream to the server");
    open_session();
}

void HartIpClient::open_session() {
    reader_ = hart::ip::StreamReader(options_.max_message);
    try {
        stream_->connect(Clock::now() + options_.connect_timeout);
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
    stream_->follow_answer();
}

bool HartIpClient::reopen() {
    stream_->close();
    open_session();
    return true;
}

HartIpClient::~HartIpClient() {
    try {
        close();
    } catch (...) {
    }
}

std::string HartIpClient::describe() const { return "HART-IP over " + stream_->describe(); }

void HartIpClient::lose(TransportError::Kind kind, const std::string& why) {
    stream_->close();
    throw TransportError(kind, describe() + ": " + why);
}

void HartIpClient::lose(const hart::net::NetError& error) {
    if (error.kind() == hart::net::NetError::Kind::Closed)
        lose(TransportError::Kind::SessionLost, "the server closed the connection");
    if (error.kind() == hart::net::NetError::Kind::Refused)
        lose(TransportError::Kind::SessionLost, "nobody listens any more");
    lose(TransportError::Kind::SessionLost, error.what());
}

void HartIpClient::send(const hart::ip::Message& message) {
    const auto bytes = hart::ip::encode(message);
    try {
        stream_->send(bytes, Clock::now() + options_.reply_timeout);
    } catch (const hart::net::NetError& e) {
        lose(e);
    }
    last_activity_ = Clock::now();
}

hart::ip::Message HartIpClient::receive(Clock::time_point deadline) {
    const bool datagrams = stream_->datagrams();
    for (;;) {
        if (!datagrams) {
            try {
                if (auto m = reader_.next()) return *m;
            } catch (const hart::ip::HartIpError& e) {
                lose(TransportError::Kind::Malformed, std::string("malformed message: ") + e.what());
            }
        }
        std::uint8_t buffer[2048];
        std::optional<std::size_t> got;
        try {
            got = stream_->receive(buffer, deadline);
        } catch (const hart::net::NetError& e) {
            lose(e);
        }
        if (!got)
            throw TransportError(TransportError::Kind::Timeout,
                                 fmt::format("{}: no answer within {} ms", describe(), options_.reply_timeout.count()));
        const auto n = *got;
        if (datagrams) {
            if (n > sizeof buffer) lose(TransportError::Kind::Malformed, fmt::format("a datagram of {} bytes is too long", n));
            try {
                return hart::ip::decode(std::span<const std::uint8_t>(buffer, n), options_.max_message);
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
        reader_.append(std::span<const std::uint8_t>(buffer, n));
    }
}

hart::ip::Message HartIpClient::transact(MessageId id, const hart::Bytes& body) {
    if (!stream_->is_open()) throw TransportError(TransportError::Kind::SessionLost, describe() + ": the session is closed");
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

hart::ip::AuditLog HartIpClient::read_audit_log() {
    hart::ip::AuditLog log;
    // Records are numbered by a byte: pages from 0 until one comes back empty or the numbers end.
    for (std::size_t first = 0; first <= 255;) {
        const auto response = transact(MessageId::ReadAuditLog, hart::ip::encode_audit_log_request(
                                                                     {static_cast<std::uint8_t>(first), 255}));
        hart::ip::AuditLog page;
        try {
            page = hart::ip::decode_audit_log(response.body);
        } catch (const hart::ip::HartIpError& e) {
            lose(TransportError::Kind::Malformed, std::string("the audit log cannot be read: ") + e.what());
        }
        if (first == 0) {
            log.power_up_time = page.power_up_time;
            log.last_security_change = page.last_security_change;
            log.server_status = page.server_status;
        }
        if (page.records.empty()) break;
        first += page.records.size();
        log.records.insert(log.records.end(), page.records.begin(), page.records.end());
    }
    return log;
}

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
        if (Clock::now() < until && stream_->is_open()) keep_alive();
    }
}

void HartIpClient::close() {
    if (!stream_->is_open()) return;
    auto saved = options_.reply_timeout;
    options_.reply_timeout = std::min(saved, std::chrono::milliseconds(500));
    try {
        transact(MessageId::SessionClose, {});
    } catch (const TransportError&) {
        // The session ends either way.
    }
    options_.reply_timeout = saved;
    stream_->close();
}

}  // namespace host
