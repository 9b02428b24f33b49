// HART-IP: the message layout, the stream reassembly, the server's handling of sessions and of
// malformed input, and the client's checks of every response, over real loopback sockets with
// short time limits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "../device/server_thread.hpp"
#include "device/parameters.hpp"
#include "hart/audit_log.hpp"
#include "hart/hartip.hpp"
#include "hart/keystore.hpp"
#include "hart/syslog.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "host/link/transports/tls_stream.hpp"
#include "hart/tls.hpp"
#include "support/hartip_raw.hpp"

#include <sys/stat.h>
#include <filesystem>
#include <fstream>

namespace {

using namespace test::hartip;
using namespace std::chrono_literals;

// Client options with 1 s limits on connecting and on each reply, so tests that expect no answer
// end quickly; udp picks the datagram transport.
host::HartIpClientOptions quick(bool udp = false) {
    host::HartIpClientOptions o;
    o.udp = udp;
    o.connect_timeout = 1000ms;
    o.reply_timeout = 1000ms;
    return o;
}

}  // namespace

TEST(HartIpFraming, HeaderLayoutAndRoundTrip) {
    const auto bytes = message(MessageType::Request, MessageId::TokenPassingPdu, 0x1234, {0x02, 0x80, 0x00});
    // The eight header bytes are version 1, message type 0, message id 3, a zero byte, the
    // sequence 0x1234 and the byte count 0x000B, both big-endian; 11 is the 8 header bytes plus
    // the 3 body bytes.
    EXPECT_EQ(bytes, (Bytes{1, 0, 3, 0, 0x12, 0x34, 0x00, 0x0B, 0x02, 0x80, 0x00}));
    const auto m = hart::ip::decode(bytes);
    EXPECT_EQ(m.header.version, 1);
    EXPECT_EQ(m.header.type, MessageType::Request);
    EXPECT_EQ(m.header.id, MessageId::TokenPassingPdu);
    EXPECT_EQ(m.header.sequence, 0x1234);
    EXPECT_EQ(m.header.byte_count, 11);
    EXPECT_EQ(m.body, (Bytes{0x02, 0x80, 0x00}));

    // A session initiate body is one byte, 1 here, then the inactivity time as four big-endian
    // bytes: 30000 = 0x7530.
    const auto body = hart::ip::encode_session_initiate({1, 30000});
    EXPECT_EQ(body, (Bytes{1, 0x00, 0x00, 0x75, 0x30}));
    EXPECT_EQ(hart::ip::decode_session_initiate(body).inactivity_close_ms, 30000u);
    // Three bytes cannot hold the five-byte body.
    EXPECT_THROW(hart::ip::decode_session_initiate(Bytes{1, 0, 0}), hart::ip::HartIpError);
    // A body of kMaxMessageSize bytes plus the header passes the size limit.
    EXPECT_THROW(hart::ip::encode(Message{{}, Bytes(hart::ip::kMaxMessageSize, 0)}), hart::ip::HartIpError);
}

TEST(HartIpFraming, MalformedMessagesAreRefused) {
    const auto good = message(MessageType::Request, MessageId::KeepAlive, 7, {0xAA, 0xBB});
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Copies the good message and replaces bytes 6 and 7, the big-endian byte count.
    auto with_count = [&](std::uint16_t count) {
        auto b = good;
        b[6] = static_cast<std::uint8_t>(count >> 8);
        b[7] = static_cast<std::uint8_t>(count);
        return b;
    };
    // The good message is 10 bytes with count 10. A count of 7 is below the 8-byte header,
    // dropping a byte leaves fewer bytes than the count, and one extra byte is refused because a
    // datagram must end where its count says.
    const Case cases[] = {
        {"shorter than a header", Bytes(good.begin(), good.begin() + 5)},
        {"byte count below the header", with_count(7)},
        {"byte count above the limit", with_count(2000)},
        {"truncated body", Bytes(good.begin(), good.end() - 1)},
        {"overlong datagram", [&] { auto b = good; b.push_back(0); return b; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(hart::ip::decode(c.bytes), hart::ip::HartIpError);
    }
}

TEST(HartIpFraming, StreamReaderReassemblesMessages) {
    const auto a = message(MessageType::Request, MessageId::KeepAlive, 1);
    const auto b = message(MessageType::Request, MessageId::TokenPassingPdu, 2, {1, 2, 3});
    hart::ip::StreamReader reader;
    // Byte by byte.
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        // Every prefix short of the last byte, the header included, must yield no message.
        reader.append(std::span(b).subspan(i, 1));
        EXPECT_FALSE(reader.next());
    }
    reader.append(std::span(b).last(1));
    auto m = reader.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, (Bytes{1, 2, 3}));
    // Two in one piece, then the start of a third.
    Bytes joined = a;
    // Appends the whole of b, then the first 3 bytes of another copy of a; after the two whole
    // messages, those 3 bytes stay buffered and pending counts them.
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), a.begin(), a.begin() + 3);
    reader.append(joined);
    EXPECT_EQ(reader.next()->header.sequence, 1);
    EXPECT_EQ(reader.next()->header.sequence, 2);
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.pending(), 3u);
    // A byte count out of bounds cannot be resynchronised.
    hart::ip::StreamReader bad;
    // Byte count 0x4000 is above the limit; since there is no way to find where the next message
    // starts, next throws instead of waiting for more bytes.
    bad.append(Bytes{1, 0, 2, 0, 0, 1, 0x40, 0x00});
    EXPECT_THROW(bad.next(), hart::ip::HartIpError);
}

TEST(HartIpServer, AnswersWhatItCanAndDropsWhatItCannot) {
    device_test::ServerThread server;
    Raw raw(server.endpoint());
    // Another version: answered with an error of the same sequence number.
    auto other = message(MessageType::Request, MessageId::KeepAlive, 5);
    // Version byte 2 sent to a plain server; the error keeps the request's sequence, 5, so the
    // sender can match it.
    other[0] = 2;
    raw.send(other);
    auto m = raw.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Error);
    EXPECT_EQ(m->header.status, hart::ip::status::kVersionNotSupported);
    EXPECT_EQ(m->header.sequence, 5);
    EXPECT_EQ(m->body, Bytes{hart::ip::error_code::kServiceUnavailable});
    // A PDU outside a session.
    raw.send(message(MessageType::Request, MessageId::TokenPassingPdu, 6, command0()));
    // Before any session initiate, a PDU is refused with access restricted and the session-closed
    // error code.
    m = raw.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Error);
    EXPECT_EQ(m->header.status, hart::ip::status::kAccessRestricted);
    EXPECT_EQ(m->body, Bytes{hart::ip::error_code::kSessionClosed});
    // A session, then a message this server does not know, a command and a second session
    // initiate.
    raw.initiate();
    // The connection now holds a session; message id 9 is one the server does not know.
    raw.send(message(MessageType::Request, static_cast<MessageId>(9), 7));
    m = raw.receive();
    EXPECT_EQ(m->header.status, hart::ip::status::kUnknownMessage);
    EXPECT_EQ(m->body, Bytes{hart::ip::error_code::kServiceUnavailable});
    // A PDU for another polling address: no device there, said at once.
    hart::Frame elsewhere;
    // A default frame aimed at polling address 5, where no device answers, gets a Nak with invalid
    // selection rather than a Response carrying a HART frame.
    elsewhere.address = hart::Address::polling_address(5);
    raw.send(message(MessageType::Request, MessageId::TokenPassingPdu, 10, hart::encode_pdu(elsewhere)));
    m = raw.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Nak);
    EXPECT_EQ(m->header.status, hart::ip::status::kInvalidSelection);
    // Sequence 8 comes after 10 and is still answered. The reply's third data byte, the first
    // after the two status bytes, is 254.
    raw.send(message(MessageType::Request, MessageId::TokenPassingPdu, 8, command0()));
    m = raw.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Response);
    EXPECT_EQ(hart::decode(m->body).data.at(2), 254);
    // A second session initiate inside the open session is refused.
    raw.send(message(MessageType::Request, MessageId::SessionInitiate, 9, {1}));
    EXPECT_EQ(raw.receive()->header.status, hart::ip::status::kAccessRestricted);
    // A byte count below the header: the connection is closed.
    raw.send(Bytes{1, 0, 2, 0, 0, 10, 0, 3});
    EXPECT_FALSE(raw.receive());

    // A client that stops in the middle of a message hurts nobody else.
    {
        // Five bytes of a header are sent, then the Raw leaves scope and its connection goes; the
        // client after it must still get its command 0 answer.
        Raw partial(server.endpoint());
        partial.send(Bytes{1, 0, 3, 0, 0});
    }
    host::HartIpClient client(server.endpoint(), quick());
    EXPECT_EQ(hart::decode(client.exchange(command0())).data.at(2), 254);
}

TEST(HartIpServer, SessionsAreLimitedAndEndAfterInactivity) {
    // At most one session, and a least inactivity time of 100 ms.
    auto options = device_test::loopback();
    options.max_sessions = 1;
    options.min_inactivity_ms = 100;
    device_test::ServerThread server(options);
    Raw first(server.endpoint());
    // Asked for 50 ms, granted the server's least, 100 ms, with "set to nearest".
    first.send(message(MessageType::Request, MessageId::SessionInitiate, 1, hart::ip::encode_session_initiate({1, 50})));
    auto m = first.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.status, hart::ip::status::kSetToNearest);
    EXPECT_EQ(hart::ip::decode_session_initiate(m->body).inactivity_close_ms, 100u);
    // While the first session is open, a second client's constructor fails with a Refused error
    // that names the cause.
    try {
        host::HartIpClient second(server.endpoint(), quick());
        FAIL() << "a second session was opened";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Refused);
        EXPECT_NE(std::string(e.what()).find("all available sessions in use"), std::string::npos) << e.what();
    }
    // Idle beyond its time, the first session ends and its connection closes; a new one may open.
    EXPECT_FALSE(first.receive());
    // Once the idle first session's connection has closed, the single session slot is free again.
    host::HartIpClient third(server.endpoint(), quick());
    EXPECT_TRUE(third.open());
}

// An inactivity time of 0 is no timeout over TCP, where the connection ends the session; over UDP
// the least time is granted instead.
TEST(HartIpServer, InactivityTimeZeroMeansNoneOverTcpOnly) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        auto options = device_test::loopback(udp);
        options.min_inactivity_ms = 100;
        device_test::ServerThread server(options);
        auto client_options = quick(udp);
        client_options.inactivity_close_ms = 0;
        host::HartIpClient client(server.endpoint(), client_options);
        // TCP keeps the requested 0; UDP is granted the 100 ms least time with the status
        // set-to-nearest.
        EXPECT_EQ(client.inactivity_close_ms(), udp ? 100u : 0u);
        EXPECT_EQ(client.initiate_status(), udp ? hart::ip::status::kSetToNearest : hart::ip::status::kSuccess);
        // 300 ms is three times the UDP session's time, so that session has ended before the next
        // exchange; the TCP session outlasts the idle time.
        std::this_thread::sleep_for(300ms);
        if (udp) {
            EXPECT_THROW(client.exchange(command0()), host::TransportError);  // ended after 100 ms
        } else {
            EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
            EXPECT_EQ(server.server->sessions(), 1u);
        }
    }
}

// A UDP server may answer a session from another port than the one the session initiate went to
// (as peers do); the client hears it there and sends the session's later requests there.
TEST(HartIpClient, UdpSessionAnsweredFromAnotherPort) {
    device::Transmitter device;
    // The responder answers decoded messages for the simulated device without a socket of its own;
    // the thread below gives it two UDP sockets on free ports.
    hart::ip::HartIpResponder responder(device_test::loopback(true), device::serve_device(device, {nullptr, false, {}}));
    auto welcome = hart::net::listen({"127.0.0.1", 0}, true);
    auto session_port = hart::net::listen({"127.0.0.1", 0}, true);
    std::atomic<int> on_welcome{0}, on_session{0};
    std::atomic<bool> stop{false};
    // Polls each socket for 20 ms in turn until stop. Every datagram is decoded, counted by the
    // socket it came in on and answered through the one SessionState, always sent from
    // session_port.
    std::thread fake([&] {
        hart::ip::SessionState state;
        while (!stop) {
            for (auto* s : {&welcome, &session_port}) {
                if (!hart::net::wait_readable(s->fd(), 20ms)) continue;
                std::uint8_t buffer[1024];
                hart::net::Address from;
                // recvfrom needs the capacity of the address storage in length, and overwrites it
                // with the size it filled.
                from.length = sizeof from.storage;
                const auto n = ::recvfrom(s->fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
                if (n <= 0) continue;
                from.family = from.storage.ss_family;
                ++(s == &welcome ? on_welcome : on_session);
                const auto answer = responder.answer(hart::ip::decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))), state);
                if (answer.reply) hart::net::send_datagram(session_port.fd(), *answer.reply, &from);  // always from the session port
            }
        }
    });
    {
        // The client knows only the welcome port and must follow the answer to session_port.
        host::HartIpClient client({"127.0.0.1", hart::net::local_port(welcome)}, quick(true));
        EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
        client.keep_alive();
    }
    // stop is set only after the client's scope has ended, so its session close has been sent; the
    // thread sees stop within one round of 20 ms waits.
    stop = true;
    fake.join();
    EXPECT_EQ(on_welcome, 1);  // the session initiate only
    EXPECT_EQ(on_session, 3);  // the PDU, the keep alive, the session close
}

TEST(HartIpClient, ExchangesKeepsAliveAndClosesOverTcpAndUdp) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        device_test::ServerThread server(device_test::loopback(udp));
        // The client's constructor opens the session.
        host::HartIpClient client(server.endpoint(), quick(udp));
        EXPECT_EQ(client.initiate_status(), 0);
        // With the inactivity time the quick options leave as it is, the server grants 60000 ms.
        EXPECT_EQ(client.inactivity_close_ms(), 60000u);
        const auto reply = hart::decode(client.exchange(command0()));
        EXPECT_EQ(reply.data.at(3), 0x5A);
        EXPECT_EQ(reply.data.at(4), 0x3C);
        client.keep_alive();
        // After close, open is false and an exchange throws rather than opening again.
        client.close();
        EXPECT_FALSE(client.open());
        EXPECT_THROW(client.exchange(command0()), host::TransportError);
        // The server is stopped and joined before sessions() is read, so run has returned; the
        // client's close must have ended the session.
        server.server->stop();
        server.thread.join();
        EXPECT_EQ(server.server->sessions(), 0u);
        server.thread = std::thread([] {});  // for the destructor's join
    }
}

// The client's messages go over the stream it is given and nothing else (where an encrypted stream
// goes): the session's opening, the exchanges, the keep alive, a reopen and the close all pass
// through it, and the client describes itself by it.
TEST(HartIpClient, CarriesItsSessionOverTheStreamItIsGiven) {
    // A SocketStream that counts its connects, sends and receives and prefixes its description,
    // passing every call on unchanged.
    struct Counted : host::SocketStream {
        using SocketStream::SocketStream;
        int connects = 0;
        int sends = 0;
        int receives = 0;
        void connect(Deadline deadline) override {
            ++connects;
            SocketStream::connect(deadline);
        }
        void send(std::span<const std::uint8_t> bytes, Deadline deadline) override {
            ++sends;
            SocketStream::send(bytes, deadline);
        }
        std::optional<std::size_t> receive(std::span<std::uint8_t> into, Deadline deadline) override {
            ++receives;
            return SocketStream::receive(into, deadline);
        }
        std::string describe() const override { return "counted " + SocketStream::describe(); }
    };
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        device_test::ServerThread server(device_test::loopback(udp));
        // The pointer is kept so the counts can be read after ownership moves into the client.
        auto stream = std::make_unique<Counted>(server.endpoint(), udp);
        const auto* seen = stream.get();
        // The options' udp names the stream the client would make itself; a given one is used as it is.
        host::HartIpClient client(std::move(stream), quick(!udp));
        // describe comes from the given stream, so the counted prefix and that stream's transport
        // show.
        EXPECT_EQ(client.describe(),
                  std::string("HART-IP over counted ") + (udp ? "UDP" : "TCP") + " to " + server.endpoint().text());
        EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
        client.keep_alive();
        // reopen connects the same stream again; this is the second connect counted below.
        EXPECT_TRUE(client.reopen());
        EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
        client.close();
        EXPECT_FALSE(client.open());
        EXPECT_EQ(seen->connects, 2);
        EXPECT_EQ(seen->sends, 6);  // initiate, PDU, keep alive; initiate, PDU, close
        // At least six, since the stream may take more than one receive per answer.
        EXPECT_GE(seen->receives, 6);
    }
}

TEST(HartIpClient, UnreachableServersAndLostSessionsAreClearErrors) {
    // Binds a TCP port and closes it at once, leaving a port that nobody listens on.
    std::uint16_t free_port = 0;
    {
        auto s = hart::net::listen({"127.0.0.1", 0}, false);
        free_port = hart::net::local_port(s);
    }
    try {
        host::HartIpClient client({"127.0.0.1", free_port}, quick());
        FAIL() << "connected to nobody";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Refused);
        // The refusal names the endpoint it tried.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(free_port)), std::string::npos) << e.what();
    }
    // A server that goes away ends the session: the next exchange says so.
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        // Held by pointer so that reset can destroy the server while the client's session is open.
        auto server = std::make_unique<device_test::ServerThread>(device_test::loopback(udp));
        host::HartIpClient client(server->endpoint(), quick(udp));
        server.reset();
        try {
            client.exchange(command0());
            FAIL() << "the exchange went through";
        } catch (const host::TransportError& e) {
            EXPECT_EQ(e.kind(), host::TransportError::Kind::SessionLost) << e.what();
        }
        // After a lost session the client counts as closed.
        EXPECT_FALSE(client.open());
    }
}

TEST(HartIpClient, ALateReplyTimesOutAndIsDroppedWhenItComes) {
    device_test::ServerThread server;
    // The fault delays the device's answer past the 150 ms reply limit set below.
    server.device.faults().add(device::parse_fault("1@1=delay:400"));
    auto options = quick();
    options.reply_timeout = 150ms;
    host::HartIpClient client(server.endpoint(), options);
    // A default frame goes to polling address 0; only its command is changed.
    hart::Frame f;
    f.command = 1;
    try {
        client.exchange(hart::encode_pdu(f));
        FAIL() << "the late reply was waited for";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Timeout);
    }
    // The next exchange skips the late reply when it comes (an earlier sequence number).
    client.set_reply_timeout(2000ms);
    f.command = 2;
    auto reply = hart::decode(client.exchange(hart::encode_pdu(f)));
    EXPECT_EQ(reply.command, 2);
}

TEST(HartIpClient, ChecksEveryResponse) {
    // A scripted server: it opens the session properly, then answers the first PDU as told.
    using Script = std::function<void(int fd, const Message& request)>;
    // Listens on a free port. A thread accepts one connection and reassembles messages; it answers
    // every non-PDU message with a Response that echoes its id, sequence and body, hands each PDU
    // to the script, and stops on session close, a closed connection or 2 s of silence. The
    // outcome is "reply " followed by the hex of the exchange, or the TransportError text.
    auto run = [](const Script& script) -> std::string {
        auto listener = hart::net::listen({"127.0.0.1", 0}, false);
        const auto port = hart::net::local_port(listener);
        std::thread fake([&] {
            if (!hart::net::wait_readable(listener.fd(), 2000ms)) return;
            hart::net::Socket s(::accept(listener.fd(), nullptr, nullptr));
            hart::ip::StreamReader reader;
            for (;;) {
                std::optional<Message> m;
                // Reads until the reader holds a whole message; messages that arrived together are
                // served without another read.
                while (!(m = reader.next())) {
                    std::uint8_t buffer[512];
                    if (!hart::net::wait_readable(s.fd(), 2000ms)) return;
                    const auto n = ::recv(s.fd(), buffer, sizeof buffer, 0);
                    if (n <= 0) return;
                    reader.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
                }
                if (m->header.id == MessageId::TokenPassingPdu) {
                    script(s.fd(), *m);
                    continue;
                }
                hart::net::send_all(s.fd(), message(MessageType::Response, m->header.id, m->header.sequence, m->body), 1000ms);
                // After answering the session close the thread ends, so the join below can return.
                if (m->header.id == MessageId::SessionClose) return;
            }
        });
        std::string outcome;
        try {
            auto options = quick();
            options.reply_timeout = 300ms;
            // The 300 ms reply limit bounds the silence case; the client leaves scope before the
            // join, which ends its session.
            host::HartIpClient client({"127.0.0.1", port}, options);
            outcome = "reply " + hart::hex(client.exchange(command0()));
        } catch (const host::TransportError& e) {
            outcome = e.what();
        }
        fake.join();
        return outcome;
    };
    auto send = [](int fd, const Bytes& b) { hart::net::send_all(fd, b, 1000ms); };
    // The message id as a raw byte, for the headers built by hand below.
    const std::uint8_t pdu = static_cast<std::uint8_t>(MessageId::TokenPassingPdu);

    // An answer to an earlier request is skipped.
    EXPECT_EQ(run([&](int fd, const Message& r) {
                  // The first answer carries the sequence before the request's and must be
                  // skipped; only 06 from the second answer is returned.
                  send(fd, message(MessageType::Response, MessageId::TokenPassingPdu, r.header.sequence - 1, {0xEE}));
                  send(fd, message(MessageType::Response, MessageId::TokenPassingPdu, r.header.sequence, {0x06}));
              }),
              "reply 06");
    // Each row is a script for the first PDU and a substring of the expected error: another
    // version byte, a keep-alive response, a Response with status 5, an Error with status 16 for a
    // lost session, a header whose byte count 2 is below the header size, three header bytes
    // followed by a shutdown, and silence past the 300 ms limit.
    const struct {
        const char* what;
        Script script;
        const char* expected;
    } failures[] = {
        {"another version",
         [&](int fd, const Message& r) {
             auto b = message(MessageType::Response, MessageId::TokenPassingPdu, r.header.sequence, {0x06});
             // Version byte 2 inside a version-1 session.
             b[0] = 2;
             send(fd, b);
         },
         "HART-IP version 2"},
        {"another message", [&](int fd, const Message& r) { send(fd, message(MessageType::Response, MessageId::KeepAlive, r.header.sequence)); },
         "the response is a keep alive"},
        {"a failed status",
         [&](int fd, const Message& r) {
             // A Response with status 5 and no body; the client reports the status by its text and
             // its number.
             send(fd, message(MessageType::Response, MessageId::TokenPassingPdu, r.header.sequence, {}, 5));
         },
         "too few data bytes (status 5)"},
        {"an error for a lost session",
         [&](int fd, const Message& r) { send(fd, message(MessageType::Error, MessageId::TokenPassingPdu, r.header.sequence, {0}, 16)); },
         "no session for this client, session closed"},
        {"a byte count out of bounds", [&](int fd, const Message&) { send(fd, Bytes{1, 1, pdu, 0, 0, 0, 0, 2}); },
         "malformed message"},
        {"half a message, then the end", [&](int fd, const Message&) { send(fd, Bytes{1, 1, pdu}); ::shutdown(fd, SHUT_RDWR); },
         "in the middle of a message"},
        {"silence", [](int, const Message&) {}, "no answer within 300 ms"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        const auto outcome = run(f.script);
        EXPECT_NE(outcome.find(f.expected), std::string::npos) << outcome;
    }
}

// Secured HART-IP (version 2): TLS over TCP, DTLS over UDP, pre-shared keys.
namespace {

using hart::tls::Key;
using hart::tls::PskForm;

// 32 hex digits make the 16-byte tech key; the viewer's 48 digits, in upper case, make 24 bytes.
const std::string kTechKey = "00112233445566778899aabbccddeeff";
const std::string kViewerKey = "F0E1D2C3B4A5968778695A4B3C2D1E0F0123456789ABCDEF";

// The simulated transmitter behind a secured server that knows slot 0 ("tech1") and, through its
// lookup hook, "viewer" in slot 3, read only. It records the session of every PDU it serves.
struct SecureServer {
    // The device is served under lock by serve_device; seen and its own lock are written from the
    // server thread and read by the test.
    device::Transmitter device;
    std::mutex lock;
    std::mutex seen_lock;
    std::vector<hart::ip::SessionState> seen;
    std::unique_ptr<hart::ip::HartIpServer> server;
    std::thread thread;

    // Slot 0 is tech1 with kTechKey in the given form; allow_v1 also admits clear version-1
    // sessions; a session must be initiated within 1.5 s.
    explicit SecureServer(bool udp, bool allow_v1 = false, PskForm form = PskForm::Raw) {
        auto options = device_test::loopback(udp);
        hart::ip::ServerOptions::Security security;
        security.keys.identity = "tech1";
        security.keys.key = Key::from_hex(kTechKey);
        security.keys.form = form;
        security.keys.lookup = [](std::string_view identity) -> std::optional<hart::tls::KeyEntry> {
            if (identity == "viewer") return hart::tls::KeyEntry{Key::from_hex(kViewerKey), 3, true};
            return std::nullopt;
        };
        security.allow_v1 = allow_v1;
        options.security = std::move(security);
        options.initiate_timeout = 1500ms;
        auto serve = device::serve_device(device, {&lock, false, {}});
        // Each PDU's session is recorded under seen_lock before the device serves it, so last()
        // tells which session sent the latest PDU.
        server = std::make_unique<hart::ip::HartIpServer>(
            options, [this, serve](std::span<const std::uint8_t> pdu, const hart::ip::SessionState& session) {
                {
                    std::lock_guard<std::mutex> g(seen_lock);
                    seen.push_back(session);
                }
                return serve(pdu, session);
            });
        // run blocks until stop, so it gets its own thread.
        thread = std::thread([this] { server->run(); });
    }
    // stop must come before join, because run does not return until it is stopped.
    ~SecureServer() {
        server->stop();
        thread.join();
    }
    hart::net::Endpoint endpoint() const { return {"127.0.0.1", server->port()}; }
    std::size_t served() {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen.size();
    }
    // An empty SessionState when nothing has been served yet.
    hart::ip::SessionState last() {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen.empty() ? hart::ip::SessionState{} : seen.back();
    }
};

// Wraps a plain socket stream in TLS, or in DTLS for udp, with the identity and the key in the
// given form, and asks for the secured version. The client's constructor opens the session, so a
// refused handshake throws from here.
std::unique_ptr<host::HartIpClient> secure_client(const hart::net::Endpoint& server, bool udp, const std::string& identity,
                                                  const std::string& key, PskForm form = PskForm::Raw) {
    auto context = hart::tls::Context::client(udp, {identity, Key::from_hex(key), form});
    auto options = quick(udp);
    options.version = hart::ip::kSecureVersion;
    return std::make_unique<host::HartIpClient>(
        std::make_unique<host::TlsStream>(std::make_unique<host::SocketStream>(server, udp), context), options);
}

// The failure of a client that should not get a session.
host::TransportError refusal(const std::function<void()>& connect) {
    try {
        connect();
    } catch (const host::TransportError& e) {
        return e;
    }
    // Reaching this point means the session was granted, which is a failure; the returned Usage
    // error with empty text then fails the caller's checks as well.
    ADD_FAILURE() << "the session was granted";
    return host::TransportError(host::TransportError::Kind::Usage, "");
}

// Writes the content to a fresh file under the build directory, named with the process id so that
// concurrent test runs do not share it, then sets its mode.
std::string key_file(const std::string& name, const std::string& content, mode_t mode) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto path = (dir / (name + "." + std::to_string(::getpid()))).string();
    std::filesystem::remove(path);
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
}

}  // namespace

TEST(HartIpSecure, ClientsProveTheirKeyAndTheSessionSaysWhoTheyAre) {
    for (bool udp : {false, true}) {
        SecureServer server(udp);
        // tech1 is slot 0 and may write; viewer comes from the lookup and is slot 3, read only.
        const struct {
            std::string identity;
            std::string key;
            int slot;
            bool read_only;
        } cases[] = {{"tech1", kTechKey, 0, false}, {"viewer", kViewerKey, 3, true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(udp ? "DTLS " : "TLS ") + c.identity);
            auto client = secure_client(server.endpoint(), udp, c.identity, c.key);
            EXPECT_TRUE(is_command0_reply(client->exchange(command0())));
            client->keep_alive();
            EXPECT_TRUE(is_command0_reply(client->exchange(command0())));
            // The session of the last PDU served shows what the server learnt from the handshake.
            const auto session = server.last();
            EXPECT_TRUE(session.secured);
            EXPECT_EQ(session.version, hart::ip::kSecureVersion);
            EXPECT_EQ(session.identity, c.identity);
            EXPECT_EQ(session.slot, c.slot);
            EXPECT_EQ(session.read_only, c.read_only);
            EXPECT_FALSE(session.peer.empty());
            // A session lost is opened again, secured again.
            EXPECT_TRUE(client->reopen());
            EXPECT_TRUE(is_command0_reply(client->exchange(command0())));
            client->close();
        }
    }
    // Several secured clients at once, each with its own session.
    for (bool udp : {false, true}) {
        SecureServer server(udp);
        auto a = secure_client(server.endpoint(), udp, "tech1", kTechKey);
        auto b = secure_client(server.endpoint(), udp, "viewer", kViewerKey);
        // Both secured sessions are open on the server at the same time.
        EXPECT_EQ(server.server->sessions(), 2u);
        EXPECT_TRUE(is_command0_reply(a->exchange(command0())));
        // Each PDU is served in its own session, tagged with the right identity.
        EXPECT_EQ(server.last().identity, "tech1");
        EXPECT_TRUE(is_command0_reply(b->exchange(command0())));
        EXPECT_EQ(server.last().identity, "viewer");
    }
}

TEST(HartIpSecure, FailedHandshakesSayWhyAndServeNothing) {
    using Kind = host::TransportError::Kind;
    const struct {
        bool udp;
        std::string identity;
        std::string key;
        PskForm form;
        Kind kind;
        std::string says;
    } cases[] = {
        {false, "tech1", kViewerKey, PskForm::Raw, Kind::Refused, "wrong key"},
        {false, "nobody", kTechKey, PskForm::Raw, Kind::Refused, "does not know the identity 'nobody'"},
        // The same key in the other form is another key.
        {false, "tech1", kTechKey, PskForm::Text, Kind::Refused, "wrong key"},
        {true, "nobody", kTechKey, PskForm::Raw, Kind::Refused, "does not know the identity 'nobody'"},
        // DTLS drops what it cannot decrypt: a wrong key goes unanswered.
        {true, "tech1", kViewerKey, PskForm::Raw, Kind::Timeout, "no answer to the handshake"},
    };
    // A fresh server for each case, so served() counts this client alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.udp ? "DTLS " : "TLS ") + c.identity + " " + c.says);
        SecureServer server(c.udp);
        // Only the constructor runs: opening the session must throw.
        const auto e = refusal([&] { secure_client(server.endpoint(), c.udp, c.identity, c.key, c.form); });
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        // No key text in the message, in either form.
        EXPECT_EQ(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        // Nothing was served to it.
        EXPECT_EQ(server.served(), 0u);
        // The server goes on serving a client with the right key.
        auto good = secure_client(server.endpoint(), c.udp, "tech1", kTechKey);
        EXPECT_TRUE(is_command0_reply(good->exchange(command0())));
    }
}

TEST(HartIpSecure, TheTextFormReachesAServerThatUsesIt) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "DTLS" : "TLS");
        // Server and client both use the text form of the same key.
        SecureServer server(udp, false, PskForm::Text);
        auto client = secure_client(server.endpoint(), udp, "tech1", kTechKey, PskForm::Text);
        EXPECT_TRUE(is_command0_reply(client->exchange(command0())));
    }
    // The text form is the hex as written, then a NUL; the raw form the bytes.
    const auto key = Key::from_hex("00112233445566778899aabbccddeeFF");
    const auto text = key.psk(PskForm::Text);
    EXPECT_EQ(std::string(text.bytes().begin(), text.bytes().end()), std::string("00112233445566778899aabbccddeeFF") + '\0');
    const auto raw = key.psk(PskForm::Raw);
    // 32 hex digits make 16 raw bytes, with the first and last as written.
    ASSERT_EQ(raw.size(), 16u);
    EXPECT_EQ(raw.bytes()[0], 0x00);
    EXPECT_EQ(raw.bytes()[15], 0xFF);
    // From bytes (a key store), the text is upper case.
    const auto stored = Key::from_bytes(raw.bytes()).psk(PskForm::Text);
    EXPECT_EQ(std::string(stored.bytes().begin(), stored.bytes().end()), std::string("00112233445566778899AABBCCDDEEFF") + '\0');
}

TEST(HartIpSecure, VersionsAreNeverMixedSilently) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        // A secured client and a server of version 1 only: refused, never carried on in clear.
        {
            // A plain server that speaks version 1 only.
            device_test::ServerThread plain(device_test::loopback(udp));
            const auto e = refusal([&] { secure_client(plain.endpoint(), udp, "tech1", kTechKey); });
            EXPECT_EQ(e.kind(), host::TransportError::Kind::Refused);
            EXPECT_NE(std::string(e.what()).find("version 1 only"), std::string::npos) << e.what();
            EXPECT_EQ(plain.server->sessions(), 0u);
        }
        // A version-1 client and a secured server: refused, unless version 1 is allowed beside.
        {
            SecureServer secured(udp);
            // A version-1 client constructed against the secured server.
            const auto e = refusal([&] { host::HartIpClient(secured.endpoint(), quick(udp)); });
            EXPECT_EQ(e.kind(), host::TransportError::Kind::Refused);
            EXPECT_NE(std::string(e.what()).find("version not supported"), std::string::npos) << e.what();
            EXPECT_EQ(secured.served(), 0u);
        }
        {
            SecureServer both(udp, true);
            host::HartIpClient clear(both.endpoint(), quick(udp));
            EXPECT_TRUE(is_command0_reply(clear.exchange(command0())));
            // The clear session carries no identity and is not secured, alongside secured sessions
            // on the same server.
            EXPECT_TRUE(both.last().identity.empty());
            EXPECT_FALSE(both.last().secured);
            auto secured = secure_client(both.endpoint(), udp, "tech1", kTechKey);
            EXPECT_TRUE(is_command0_reply(secured->exchange(command0())));
            EXPECT_EQ(both.last().identity, "tech1");
        }
    }
    // After a secured session initiate, clear-text messages are not served: they are no TLS.
    SecureServer server(false);
    Raw raw(server.endpoint());
    auto initiate = initiate_request();
    initiate[0] = hart::ip::kSecureVersion;
    // A version-2 session initiate sent in clear is granted, and the answer carries version 2 and
    // success.
    raw.send(initiate);
    const auto answer = raw.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.version, hart::ip::kSecureVersion);
    EXPECT_EQ(answer->header.status, hart::ip::status::kSuccess);
    auto pdu = message(MessageType::Request, MessageId::TokenPassingPdu, 2, command0());
    pdu[0] = hart::ip::kSecureVersion;
    // A clear PDU where TLS records are due makes the server close the connection without serving
    // anything.
    raw.send(pdu);
    EXPECT_TRUE(raw.closed_by_server());
    EXPECT_EQ(server.served(), 0u);
}

TEST(HartIpSecure, KeysAndKeyFilesAreChecked) {
    // Keys: 32 to 128 hex digits, whole bytes.
    const struct {
        std::string hex;
        bool good;
    } keys[] = {{std::string(32, 'a'), true},  {std::string(128, '0'), true}, {std::string(31, 'a'), false},
                {std::string(130, 'a'), false}, {std::string(33, 'a'), false}, {std::string(31, 'a') + "g", false},
                {"", false}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.hex);
        if (k.good) {
            // Two hex digits per byte: 32 digits give 16 bytes and 128 give 64.
            EXPECT_EQ(Key::from_hex(k.hex).raw().size(), k.hex.size() / 2);
        } else {
            try {
                Key::from_hex(k.hex);
                ADD_FAILURE() << "taken";
            } catch (const hart::tls::TlsError& e) {
                // The error must not echo the rejected text.
                if (!k.hex.empty()) { EXPECT_EQ(std::string(e.what()).find(k.hex), std::string::npos) << e.what(); }
            }
        }
    }
    // Key files: owner only, one line.
    const struct {
        std::string content;
        mode_t mode;
        std::string says;  // empty: taken
    } files[] = {
        {kTechKey + "\n", 0600, ""},
        {kTechKey, 0400, ""},
        {kTechKey + "\n", 0644, "chmod 600"},
        {kTechKey + "\n", 0640, "chmod 600"},
        {kTechKey + "\n", 0620, "chmod 600"},
        {kTechKey + "\n" + kTechKey + "\n", 0600, "one line"},
        {"not a key\n", 0600, "hexadecimal"},
    };
    // Modes 0600 and 0400 are taken; any group bit, read or write, is refused with advice to chmod
    // 600.
    for (const auto& f : files) {
        SCOPED_TRACE(f.says);
        // Each case writes its file with its mode before reading it.
        const auto path = key_file("key", f.content, f.mode);
        if (f.says.empty()) {
            EXPECT_EQ(hart::tls::read_key_file(path).raw().size(), 16u);
        } else {
            try {
                hart::tls::read_key_file(path);
                ADD_FAILURE() << "taken";
            } catch (const hart::tls::TlsError& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find(f.says), std::string::npos) << what;
                // The error names the file but not the key inside it.
                EXPECT_NE(what.find(path), std::string::npos) << what;
                EXPECT_EQ(what.find(kTechKey), std::string::npos) << what;
            }
        }
        std::filesystem::remove(path);
    }
    // A missing file is an error too.
    EXPECT_THROW(hart::tls::read_key_file("/nonexistent/key"), hart::tls::TlsError);
}

TEST(HartIpSecure, TheAnswerThatEndsTheSessionGoesInsideTls) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "DTLS" : "TLS");
        SecureServer server(udp);
        auto context = hart::tls::Context::client(udp, {"tech1", Key::from_hex(kTechKey), PskForm::Raw});
        // The TlsStream is built by hand so that each step of a secured session shows: connect, a
        // session initiate before secure, then follow_answer and secure, then messages that go
        // through TLS.
        host::TlsStream stream(std::make_unique<host::SocketStream>(server.endpoint(), udp), context);
        const auto deadline = [] { return std::chrono::steady_clock::now() + 2000ms; };
        // Sends one version-2 message and waits for one answer. Over UDP each datagram is a whole
        // message; over TCP the bytes are reassembled. A closed stream, or nothing within 2 s,
        // gives empty.
        auto exchange = [&](hart::ip::MessageId id, std::uint16_t sequence, Bytes body) {
            hart::ip::Message m;
            m.header.version = hart::ip::kSecureVersion;
            m.header.id = id;
            m.header.sequence = sequence;
            m.body = std::move(body);
            stream.send(hart::ip::encode(m), deadline());
            hart::ip::StreamReader reader;
            for (;;) {
                std::uint8_t buffer[2048];
                const auto n = stream.receive(buffer, deadline());
                if (!n || *n == 0) return std::optional<hart::ip::Message>();
                if (udp) return std::optional(hart::ip::decode(std::span<const std::uint8_t>(buffer, *n)));
                reader.append(std::span<const std::uint8_t>(buffer, *n));
                if (auto m = reader.next()) return m;
            }
        };
        stream.connect(deadline());
        const auto granted = exchange(MessageId::SessionInitiate, 0, hart::ip::encode_session_initiate({1, 60000}));
        ASSERT_TRUE(granted);
        // follow_answer comes after the granted initiate and before secure, which must leave the
        // stream secured.
        stream.follow_answer();
        stream.secure(deadline());
        ASSERT_TRUE(stream.secured());
        const auto pdu = exchange(MessageId::TokenPassingPdu, 1, command0());
        ASSERT_TRUE(pdu);
        EXPECT_TRUE(is_command0_reply(pdu->body));
        // The Response to the session close must itself come through TLS, as version 2 with the
        // close's sequence, 2.
        const auto closed = exchange(MessageId::SessionClose, 2, {});
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->header.type, MessageType::Response);
        EXPECT_EQ(closed->header.version, hart::ip::kSecureVersion);
        EXPECT_EQ(closed->header.sequence, 2);
    }
}

// ---- the secured server: client keys, read-only clients, the audit log, syslog ----------------

namespace {

// A per-process path under the build directory's tmp, removed first so that each test starts
// without it.
std::string hartip_scratch(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto path = (dir / ("sec." + std::to_string(::getpid()) + "." + name)).string();
    std::filesystem::remove(path);
    return path;
}

// n bytes counting up from first and wrapping at 256: key_bytes(9, 48) is 9, 10, …, 56.
hart::Bytes key_bytes(std::uint8_t first, std::size_t n = 32) {
    hart::Bytes k(n);
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// A request PDU to the device at polling address 0.
hart::Bytes pdu(std::uint8_t command, hart::Bytes data = {}) {
    hart::Frame f;
    f.command = command;
    f.data = std::move(data);
    return hart::encode_pdu(f);
}

// Command 31 carrying command 542.
hart::Bytes key_write_pdu(const hart::Bytes& body) {
    // 0x02 0x1E is 542 big-endian, the inner command, which is followed by its body.
    hart::Bytes data{0x02, 0x1E};
    data.insert(data.end(), body.begin(), body.end());
    return pdu(31, data);
}

// Command 175 writing the unlock parameter with the user's code.
hart::Bytes unlock_pdu() {
    const auto* p = device::find_parameter(device::par::kOperationCode);
    // Two zero bytes, then the code in the parameter's wire type: a float, or an integer of the
    // parameter's size with the highest byte first.
    hart::Bytes data{0, 0};
    if (p->type == device::WireType::Float) {
        const auto f = hart::encode_float(static_cast<float>(device::kUserCode));
        data.insert(data.end(), f.begin(), f.end());
    } else {
        // i runs from size-1 down to 0: for 2 bytes it pushes bits 15..8, then bits 7..0.
        for (std::size_t i = p->size; i-- > 0;) data.push_back(static_cast<std::uint8_t>(device::kUserCode >> (8 * i)));
    }
    return pdu(175, data);
}

// The response code of a served reply.
int response_code(const hart::ip::Served& served) {
    // Gives -1 when no PDU came back; otherwise data byte 0 of the reply, its response code.
    if (!served.pdu) return -1;
    return hart::decode(*served.pdu).data.at(0);
}

// An open session from a loopback peer with the given identity, slot and read-only flag.
hart::ip::SessionState secured(int slot, bool read_only = false, std::string identity = "manager-01") {
    hart::ip::SessionState s;
    s.open = true;
    s.peer = "127.0.0.1:40000";
    s.identity = std::move(identity);
    s.slot = slot;
    s.read_only = read_only;
    return s;
}

}  // namespace

// "123456789" is the usual check input for CRC-16 variants; 0x29B1 is the CCITT-FALSE check value.
TEST(HartIpSecurity, Crc16IsTheCcittFalseVariant) {
    const std::string check = "123456789";
    EXPECT_EQ(hart::sec::crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x29B1);
}

TEST(HartIpSecurity, KeyWriteRequestsAreReadOrRefused) {
    using namespace hart::sec;
    const ClientKey good{3, "station-07", key_bytes(1), false};
    const auto body = encode_write_key(good);
    // The body has a fixed size whatever the key length: the key and its CRC go in a field
    // starting at byte 3, and the identifier starts at byte 69.
    ASSERT_EQ(body.size(), kWriteKeySize);
    // Byte 0 holds the slot, with flag bits above it.
    EXPECT_EQ(body[0], 0x03);
    EXPECT_EQ(body[2], 34);  // 32 key bytes and the CRC
    const auto crc = crc16(good.key);
    // The CRC over the key bytes follows them, high byte first: 32 key bytes starting at 3 put it
    // at 35 and 36.
    EXPECT_EQ(body[3 + 32], crc >> 8);
    EXPECT_EQ(body[3 + 33], crc & 0xFF);
    // The identifier starts at byte 69 and is NUL-padded to the end.
    EXPECT_EQ(std::string(body.begin() + 69, body.begin() + 79), "station-07");

    // Each case changes a copy of the body and names the code decode_write_key must give. The
    // length byte counts the key and the CRC: 67 overruns the 66 bytes from 3 to 68, and 17 leaves
    // 15 key bytes. Bit 0x80 of byte 0 means read only and 0x10 is unknown; flipping a key bit
    // breaks the CRC.
    struct Case {
        const char* what;
        std::function<void(hart::Bytes&)> change;
        std::uint8_t code;
    } cases[] = {
        {"good", [](hart::Bytes&) {}, 0},
        {"read-only flag", [](hart::Bytes& b) { b[0] |= 0x80; }, 0},
        {"bad CRC", [](hart::Bytes& b) { b[3 + 33] ^= 1; }, key_rc::kInvalidData},
        {"a key byte changed", [](hart::Bytes& b) { b[5] ^= 0x40; }, key_rc::kInvalidData},
        {"short identifier", [](hart::Bytes& b) { std::fill(b.begin() + 69 + 7, b.end(), 0); }, key_rc::kInvalidData},
        {"identifier not NUL filled", [](hart::Bytes& b) { b.back() = 'x'; }, key_rc::kInvalidData},
        {"key length beyond the field", [](hart::Bytes& b) { b[2] = 67; }, key_rc::kInvalidData},
        {"key shorter than 16 bytes", [](hart::Bytes& b) { b[2] = 17; }, key_rc::kInvalidData},
        {"unknown option", [](hart::Bytes& b) { b[0] |= 0x10; }, key_rc::kInvalidSelection},
        {"too few data bytes", [](hart::Bytes& b) { b.resize(100); }, key_rc::kTooFewDataBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = body;
        c.change(b);
        const auto r = decode_write_key(b);
        EXPECT_EQ(r.code, c.code) << r.why;
        // A refusal carries no key to check.
        if (c.code != 0) continue;
        EXPECT_EQ(r.key.slot, 3);
        EXPECT_EQ(r.key.identity, "station-07");
        EXPECT_EQ(r.key.key, good.key);
        // Only the case that set bit 0x80 is read only.
        EXPECT_EQ(r.key.read_only, std::string(c.what) == "read-only flag");
    }
}

// Only the security manager (a secured session with slot 0's key) writes keys; what it writes is in
// the store file, readable by its owner alone, and read again by the next server.
TEST(HartIpSecurity, KeysAreWrittenBySlotZerosSessionOnly) {
    using namespace hart::sec;
    const auto store = hartip_scratch("keys");
    device::Transmitter device;
    KeyStore keys(store);
    SessionAudit audit;
    // Real-time following is off; serving uses the key store and the audit given here.
    device::DeviceServing how;
    how.follow_real_time = false;
    device::DeviceSecurity security;
    security.keys = &keys;
    security.audit = &audit;
    auto serve = device::serve_device(device, how, security);
    // A 48-byte key for slot 5, read only.
    const ClientKey wanted{5, "station-05", key_bytes(9, 48), true};
    const auto request = key_write_pdu(encode_write_key(wanted));

    struct Case {
        const char* what;
        hart::ip::SessionState session;
        int code;
    } refused[] = {
        {"a session that is not secured", [] { auto s = secured(0); s.identity.clear(); return s; }(), 16},
        {"another slot's client", secured(3, false, "station-03"), 16},
        {"a read-only client", secured(4, true, "station-04"), 16},
    };
    // Access restricted, 16, for every session except a writable one in slot 0; the store file is
    // not even created.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(response_code(serve(request, c.session)), c.code);
        EXPECT_FALSE(keys.find("station-05"));
        EXPECT_FALSE(std::filesystem::exists(store));
    }
    auto bad_crc = encode_write_key(wanted);
    // Byte 3+48 is the high CRC byte after a 48-byte key.
    bad_crc[3 + 48] ^= 0xFF;
    EXPECT_EQ(response_code(serve(key_write_pdu(bad_crc), secured(0))), key_rc::kInvalidData);
    EXPECT_FALSE(std::filesystem::exists(store));

    // A writable slot-0 session gets response code 0.
    const auto served = serve(request, secured(0));
    ASSERT_EQ(response_code(served), 0);
    const auto reply = hart::decode(*served.pdu);
    // The reply echoes 0x02 0x1E for command 542, then 0x85, which is slot 5 with bit 0x80 for
    // read only, and a zero byte.
    EXPECT_EQ(reply.command, 31);
    EXPECT_EQ(hart::Bytes(reply.data.begin() + 2, reply.data.end()), (hart::Bytes{0x02, 0x1E, 0x85, 0x00}));  // no key
    // The write sets the audit log's last security change time.
    EXPECT_NE(audit.read(0, 1).last_security_change, 0u);

    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    // The store is written with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A new KeyStore reads the entry back from the file.
    const KeyStore again(store);
    const auto found = again.find("station-05");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->slot, 5);
    EXPECT_TRUE(found->read_only);
    EXPECT_EQ(found->key, wanted.key);

    // A store others may read is refused, as is a key file.
    ::chmod(store.c_str(), 0644);
    EXPECT_THROW(KeyStore{store}, KeyError);
    std::filesystem::remove(store);
}

TEST(HartIpSecurity, KeyFilesAreCheckedBeforeUse) {
    using hart::sec::read_key_file;
    const auto file = hartip_scratch("psk");
    // Rewrites the file with the given text and mode before each read.
    const auto write = [&](const std::string& text, int mode) {
        std::filesystem::remove(file);
        std::ofstream(file) << text;
        ::chmod(file.c_str(), static_cast<mode_t>(mode));
    };
    const std::string hex32(32, 'a');
    write(hex32 + "\n", 0600);
    // 32 'a' digits give 16 bytes of 0xAA.
    EXPECT_EQ(read_key_file(file), hart::Bytes(16, 0xAA));
    struct Case {
        const char* what;
        std::string text;
        int mode;
        const char* said;
    } bad[] = {
        {"readable by the group", hex32 + "\n", 0640, "group or others may read it"},
        {"readable by others", hex32 + "\n", 0604, "group or others may read it"},
        {"too short", std::string(30, 'a') + "\n", 0600, "32 to 128 hexadecimal digits"},
        {"too long", std::string(130, 'a') + "\n", 0600, "32 to 128 hexadecimal digits"},
        {"odd", std::string(33, 'a') + "\n", 0600, "32 to 128 hexadecimal digits"},
        {"not hexadecimal", std::string(31, 'a') + "g\n", 0600, "one line of hexadecimal digits"},
        {"two lines", hex32 + "\n" + hex32 + "\n", 0600, "one line of hexadecimal digits"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        write(c.text, c.mode);
        try {
            read_key_file(file);
            ADD_FAILURE() << "taken";
        } catch (const hart::sec::KeyError& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
            // Every case's text contains thirty 'a's in a row, so none of them may appear in the
            // message.
            EXPECT_EQ(std::string(e.what()).find(std::string(30, 'a')), std::string::npos) << "the key is shown";
        }
    }
    std::filesystem::remove(file);
}

// A client that may only read is refused every write with "access restricted" and the device is as
// it was; the same write from a client that may write goes through, and reads are answered.
TEST(HartIpSecurity, ReadOnlyClientsWritesAreRefused) {
    device::Transmitter device;
    auto serve = device::serve_device(device, {nullptr, false, {}});
    const auto reader = secured(2, true, "viewer-02");
    const auto writer = secured(1, false, "writer-01");

    // With config_changed set, command 38 from the read-only client is refused with 16, and the
    // flag stays set.
    device.set_config_changed(true);
    EXPECT_EQ(response_code(serve(pdu(38), reader)), 16);
    EXPECT_TRUE(device.config_changed());
    const auto unlock = unlock_pdu();
    // The unlock write from the reader is refused: wrote is false, the operation code stays 0 and
    // the device stays locked.
    const auto served = serve(unlock, reader);
    EXPECT_EQ(response_code(served), 16);
    EXPECT_FALSE(served.wrote);
    EXPECT_EQ(device.number(device::par::kOperationCode), 0);
    EXPECT_TRUE(device.locked());
    // Reads, commands 0 and 13, are still answered.
    EXPECT_EQ(response_code(serve(pdu(0), reader)), 0);
    EXPECT_EQ(response_code(serve(pdu(13), reader)), 0);

    // The same write from a writable client succeeds and stores kUserCode.
    const auto written = serve(unlock, writer);
    EXPECT_EQ(response_code(written), 0);
    EXPECT_TRUE(written.wrote);
    EXPECT_EQ(device.number(device::par::kOperationCode), device::kUserCode);
    // Command 38 from the writer clears the flag the reader could not clear.
    EXPECT_EQ(response_code(serve(pdu(38), writer)), 0);
    EXPECT_FALSE(device.config_changed());
}

TEST(HartIpAuditLog, MessagesRoundTripAndBadBodiesAreRefused) {
    using namespace hart::ip;
    // The request is the first record's index and a count, one byte each, and decoding needs both
    // bytes.
    EXPECT_EQ(encode_audit_log_request({3, 10}), (Bytes{3, 10}));
    EXPECT_EQ(decode_audit_log_request(Bytes{3, 10}).count, 10);
    EXPECT_THROW(decode_audit_log_request(Bytes{3}), HartIpError);

    AuditLog log;
    log.first = 2;
    log.power_up_time = 1797239983;
    log.last_security_change = 1797239000;
    log.server_status = audit_server::kSyslogInsecure;
    AuditRecord a;
    ASSERT_TRUE(set_client_address(a, "192.0.2.7"));
    a.client_port = 40123;
    a.server_port = 5094;
    a.connect_time = 1797239984;
    a.disconnect_time = 1797239990;
    a.status = audit_session::kWritesOccurred | audit_session::kInsecure;
    a.config_count_start = 7;
    a.config_count_end = 9;
    a.requests = 12;
    a.replies = 11;
    AuditRecord b = a;
    ASSERT_TRUE(set_client_address(b, "2001:db8::1"));
    log.records = {a, b};
    const auto body = encode_audit_log(log);
    // A 22-byte head, then the records of kAuditRecordSize bytes each: byte 1 counts them, bytes
    // 20 and 21 give the record size, 58, and each record opens with the client address, here the
    // IPv4 bytes 192.0.2.7.
    ASSERT_EQ(body.size(), 22 + 2 * kAuditRecordSize);
    EXPECT_EQ(body[1], 2);                                // records that follow
    EXPECT_EQ(Bytes(body.begin() + 20, body.begin() + 22), (Bytes{0, 58}));  // record size
    EXPECT_EQ(Bytes(body.begin() + 22, body.begin() + 26), (Bytes{192, 0, 2, 7}));
    // Decoding gives back an equal log, the IPv6 address included.
    EXPECT_EQ(decode_audit_log(body), log);
    EXPECT_EQ(client_address(decode_audit_log(body).records[1]), "2001:db8::1");
    // Status flags become their names, in order and joined by commas.
    EXPECT_EQ(audit_status_text(a.status), "writes occurred, insecure");

    // A larger record size is read past its known fields; a smaller one, or fewer bytes than the
    // records take, is refused.
    auto wider = encode_audit_log({0, 1, 2, 0, {a}});
    // Record size 60 plus two extra bytes: the decoder skips whatever follows the 58 known bytes.
    wider[21] = 60;
    wider.insert(wider.end(), {0xEE, 0xEE});
    EXPECT_EQ(decode_audit_log(wider).records.at(0), a);
    auto narrow = encode_audit_log({0, 1, 2, 0, {a}});
    // 50 is below the known record size.
    narrow[21] = 50;
    EXPECT_THROW(decode_audit_log(narrow), HartIpError);
    // One byte short of the last record, or 21 bytes, one short of the 22-byte head.
    EXPECT_THROW(decode_audit_log(std::span(body).first(body.size() - 1)), HartIpError);
    EXPECT_THROW(decode_audit_log(std::span(body).first(21)), HartIpError);
    // The most records one message holds.
    AuditLog full;
    // max_per_message records encode; one more throws.
    full.records.assign(hart::sec::SessionAudit::max_per_message(), a);
    EXPECT_NO_THROW(encode_audit_log(full));
    full.records.push_back(a);
    EXPECT_THROW(encode_audit_log(full), HartIpError);
}

namespace {

// A server with an audit log in `path` on a free loopback port.
struct AuditedServer {
    device::Transmitter device;
    std::mutex lock;
    std::shared_ptr<hart::sec::SessionAudit> audit;
    std::unique_ptr<hart::ip::HartIpServer> server;
    std::thread thread;
    // The audit log in path observes the server's sessions and reads the configuration change
    // counter under the same lock that serving takes.
    explicit AuditedServer(const std::string& path, hart::sec::Syslog* syslog = nullptr) {
        audit = std::make_shared<hart::sec::SessionAudit>(path);
        audit->set_syslog(syslog);
        audit->set_config_counter([this] {
            std::lock_guard<std::mutex> guard(lock);
            return device.config_change_counter();
        });
        auto options = device_test::loopback();
        options.observer = audit;
        device::DeviceServing how;
        how.lock = &lock;
        how.follow_real_time = false;
        server = std::make_unique<hart::ip::HartIpServer>(options, device::serve_device(device, how));
        // The server port is known only once the server exists, so the audit is told it
        // afterwards.
        audit->set_server_port(server->port());
        // run blocks until stop; the destructor stops the server, then joins the thread.
        thread = std::thread([this] { server->run(); });
    }
    ~AuditedServer() {
        server->stop();
        thread.join();
    }
    hart::net::Endpoint endpoint() const { return {"127.0.0.1", server->port()}; }
};

}  // namespace

// A session that writes is recorded with its counts, the writes and the configuration change
// counter before and after; a session whose connection goes is aborted; the log is the same after
// a restart, as a client reads it.
TEST(HartIpAuditLog, SessionsAreRecordedAndKeptAcrossARestart) {
    using namespace hart::ip;
    const auto path = hartip_scratch("audit");
    std::vector<AuditRecord> before;
    {
        AuditedServer s(path);
        {
            // Command 0, the unlock and command 0 again make three requests and three replies; the
            // unlock moves the configuration counter from 0 to 1.
            host::HartIpClient client(s.endpoint(), quick());
            client.exchange(command0());
            EXPECT_EQ(hart::decode(client.exchange(unlock_pdu())).data.at(0), 0);
            client.exchange(command0());
        }
        {
            // A raw session that is left without a session close is recorded as aborted.
            Raw raw(s.endpoint());
            raw.initiate();
        }  // the connection goes without session close
        host::HartIpClient reader(s.endpoint(), quick());
        const auto log = reader.read_audit_log();
        ASSERT_EQ(log.records.size(), 3u);  // the reader's own session is the last
        const auto& w = log.records[0];
        EXPECT_EQ(client_address(w), "127.0.0.1");
        EXPECT_EQ(w.server_port, s.server->port());
        EXPECT_EQ(w.status, audit_session::kWritesOccurred | audit_session::kInsecure);
        EXPECT_EQ(w.requests, 3u);
        EXPECT_EQ(w.replies, 3u);
        EXPECT_EQ(w.config_count_start, 0);
        EXPECT_EQ(w.config_count_end, 1);
        EXPECT_NE(w.disconnect_time, 0u);
        EXPECT_LE(w.connect_time, w.disconnect_time);
        EXPECT_NE(log.records[1].status & audit_session::kAborted, 0) << audit_status_text(log.records[1].status);
        EXPECT_EQ(log.records[1].status & audit_session::kWritesOccurred, 0);
        EXPECT_EQ(log.records[2].disconnect_time, 0u);  // still open
        before = log.records;
    }
    {
        AuditedServer s(path);  // the restart
        host::HartIpClient reader(s.endpoint(), quick());
        const auto log = reader.read_audit_log();
        // The first server's three records are read back, with the new reader's session as a
        // fourth.
        ASSERT_EQ(log.records.size(), 4u);
        EXPECT_EQ(log.records[0], before[0]);
        EXPECT_EQ(log.records[1], before[1]);
        // The earlier reader's session was still open; the stop gave it a disconnect time and did
        // not mark it aborted.
        EXPECT_EQ(log.records[2].connect_time, before[2].connect_time);
        EXPECT_NE(log.records[2].disconnect_time, 0u);  // ended by the stop
        EXPECT_EQ(log.records[2].status & audit_session::kAborted, 0);
    }
    std::filesystem::remove(path);
}

TEST(HartIpAuditLog, KeepsTheLastSessionsAndTellsBadInitialization) {
    using namespace hart::ip;
    // An audit that holds at most three records.
    hart::sec::SessionAudit audit({}, 3);
    // Five sessions from ports 1000 to 1004; the fifth times out.
    for (int i = 0; i < 5; ++i) {
        SessionState s;
        s.peer = "192.0.2.1:" + std::to_string(1000 + i);
        audit.opened(s);
        audit.ended(s, i == 4 ? SessionEnd::TimedOut : SessionEnd::Closed);
    }
    // A refused session and a failed handshake both count as bad initialization.
    SessionState bad;
    bad.peer = "[2001:db8::5]:2000";
    audit.refused(bad);
    audit.handshake_failed("192.0.2.9:3000", "unknown identity");
    const auto log = audit.read(0, 255);
    // Of seven records only the last three remain: port 1004, the refused session and the failed
    // handshake.
    ASSERT_EQ(log.records.size(), 3u);
    EXPECT_EQ(log.records[0].client_port, 1004);
    EXPECT_NE(log.records[0].status & audit_session::kTimedOut, 0);
    EXPECT_EQ(client_address(log.records[1]), "2001:db8::5");
    EXPECT_NE(log.records[1].status & audit_session::kBadInitialization, 0);
    EXPECT_NE(log.records[2].status & audit_session::kBadInitialization, 0);
    // From index 2, one record remains.
    EXPECT_EQ(audit.read(2, 5).records.size(), 1u);
    // Past the end: refused; at the end: no records.
    EXPECT_EQ(audit.read_audit_log(Bytes{4, 1}).first, status::kInvalidSelection);
    EXPECT_EQ(decode_audit_log(audit.read_audit_log(Bytes{3, 1}).second).records.size(), 0u);
    // One byte is too few for a request.
    EXPECT_EQ(audit.read_audit_log(Bytes{0}).first, status::kTooFewDataBytes);
}

// Syslog lines (RFC 5424) reach a UDP listener and a file; a syslog server that cannot be found or
// reached loses its messages and sets the audit log's server status, and the server goes on.
TEST(HartIpSyslog, EventsReachAListenerAndAFile) {
    using namespace hart::ip;
    auto listener = hart::net::listen({"127.0.0.1", 0}, true);
    // One syslog goes to the UDP listener's port and another to a file.
    hart::sec::Syslog udp("udp://127.0.0.1:" + std::to_string(hart::net::local_port(listener)));
    const auto file = hartip_scratch("syslog");
    hart::sec::Syslog to_file(file);
    // RFC 5424 form: PRI, version 1, a UTC time with milliseconds, host, app name, process id,
    // message id, no structured data, then the text.
    const std::regex form(R"(<(\d+)>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S+ ktvsim \d+ ([A-Z_]+) - (.*))");
    const auto receive = [&] {
        // Waits up to 3 s; if nothing arrives it returns a marker that fails the match with a
        // readable message.
        if (!hart::net::wait_readable(listener.fd(), 3000ms)) return std::string("(nothing)");
        char buffer[2048];
        const auto n = ::recv(listener.fd(), buffer, sizeof buffer, 0);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    // PRI is the facility times 8 plus the severity: 38, 37 and 36 are facility 4 with severities
    // 6, 5 and 4.
    struct Case {
        std::function<void(hart::sec::Syslog&)> event;
        const char* pri;
        const char* msgid;
        const char* text;
    } cases[] = {
        {[](auto& s) { s.session_opened("127.0.0.1:40000", "station-05"); }, "38", "SESSION_OPEN",
         "session opened by 127.0.0.1:40000 as 'station-05'"},
        {[](auto& s) { s.session_closed("127.0.0.1:40000", "timed out"); }, "38", "SESSION_CLOSE",
         "session of 127.0.0.1:40000 ended: timed out"},
        {[](auto& s) { s.handshake_failed("127.0.0.1:40001", "unknown identity"); }, "36", "HANDSHAKE_FAILED",
         "secured handshake with 127.0.0.1:40001 failed: unknown identity"},
        {[](auto& s) { s.config_changed("127.0.0.1:40000", 8); }, "37", "CONFIG_CHANGED",
         "configuration changed by 127.0.0.1:40000, configuration change counter 8"},
        {[](auto& s) { s.config_changed("127.0.0.1:40000", 3, "device 2 (tag LT-102, device id 0x00A3F2)"); }, "37",
         "CONFIG_CHANGED",
         "configuration of device 2 (tag LT-102, device id 0x00A3F2) changed by 127.0.0.1:40000, configuration change "
         "counter 3"},
        {[](auto& s) { s.key_written("127.0.0.1:40000", 5, "station-05", true); }, "37", "KEY_WRITTEN",
         "client key written by 127.0.0.1:40000: slot 5, identity 'station-05', read only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msgid);
        // Each event goes to both sinks; only the UDP copy is checked here, and the file is
        // checked afterwards.
        c.event(udp);
        c.event(to_file);
        std::smatch m;
        const auto line = receive();
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_EQ(m[1], c.pri);
        EXPECT_EQ(m[2], c.msgid);
        EXPECT_EQ(m[3], c.text);
    }
    std::ifstream in(file);
    std::string line;
    std::size_t lines = 0;
    // The file holds one line per event, in the order of the cases.
    for (; std::getline(in, line); ++lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_EQ(m[2], cases[lines].msgid);
    }
    EXPECT_EQ(lines, std::size(cases));
    // Plain UDP syslog sets the insecure status; the file sets none.
    EXPECT_EQ(udp.status(), audit_server::kSyslogInsecure);
    EXPECT_EQ(to_file.status(), 0);
    std::filesystem::remove(file);

    // Nobody listens: the connection fails (once the network says so); no such host: not found.
    std::uint16_t closed_port = 0;
    {
        // A UDP port that is bound and then released, so nothing listens on it.
        auto gone = hart::net::listen({"127.0.0.1", 0}, true);
        closed_port = hart::net::local_port(gone);
    }
    hart::sec::Syslog nobody("udp://127.0.0.1:" + std::to_string(closed_port));
    // Three sends, since the failure may only be reported on a later send.
    for (int i = 0; i < 3; ++i) nobody.session_opened("127.0.0.1:1", "");
    EXPECT_NE(nobody.status() & audit_server::kSyslogFailed, 0);
    // Names under .invalid never resolve, so the host is not found.
    hart::sec::Syslog nowhere("udp://no-such-host.invalid:514");
    nowhere.session_opened("127.0.0.1:1", "");
    EXPECT_NE(nowhere.status() & audit_server::kSyslogNotFound, 0);
    // A file in a folder that does not exist cannot be written.
    hart::sec::Syslog unwritable(DD_TEST_BUILD_DIR "/no/such/folder/syslog");
    unwritable.session_opened("127.0.0.1:1", "");
    EXPECT_NE(unwritable.status() & audit_server::kSyslogFailed, 0);

    // The server serves on, and its audit log tells why its messages are lost.
    AuditedServer s({}, &nowhere);
    // An audited server whose syslog cannot be found still serves, and its audit log's server
    // status carries the not-found bit.
    host::HartIpClient client(s.endpoint(), quick());
    EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
    EXPECT_NE(client.read_audit_log().server_status & audit_server::kSyslogNotFound, 0);
    EXPECT_THROW(hart::sec::Syslog("tcp://127.0.0.1:514"), std::invalid_argument);
    EXPECT_THROW(hart::sec::Syslog("udp://127.0.0.1:99999"), std::invalid_argument);
}
