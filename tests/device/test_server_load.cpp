// The HART-IP server under load and abuse, over loopback: more clients than sessions, idle
// sessions and connections, malformed and oversized input, clients that stop reading, and the
// session slots after all of it. Time limits here only keep a broken server from hanging a test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#include "device/faults.hpp"
#include "device/hartip_server.hpp"
#include "device/transmitter.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "support/hartip_raw.hpp"

namespace {

using namespace test::hartip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace status = hart::ip::status;

hart::ip::ServerOptions options(bool udp, std::size_t max_sessions = 4) {
    hart::ip::ServerOptions o;
    o.listen = {"127.0.0.1", 0};
    o.udp = udp;
    o.max_sessions = max_sessions;
    return o;
}

host::HartIpClientOptions client_options(bool udp, std::uint32_t inactivity_ms = 60000) {
    host::HartIpClientOptions o;
    o.udp = udp;
    o.connect_timeout = 3000ms;
    o.reply_timeout = 3000ms;
    o.inactivity_close_ms = inactivity_ms;
    return o;
}

// The simulated transmitter behind a server in its own thread. PDUs longer than 100 bytes (no
// HART request is) get a reply of `long_reply` bytes: a client that does not read fills up fast.
struct LoadServer {
    device::Transmitter device;
    std::mutex lock;
    std::unique_ptr<hart::ip::HartIpServer> server;
    std::thread thread;

    explicit LoadServer(const hart::ip::ServerOptions& o, std::size_t long_reply = 1000) {
        auto serve = device::serve_device(device, {&lock, false, {}});
        server = std::make_unique<hart::ip::HartIpServer>(o, [serve, long_reply](std::span<const std::uint8_t> pdu,
                                                                        const hart::ip::SessionState& session) {
            if (pdu.size() > 100) return hart::ip::Served{Bytes(long_reply, 0x86), 0ms};
            return serve(pdu, session);
        });
        start();
    }
    ~LoadServer() { stop(); }
    void start() {
        thread = std::thread([this] { server->run(); });
    }
    void stop() {
        if (!thread.joinable()) return;
        server->stop();
        thread.join();
    }
    hart::net::Endpoint endpoint() const { return {"127.0.0.1", server->port()}; }
    std::uint16_t port() const { return server->port(); }
    // Waits until the server counts `n` sessions; false when that has not come within seconds.
    bool sessions_become(std::size_t n) const {
        const auto deadline = Clock::now() + 5s;
        while (server->sessions() != n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// A TCP client with a small receive buffer that opens a session and then sends long PDUs without
// ever reading: the replies soon fill its buffer and the server can send it nothing more.
struct Hog {
    hart::net::Socket socket;

    explicit Hog(std::uint16_t port) : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int size = 4096;
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect: " + hart::net::error_text(errno));
        hart::net::send_all(socket.fd(), initiate_request(), 3000ms);
        // The session initiate response is the last thing this client reads.
        std::uint8_t buffer[64];
        if (!hart::net::wait_readable(socket.fd(), 3000ms) || ::recv(socket.fd(), buffer, sizeof buffer, 0) <= 0)
            throw std::runtime_error("no session");
    }

    enum class Outcome { Stalled, Closed, Unbounded };
    // Sends PDUs until the server takes no more for a while (Stalled), drops the connection
    // (Closed), or has taken far more than any socket buffer holds (Unbounded).
    Outcome flood() {
        Bytes stream;
        for (std::uint16_t i = 0; i < 16; ++i) {
            const auto m = request(MessageId::TokenPassingPdu, i, Bytes(1000, 0x82));
            stream.insert(stream.end(), m.begin(), m.end());
        }
        std::size_t at = 0;
        for (std::size_t total = 0; total < (256u << 20);) {
            const auto n = ::send(socket.fd(), stream.data() + at, stream.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                at = (at + static_cast<std::size_t>(n)) % stream.size();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return Outcome::Closed;
            pollfd p{socket.fd(), POLLOUT, 0};
            const int ready = ::poll(&p, 1, 300);
            if (ready == 0) return Outcome::Stalled;
            if (p.revents & (POLLERR | POLLHUP)) return Outcome::Closed;
        }
        return Outcome::Unbounded;
    }
};

// One more session initiate than the server grants is refused, and says why.
void expect_refused_beyond_limit(const hart::net::Endpoint& endpoint, bool udp) {
    try {
        host::HartIpClient refused(endpoint, client_options(udp));
        ADD_FAILURE() << "a session beyond the limit was opened";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Refused) << e.what();
        EXPECT_NE(std::string(e.what()).find("all available sessions in use"), std::string::npos) << e.what();
    }
}

}  // namespace

TEST(HartIpServerLoad, SessionsBeyondTheLimitAreRefusedAndFreedSlotsAreReused) {
    constexpr std::size_t kSessions = 4;
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        LoadServer s(options(udp, kSessions));
        std::vector<std::unique_ptr<host::HartIpClient>> clients;
        for (std::size_t i = 0; i < kSessions; ++i)
            clients.push_back(std::make_unique<host::HartIpClient>(s.endpoint(), client_options(udp)));
        for (int extra = 0; extra < 3; ++extra) expect_refused_beyond_limit(s.endpoint(), udp);
        // The admitted clients all at once, each with many requests.
        std::atomic<int> right{0};
        std::vector<std::string> errors(kSessions);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < kSessions; ++i)
            threads.emplace_back([&, i] {
                try {
                    for (int k = 0; k < 25; ++k)
                        if (is_command0_reply(clients[i]->exchange(command0()))) ++right;
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
        for (auto& t : threads) t.join();
        for (const auto& e : errors) EXPECT_EQ(e, "");
        EXPECT_EQ(right.load(), static_cast<int>(kSessions) * 25);
        EXPECT_TRUE(s.sessions_become(kSessions));

        for (auto& c : clients) c->close();
        EXPECT_TRUE(s.sessions_become(0)) << s.server->sessions();
        // Every slot is free again: as many new sessions at once.
        clients.clear();
        for (std::size_t i = 0; i < kSessions; ++i) {
            clients.push_back(std::make_unique<host::HartIpClient>(s.endpoint(), client_options(udp)));
            EXPECT_TRUE(is_command0_reply(clients.back()->exchange(command0())));
        }
    }
}

TEST(HartIpServerLoad, IdleSessionsTimeOutAndFreeTheirSlots) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        auto o = options(udp, 2);
        o.min_inactivity_ms = 100;
        LoadServer s(o);
        host::HartIpClient a(s.endpoint(), client_options(udp, 500));
        host::HartIpClient b(s.endpoint(), client_options(udp, 500));
        EXPECT_THROW(host::HartIpClient(s.endpoint(), client_options(udp)), host::TransportError);
        // Nobody says anything: both sessions end, and the clients learn it on their next request.
        EXPECT_TRUE(s.sessions_become(0)) << s.server->sessions();
        for (auto* idle : {&a, &b}) {
            try {
                idle->exchange(command0());
                ADD_FAILURE() << "a session outlived its inactivity time";
            } catch (const host::TransportError& e) {
                EXPECT_EQ(e.kind(), host::TransportError::Kind::SessionLost) << e.what();
            }
        }
        host::HartIpClient c(s.endpoint(), client_options(udp));
        host::HartIpClient d(s.endpoint(), client_options(udp));
        EXPECT_TRUE(is_command0_reply(c.exchange(command0())));
        EXPECT_TRUE(is_command0_reply(d.exchange(command0())));
    }
}

TEST(HartIpServerLoad, ConnectionsWithoutASessionAreClosed) {
    auto o = options(false, 2);
    o.initiate_timeout = 300ms;
    LoadServer s(o);
    // A connection that keeps talking without ever opening a session is closed all the same,
    // the initiate time counted from its connection.
    {
        Raw chatty(s.endpoint(), false);
        bool closed = false;
        for (std::uint16_t k = 0; k < 100 && !closed; ++k) {
            try {
                chatty.send(request(MessageId::KeepAlive, k));
            } catch (const hart::net::NetError&) {
                closed = true;
                break;
            }
            const auto m = chatty.receive();
            closed = !m;
            if (m) {
                EXPECT_EQ(m->header.status, status::kAccessRestricted);
            }
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(closed) << "a connection without a session stayed open for 5 s";
    }
    host::HartIpClient client(s.endpoint(), client_options(false));
    EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
}

TEST(HartIpServerLoad, ConnectionsBeyondTheServersLimitAreClosed) {
    auto o = options(false, 2);
    o.initiate_timeout = 2s;  // far longer than making the connections takes
    LoadServer s(o);
    // Far more connections than the server keeps: the surplus is answered (the error for a request
    // without a session) and closed at once, the others closed when their time without a session is up.
    std::vector<std::unique_ptr<Raw>> crowd;
    int refused = 0;
    for (std::uint16_t i = 0; i < 100; ++i) {
        crowd.push_back(std::make_unique<Raw>(s.endpoint(), false));
        // (an answer or the end shows the connection taken in before the next one comes)
        try {
            crowd.back()->send(request(MessageId::KeepAlive, i));
        } catch (const hart::net::NetError&) {
            ++refused;
            continue;
        }
        if (const auto m = crowd.back()->receive()) {
            EXPECT_EQ(m->header.status, status::kAccessRestricted);
        } else {
            ++refused;
        }
    }
    EXPECT_EQ(refused, 0);
    int closed = 0;
    for (auto& r : crowd) closed += r->closed_by_server();
    EXPECT_EQ(closed, 100);
    crowd.clear();
    host::HartIpClient client(s.endpoint(), client_options(false));
    EXPECT_TRUE(is_command0_reply(client.exchange(command0())));
}

// The limits as `ktvsim serve` has them by default: 16 sessions, then 64 connections. A client
// beyond either is told that all sessions are in use, not left with a connection that ends.
TEST(HartIpServerLoad, ClientsBeyondTheDefaultLimitsAreToldAllSessionsAreInUse) {
    hart::ip::ServerOptions o;
    o.listen = {"127.0.0.1", 0};
    o.initiate_timeout = 10s;  // far longer than making the connections takes
    EXPECT_EQ(o.max_sessions, 16u);
    LoadServer s(o);
    std::vector<std::unique_ptr<host::HartIpClient>> tools;
    for (int i = 0; i < 16; ++i) tools.push_back(std::make_unique<host::HartIpClient>(s.endpoint(), client_options(false)));
    EXPECT_TRUE(s.sessions_become(16));
    auto refused_with_reason = [&](const char* what) {
        SCOPED_TRACE(what);
        expect_refused_beyond_limit(s.endpoint(), false);
    };
    refused_with_reason("a seventeenth session");
    // Connections without a session up to the 64 the server keeps (each answered before the next
    // comes, so that the server has taken it in).
    std::vector<std::unique_ptr<Raw>> idle;
    for (std::uint16_t i = 16; i < 64; ++i) {
        idle.push_back(std::make_unique<Raw>(s.endpoint(), false));
        idle.back()->send(request(MessageId::KeepAlive, i));
        const auto m = idle.back()->receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header.status, status::kAccessRestricted);
    }
    // The 65th connection: its session initiate is answered with status 15, then it is closed.
    Raw beyond(s.endpoint(), false);
    beyond.send(initiate_request());
    const auto m = beyond.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Response);
    EXPECT_EQ(m->header.sequence, 1);
    EXPECT_EQ(m->header.status, status::kAllSessionsInUse);
    EXPECT_TRUE(beyond.closed_by_server());
    refused_with_reason("a connection beyond the limit");
    // The sessions were never disturbed.
    for (auto& t : tools) EXPECT_TRUE(is_command0_reply(t->exchange(command0())));
}

TEST(HartIpServerLoad, MalformedInputLeavesTheServerServing) {
    enum class Reaction { Closed, Error, Nothing, Any };
    struct Case {
        const char* what;
        Bytes bytes;
        Reaction tcp;
        Reaction udp;
        std::uint8_t status = 0;  // of the error answer
        bool end_after = false;   // TCP: the client closes its side after the bytes
    };
    auto with_count = [](Bytes b, std::uint16_t count) {
        b[6] = static_cast<std::uint8_t>(count >> 8);
        b[7] = static_cast<std::uint8_t>(count);
        return b;
    };
    constexpr std::uint16_t kSequence = 0x4242;
    auto other_version = request(MessageId::KeepAlive, kSequence);
    other_version[0] = 2;
    // A header announcing `total` bytes, followed by as many.
    auto oversized = [](std::size_t total) {
        auto b = request(MessageId::TokenPassingPdu, kSequence, Bytes(100, 0x82));
        b[6] = static_cast<std::uint8_t>(total >> 8);
        b[7] = static_cast<std::uint8_t>(total);
        b.resize(total, 0x82);
        return b;
    };
    std::mt19937 random(7);
    Bytes garbage(1500);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
    const Case cases[] = {
        {"another version", other_version, Reaction::Error, Reaction::Error, status::kVersionNotSupported},
        {"an unknown message id", request(static_cast<MessageId>(9), kSequence), Reaction::Error, Reaction::Error,
         status::kUnknownMessage},
        {"a response sent to the server", message(MessageType::Response, MessageId::KeepAlive, kSequence),
         Reaction::Nothing, Reaction::Nothing},
        {"a byte count below the header", with_count(request(MessageId::KeepAlive, kSequence), 7), Reaction::Closed,
         Reaction::Nothing},
        {"a byte count beyond the largest message", oversized(hart::ip::kMaxMessageSize + 1), Reaction::Closed,
         Reaction::Nothing},
        {"more bytes than a datagram may have", oversized(3000), Reaction::Closed, Reaction::Nothing},
        {"a header cut in the middle", Bytes{1, 0, 3, 0, 0x42}, Reaction::Closed, Reaction::Nothing, 0, true},
        {"random bytes", garbage, Reaction::Any, Reaction::Nothing},
    };
    for (bool udp : {false, true}) {
        LoadServer s(options(udp, 2));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(udp ? "UDP: " : "TCP: ") + c.what);
            Raw raw(s.endpoint(), udp);
            raw.initiate();
            raw.send(c.bytes);
            if (!udp && c.end_after) ::shutdown(raw.socket.fd(), SHUT_WR);
            const auto reaction = udp ? c.udp : c.tcp;
            if (reaction == Reaction::Closed) {
                EXPECT_TRUE(raw.closed_by_server());
                continue;
            }
            if (reaction == Reaction::Any) continue;
            if (reaction == Reaction::Error) {
                const auto m = raw.receive();
                ASSERT_TRUE(m);
                EXPECT_EQ(m->header.type, MessageType::Error);
                EXPECT_EQ(m->header.status, c.status);
                EXPECT_EQ(m->header.sequence, kSequence);
            }
            // Nothing else came of it, and the session goes on.
            EXPECT_TRUE(raw.command0_answered(7));
            raw.close_session();
        }
        EXPECT_TRUE(s.sessions_become(0)) << s.server->sessions();
        host::HartIpClient fresh(s.endpoint(), client_options(udp));
        EXPECT_TRUE(is_command0_reply(fresh.exchange(command0())));
    }
}

TEST(HartIpServerLoad, AClientThatStopsReadingHoldsUpNobody) {
    auto o = options(false, 4);
    o.send_timeout = 60s;  // the stuck clients stay for the whole test
    LoadServer s(o);
    std::vector<std::unique_ptr<Hog>> hogs;
    for (int i = 0; i < 2; ++i) {
        hogs.push_back(std::make_unique<Hog>(s.port()));
        // The server stops reading from a client it cannot send to: what it holds stays bounded.
        EXPECT_EQ(hogs.back()->flood(), Hog::Outcome::Stalled);
    }
    host::HartIpClient other(s.endpoint(), client_options(false));
    for (int k = 0; k < 20; ++k) EXPECT_TRUE(is_command0_reply(other.exchange(command0())));
    EXPECT_EQ(s.server->sessions(), 3u);

    // A client that sends far more requests ahead of their replies than the server queues is
    // dropped at once.
    {
        Raw burst(s.endpoint(), false);
        burst.initiate();
        Bytes many;
        for (std::uint16_t k = 0; k < 100; ++k) {
            const auto m = request(MessageId::KeepAlive, k);
            many.insert(many.end(), m.begin(), m.end());
        }
        burst.send(many);
        EXPECT_TRUE(burst.closed_by_server());
    }
    // Stuck clients that go free their sessions.
    hogs.clear();
    EXPECT_TRUE(s.sessions_become(1)) << s.server->sessions();
    EXPECT_TRUE(is_command0_reply(other.exchange(command0())));
}

TEST(HartIpServerLoad, AClientThatTakesNoRepliesIsDropped) {
    auto o = options(false, 1);
    o.send_timeout = 200ms;
    LoadServer s(o);
    Hog hog(s.port());
    const auto outcome = hog.flood();
    EXPECT_NE(outcome, Hog::Outcome::Unbounded);
    // Its session ends while it still holds its socket, and its slot is free for another client.
    EXPECT_TRUE(s.sessions_become(0)) << s.server->sessions();
    host::HartIpClient next(s.endpoint(), client_options(false));
    EXPECT_TRUE(is_command0_reply(next.exchange(command0())));
}

TEST(HartIpServerLoad, RepliesHeldBackForAUdpClientAreBounded) {
    LoadServer s(options(true, 2));
    auto faults = [&s](const char* rule) {
        std::lock_guard guard(s.lock);
        if (rule)
            s.device.faults().add(device::parse_fault(rule));
        else
            s.device.faults().clear();
    };
    faults("0=delay:300");
    Raw raw(s.endpoint(), true);
    raw.initiate();
    constexpr int kSent = 200;
    for (std::uint16_t k = 0; k < kSent; ++k) raw.send(request(MessageId::TokenPassingPdu, k, command0()));
    int replies = 0;
    while (hart::net::wait_readable(raw.socket.fd(), 1500ms)) {
        const auto m = raw.receive();
        ASSERT_TRUE(m);
        EXPECT_TRUE(is_command0_reply(m->body));
        ++replies;
    }
    EXPECT_GT(replies, 0);
    EXPECT_LT(replies, kSent);
    faults(nullptr);
    EXPECT_TRUE(raw.command0_answered(1000));
}

TEST(HartIpServerLoad, SessionsOpenWhenTheServerStopsEndWithIt) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        LoadServer s(options(udp, 1));
        auto left_open = std::make_unique<host::HartIpClient>(s.endpoint(), client_options(udp));
        s.stop();
        EXPECT_EQ(s.server->sessions(), 0u);
        left_open->set_reply_timeout(50ms);  // nobody answers its session close now
        left_open.reset();
        s.start();
        host::HartIpClient next(s.endpoint(), client_options(udp));
        EXPECT_TRUE(is_command0_reply(next.exchange(command0())));
    }
}

TEST(HartIpServerLoad, AReplyTooLongToSendIsDroppedAndTheServerGoesOn) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        LoadServer s(options(udp, 2), 2000);
        Raw raw(s.endpoint(), udp);
        raw.initiate();
        raw.send(request(MessageId::TokenPassingPdu, 5, Bytes(200, 0x82)));
        // The long reply never comes: the next answer is the one to command 0.
        EXPECT_TRUE(raw.command0_answered(6));
        host::HartIpClient other(s.endpoint(), client_options(udp));
        EXPECT_TRUE(is_command0_reply(other.exchange(command0())));
    }
}
