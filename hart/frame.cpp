#include "hart/frame.hpp"

#include <cstdio>

namespace hart {

namespace {

constexpr std::uint8_t kUniqueBit = 0x80;
constexpr std::uint8_t kFrameTypeBits = 0x07;
constexpr std::uint8_t kMasterBit = 0x80;
constexpr std::uint8_t kBurstBit = 0x40;

std::string hex_byte(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

std::string bytes_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

Address Address::polling_address(std::uint8_t polling, bool primary_master) {
    Address a;
    a.polling = polling;
    a.primary_master = primary_master;
    return a;
}

Address Address::unique_address(std::uint8_t manufacturer, std::uint8_t device_type, std::uint32_t device_id,
                                bool primary_master) {
    Address a;
    a.unique = true;
    a.manufacturer = manufacturer;
    a.device_type = device_type;
    a.device_id = device_id;
    a.primary_master = primary_master;
    return a;
}

Bytes Address::bytes() const {
    const std::uint8_t flags = static_cast<std::uint8_t>((primary_master ? kMasterBit : 0) | (burst ? kBurstBit : 0));
    if (!unique) {
        if (polling > 63) throw FrameError("polling address " + std::to_string(polling) + " is above 63");
        return {static_cast<std::uint8_t>(flags | polling)};
    }
    if (device_id > 0xFFFFFF) throw FrameError("device id " + std::to_string(device_id) + " is above 24 bits");
    return {static_cast<std::uint8_t>(flags | (manufacturer & 0x3F)), device_type,
            static_cast<std::uint8_t>(device_id >> 16), static_cast<std::uint8_t>(device_id >> 8),
            static_cast<std::uint8_t>(device_id)};
}

bool Address::same_device(const Address& other) const {
    if (unique != other.unique || primary_master != other.primary_master) return false;
    if (!unique) return polling == other.polling;
    return (manufacturer & 0x3F) == (other.manufacturer & 0x3F) && device_type == other.device_type &&
           device_id == other.device_id;
}

std::string Address::describe() const {
    std::string master = primary_master ? "primary master" : "secondary master";
    std::string text = unique ? "unique address " + hex(bytes()) : "polling address " + std::to_string(polling);
    text += ", " + master;
    if (burst) text += ", burst mode";
    return text;
}

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (auto b : bytes) x ^= b;
    return x;
}

Bytes encode_pdu(const Frame& frame) {
    if (frame.data.size() > 255)
        throw FrameError("a frame carries at most 255 data bytes, this one " + std::to_string(frame.data.size()));
    Bytes out;
    out.push_back(static_cast<std::uint8_t>((frame.address.unique ? kUniqueBit : 0) | static_cast<std::uint8_t>(frame.type)));
    auto address = frame.address.bytes();
    out.insert(out.end(), address.begin(), address.end());
    out.push_back(frame.command);
    out.push_back(static_cast<std::uint8_t>(frame.data.size()));
    out.insert(out.end(), frame.data.begin(), frame.data.end());
    out.push_back(checksum(out));
    return out;
}

Bytes encode(const Frame& frame, std::size_t preambles) {
    Bytes out(preambles, kPreamble);
    auto pdu = encode_pdu(frame);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

Frame decode(std::span<const std::uint8_t> bytes, bool* bad_checksum) {
    if (bad_checksum) *bad_checksum = false;
    std::size_t start = 0;
    while (start < bytes.size() && bytes[start] == kPreamble) ++start;
    if (start == bytes.size()) throw FrameError(bytes.empty() ? "the frame is empty" : "the frame has preambles only");
    auto pdu = bytes.subspan(start);

    const std::uint8_t delimiter = pdu[0];
    const auto type = static_cast<std::uint8_t>(delimiter & kFrameTypeBits);
    // Expansion bytes and other physical layers are not in use.
    if ((delimiter & 0x78) != 0 || (type != 1 && type != 2 && type != 6))
        throw FrameError("unknown delimiter " + hex_byte(delimiter) +
                         " (expected 02 or 82 for a request, 06 or 86 for a reply, 01 or 81 for a burst frame)");
    const bool unique = (delimiter & kUniqueBit) != 0;
    const std::size_t header = 1 + (unique ? 5 : 1) + 2;
    if (pdu.size() < header + 1)
        throw FrameError("the frame is too short: " + bytes_text(pdu.size()) + " after the preambles, a " +
                         (unique ? "long" : "short") + "-address frame takes at least " + bytes_text(header + 1));
    const std::size_t count = pdu[header - 1];
    const std::size_t total = header + count + 1;
    if (pdu.size() < total)
        throw FrameError("the frame is too short: the byte count announces " + bytes_text(count) +
                         " of data and the checksum, " + bytes_text(pdu.size() - header) + " follow the header");
    if (pdu.size() > total)
        throw FrameError("the frame is overlong: " + bytes_text(pdu.size() - total) + " after the checksum");
    const std::uint8_t expected = checksum(pdu.first(total - 1));
    if (pdu[total - 1] != expected) {
        if (!bad_checksum)
            throw FrameError("bad checksum " + hex_byte(pdu[total - 1]) + ", the bytes give " + hex_byte(expected));
        *bad_checksum = true;
    }

    Frame f;
    f.type = static_cast<FrameType>(type);
    const auto a = pdu.subspan(1, unique ? 5 : 1);
    f.address.unique = unique;
    f.address.primary_master = (a[0] & kMasterBit) != 0;
    f.address.burst = (a[0] & kBurstBit) != 0;
    if (unique) {
        f.address.manufacturer = a[0] & 0x3F;
        f.address.device_type = a[1];
        f.address.device_id = (std::uint32_t{a[2]} << 16) | (std::uint32_t{a[3]} << 8) | a[4];
    } else {
        f.address.polling = a[0] & 0x3F;
    }
    f.command = pdu[header - 2];
    f.data.assign(pdu.begin() + static_cast<std::ptrdiff_t>(header), pdu.begin() + static_cast<std::ptrdiff_t>(header + count));
    if (f.type != FrameType::Request && f.data.size() < 2)
        throw FrameError("the reply carries " + bytes_text(f.data.size()) +
                         " of data; every reply starts with the two status bytes");
    return f;
}

ReplyStatus reply_status(const Frame& reply) {
    if (reply.data.size() < 2) throw FrameError("the reply lacks the two status bytes");
    return {reply.data[0], reply.data[1]};
}

void check_reply(const Frame& request, const Frame& reply) {
    if (reply.type != FrameType::Reply)
        throw FrameError(reply.type == FrameType::Request ? "the frame is a request, not a reply"
                                                          : "the frame is a burst frame, not a reply");
    if (!reply.address.same_device(request.address))
        throw FrameError("the reply is mis-addressed: it names " + reply.address.describe() + ", the request went to " +
                         request.address.describe());
    if (reply.command != request.command)
        throw FrameError("the reply is for command " + std::to_string(reply.command) + ", the request was command " +
                         std::to_string(request.command));
}

std::string response_code_text(std::uint8_t code) {
    switch (code) {
        case 0: return "Success";
        case 1: return "Undefined";
        case 2: return "Invalid selection";
        case 3: return "Passed parameter too large";
        case 4: return "Passed parameter too small";
        case 5: return "Too few data bytes received";
        case 6: return "Device-specific command error";
        case 7: return "In write protect mode";
        case 16: return "Access restricted";
        case 32: return "Busy";
        case 33: return "Delayed response initiated";
        case 34: return "Delayed response running";
        case 35: return "Delayed response dead";
        case 36: return "Delayed response conflict";
        case 64: return "Command not implemented";
    }
    return {};
}

std::vector<std::string> communication_errors(std::uint8_t summary) {
    static constexpr struct {
        std::uint8_t bit;
        const char* name;
    } kBits[] = {{0x40, "vertical parity error"},   {0x20, "overrun error"},
                 {0x10, "framing error"},           {0x08, "longitudinal parity error"},
                 {0x04, "reserved bit 2"},          {0x02, "buffer overflow"},
                 {0x01, "reserved bit 0"}};
    std::vector<std::string> out;
    for (const auto& b : kBits)
        if (summary & b.bit) out.push_back(b.name);
    return out;
}

}  // namespace hart
