// The host's side of a HART modem on a serial port (RS-232 or USB), as the primary or secondary
// master of the token-passing data link.
//
// The port is opened exclusively (TIOCEXCL, and an advisory lock on the node, which holds against
// root as well) in raw mode, 8 data bits, odd parity, 1 stop bit, no
// flow control, marking characters received with parity or framing errors; its settings are put
// back when it closes. Each transaction:
//   1. waits until the line has been quiet for RT1 (what is heard meanwhile is discarded), or
//      goes at once after a burst frame, within the link grant time RT2;
//   2. asserts RTS (when the modem is keyed by it), writes the preambles and the request, waits
//      until the last byte has left the port (tcdrain) and drops RTS;
//   3. discards the modem's echo of the request, and skips (and traces) burst frames, the other
//      master's requests and the replies to them;
//   4. takes the first reply that starts within STO (plus the latency allowed) and arrives
//      without a gap or a damaged character.
// No reply in time is TransportError Timeout; a garbled one (gap, parity or framing error) is
// hart::FrameError, which the session counts as a garbled reply and retries; a port that goes
// away is SessionLost, one that cannot be opened Refused.
#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <string>

#include "hart/datalink.hpp"
#include "host/link/transport.hpp"

namespace host {

class SerialTransport : public Transport {
public:
    // Opens the port. Throws TransportError: Refused when it is missing, busy or not ours to
    // open (the text says which), Usage for a speed the port does not take or RTS asked for on a
    // port without modem control.
    SerialTransport(std::string path, SerialSettings settings, std::function<void(const std::string&)> trace = {});
    ~SerialTransport() override;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    hart::Bytes exchange(std::span<const std::uint8_t> request) override;
    std::string describe() const override;
    void close() override;
    bool reopen() override;

    // Whether RTS keys the modem (rts=on, or auto on a port with modem control).
    bool uses_rts() const { return rts_; }
    const hart::link::Timing& timing() const { return timing_; }

private:
    using Micros = hart::link::Micros;
    void open_port();
    Micros now() const;
    void wait_quiet();
    void send(const hart::Bytes& bytes);
    hart::Bytes receive(const hart::Bytes& sent);
    void set_rts(bool on);
    void note(const std::string& line) const;
    [[noreturn]] void lost(const std::string& why);

    std::string path_;
    SerialSettings settings_;
    std::function<void(const std::string&)> trace_;
    hart::link::Timing timing_;
    int fd_ = -1;
    termios saved_{};
    bool rts_ = false;
    std::chrono::steady_clock::time_point epoch_;
    Micros last_activity_{0};
};

}  // namespace host
