// Simulated transmitters on a serial line: the device side of a HART modem's link, on a real
// port or on a pseudo-terminal pair this side opens (the host then opens the other end).
//
// Requests are taken off the line by the data-link rules (start of message, gap errors); every
// device on the line sees each request and only the one it addresses answers, the others stay
// silent, as on a real multidrop loop. A reply starts after the device's turnaround, well within
// the slave time-out, with the device's own preambles; with pacing its characters go out at the
// line's speed, without it all at once. The serial line's fault actions act on the reply here.
//
// With pacing the line also keeps the masters to their turns, as a field device sees them: after
// a reply for one master the other may start at once and the same one after the link grant time
// RT2; after a request nobody answered or garbled traffic, a master waits its quiet time RT1. A
// request that starts earlier is not answered (on a real line it would have run into the other
// master's) and is reported as too early.
#pragma once

#include <termios.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/state_file.hpp"
#include "device/transmitter.hpp"
#include "hart/datalink.hpp"

namespace device {

class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open serial line of the device side.
class SerialLine {
public:
    // Opens a real port in raw mode, 8O1, at `baud`, exclusively; its settings are put back at the
    // end. Throws LineError.
    static SerialLine open_port(const std::string& path, unsigned baud);
    // Opens a pseudo-terminal pair; the host opens peer(). The other end is kept open here as well,
    // so that the line stays up while no host holds it. Throws LineError.
    static SerialLine open_pty(unsigned baud);

    SerialLine(SerialLine&& other) noexcept;
    SerialLine& operator=(SerialLine&&) = delete;
    ~SerialLine();

    int fd() const { return fd_; }
    // What a host opens: the port itself, or the pseudo-terminal's other end (/dev/pts/N).
    const std::string& peer() const { return peer_; }
    bool pty() const { return keep_ >= 0; }

private:
    SerialLine() = default;
    int fd_ = -1;
    int keep_ = -1;  // the pseudo-terminal's other end, held open
    std::string peer_;
    bool restore_ = false;
    termios saved_{};
};

struct SerialServing {
    unsigned baud = hart::link::kDefaultBaud;
    bool pace = true;  // characters at the line's speed; false: all at once (tests)
    // Per device, the state file its changes are saved to (empty: none).
    std::vector<std::string> state_files;
    std::function<void(const std::string&)> log;
    // Where a request too early for its master's turn is reported when `log` is not set.
    std::function<void(const std::string&)> report_early;
};

class SerialServer {
public:
    SerialServer(SerialLine line, std::vector<Transmitter*> devices, SerialServing how);
    ~SerialServer();
    SerialServer(const SerialServer&) = delete;
    SerialServer& operator=(const SerialServer&) = delete;

    // "serial:/dev/pts/3": what a host names to reach the devices.
    std::string url() const { return "serial:" + line_.peer(); }
    // Serves until stop(). Throws LineError when the line fails.
    void run();
    // Ends run(); safe from a signal handler and from another thread.
    void stop();
    std::uint64_t requests() const { return requests_; }
    // The requests refused as too early for the master's turn.
    std::uint64_t early() const { return early_; }

private:
    using Micros = hart::link::Micros;
    Micros now() const;
    void answer(const hart::link::Message& request);
    void write_paced(const hart::Bytes& bytes);
    // Whether the request started in its master's turn; reports it when not.
    bool in_turn(const hart::link::Message& request);
    // The reply just written hands the link to the master it was not for.
    void hand_over(const hart::Bytes& reply);
    // When the last character written has reached the master.
    Micros line_end() const;
    void pause(Micros t);
    void note(const std::string& line) const;

    SerialLine line_;
    std::vector<Transmitter*> devices_;
    std::vector<std::unique_ptr<StateKeeper>> keepers_;
    SerialServing how_;
    hart::link::Timing timing_;
    int wake_[2] = {-1, -1};
    std::chrono::steady_clock::time_point epoch_;
    Duration virtual_start_{0};
    std::uint64_t requests_ = 0;
    std::uint64_t early_ = 0;
    hart::link::LineTurn turn_;  // the last thing on the line, as the masters' turns go
    Micros last_written_{0};     // when the last character went to the line (before its write)
};

}  // namespace device
