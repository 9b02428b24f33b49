// The serial transport against a device played by the test on the other end of a pseudo-terminal:
// what it skips before the reply (an echo, another master's request, noise), what it reports
// (silence, a port that goes away).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "host/serial_transport.hpp"

namespace {

// The master side of a pseudo-terminal pair; the transport opens the other end.
struct SerialPtyPair {
    int master = -1;
    std::string peer;
    SerialPtyPair() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        peer = ::ptsname(master);
    }
    ~SerialPtyPair() {
        if (master >= 0) ::close(master);
    }
    // The request the host wrote (what came within 2 s when it is no whole frame).
    hart::Bytes request() const {
        hart::Bytes in;
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 2000) > 0) {
            std::uint8_t buf[256];
            const auto n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
            try {
                hart::decode(in);
                break;
            } catch (const hart::FrameError&) {
            }
        }
        return in;
    }
    void write(const hart::Bytes& bytes) const {
        const auto n = ::write(master, bytes.data(), bytes.size());
        ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
    }
};

hart::Bytes serial_reply_to(const hart::Bytes& request) {
    const auto frame = hart::decode(request);
    return hart::encode({hart::FrameType::Reply, frame.address, frame.command, {0, 0, 42}}, 5);
}

host::SerialSettings serial_fast(host::SerialSettings::Switch echo = host::SerialSettings::Switch::Auto) {
    host::SerialSettings s;
    s.baud = 38400;
    s.echo = echo;
    s.latency = std::chrono::milliseconds(200);  // room for a busy test machine
    return s;
}

const hart::Frame kSerialRequest{hart::FrameType::Request, hart::Address::polling_address(0), 3, {}};

}  // namespace

TEST(SerialTransport, SkipsEchoesOtherMastersAndNoiseBeforeTheReply) {
    using Switch = host::SerialSettings::Switch;
    const struct {
        const char* what;
        Switch echo;
        std::function<hart::Bytes(const hart::Bytes& request)> before;  // sent ahead of the reply
    } cases[] = {
        {"nothing", Switch::Auto, [](const hart::Bytes&) { return hart::Bytes{}; }},
        {"an echo, recognised by its frame", Switch::Auto, [](const hart::Bytes& r) { return r; }},
        {"an echo, discarded byte for byte", Switch::On, [](const hart::Bytes& r) { return r; }},
        {"an echo that lost its first preambles", Switch::Auto,
         [](const hart::Bytes& r) { return hart::Bytes(r.begin() + 3, r.end()); }},
        {"another master's request", Switch::Off,
         [](const hart::Bytes&) {
             return hart::encode({hart::FrameType::Request, hart::Address::polling_address(5, false), 1, {}}, 5);
         }},
        {"noise and a lone preamble", Switch::Auto, [](const hart::Bytes&) { return hart::Bytes{0x00, 0x17, 0xFF, 0x42}; }},
        {"a reply to the other master", Switch::Auto,
         [](const hart::Bytes&) {
             return hart::encode({hart::FrameType::Reply, hart::Address::polling_address(0, false), 3, {0, 0, 7}}, 5);
         }},
    };
    for (const auto& c : cases) {
        SerialPtyPair pty;
        ASSERT_FALSE(pty.peer.empty());
        host::SerialTransport transport(pty.peer, serial_fast(c.echo));
        EXPECT_FALSE(transport.uses_rts()) << "a pseudo-terminal has no modem control";
        std::thread device([&] {
            const auto request = pty.request();
            auto line = c.before(request);
            const auto reply = serial_reply_to(request);
            line.insert(line.end(), reply.begin(), reply.end());
            pty.write(line);
        });
        hart::Bytes got;
        EXPECT_NO_THROW(got = transport.exchange(hart::encode(kSerialRequest, 5))) << c.what;
        device.join();
        ASSERT_FALSE(got.empty()) << c.what;
        const auto reply = hart::decode(got);
        EXPECT_EQ(reply.type, hart::FrameType::Reply) << c.what;
        EXPECT_EQ(reply.data, (hart::Bytes{0, 0, 42})) << c.what;
    }
}

// A device in burst mode: its burst frame grants the link, and the request goes at once after it
// (within RT2) instead of after RT1 of silence, which such a line may never have.
TEST(SerialTransport, ABurstFrameGrantsTheLink) {
    SerialPtyPair pty;
    ASSERT_FALSE(pty.peer.empty());
    std::vector<std::string> trace;
    host::SerialTransport transport(pty.peer, serial_fast(), [&](const std::string& line) { trace.push_back(line); });
    hart::Frame burst{hart::FrameType::Burst, hart::Address::unique_address(0x5A, 0x3C, 0xA3F1), 1, {0, 0, 45, 0, 0, 0, 0}};
    burst.address.burst = true;
    pty.write(hart::encode(burst, 5));
    std::thread device([&] { pty.write(serial_reply_to(pty.request())); });
    EXPECT_NO_THROW(transport.exchange(hart::encode(kSerialRequest, 5)));
    device.join();
    bool granted = false;
    for (const auto& line : trace) granted = granted || line.starts_with("burst frame heard: 81 DA 3C 00 A3 F1 01");
    EXPECT_TRUE(granted) << ::testing::PrintToString(trace);
}

TEST(SerialTransport, SilenceIsATimeoutAndAVanishedPortALostSession) {
    auto pty = std::make_unique<SerialPtyPair>();
    ASSERT_FALSE(pty->peer.empty());
    host::SerialTransport transport(pty->peer, serial_fast());
    const auto request = hart::encode(kSerialRequest, 5);
    try {
        transport.exchange(request);
        ADD_FAILURE() << "an answer out of nowhere";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Timeout) << e.what();
        EXPECT_NE(std::string(e.what()).find("STO"), std::string::npos) << e.what();
    }
    // The preambles it sent: at least the settings' count.
    EXPECT_GE(pty->request().size(), request.size());

    pty.reset();  // the other end goes: the line is lost
    try {
        transport.exchange(request);
        ADD_FAILURE() << "an answer from a closed line";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::SessionLost) << e.what();
    }
}
