// The secured HART-IP server's handling of a client's messages once its TLS handshake is done: the
// input stands for the decrypted bytes, as a TCP stream (in two pieces, cut where the first byte
// says) and as DTLS records (cut where each header's byte count says). The session was opened by a
// version-2 session initiate and proven by a key (slot 2, read only); every answer must be a
// well-formed version-2 response or error to its own request, the session must keep its identity
// until it ends, and the sessions counted open must be the ones the input left open.
#include <algorithm>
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

hart::ip::ServerOptions server_options(bool udp) {
    hart::ip::ServerOptions o;
    o.udp = udp;
    o.max_sessions = 2;
    hart::ip::ServerOptions::Security security;
    security.keys.identity = "tech1";
    security.allow_v1 = false;
    o.security = std::move(security);
    return o;
}

hart::ip::Served served(hart::Bytes pdu, std::chrono::milliseconds delay = {}) {
    hart::ip::Served s;
    s.pdu = std::move(pdu);
    s.delay = delay;
    return s;
}

hart::ip::Served answer(std::span<const std::uint8_t> pdu, const hart::ip::SessionState& session) {
    require(!pdu.empty());
    // Nothing is served before the key is proven.
    require(session.open && session.secured && session.identity == "viewer" && session.slot == 2 && session.read_only);
    const hart::Bytes echo(pdu.begin(), pdu.end());
    switch (pdu[0] & 3) {
        case 0: return {};
        case 1: throw std::runtime_error("the device failed");
        default: return served(echo);
    }
}

// A session as the server's channel leaves it after the handshake.
hart::ip::SessionState secured_session(hart::ip::HartIpResponder& responder) {
    hart::ip::SessionState session;
    session.peer = "127.0.0.1:40000";
    Message initiate;
    initiate.header.version = hart::ip::kSecureVersion;
    initiate.header.id = MessageId::SessionInitiate;
    initiate.body = hart::ip::encode_session_initiate({1, 60000});
    const auto a = responder.answer(initiate, session);
    require(a.reply && a.secure && session.open && !session.secured);
    session.secured = true;
    session.identity = "viewer";
    session.slot = 2;
    session.read_only = true;
    return session;
}

// One answer against its request; false once the session has ended.
bool check(const Message& request, const hart::ip::Answer& a, const hart::ip::SessionState& session,
           const hart::ip::HartIpResponder& responder) {
    require(!a.secure);
    if (a.reply) {
        const auto reply = hart::ip::decode(*a.reply);
        require(reply.header.version == hart::ip::kSecureVersion);
        require(reply.header.id == request.header.id && reply.header.sequence == request.header.sequence);
        require(reply.header.type == MessageType::Response || reply.header.type == MessageType::Error ||
                reply.header.type == MessageType::Nak);
    }
    if (a.close) {
        require(request.header.id == MessageId::SessionClose && !session.open && responder.sessions() == 0);
        return false;
    }
    require(session.open && session.secured && session.identity == "viewer" && responder.sessions() == 1);
    return true;
}

void as_stream(std::span<const std::uint8_t> bytes) {
    hart::ip::HartIpResponder responder(server_options(false), answer, [](const std::string& line) { require(!line.empty()); });
    auto session = secured_session(responder);
    hart::ip::StreamReader reader;
    const std::size_t cut = bytes.empty() ? 0 : bytes[0] % (bytes.size() + 1);
    bool open = true;
    try {
        for (auto piece : {bytes.first(cut), bytes.subspan(cut)}) {
            reader.append(piece);
            while (open) {
                const auto m = reader.next();
                if (!m) break;
                open = check(*m, responder.answer(*m, session), session, responder);
            }
        }
    } catch (const hart::ip::HartIpError&) {
        // A byte count out of bounds: the server closes the connection.
    }
    responder.end(session);
    require(responder.sessions() == 0);
}

void as_records(std::span<const std::uint8_t> bytes) {
    hart::ip::HartIpResponder responder(server_options(true), answer, [](const std::string& line) { require(!line.empty()); });
    auto session = secured_session(responder);
    while (!bytes.empty()) {
        std::size_t length = bytes.size();
        if (bytes.size() >= hart::ip::kHeaderSize) {
            const std::size_t count = (std::size_t{bytes[6]} << 8) | bytes[7];
            length = std::clamp<std::size_t>(count, hart::ip::kHeaderSize, bytes.size());
        }
        const auto record = bytes.first(length);
        bytes = bytes.subspan(length);
        Message m;
        try {
            m = hart::ip::decode(record);
        } catch (const hart::ip::HartIpError&) {
            continue;  // dropped
        }
        if (!check(m, responder.answer(m, session), session, responder)) break;
    }
    responder.end(session);
    require(responder.sessions() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    as_stream(bytes);
    as_records(bytes);
    return 0;
}
