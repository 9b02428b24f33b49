// The simulated transmitter's time: a virtual clock that only moves when it is told to (by tests,
// by the wire time of each transaction, by injected delays, or by a server following real time),
// and the wire-time model of a HART FSK link.
#pragma once

#include <chrono>
#include <cstddef>

namespace device {

using Duration = std::chrono::microseconds;

class VirtualClock {
public:
    Duration now() const { return now_; }
    double seconds() const { return std::chrono::duration<double>(now_).count(); }
    void advance(Duration d) {
        if (d.count() > 0) now_ += d;
    }
    // Moves to `t` when it lies ahead; the clock never runs backwards.
    void advance_to(Duration t) {
        if (t > now_) now_ = t;
    }

private:
    Duration now_{0};
};

// HART FSK: 1200 bit/s, each byte sent as start bit, eight data bits, odd parity and stop bit.
inline constexpr double kBitsPerSecond = 1200.0;
inline constexpr double kBitsPerByte = 11.0;
// The pause between the end of a request and the start of its reply: a field device typically
// starts answering some 20 ms after the request's last byte.
inline constexpr Duration kTurnaround = std::chrono::milliseconds(20);

// The time `bytes` take on the link (preambles included in the count).
inline Duration wire_time(std::size_t bytes) {
    return Duration(static_cast<Duration::rep>(static_cast<double>(bytes) * kBitsPerByte / kBitsPerSecond * 1e6 + 0.5));
}

}  // namespace device
