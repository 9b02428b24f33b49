// Many simulated transmitters behind one HART-IP server, as a multiplexer serves the loops it is
// wired to: every device has its own long address, tag and polling address, and sits on one of the
// gateway's loops.
//
// A request goes to the device it addresses: a long address to the device with that id, a polling
// address to the device at that address (HART-IP carries no loop number, so polling addresses are
// unique across the gateway), command 11 to the device with that tag. A request for nobody here is
// answered at once with the server's "no device" answer.
//
// Paced, each loop is a 1200 bit/s wire: a transaction holds its loop for its characters (request
// and reply with their preambles), the device's turnaround and the link grant time before the
// gateway's next request; a loop carries one transaction at a time, so a request for a device on a
// busy loop waits its turn, while loops work side by side. The server holds each reply back until
// the end of its transaction on the wire (no thread sleeps). Unpaced, replies go at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "device/clock.hpp"
#include "device/state_file.hpp"
#include "device/hartip_server.hpp"
#include "device/transmitter.hpp"
#include "hart/hartip_server.hpp"

namespace device {

// The time one transaction holds a 1200 bit/s loop: the request frame and the reply frame as they
// go on the wire (preambles included, 11 bits a character), the device's turnaround between them
// (or the longer delay it takes) and the link grant time RT2 after the reply, before the master
// may send its next request. A device that stays silent holds the loop for the request and the
// slave time-out.
Duration wire_time(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply, Duration delay = Duration{0});

struct GatewayDevice {
    Transmitter* device = nullptr;
    unsigned loop = 0;       // 0-based
    std::string state_file;  // empty: its changes are not kept
};

struct GatewayServing {
    std::mutex* lock = nullptr;  // guards the devices when others use them too
    bool follow_real_time = true;
    bool pace = false;
    // The gateway's time (tests give their own); the steady clock when not set.
    std::function<std::chrono::steady_clock::time_point()> now;
    // The server's security, as for one device (device/hartip_server.hpp): a read-only client's
    // writes are refused by every device; the key commands (with `security.keys`) are taken by the
    // first device alone, the one the gateway starts at polling address 0, as a client reaches a
    // single server's device. The others answer them "not implemented".
    DeviceSecurity security;
};

class Gateway {
public:
    using Clock = std::chrono::steady_clock;

    // `devices` are kept by pointer: they must outlive the gateway. Loops are counted from the
    // highest loop a device is on. Throws StateError when a state file's keeper cannot be made.
    Gateway(std::vector<GatewayDevice> devices, GatewayServing how);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Answers one token-passing PDU (no preambles) in a client's session, as the server's handler
    // (without a session: a client in clear that may write).
    hart::ip::Served serve(std::span<const std::uint8_t> pdu, const hart::ip::SessionState& session = {});
    // The handler for a HART-IP server; the gateway must outlive it.
    hart::ip::PduHandler handler();

    std::size_t loops() const { return busy_until_.size(); }
    // The time each loop's transactions have held it on the wire (paced or not), and the
    // transactions answered by its devices.
    Duration loop_wire_time(unsigned loop) const;
    std::uint64_t loop_transactions(unsigned loop) const;
    // The characters of those transactions (requests and replies, preambles included): the rest of
    // the loop's wire time is the devices' turnarounds, the link grant times and the time-outs.
    std::uint64_t loop_characters(unsigned loop) const;

private:
    struct Member {
        GatewayDevice where;
        std::unique_ptr<StateKeeper> keeper;
        Duration virtual_start{0};
        DeviceSecurity security;  // the gateway's, naming this device
        std::string name;         // "device K"
    };
    // "device 2 (tag LT-102, device id 0x00A3F2)", with the tag it has now.
    static std::string describe(const Member& m);
    Clock::time_point now() const;

    std::vector<Member> members_;
    GatewayServing how_;
    Clock::time_point real_start_;
    mutable std::mutex own_lock_;  // when the caller gives none
    std::vector<Clock::time_point> busy_until_;
    std::vector<Duration> wire_;
    std::vector<std::uint64_t> transactions_;
    std::vector<std::uint64_t> characters_;
};

}  // namespace device
