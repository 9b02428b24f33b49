// The link between the host and a device: one request frame out, one reply frame back. The
// transports are the in-process simulated transmitter and HART-IP over TCP or UDP; every failure is
// a TransportError that says what happened, never a silent empty reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hart/codec.hpp"

namespace host {

class TransportError : public std::runtime_error {
public:
    enum class Kind {
        Refused,      // the device or server could not be reached
        Timeout,      // no reply within the time allowed
        SessionLost,  // the connection or session ended
        Malformed,    // a message that cannot be read
        Protocol,     // a message that can be read but is not the expected answer
        Usage,        // a device address that cannot be used
        NoDevice,     // the server answered that no device takes requests at that address
    };
    TransportError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Sends a request frame (with or without preambles) and returns the device's reply frame.
    // Throws TransportError.
    virtual hart::Bytes exchange(std::span<const std::uint8_t> request) = 0;
    // "simulated transmitter (in process)", "HART-IP over TCP to 127.0.0.1:5094".
    virtual std::string describe() const = 0;
    // Ends the connection in order; later exchanges fail. Called again it does nothing.
    virtual void close() {}
    // Opens a new connection after the last one was lost (SessionLost); false when this transport
    // cannot. Throws TransportError when the new one cannot be opened.
    virtual bool reopen() { return false; }
    // Waits between transactions (a trend's interval), keeping the connection usable however long
    // the wait: a HART-IP session is kept alive before its inactivity time runs out.
    virtual void idle(std::chrono::milliseconds wait);
    // A link whose time is simulated (the in-process transmitter) moves its clock on by `wait`
    // at once and says true; a real link does nothing and says false.
    virtual bool skip(std::chrono::milliseconds /*wait*/) { return false; }
    // The simulated time the link has been busy so far; nothing for a real link.
    virtual std::optional<std::chrono::duration<double>> wire_time() const { return std::nullopt; }
};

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

// Where the device is, as a user names it: "sim" (or "sim:STATEFILE", the simulated transmitter
// in process, keeping its parameters in the file), "hartip://HOST[:PORT]" (HART-IP over TCP),
// "hartip+udp://HOST[:PORT]" (HART-IP over UDP) or "serial:PATH[,KEY=VALUE]..." (a HART modem on
// a serial port, with the settings of SerialSettings).
struct DeviceUrl {
    enum class Kind { Simulator, HartIpTcp, HartIpUdp, Serial };
    Kind kind = Kind::Simulator;
    std::string host;
    std::uint16_t port = 0;
    std::string state_file;  // the simulator's state file; empty for none
    std::string path;        // the serial port
    SerialSettings serial;
    std::string text() const;
};
// Throws TransportError (Usage) for anything else.
DeviceUrl parse_device_url(std::string_view text);

}  // namespace host
