// HART frames: preambles, delimiter, short (polling) or long (unique) address, command, byte
// count, data and the longitudinal-parity checksum. A reply's data begins with the two status
// bytes: the response code (or, with its top bit set, the communication-error summary) and the
// field device status.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "hart/codec.hpp"

namespace hart {

// A frame that cannot be read, or a reply that does not answer its request; the text says why.
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class FrameType : std::uint8_t {
    Burst = 1,    // BACK: a burst-mode device's frame
    Request = 2,  // STX: master to field device
    Reply = 6,    // ACK: field device to master
};

inline constexpr std::uint8_t kPreamble = 0xFF;
inline constexpr std::size_t kDefaultPreambles = 5;

struct Address {
    bool unique = false;          // the long, 5-byte form; else the 1-byte polling form
    bool primary_master = true;   // the master bit: primary (1) or secondary (0) master
    bool burst = false;           // the burst-mode bit a field device sets in its frames
    std::uint8_t polling = 0;     // polling form: the polling address, 0 to 63
    std::uint8_t manufacturer = 0;  // unique form: the manufacturer id, of which 6 bits go on the wire
    std::uint8_t device_type = 0;
    std::uint32_t device_id = 0;  // 24 bits

    static Address polling_address(std::uint8_t polling, bool primary_master = true);
    static Address unique_address(std::uint8_t manufacturer, std::uint8_t device_type, std::uint32_t device_id,
                                  bool primary_master = true);

    // The address bytes on the wire (1 or 5). Throws FrameError for a polling address above 63
    // or a device id above 24 bits.
    Bytes bytes() const;
    // Whether `other` names the same device through the same master (the burst bit aside).
    bool same_device(const Address& other) const;
    // "polling address 0, primary master" or "unique address 1A 9C 00 12 34, ...".
    std::string describe() const;
};

struct Frame {
    FrameType type = FrameType::Request;
    Address address;
    std::uint8_t command = 0;
    Bytes data;  // replies and burst frames: the two status bytes, then the command's data
};

// The longitudinal parity of the bytes: all of them combined by exclusive or.
std::uint8_t checksum(std::span<const std::uint8_t> bytes);

// The PDU: delimiter, address, command, byte count, data and checksum. Throws FrameError for
// more than 255 data bytes or an address that does not fit.
Bytes encode_pdu(const Frame& frame);
// The PDU after `preambles` preamble bytes.
Bytes encode(const Frame& frame, std::size_t preambles = kDefaultPreambles);

// Reads one frame, after any number of preamble bytes. Throws FrameError with the reason for a
// frame that is empty, has an unknown delimiter, is shorter than its header or its byte count
// announces, has bytes beyond its checksum, or whose checksum does not match; and for a reply
// or burst frame without the two status bytes. With `bad_checksum`, a frame whose checksum does
// not match is read anyway and *bad_checksum set (a device still answers such a request, with a
// communication error); otherwise *bad_checksum is cleared.
Frame decode(std::span<const std::uint8_t> bytes, bool* bad_checksum = nullptr);

// The two status bytes of a reply.
struct ReplyStatus {
    std::uint8_t first = 0;
    std::uint8_t device_status = 0;
    bool communication_error() const { return (first & 0x80) != 0; }
    // The response code; meaningless when communication_error().
    std::uint8_t response_code() const { return first; }
};
// Throws FrameError when the frame carries fewer than two data bytes.
ReplyStatus reply_status(const Frame& reply);

// Checks that `reply` answers `request`: a reply frame from the device the request addressed,
// through the same master, for the same command. Throws FrameError naming the mismatch.
void check_reply(const Frame& request, const Frame& reply);

// The communication errors of a summary byte (top bit set), by name, most significant first.
std::vector<std::string> communication_errors(std::uint8_t summary);

// The meaning every HART command gives a response code ("Access restricted", "Busy"), for a code
// the command itself does not list; empty for the codes whose meaning is the command's own.
std::string response_code_text(std::uint8_t code);

}  // namespace hart
