// The HART-IP server under load and abuse, over loopback: more clients than sessions, idle
// sessions and connections, malformed and oversized input, clients that stop reading, and the
// session slots after all of it. Time limits here only keep a broken server from hanging a test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#include "device/faults.hpp"
#include "device/gateway.hpp"
#include "device/hartip_server.hpp"
#include "device/parameters.hpp"
#include "device/transmitter.hpp"
#include "hart/keystore.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "support/hartip_raw.hpp"

namespace {

using namespace test::hartip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ip_status = hart::ip::status;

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
            if (pdu.size() > 100) { hart::ip::Served s; s.pdu = Bytes(long_reply, 0x86); return s; }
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
                EXPECT_EQ(m->header.status, ip_status::kAccessRestricted);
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
            EXPECT_EQ(m->header.status, ip_status::kAccessRestricted);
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
        EXPECT_EQ(m->header.status, ip_status::kAccessRestricted);
    }
    // The 65th connection: its session initiate is answered with status 15, then it is closed.
    Raw beyond(s.endpoint(), false);
    beyond.send(initiate_request());
    const auto m = beyond.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, MessageType::Response);
    EXPECT_EQ(m->header.sequence, 1);
    EXPECT_EQ(m->header.status, ip_status::kAllSessionsInUse);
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
        {"another version", other_version, Reaction::Error, Reaction::Error, ip_status::kVersionNotSupported},
        {"an unknown message id", request(static_cast<MessageId>(9), kSequence), Reaction::Error, Reaction::Error,
         ip_status::kUnknownMessage},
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

namespace {

// Transmitters behind one gateway as ktvsim places them: device k (from 0) has device id
// 0x00A3F1 + k, polling address k and tag LT-(101 + k); the devices fill the loops in turn.
struct Fleet {
    std::vector<std::unique_ptr<device::Transmitter>> devices;
    std::vector<device::GatewayDevice> members;

    Fleet(unsigned n, unsigned loops) {
        const unsigned per_loop = (n + loops - 1) / loops;
        for (unsigned k = 0; k < n; ++k) {
            device::Identity id;
            id.device_id += k;
            devices.push_back(std::make_unique<device::Transmitter>(id));
            devices.back()->set_number(device::par::kCommAddress, k);
            devices.back()->universal().tag = "LT-" + std::to_string(101 + k);
            members.push_back({devices.back().get(), k / per_loop, {}});
        }
    }
    std::vector<std::uint64_t> transactions() const {
        std::vector<std::uint64_t> t;
        for (const auto& d : devices) t.push_back(d->transactions());
        return t;
    }
};

Bytes pdu(hart::Address address, std::uint8_t command, Bytes data = {}) {
    return hart::encode_pdu(hart::Frame{hart::FrameType::Request, address, command, std::move(data)});
}

hart::Address long_address(std::uint32_t device_id) { return hart::Address::unique_address(0x5A, 0x3C, device_id); }

// Command 11's data: the tag packed into six bytes.
Bytes tag_data(const std::string& tag) {
    auto packed = hart::pack_ascii(tag + std::string(8 - tag.size(), ' '), 8);
    return Bytes(packed.begin(), packed.begin() + 6);
}

}  // namespace

// A request reaches the one device it addresses, by long address, by polling address or by tag;
// one for nobody here is the server's "no device" answer, and no device takes it.
TEST(Gateway, ARequestReachesTheDeviceItAddresses) {
    Fleet fleet(5, 2);
    device::Gateway gateway(fleet.members, {nullptr, false, false, {}, {}});
    EXPECT_EQ(gateway.loops(), 2u);
    struct Case {
        const char* what;
        Bytes request;
        int device;  // -1: none
    };
    const Case cases[] = {
        {"command 0 at polling address 0", pdu(hart::Address::polling_address(0), 0), 0},
        {"command 0 at polling address 3", pdu(hart::Address::polling_address(3), 0), 3},
        {"command 0 at polling address 4 (the last)", pdu(hart::Address::polling_address(4), 0), 4},
        {"command 0 at polling address 5 (nobody's)", pdu(hart::Address::polling_address(5), 0), -1},
        {"command 13 to device id 0xA3F3", pdu(long_address(0xA3F3), 13), 2},
        {"command 1 to device id 0xA3F5", pdu(long_address(0xA3F5), 1), 4},
        {"command 13 to a foreign device id", pdu(long_address(0xA3F6), 13), -1},
        {"command 11 for LT-104", pdu(hart::Address::unique_address(0, 0, 0), 11, tag_data("LT-104")), 3},
        {"command 11 for a tag nobody has", pdu(hart::Address::unique_address(0, 0, 0), 11, tag_data("NOSUCH")), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = fleet.transactions();
        const auto served = gateway.serve(c.request);
        if (c.device < 0) {
            EXPECT_TRUE(served.no_device);
            EXPECT_FALSE(served.pdu);
            continue;
        }
        ASSERT_FALSE(served.no_device);
        ASSERT_TRUE(served.pdu);
        const auto k = static_cast<std::size_t>(c.device);
        EXPECT_EQ(fleet.transactions()[k], before[k] + 1);
        const auto reply = hart::decode(*served.pdu);
        if (reply.address.unique) {
            EXPECT_EQ(reply.address.device_id, 0xA3F1u + static_cast<unsigned>(c.device));
        } else {
            ASSERT_GE(reply.data.size(), 14u);  // command 0: the device id in its last three bytes
            EXPECT_EQ((reply.data[11] << 16) | (reply.data[12] << 8) | reply.data[13], 0xA3F1 + c.device);
        }
    }
    // The transactions each loop carried: devices 1 to 3 on loop 1, 4 and 5 on loop 2.
    EXPECT_EQ(gateway.loop_transactions(0), 2u);
    EXPECT_EQ(gateway.loop_transactions(1), 4u);
}

// The gateway's security acts on every device: a read-only session's write is refused (response
// code 16) by whichever device it addresses, which stays as it was; a key write is taken at device 1
// alone, into the gateway's one store; a change names its device for the logs.
TEST(Gateway, AReadOnlyClientWritesNoDeviceAndKeysGoThroughDeviceOneOnly) {
    Fleet fleet(3, 1);
    hart::sec::KeyStore keys;
    device::GatewayServing how{nullptr, false, false, {}, {}};
    how.security.keys = &keys;
    device::Gateway gateway(fleet.members, how);
    hart::ip::SessionState viewer, manager;
    viewer.peer = manager.peer = "127.0.0.1:40000";
    viewer.identity = "viewer-0003";
    viewer.slot = 3;
    viewer.read_only = true;
    manager.identity = "tech-0001";
    manager.slot = 0;
    // Command 18: tag, descriptor and date.
    const auto write_tag = [](const std::string& tag) {
        auto data = hart::pack_ascii(tag + std::string(8 - tag.size(), ' '), 8);
        const auto descriptor = hart::pack_ascii("LEVEL TANK 9    ", 16);
        data.insert(data.end(), descriptor.begin(), descriptor.end());
        data.insert(data.end(), {14, 12, 126});
        return data;
    };
    const auto code = [](const hart::ip::Served& served) { return served.pdu ? hart::decode(*served.pdu).data.at(0) : -1; };
    for (unsigned k = 0; k < 3; ++k) {
        SCOPED_TRACE("device " + std::to_string(k + 1));
        const auto id = 0xA3F1u + k;
        // The unlock (a parameter write) and the tag write, each refused to the viewer.
        const Bytes unlock{static_cast<std::uint8_t>(device::par::kOperationCode >> 8),
                           static_cast<std::uint8_t>(device::par::kOperationCode & 0xFF), 0x02, 0xCC};  // 716
        EXPECT_EQ(code(gateway.serve(pdu(long_address(id), 175, unlock), viewer)), 16);
        EXPECT_TRUE(fleet.devices[k]->locked());
        EXPECT_EQ(code(gateway.serve(pdu(long_address(id), 175, unlock), manager)), 0);
        EXPECT_FALSE(fleet.devices[k]->locked());
        const auto before = fleet.devices[k]->revision();
        auto served = gateway.serve(pdu(long_address(id), 18, write_tag("NEW-1")), viewer);
        EXPECT_EQ(code(served), 16);
        EXPECT_FALSE(served.wrote);
        EXPECT_EQ(fleet.devices[k]->revision(), before);
        EXPECT_EQ(fleet.devices[k]->universal().tag, "LT-" + std::to_string(101 + k));
        served = gateway.serve(pdu(long_address(id), 18, write_tag("NEW-" + std::to_string(k + 1))), manager);
        EXPECT_EQ(code(served), 0);
        EXPECT_TRUE(served.wrote);
        EXPECT_EQ(fleet.devices[k]->universal().tag, "NEW-" + std::to_string(k + 1));
        char named[80];
        std::snprintf(named, sizeof named, "device %u (tag NEW-%u, device id 0x%06X)", k + 1, k + 1, id);
        EXPECT_EQ(served.device, named);
        EXPECT_EQ(served.config_counter, fleet.devices[k]->config_change_counter());
    }

    const auto key_write = [](int slot) {
        Bytes data{static_cast<std::uint8_t>(hart::sec::kWriteClientKey >> 8), static_cast<std::uint8_t>(hart::sec::kWriteClientKey & 0xFF)};
        const auto body = hart::sec::encode_write_key({slot, "station-0" + std::to_string(slot), Bytes(16, 0x5C), true});
        data.insert(data.end(), body.begin(), body.end());
        return data;
    };
    EXPECT_EQ(code(gateway.serve(pdu(long_address(0xA3F2), 31, key_write(4)), manager)), 64);
    EXPECT_EQ(code(gateway.serve(pdu(long_address(0xA3F1), 31, key_write(4)), viewer)), 16);
    EXPECT_EQ(keys.size(), 0u);
    EXPECT_EQ(code(gateway.serve(pdu(long_address(0xA3F1), 31, key_write(4)), manager)), 0);
    ASSERT_TRUE(keys.slot(4));
    EXPECT_EQ(keys.slot(4)->identity, "station-04");
    EXPECT_TRUE(keys.slot(4)->read_only);
}

// One transaction's time on a 1200 bit/s loop: command 0 is 10 characters out (5 preambles, 5 PDU
// bytes) and 24 back (5 preambles, 19 PDU bytes), 11 bits each, with the 20 ms turnaround between
// and the link grant time (8 characters) after.
TEST(Gateway, ATransactionsWireTimeCountsItsCharactersAndTurnarounds) {
    const Bytes request(10, 0xFF), reply(24, 0xFF);
    // (10 + 24 + 8) * 11 / 1200 s = 385 ms, and 20 ms
    EXPECT_EQ(device::wire_time(request, reply), std::chrono::microseconds(405000));
    // A longer delay of the device replaces the turnaround.
    EXPECT_EQ(device::wire_time(request, reply, 100ms), std::chrono::microseconds(485000));
    // No reply: the request and the slave time-out (28 characters).
    EXPECT_EQ(device::wire_time(request, {}), std::chrono::microseconds(91667 + 256667));
}

// Paced, the server holds each reply until the end of its transaction on its loop: two requests for
// devices on one loop take their turns, a request for a device on another loop overlaps them, and a
// loop that has become free again answers in one transaction's time.
TEST(Gateway, RealPaceTakesTurnsOnALoopAndOverlapsAcrossLoops) {
    Fleet fleet(4, 2);  // devices 0 and 1 on loop 1, 2 and 3 on loop 2
    auto t = Clock::now();
    device::Gateway gateway(fleet.members, {nullptr, false, true, [&t] { return t; }, {}});
    const auto command0_at = [](std::uint8_t address) { return pdu(hart::Address::polling_address(address), 0); };
    // One command 0 transaction: 331.667 ms to the end of its reply (405 ms with the link grant time).
    const auto first = gateway.serve(command0_at(0));
    const auto second = gateway.serve(command0_at(1));  // same loop: after the first
    const auto third = gateway.serve(command0_at(2));   // the other loop: at once
    const auto fourth = gateway.serve(command0_at(0));  // after the second
    ASSERT_TRUE(first.pdu && second.pdu && third.pdu && fourth.pdu);
    EXPECT_EQ(first.delay, 332ms);
    EXPECT_EQ(second.delay, 737ms);   // 405 + 331.667
    EXPECT_EQ(third.delay, 332ms);
    EXPECT_EQ(fourth.delay, 1142ms);  // 2 * 405 + 331.667
    EXPECT_EQ(gateway.loop_wire_time(0), std::chrono::microseconds(3 * 405000));
    EXPECT_EQ(gateway.loop_wire_time(1), std::chrono::microseconds(405000));
    EXPECT_EQ(gateway.loop_characters(0), 3u * (10 + 24));
    EXPECT_EQ(gateway.loop_characters(1), 10u + 24);
    // Once the loop's work is done, a request waits for nobody.
    t += 2s;
    EXPECT_EQ(gateway.serve(command0_at(1)).delay, 332ms);
    // A request for nobody is answered at once, and holds no loop.
    const auto nobody = gateway.serve(command0_at(9));
    EXPECT_TRUE(nobody.no_device);
    EXPECT_EQ(nobody.delay, 0ms);
    EXPECT_EQ(gateway.serve(command0_at(2)).delay, 332ms);

    // Unpaced, the same requests are answered at once.
    Fleet again(4, 2);
    device::Gateway unpaced(again.members, {nullptr, false, false, [&t] { return t; }, {}});
    for (std::uint8_t a : {0, 1, 0}) EXPECT_EQ(unpaced.serve(command0_at(a)).delay, 0ms);
}

// A device that stays silent (an injected fault) leaves its request unanswered and holds its loop
// for the request and the slave time-out: the next request on that loop comes after it.
TEST(Gateway, ASilentDeviceHoldsItsLoopForTheTimeOut) {
    Fleet fleet(2, 1);
    fleet.devices[0]->faults().add(device::parse_fault("0@1=silent"));
    auto t = Clock::now();
    device::Gateway gateway(fleet.members, {nullptr, false, true, [&t] { return t; }, {}});
    const auto silent = gateway.serve(pdu(hart::Address::polling_address(0), 0));
    EXPECT_FALSE(silent.pdu);
    EXPECT_FALSE(silent.no_device);
    // 91.667 ms out, 256.667 ms time-out, then the next transaction's 331.667 ms
    EXPECT_EQ(gateway.serve(pdu(hart::Address::polling_address(1), 0)).delay, 680ms);
}

// Over the server: the replies a paced gateway holds back are sent when they fall due, so a client
// whose request waits its loop's turn is answered after the one ahead of it.
TEST(Gateway, ThroughTheServerRepliesComeInTheirLoopsOrder) {
    Fleet fleet(3, 2);  // devices 0 and 1 on loop 1, device 2 on loop 2
    std::mutex lock;
    device::Gateway gateway(fleet.members, {&lock, false, true, {}, {}});
    hart::ip::HartIpServer server(options(false, 8), gateway.handler());
    std::thread thread([&] { server.run(); });
    {
        std::vector<std::unique_ptr<Raw>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<Raw>(hart::net::Endpoint{"127.0.0.1", server.port()}, false));
            clients.back()->send(initiate_request());
            ASSERT_TRUE(clients.back()->receive());
        }
        // The loop-2 request, then both loop-1 ones: the second of those waits for the first, and so
        // its reply comes last, whenever the others were sent.
        for (std::uint8_t a : {2, 0, 1})
            clients[a]->send(request(MessageId::TokenPassingPdu, 2, pdu(hart::Address::polling_address(a), 0)));
        std::vector<int> order;
        std::vector<bool> done(3, false);
        while (order.size() < 3) {
            std::vector<pollfd> fds;
            for (auto& c : clients) fds.push_back({c->socket.fd(), POLLIN, 0});
            ASSERT_GT(::poll(fds.data(), fds.size(), 5000), 0);
            for (int i = 0; i < 3; ++i)
                if (!done[static_cast<std::size_t>(i)] && (fds[static_cast<std::size_t>(i)].revents & POLLIN)) {
                    const auto m = clients[static_cast<std::size_t>(i)]->receive();
                    ASSERT_TRUE(m);
                    EXPECT_TRUE(is_command0_reply(m->body));
                    done[static_cast<std::size_t>(i)] = true;
                    order.push_back(i);
                }
        }
        EXPECT_EQ(order.back(), 1) << "the second request on loop 1 waited for the first";
    }
    server.stop();
    thread.join();
}

// Paced, a request for a device whose loop is busy waits for the transactions ahead of it: eight
// clients asking the eight devices of one loop at once are answered one after the other, the last
// about 3.2 s after it asked, beyond a client's usual 2 s. Addresses that carry the gateway's
// answer time (answer-time=SECONDS) wait their turn: each is answered, by its own device, and
// each request went on the loop once (none was given up on and sent again).
TEST(Gateway, ClientsWaitTheirLoopsTurnForTheAnswerTimeTheirAddressCarries) {
    constexpr unsigned kDevices = 8;
    Fleet fleet(kDevices, 1);
    std::mutex lock;
    device::Gateway gateway(fleet.members, {&lock, false, true, {}, {}});
    hart::ip::HartIpServer server(options(false, kDevices), gateway.handler());
    std::thread serving([&] { server.run(); });
    {
        const std::string text = "hartip://127.0.0.1:" + std::to_string(server.port()) + ",answer-time=30";
        const auto url = host::HartIpUrl::read_tcp(text, std::string_view(text).substr(9));
        std::vector<std::unique_ptr<host::Transport>> clients;
        for (unsigned k = 0; k < kDevices; ++k) clients.push_back(url->open({}));
        std::vector<std::string> outcome(kDevices);
        std::vector<std::thread> askers;
        for (unsigned k = 0; k < kDevices; ++k)
            askers.emplace_back([&, k] {
                try {
                    const auto request = hart::encode(
                        hart::Frame{hart::FrameType::Request, hart::Address::polling_address(static_cast<std::uint8_t>(k)), 0, {}}, 5);
                    const auto reply = hart::decode(clients[k]->exchange(request));
                    const auto& d = reply.data;
                    const auto id = d.size() >= 14 ? (d[11] << 16 | d[12] << 8 | d[13]) : -1;
                    outcome[k] = id == static_cast<int>(0xA3F1 + k) ? "answered" : "answered by device id " + std::to_string(id);
                } catch (const std::exception& e) {
                    outcome[k] = e.what();
                }
            });
        for (auto& t : askers) t.join();
        for (unsigned k = 0; k < kDevices; ++k) EXPECT_EQ(outcome[k], "answered") << "device " << k;
    }
    EXPECT_EQ(gateway.loop_transactions(0), kDevices);
    server.stop();
    serving.join();
}

// A gateway's server keeps a session for every client up to its limit: 512 at once, each served,
// the next told that all sessions are in use.
TEST(HartIpServerLoad, FiveHundredAndTwelveSessionsAreServed) {
    constexpr std::size_t kSessions = 512;
    // The clients and the server share this process: both ends of every connection count.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t needed = 4 * kSessions + 256;
    if (files.rlim_cur < needed) {
        if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
            GTEST_SKIP() << "this process may open " << files.rlim_max << " files, too few for the test";
        rlimit raised = files;
        raised.rlim_cur = needed;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        auto o = options(udp, kSessions);
        o.initiate_timeout = 30s;
        LoadServer s(o);
        std::vector<std::unique_ptr<host::HartIpClient>> clients;
        for (std::size_t i = 0; i < kSessions; ++i) {
            try {
                clients.push_back(std::make_unique<host::HartIpClient>(s.endpoint(), client_options(udp)));
            } catch (const std::exception& e) {
                FAIL() << "session " << i + 1 << ": " << e.what();
            }
        }
        EXPECT_TRUE(s.sessions_become(kSessions));
        expect_refused_beyond_limit(s.endpoint(), udp);
        std::size_t right = 0;
        for (auto& c : clients) right += is_command0_reply(c->exchange(command0()));
        EXPECT_EQ(right, kSessions);
    }
    ::setrlimit(RLIMIT_NOFILE, &files);
}
