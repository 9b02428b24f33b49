// The HART-IP server's handling of one client's bytes, without sockets: the input as a TCP stream
// (in two pieces, cut where the first byte says) and as datagrams (cut where each header's byte
// count says, from three clients told apart by the sequence number), answered by a handler that
// echoes PDUs, leaves some unanswered, holds some back, fails on some and makes some too long to
// send. Every answer must be a well-formed response or error to its own request, and the sessions
// counted open must be the ones the input opened.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "hart/hartip.hpp"
#include "hart/hartip_server.hpp"

namespace {

using hart::ip::Message;
using hart::ip::MessageId;
using hart::ip::MessageType;

void require(bool ok) {
    if (!ok) std::abort();
}

hart::ip::ServerOptions server_options() {
    hart::ip::ServerOptions o;
    o.max_sessions = 2;
    o.min_inactivity_ms = 100;
    o.max_inactivity_ms = 60000;
    return o;
}

hart::ip::Served served(hart::Bytes pdu, std::chrono::milliseconds delay = {}) {
    hart::ip::Served s;
    s.pdu = std::move(pdu);
    s.delay = delay;
    return s;
}

hart::ip::Served answer_trivially(std::span<const std::uint8_t> pdu, const hart::ip::SessionState&) {
    require(!pdu.empty());  // the server answers an empty PDU itself
    const hart::Bytes echo(pdu.begin(), pdu.end());
    switch (pdu[0] & 7) {
        case 0: return {};
        case 1: throw std::runtime_error("the device failed");
        case 3: return served(echo, std::chrono::milliseconds(pdu.size()));
        case 4: return served(hart::Bytes(2 * hart::ip::kMaxMessageSize, 0x86));
        default: return served(echo);
    }
}

hart::ip::HartIpResponder make_responder() {
    return hart::ip::HartIpResponder(server_options(), answer_trivially,
                                     [](const std::string& line) { require(!line.empty()); });
}

// One answer against its request; `was_open`: the session before it.
void check(const Message& request, const hart::ip::Answer& a, bool was_open, const hart::ip::SessionState& session) {
    const auto o = server_options();
    if (!a.reply) {
        require(a.delay.count() == 0 && !a.close);
    } else {
        const auto reply = hart::ip::decode(*a.reply);  // throws (and fails) for a malformed reply
        require(reply.header.version == hart::ip::kVersion);
        require(reply.header.type == MessageType::Response || reply.header.type == MessageType::Error ||
                reply.header.type == MessageType::Nak);
        require(reply.header.id == request.header.id);
        require(reply.header.sequence == request.header.sequence);
        // An Error message carries its error code, a NAK says no device takes the PDU.
        if (reply.header.type == MessageType::Error) require(reply.body.size() == 1 && a.delay.count() == 0);
        if (reply.header.type == MessageType::Nak)
            require(request.header.id == MessageId::TokenPassingPdu && reply.body.empty() &&
                    reply.header.status == hart::ip::status::kInvalidSelection);
    }
    if (a.close) require(was_open && !session.open && request.header.id == MessageId::SessionClose);
    if (session.open && !was_open) require(request.header.id == MessageId::SessionInitiate && a.reply);
    // Over TCP a session may have no inactivity time (0): it lasts as long as its connection.
    if (session.open)
        require((session.inactivity_ms == 0 && !o.udp) ||
                (session.inactivity_ms >= o.min_inactivity_ms && session.inactivity_ms <= o.max_inactivity_ms));
}

void as_stream(std::span<const std::uint8_t> bytes) {
    auto responder = make_responder();
    hart::ip::SessionState session;
    hart::ip::StreamReader reader;
    const std::size_t cut = bytes.empty() ? 0 : bytes[0] % (bytes.size() + 1);
    bool closed = false;
    try {
        for (auto piece : {bytes.first(cut), bytes.subspan(cut)}) {
            reader.append(piece);
            while (!closed) {
                const auto m = reader.next();
                if (!m) break;
                const bool was_open = session.open;
                const auto a = responder.answer(*m, session);
                check(*m, a, was_open, session);
                require(responder.sessions() == (session.open ? 1u : 0u));
                closed = a.close;  // the server closes the connection after the session
            }
        }
    } catch (const hart::ip::HartIpError&) {
        // A byte count out of bounds: the server closes the connection.
    }
    responder.end(session);
    require(responder.sessions() == 0);
}

void as_datagrams(std::span<const std::uint8_t> bytes) {
    auto responder = make_responder();
    std::array<hart::ip::SessionState, 3> clients{};
    while (!bytes.empty()) {
        std::size_t length = bytes.size();
        if (bytes.size() >= hart::ip::kHeaderSize) {
            const std::size_t count = (std::size_t{bytes[6]} << 8) | bytes[7];
            length = std::clamp<std::size_t>(count, hart::ip::kHeaderSize, bytes.size());
        }
        const auto datagram = bytes.first(length);
        bytes = bytes.subspan(length);
        Message m;
        try {
            m = hart::ip::decode(datagram);
        } catch (const hart::ip::HartIpError&) {
            continue;  // dropped
        }
        auto& session = clients[m.header.sequence % clients.size()];
        const bool was_open = session.open;
        const auto a = responder.answer(m, session);
        check(m, a, was_open, session);
        std::size_t open = 0;
        for (const auto& s : clients) open += s.open;
        require(responder.sessions() == open && open <= server_options().max_sessions);
    }
    for (auto& s : clients) responder.end(s);
    require(responder.sessions() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    as_stream(bytes);
    as_datagrams(bytes);
    return 0;
}
