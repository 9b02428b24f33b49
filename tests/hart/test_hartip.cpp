// HART-IP: the message layout, the stream reassembly, the server's handling of sessions and of
// malformed input, and the client's checks of every response, over real loopback sockets with
// short time limits.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../device/server_thread.hpp"
#include "hart/hartip.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "support/hartip_raw.hpp"

namespace {

using namespace test::hartip;
using namespace std::chrono_literals;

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
    EXPECT_EQ(bytes, (Bytes{1, 0, 3, 0, 0x12, 0x34, 0x00, 0x0B, 0x02, 0x80, 0x00}));
    const auto m = hart::ip::decode(bytes);
    EXPECT_EQ(m.header.version, 1);
    EXPECT_EQ(m.header.type, MessageType::Request);
    EXPECT_EQ(m.header.id, MessageId::TokenPassingPdu);
    EXPECT_EQ(m.header.sequence, 0x1234);
    EXPECT_EQ(m.header.byte_count, 11);
    EXPECT_EQ(m.body, (Bytes{0x02, 0x80, 0x00}));

    const auto body = hart::ip::encode_session_initiate({1, 30000});
    EXPECT_EQ(body, (Bytes{1, 0x00, 0x00, 0x75, 0x30}));
    EXPECT_EQ(hart::ip::decode_session_initiate(body).inactivity_close_ms, 30000u);
    EXPECT_THROW(hart::ip::decode_session_initiate(Bytes{1, 0, 0}), hart::ip::HartIpError);
    EXPECT_THROW(hart::ip::encode(Message{{}, Bytes(hart::ip::kMaxMessageSize, 0)}), hart::ip::HartIpError);
}

TEST(HartIpFraming, MalformedMessagesAreRefused) {
    const auto good = message(MessageType::Request, MessageId::KeepAlive, 7, {0xAA, 0xBB});
    struct Case {
        const char* what;
        Bytes bytes;
    };
    auto with_count = [&](std::uint16_t count) {
        auto b = good;
        b[6] = static_cast<std::uint8_t>(count >> 8);
        b[7] = static_cast<std::uint8_t>(count);
        return b;
    };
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
        reader.append(std::span(b).subspan(i, 1));
        EXPECT_FALSE(reader.next());
    }
    reader.append(std::span(b).last(1));
    auto m = reader.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, (Bytes{1, 2, 3}));
    // Two in one piece, then the start of a third.
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), a.begin(), a.begin() + 3);
    reader.append(joined);
    EXPECT_EQ(reader.next()->header.sequence, 1);
    EXPECT_EQ(reader.next()->header.sequence, 2);
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.pending(), 3u);
    // A byte count out of bounds cannot be resynchronised.
    hart::ip::StreamReader bad;
    bad.append(Bytes{1, 0, 2, 0, 0, 1, 0x40, 0x00});
    EXPECT_THROW(bad.next(), hart::ip::HartIpError);
}

TEST(HartIpServer, AnswersWhatItCanAndDropsWhatItCannot) {
    device_test::ServerThread server;
    Raw raw(server.endpoint());
    // Another version: answered with an error of the same sequence number.
    auto other = message(MessageType::Request, MessageId::KeepAlive, 5);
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
    m = raw.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Error);
    EXPECT_EQ(m->header.status, hart::ip::status::kAccessRestricted);
    EXPECT_EQ(m->body, Bytes{hart::ip::error_code::kSessionClosed});
    // A session, then a message this server does not know, a command and a second session
    // initiate.
    raw.initiate();
    raw.send(message(MessageType::Request, static_cast<MessageId>(9), 7));
    m = raw.receive();
    EXPECT_EQ(m->header.status, hart::ip::status::kUnknownMessage);
    EXPECT_EQ(m->body, Bytes{hart::ip::error_code::kServiceUnavailable});
    // A PDU for another polling address: no device there, said at once.
    hart::Frame elsewhere;
    elsewhere.address = hart::Address::polling_address(5);
    raw.send(message(MessageType::Request, MessageId::TokenPassingPdu, 10, hart::encode_pdu(elsewhere)));
    m = raw.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Nak);
    EXPECT_EQ(m->header.status, hart::ip::status::kInvalidSelection);
    raw.send(message(MessageType::Request, MessageId::TokenPassingPdu, 8, command0()));
    m = raw.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Response);
    EXPECT_EQ(hart::decode(m->body).data.at(2), 254);
    raw.send(message(MessageType::Request, MessageId::SessionInitiate, 9, {1}));
    EXPECT_EQ(raw.receive()->header.status, hart::ip::status::kAccessRestricted);
    // A byte count below the header: the connection is closed.
    raw.send(Bytes{1, 0, 2, 0, 0, 10, 0, 3});
    EXPECT_FALSE(raw.receive());

    // A client that stops in the middle of a message hurts nobody else.
    {
        Raw partial(server.endpoint());
        partial.send(Bytes{1, 0, 3, 0, 0});
    }
    host::HartIpClient client(server.endpoint(), quick());
    EXPECT_EQ(hart::decode(client.exchange(command0())).data.at(2), 254);
}

TEST(HartIpServer, SessionsAreLimitedAndEndAfterInactivity) {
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
    try {
        host::HartIpClient second(server.endpoint(), quick());
        FAIL() << "a second session was opened";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Refused);
        EXPECT_NE(std::string(e.what()).find("all available sessions in use"), std::string::npos) << e.what();
    }
    // Idle beyond its time, the first session ends and its connection closes; a new one may open.
    EXPECT_FALSE(first.receive());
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
        EXPECT_EQ(client.inactivity_close_ms(), udp ? 100u : 0u);
        EXPECT_EQ(client.initiate_status(), udp ? hart::ip::status::kSetToNearest : hart::ip::status::kSuccess);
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
    hart::ip::HartIpResponder responder(device_test::loopback(true), device::serve_device(device, {nullptr, false, {}}));
    auto welcome = hart::net::listen({"127.0.0.1", 0}, true);
    auto session_port = hart::net::listen({"127.0.0.1", 0}, true);
    std::atomic<int> on_welcome{0}, on_session{0};
    std::atomic<bool> stop{false};
    std::thread fake([&] {
        hart::ip::SessionState state;
        while (!stop) {
            for (auto* s : {&welcome, &session_port}) {
                if (!hart::net::wait_readable(s->fd(), 20ms)) continue;
                std::uint8_t buffer[1024];
                hart::net::Address from;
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
        host::HartIpClient client({"127.0.0.1", hart::net::local_port(welcome)}, quick(true));
        EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
        client.keep_alive();
    }
    stop = true;
    fake.join();
    EXPECT_EQ(on_welcome, 1);  // the session initiate only
    EXPECT_EQ(on_session, 3);  // the PDU, the keep alive, the session close
}

TEST(HartIpClient, ExchangesKeepsAliveAndClosesOverTcpAndUdp) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        device_test::ServerThread server(device_test::loopback(udp));
        host::HartIpClient client(server.endpoint(), quick(udp));
        EXPECT_EQ(client.initiate_status(), 0);
        EXPECT_EQ(client.inactivity_close_ms(), 60000u);
        const auto reply = hart::decode(client.exchange(command0()));
        EXPECT_EQ(reply.data.at(3), 0x5A);
        EXPECT_EQ(reply.data.at(4), 0x3C);
        client.keep_alive();
        client.close();
        EXPECT_FALSE(client.open());
        EXPECT_THROW(client.exchange(command0()), host::TransportError);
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
        auto stream = std::make_unique<Counted>(server.endpoint(), udp);
        const auto* seen = stream.get();
        // The options' udp names the stream the client would make itself; a given one is used as it is.
        host::HartIpClient client(std::move(stream), quick(!udp));
        EXPECT_EQ(client.describe(),
                  std::string("HART-IP over counted ") + (udp ? "UDP" : "TCP") + " to " + server.endpoint().text());
        EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
        client.keep_alive();
        EXPECT_TRUE(client.reopen());
        EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
        client.close();
        EXPECT_FALSE(client.open());
        EXPECT_EQ(seen->connects, 2);
        EXPECT_EQ(seen->sends, 6);  // initiate, PDU, keep alive; initiate, PDU, close
        EXPECT_GE(seen->receives, 6);
    }
}

TEST(HartIpClient, UnreachableServersAndLostSessionsAreClearErrors) {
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
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(free_port)), std::string::npos) << e.what();
    }
    // A server that goes away ends the session: the next exchange says so.
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        auto server = std::make_unique<device_test::ServerThread>(device_test::loopback(udp));
        host::HartIpClient client(server->endpoint(), quick(udp));
        server.reset();
        try {
            client.exchange(command0());
            FAIL() << "the exchange went through";
        } catch (const host::TransportError& e) {
            EXPECT_EQ(e.kind(), host::TransportError::Kind::SessionLost) << e.what();
        }
        EXPECT_FALSE(client.open());
    }
}

TEST(HartIpClient, ALateReplyTimesOutAndIsDroppedWhenItComes) {
    device_test::ServerThread server;
    server.device.faults().add(device::parse_fault("1@1=delay:400"));
    auto options = quick();
    options.reply_timeout = 150ms;
    host::HartIpClient client(server.endpoint(), options);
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
    auto run = [](const Script& script) -> std::string {
        auto listener = hart::net::listen({"127.0.0.1", 0}, false);
        const auto port = hart::net::local_port(listener);
        std::thread fake([&] {
            if (!hart::net::wait_readable(listener.fd(), 2000ms)) return;
            hart::net::Socket s(::accept(listener.fd(), nullptr, nullptr));
            hart::ip::StreamReader reader;
            for (;;) {
                std::optional<Message> m;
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
                if (m->header.id == MessageId::SessionClose) return;
            }
        });
        std::string outcome;
        try {
            auto options = quick();
            options.reply_timeout = 300ms;
            host::HartIpClient client({"127.0.0.1", port}, options);
            outcome = "reply " + hart::hex(client.exchange(command0()));
        } catch (const host::TransportError& e) {
            outcome = e.what();
        }
        fake.join();
        return outcome;
    };
    auto send = [](int fd, const Bytes& b) { hart::net::send_all(fd, b, 1000ms); };
    const std::uint8_t pdu = static_cast<std::uint8_t>(MessageId::TokenPassingPdu);

    // An answer to an earlier request is skipped.
    EXPECT_EQ(run([&](int fd, const Message& r) {
                  send(fd, message(MessageType::Response, MessageId::TokenPassingPdu, r.header.sequence - 1, {0xEE}));
                  send(fd, message(MessageType::Response, MessageId::TokenPassingPdu, r.header.sequence, {0x06}));
              }),
              "reply 06");
    const struct {
        const char* what;
        Script script;
        const char* expected;
    } failures[] = {
        {"another version",
         [&](int fd, const Message& r) {
             auto b = message(MessageType::Response, MessageId::TokenPassingPdu, r.header.sequence, {0x06});
             b[0] = 2;
             send(fd, b);
         },
         "HART-IP version 2"},
        {"another message", [&](int fd, const Message& r) { send(fd, message(MessageType::Response, MessageId::KeepAlive, r.header.sequence)); },
         "the response is a keep alive"},
        {"a failed status",
         [&](int fd, const Message& r) {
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
