// The serial transport against a device played by the test on the other end of a pseudo-terminal:
// what it skips before the reply (an echo, another master's request, noise), what it reports
// (silence, a port that goes away).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/link/interrupt.hpp"
#include "host/link/transports/serial_transport.hpp"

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

// The line of the trace that starts with `start` (empty: none).
std::string serial_said(const std::vector<std::string>& trace, std::string_view start) {
    for (const auto& line : trace)
        if (line.starts_with(start)) return line;
    return {};
}

// One exchange with the device thread answering it.
void serial_answered(host::SerialTransport& transport, SerialPtyPair& pty) {
    std::thread device([&] { pty.write(serial_reply_to(pty.request())); });
    EXPECT_NO_THROW(transport.exchange(hart::encode(kSerialRequest, 5)));
    device.join();
}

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

// A device in burst mode: its burst frame says whose turn it is, and the request goes within RT2 of
// it instead of after RT1 of silence, which such a line may never have.
TEST(SerialTransport, ABurstFrameGrantsTheLink) {
    SerialPtyPair pty;
    ASSERT_FALSE(pty.peer.empty());
    std::vector<std::string> trace;
    host::SerialTransport transport(pty.peer, serial_fast(), [&](const std::string& line) { trace.push_back(line); });
    hart::Frame burst{hart::FrameType::Burst, hart::Address::unique_address(0x5A, 0x3C, 0xA3F1), 1, {0, 0, 45, 0, 0, 0, 0}};
    burst.address.burst = true;
    pty.write(hart::encode(burst, 5));
    serial_answered(transport, pty);
    EXPECT_FALSE(serial_said(trace, "burst frame heard: 81 DA 3C 00 A3 F1 01").empty()) << ::testing::PrintToString(trace);
}

namespace {

// A message of `type` for the primary or secondary master, with its preambles.
hart::Bytes serial_message(hart::FrameType type, bool primary) {
    hart::Frame f{type, hart::Address::polling_address(0, primary), 3, {}};
    if (type != hart::FrameType::Request) f.data = {0, 0, 7};
    if (type == hart::FrameType::Burst) f.address.burst = true;
    return hart::encode(f, 5);
}

hart::Bytes serial_join(std::initializer_list<hart::Bytes> parts) {
    hart::Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

// What the primary master heard with its reply decides the wait before its next request: RT2 after
// its own transaction (the secondary master's turn first), none when the secondary master's
// transaction or a burst frame for it hands the link back, RT2 again after a burst frame for itself.
TEST(SerialTransport, TheRepliesHeardDecideTheNextWait) {
    using Wait = hart::link::MasterLink::Wait;
    using T = hart::FrameType;
    const struct {
        const char* what;
        hart::Bytes after;  // written with the reply, in the same write
        const char* trace;  // in the next transaction's trace (empty: RT2, which is not traced)
    } cases[] = {
        {"its own transaction alone", {}, ""},
        {"the secondary master's transaction after it",
         serial_join({serial_message(T::Request, false), serial_message(T::Reply, false)}),
         "request at once"},
        {"a burst frame for the secondary master", serial_message(T::Burst, false),
         "request at once"},
        {"a burst frame for this master", serial_message(T::Burst, true), ""},
        {"the secondary master's request, its reply still to come", serial_message(T::Request, false),
         "request after RT1"},
    };
    for (const auto& c : cases) {
        SerialPtyPair pty;
        ASSERT_FALSE(pty.peer.empty());
        std::vector<std::string> trace;
        // A link handed over is this master's for RT2 only: at 1200 bit/s that is 73 ms, room for a
        // busy test machine between one exchange and the next (at the fast rate it is 2 ms).
        auto settings = serial_fast(host::SerialSettings::Switch::Off);
        settings.baud = 1200;
        host::SerialTransport transport(pty.peer, settings, [&](const std::string& line) { trace.push_back(line); });
        EXPECT_EQ(transport.link().wait(), Wait::Rt1) << "a master that has just started";
        std::thread device([&] {
            auto line = serial_reply_to(pty.request());
            line.insert(line.end(), c.after.begin(), c.after.end());
            pty.write(line);
            pty.write(serial_reply_to(pty.request()));
        });
        EXPECT_NO_THROW(transport.exchange(hart::encode(kSerialRequest, 5))) << c.what;
        trace.clear();
        EXPECT_NO_THROW(transport.exchange(hart::encode(kSerialRequest, 5))) << c.what;
        device.join();
        EXPECT_EQ(transport.link().wait(), Wait::Rt2) << c.what;
        const auto said = serial_said(trace, "request ");
        EXPECT_TRUE(std::string_view(c.trace).empty() ? said.empty() : said.starts_with(c.trace))
            << c.what << ": " << ::testing::PrintToString(trace);
    }
}

// A lost reply leaves the link's state unknown: the next request waits RT1, and a reply that comes
// after it puts the master back on the link's turns.
TEST(SerialTransport, ALostReplyMakesTheNextRequestWaitRt1) {
    SerialPtyPair pty;
    ASSERT_FALSE(pty.peer.empty());
    std::vector<std::string> trace;
    host::SerialTransport transport(pty.peer, serial_fast(), [&](const std::string& line) { trace.push_back(line); });
    EXPECT_THROW(transport.exchange(hart::encode(kSerialRequest, 5)), host::TransportError);
    EXPECT_EQ(transport.link().wait(), hart::link::MasterLink::Wait::Rt1);
    pty.request();  // the one that went unanswered
    trace.clear();
    serial_answered(transport, pty);
    EXPECT_FALSE(serial_said(trace, "request after RT1").empty()) << ::testing::PrintToString(trace);
    EXPECT_EQ(transport.link().wait(), hart::link::MasterLink::Wait::Rt2);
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

namespace {

// Signals a device thread that the host's exchange has ended; a thread still waiting after the
// safety limit closes the line, so that a host that never stops waiting fails the test (the
// exchange then ends with a lost line) instead of hanging it.
struct SerialExchangeDone {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void set() {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    }
    // Waits for the end of the exchange up to `limit`; whether it came.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return done; });
    }
};

constexpr std::chrono::seconds kSerialSafetyLimit(30);

struct SerialInterruptCleared {
    SerialInterruptCleared() { host::clear_interrupt(); }
    ~SerialInterruptCleared() { host::clear_interrupt(); }
};

}  // namespace

// A device that answers with a stray preamble, preambles and no delimiter, or a line that keeps
// on carrying preambles or noise: the transaction fails at its reply deadline with "no reply",
// naming what was heard.
TEST(SerialTransport, StrayPreamblesAndGarbageEndInATimeoutAtTheDeadline) {
    const struct {
        const char* what;
        hart::Bytes line;  // sent once after the request, or again and again while the host waits
        bool repeated;
    } cases[] = {
        {"one 0xFF, then silence", {0xFF}, false},
        {"preambles without a delimiter, then silence", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"a line that keeps on sending preambles", {0xFF, 0xFF, 0xFF, 0xFF}, true},
        {"a line that injects garbage", {0xFF, 0xFF, 0x55, 0x00, 0xFF, 0x13, 0xFF, 0xFF}, true},
    };
    for (const auto& c : cases) {
        SerialPtyPair pty;
        ASSERT_FALSE(pty.peer.empty());
        host::SerialTransport transport(pty.peer, serial_fast());
        SerialExchangeDone done;
        std::thread device([&] {
            pty.request();
            const auto until = std::chrono::steady_clock::now() + kSerialSafetyLimit;
            do {
                if (::write(pty.master, c.line.data(), c.line.size()) < 0) break;
            } while (c.repeated && !done.wait_for(std::chrono::milliseconds(2)) &&
                     std::chrono::steady_clock::now() < until);
            if (!done.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now()))) {
                ::close(pty.master);  // the host never stopped waiting
                pty.master = -1;
            }
        });
        try {
            transport.exchange(hart::encode(kSerialRequest, 5));
            ADD_FAILURE() << c.what << ": an answer out of nothing";
        } catch (const host::TransportError& e) {
            EXPECT_EQ(e.kind(), host::TransportError::Kind::Timeout) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("no reply on " + pty.peer), std::string::npos) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("heard, none of them a reply"), std::string::npos)
                << c.what << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        }
        done.set();
        device.join();
    }
}

// The user's stop ends a wait on the line at once: before the request goes (nothing sent) and
// while the reply is awaited, also after a stray preamble; while the interruption is deferred
// (the host putting the device back), the reply is taken as usual.
TEST(SerialTransport, AStopSignalEndsAWaitOnTheLine) {
    SerialInterruptCleared cleared;
    for (const bool stray : {false, true}) {
        SerialPtyPair pty;
        ASSERT_FALSE(pty.peer.empty());
        auto slow = serial_fast();
        slow.baud = 1200;
        slow.latency = std::chrono::milliseconds(5000);  // the longest wait allowed
        host::SerialTransport transport(pty.peer, slow);
        SerialExchangeDone done;
        std::thread device([&] {
            pty.request();
            if (stray) pty.write({0xFF});
            host::request_interrupt();
            if (!done.wait_for(kSerialSafetyLimit)) {
                ::close(pty.master);
                pty.master = -1;
            }
        });
        try {
            transport.exchange(hart::encode(kSerialRequest, 5));
            ADD_FAILURE() << "an answer out of nothing";
        } catch (const host::Interrupted& e) {
            EXPECT_NE(std::string(e.what()).find("interrupted while waiting for the reply on '" + pty.peer + "'"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("not known"), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << (stray ? "after a stray preamble: " : "") << e.what()
                          << ": the wait did not end at the stop";
        }
        done.set();
        device.join();
        host::clear_interrupt();
    }

    // Stopped before the exchange: the request never goes.
    {
        SerialPtyPair pty;
        ASSERT_FALSE(pty.peer.empty());
        host::SerialTransport transport(pty.peer, serial_fast());
        host::request_interrupt();
        try {
            transport.exchange(hart::encode(kSerialRequest, 5));
            ADD_FAILURE() << "sent although stopped";
        } catch (const host::Interrupted& e) {
            EXPECT_NE(std::string(e.what()).find("nothing sent"), std::string::npos) << e.what();
        }
        pollfd p{pty.master, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "bytes went out on the line";
        host::clear_interrupt();
    }

    // Deferred: the device is being put back, and its reply is awaited.
    {
        SerialPtyPair pty;
        ASSERT_FALSE(pty.peer.empty());
        host::SerialTransport transport(pty.peer, serial_fast());
        host::InterruptionDeferred deferred;
        std::thread device([&] {
            const auto request = pty.request();
            host::request_interrupt();
            pty.write(serial_reply_to(request));
        });
        hart::Bytes got;
        EXPECT_NO_THROW(got = transport.exchange(hart::encode(kSerialRequest, 5)));
        device.join();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(hart::decode(got).data, (hart::Bytes{0, 0, 42}));
    }
}

// A port in use is refused to a second opener, root included (the tests may run as root, where
// TIOCEXCL alone lets a second open through), and free again once the first has closed it; the
// first one's exchanges go on undisturbed.
TEST(SerialTransport, ASecondOpenOfThePortIsRefusedAsInUse) {
    SerialPtyPair pty;
    ASSERT_FALSE(pty.peer.empty());
    auto first = std::make_unique<host::SerialTransport>(pty.peer, serial_fast());
    try {
        host::SerialTransport second(pty.peer, serial_fast());
        ADD_FAILURE() << "a second open of a port in use";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Refused) << e.what();
        EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(pty.peer), std::string::npos) << e.what();
    }
    std::thread device([&] { pty.write(serial_reply_to(pty.request())); });
    hart::Bytes got;
    EXPECT_NO_THROW(got = first->exchange(hart::encode(kSerialRequest, 5)));
    device.join();
    EXPECT_FALSE(got.empty());

    first.reset();
    EXPECT_NO_THROW(host::SerialTransport again(pty.peer, serial_fast()));
}
