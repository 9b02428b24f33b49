// The host's side of a HART modem on a serial port (RS-232 or USB), as the primary or secondary
// master of the token-passing data link.
//
// The port is opened exclusively (TIOCEXCL, and an advisory lock on the node, which holds against
// root as well) in raw mode, 8 data bits, odd parity, 1 stop bit, no
// flow control, marking characters received with parity or framing errors; its settings are put
// back when it closes. Each transaction:
//   1. waits for this master's turn on the token-passing link (hart::link::MasterLink): RT2 of
//      quiet after its own transaction, at once when a reply or burst frame for the other master
//      hands it the link, RT1 of quiet when the link's state is unknown (at the start, after a
//      lost reply, after garbled traffic or bytes that came while nobody listened), and to the
//      end of the other master's transaction when its request is heard (what is heard meanwhile
//      is discarded);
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hart/datalink.hpp"
#include "host/link/transport.hpp"

namespace host {

// How a HART modem on a serial port is driven.
struct SerialSettings {
    enum class Switch { Auto, On, Off };
    unsigned baud = 1200;
    std::size_t preambles = 5;      // sent before each request (more when the device asks for more)
    Switch rts = Switch::Auto;      // RTS keys the modem's transmitter; auto: when the port has modem control
    Switch echo = Switch::Auto;     // the modem returns what it sends; auto: recognised by its frames
    bool primary_master = true;
    // Allowed on top of the line's timing for the delays of the operating system and the modem
    // (a USB modem hands bytes over in packets): added to the reply time-out and the gap limit.
    std::chrono::milliseconds latency{50};
    // Applies one "KEY=VALUE" (baud, preambles, rts, echo, master, latency). Throws TransportError
    // (Usage) naming the fault.
    void set(std::string_view option);
    // The settings that differ from the defaults, as ",KEY=VALUE" each.
    std::string text() const;
};

// "serial:PATH[,KEY=VALUE]...": a HART modem on a serial port, with the settings of SerialSettings.
struct SerialUrl : DeviceUrl {
    std::string path;
    SerialSettings settings;
    // `text` is the whole address, `rest` what follows "serial:".
    static std::unique_ptr<DeviceUrl> read(std::string_view text, std::string_view rest);
    std::string text() const override;
    std::unique_ptr<Transport> open(const ConnectOptions& options) const override;
};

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
    // The line's preambles and master, from its settings.
    std::optional<LinkFraming> framing() const override;

    // Whether RTS keys the modem (rts=on, or auto on a port with modem control).
    bool uses_rts() const { return rts_; }
    const hart::link::Timing& timing() const { return timing_; }
    // This master's view of the link: the wait its next request chooses.
    const hart::link::MasterLink& link() const { return link_; }

private:
    using Micros = hart::link::Micros;
    void open_port();
    Micros now() const;
    void wait_quiet();
    // Takes what one read returned at `arrived`, the bytes one character time apart and the last
    // of them now, through the port's error marks: `on(character, when)` for each character.
    template <class On>
    void listen(const std::uint8_t* bytes, std::size_t count, Micros arrived, On&& on);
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
    Micros watched_until_{0};  // the line was read up to then; what came after arrived unwatched
    Micros previous_{0};       // when the last byte fed to the reader arrived
    hart::link::MasterLink link_;
    hart::link::FrameReader reader_;
    hart::link::ErrorMarks marks_;
};

}  // namespace host
