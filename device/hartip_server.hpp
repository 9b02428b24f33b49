// A HART-IP server in front of a device: it accepts sessions over TCP (one per connection) or UDP
// (one per client address), answers session initiate, keep alive and session close itself and
// hands every token-passing PDU to a handler. One thread serves all sessions with poll(); replies
// the handler wants held back are sent when their time comes, without blocking the others.
//
// Malformed input is answered where the protocol allows it (a message of another version, an
// unknown message, a request outside a session) and otherwise dropped: a TCP connection whose
// byte count is out of bounds is closed, a malformed datagram is discarded. Sessions end on
// session close, on inactivity, or when their connection goes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hart/hartip.hpp"
#include "hart/net.hpp"

namespace device {

class Transmitter;

struct ServerOptions {
    hart::net::Endpoint listen{"127.0.0.1", hart::ip::kDefaultPort};
    bool udp = false;
    std::size_t max_sessions = 4;
    // The inactivity time granted is the client's, within these bounds (status 8 when changed).
    std::uint32_t min_inactivity_ms = 100;
    std::uint32_t max_inactivity_ms = 10 * 60 * 1000;
    // How long a TCP connection may stay without a session.
    std::chrono::milliseconds initiate_timeout{10000};
    std::size_t max_message = hart::ip::kMaxMessageSize;
};

// What becomes of one token-passing PDU: the reply PDU (nothing: the request stays unanswered)
// and how long to hold it back.
struct Served {
    std::optional<hart::Bytes> pdu;
    std::chrono::milliseconds delay{0};
};
using PduHandler = std::function<Served(std::span<const std::uint8_t> pdu)>;

class HartIpServer {
public:
    // Binds the socket (port 0: a free port). Throws hart::net::NetError when it cannot.
    HartIpServer(ServerOptions options, PduHandler handler);
    ~HartIpServer();
    HartIpServer(const HartIpServer&) = delete;
    HartIpServer& operator=(const HartIpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string describe() const;  // "HART-IP over TCP on 127.0.0.1:5094"
    // Serves until stop() is called.
    void run();
    // Ends run(); safe from another thread and from a signal handler.
    void stop();
    // Sessions open now (for tests; read it while the server does not run, or accept a stale value).
    std::size_t sessions() const { return open_sessions_; }
    // Receives one line per event worth reporting (sessions, malformed input).
    std::function<void(const std::string&)> log;

private:
    struct Session;
    struct Connection;
    struct Pending;

    void run_tcp();
    void run_udp();
    // The answer to one message, or nothing; `close` is set when the session ends with it.
    std::optional<hart::ip::Message> respond(const hart::ip::Message& request, Session& session, bool& close,
                                             std::chrono::milliseconds& delay);
    void note(const std::string& line);

    ServerOptions options_;
    PduHandler handler_;
    hart::net::Socket socket_;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::size_t open_sessions_ = 0;
};

// A handler that serves a transmitter: it moves the device's clock on with real time (so its level
// moves), lets it answer, takes the preambles off its reply and, when `state_file` is given, saves
// the device's state after every request that changed it. `lock` guards the device when others
// use it too.
struct DeviceServing {
    std::mutex* lock = nullptr;
    bool follow_real_time = true;
    std::string state_file;
};
PduHandler serve_device(Transmitter& device, DeviceServing how = {});

}  // namespace device
