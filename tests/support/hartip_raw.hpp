// A raw HART-IP client for tests of the server: it sends whatever bytes a test builds (well formed
// or not) over TCP or UDP and reads whole messages back, with time limits that only keep a broken
// server from hanging a test.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>

#include "hart/frame.hpp"
#include "hart/hartip.hpp"
#include "hart/net.hpp"

namespace test::hartip {

using hart::Bytes;
using hart::ip::Message;
using hart::ip::MessageId;
using hart::ip::MessageType;

inline Bytes message(MessageType type, MessageId id, std::uint16_t sequence, Bytes body = {},
                     std::uint8_t status = 0) {
    Message m;
    m.header.type = type;
    m.header.id = id;
    m.header.sequence = sequence;
    m.header.status = status;
    m.body = std::move(body);
    return hart::ip::encode(m);
}

inline Bytes request(MessageId id, std::uint16_t sequence, Bytes body = {}) {
    return message(MessageType::Request, id, sequence, std::move(body));
}

inline Bytes initiate_request(std::uint32_t inactivity_ms = 60000) {
    return request(MessageId::SessionInitiate, 1, hart::ip::encode_session_initiate({1, inactivity_ms}));
}

// The request frame of command 0 to polling address 0.
inline Bytes command0() { return hart::encode_pdu(hart::Frame{}); }

// True when `pdu` is the simulated transmitter's reply to command 0.
inline bool is_command0_reply(std::span<const std::uint8_t> pdu) {
    try {
        const auto f = hart::decode(pdu);
        return f.type == hart::FrameType::Reply && f.command == 0 && f.data.size() > 4 && f.data[2] == 254 &&
               f.data[3] == 0x5A && f.data[4] == 0x3C;
    } catch (const std::exception&) {
        return false;
    }
}

struct Raw {
    bool udp;
    hart::net::Socket socket;
    hart::ip::StreamReader reader;

    explicit Raw(const hart::net::Endpoint& e, bool udp = false)
        : udp(udp),
          socket(udp ? hart::net::connect_udp(e) : hart::net::connect_tcp(e, std::chrono::milliseconds(3000))) {}
    void send(const Bytes& bytes) {
        if (udp)
            hart::net::send_datagram(socket.fd(), bytes);
        else
            hart::net::send_all(socket.fd(), bytes, std::chrono::milliseconds(3000));
    }
    // The next message; nothing once the server has closed the connection, or when nothing came.
    std::optional<Message> receive() {
        for (;;) {
            if (!udp)
                if (auto m = reader.next()) return m;
            if (!hart::net::wait_readable(socket.fd(), std::chrono::milliseconds(3000))) {
                ADD_FAILURE() << "the server neither answered nor closed";
                return std::nullopt;
            }
            std::uint8_t buffer[2048];
            const auto n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            const std::span<const std::uint8_t> got(buffer, static_cast<std::size_t>(n));
            if (udp) return hart::ip::decode(got);
            reader.append(got);
        }
    }
    // True when the server closes the connection within seconds (what it sent before is skipped).
    bool closed_by_server() {
        for (;;) {
            if (!hart::net::wait_readable(socket.fd(), std::chrono::milliseconds(3000))) return false;
            std::uint8_t buffer[2048];
            if (::recv(socket.fd(), buffer, sizeof buffer, 0) <= 0) return true;
        }
    }
    void initiate(std::uint32_t inactivity_ms = 60000) {
        send(initiate_request(inactivity_ms));
        const auto m = receive();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->header.type, MessageType::Response);
        ASSERT_EQ(m->header.status, hart::ip::status::kSuccess);
    }
    void close_session() {
        send(request(MessageId::SessionClose, 9));
        const auto m = receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header.type, MessageType::Response);
    }
    // Sends command 0 in the session; true when the device's answer comes back.
    bool command0_answered(std::uint16_t sequence) {
        send(request(MessageId::TokenPassingPdu, sequence, command0()));
        const auto m = receive();
        return m && m->header.type == MessageType::Response && m->header.sequence == sequence &&
               is_command0_reply(m->body);
    }
};

}  // namespace test::hartip
