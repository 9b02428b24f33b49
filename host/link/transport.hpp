// The link between the host and a device: one request frame out, one reply frame back. The
// transports (the in-process simulated transmitter, HART-IP over TCP or UDP, a HART modem on a
// serial port) are found by the scheme of the device's address; every failure is a TransportError
// that says what happened, never a silent empty reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// The preambles sent before each request (more when the device asks for more) and the master the
// requests come from.
struct LinkFraming {
    std::size_t preambles = hart::kDefaultPreambles;
    bool primary_master = true;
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
    // How the link frames every request, when the link itself decides it (a serial line's
    // settings); nothing when the session's options decide.
    virtual std::optional<LinkFraming> framing() const { return std::nullopt; }
};

// Puts the link's framing, when it has one, into a session's or a scan's options.
template <class Options>
void apply_link_framing(const Transport& transport, Options& options) {
    if (const auto f = transport.framing()) {
        options.preambles = f->preambles;
        options.primary_master = f->primary_master;
    }
}

// What a transport is opened with, besides its address.
struct ConnectOptions {
    std::chrono::milliseconds timeout{2000};  // reply (and connect) timeout; a serial line keeps its own
    // Receives what a serial line hears besides the replies (burst frames, echoes, garbled messages).
    std::function<void(const std::string& line)> line_trace{};
};

// Where the device is, as its transport read it from the address the user gave: says itself back
// (text() read again gives the same address) and opens the transport. Each transport has its
// own (HartIpUrl, SerialUrl, SimUrl) with its own settings.
class DeviceUrl {
public:
    virtual ~DeviceUrl() = default;
    virtual std::string text() const = 0;
    // Throws TransportError when the device cannot be reached.
    virtual std::unique_ptr<Transport> open(const ConnectOptions& options) const = 0;
};

// One kind of device address: the text it begins with, how a user writes it (for the list of the
// known kinds) and the function that reads the whole address. A scheme ending in ':' or '/' is
// followed by the transport's part of the address ("serial:PATH"); any other is the whole address
// ("sim").
struct TransportScheme {
    std::string_view scheme;
    std::string_view form;
    // `text` is the whole address, `rest` what follows the scheme. Throws TransportError (Usage)
    // naming the fault.
    std::unique_ptr<DeviceUrl> (*read)(std::string_view text, std::string_view rest);
};

// The first row of `schemes` that takes the address; nothing when none does.
const TransportScheme* find_scheme(std::string_view text, std::span<const TransportScheme> schemes);
// Reads an address by the first row of `schemes` that takes it. Throws TransportError (Usage) for
// an address no row takes, listing the forms, or for one its row refuses.
std::unique_ptr<DeviceUrl> parse_device_url(std::string_view text, std::span<const TransportScheme> schemes);

}  // namespace host
