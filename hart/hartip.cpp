#include "hart/hartip.hpp"

#include <algorithm>

namespace hart::ip {

std::string status_text(std::uint8_t s) {
    switch (s) {
        case status::kSuccess: return "success";
        case status::kInvalidSelection: return "invalid selection";
        case status::kTooFewDataBytes: return "too few data bytes";
        case status::kSetToNearest: return "set to nearest possible value";
        case status::kVersionNotSupported: return "version not supported";
        case status::kAllSessionsInUse: return "all available sessions in use";
        case status::kAccessRestricted: return "access restricted";
        case status::kUnknownMessage: return "message not implemented";
    }
    return "status " + std::to_string(s);
}

std::string error_code_text(std::uint8_t code) {
    switch (code) {
        case error_code::kSessionClosed: return "session closed";
        case error_code::kPrimarySessionUnavailable: return "primary session unavailable";
        case error_code::kServiceUnavailable: return "service unavailable";
    }
    return "error code " + std::to_string(code);
}

std::string message_type_name(MessageType type) {
    switch (type) {
        case MessageType::Request: return "request";
        case MessageType::Response: return "response";
        case MessageType::Publish: return "publish";
        case MessageType::Error: return "error";
        case MessageType::Nak: return "NAK";
    }
    return "message type " + std::to_string(static_cast<int>(type));
}

std::string message_id_name(MessageId id) {
    switch (id) {
        case MessageId::SessionInitiate: return "session initiate";
        case MessageId::SessionClose: return "session close";
        case MessageId::KeepAlive: return "keep alive";
        case MessageId::TokenPassingPdu: return "token-passing PDU";
    }
    return "message id " + std::to_string(static_cast<int>(id));
}

Bytes encode(const Message& message) {
    const std::size_t total = kHeaderSize + message.body.size();
    if (total > kMaxMessageSize)
        throw HartIpError("a HART-IP message of " + std::to_string(total) + " bytes is longer than " +
                          std::to_string(kMaxMessageSize));
    const auto& h = message.header;
    Bytes out(total);
    out[0] = h.version;
    out[1] = static_cast<std::uint8_t>(h.type);
    out[2] = static_cast<std::uint8_t>(h.id);
    out[3] = h.status;
    out[4] = static_cast<std::uint8_t>(h.sequence >> 8);
    out[5] = static_cast<std::uint8_t>(h.sequence);
    out[6] = static_cast<std::uint8_t>(total >> 8);
    out[7] = static_cast<std::uint8_t>(total);
    std::copy(message.body.begin(), message.body.end(), out.begin() + kHeaderSize);
    return out;
}

Header decode_header(std::span<const std::uint8_t> bytes, std::size_t max_message) {
    if (bytes.size() < kHeaderSize)
        throw HartIpError("a HART-IP header takes 8 bytes, " + std::to_string(bytes.size()) + " given");
    Header h;
    h.version = bytes[0];
    h.type = static_cast<MessageType>(bytes[1]);
    h.id = static_cast<MessageId>(bytes[2]);
    h.status = bytes[3];
    h.sequence = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    h.byte_count = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    if (h.byte_count < kHeaderSize)
        throw HartIpError("the HART-IP byte count " + std::to_string(h.byte_count) +
                          " is shorter than the 8-byte header");
    if (h.byte_count > max_message)
        throw HartIpError("the HART-IP byte count " + std::to_string(h.byte_count) + " is above the limit of " +
                          std::to_string(max_message) + " bytes");
    return h;
}

Message decode(std::span<const std::uint8_t> datagram, std::size_t max_message) {
    Message m;
    m.header = decode_header(datagram, max_message);
    if (datagram.size() < m.header.byte_count)
        throw HartIpError("truncated HART-IP message: the byte count is " + std::to_string(m.header.byte_count) +
                          ", " + std::to_string(datagram.size()) + " bytes arrived");
    if (datagram.size() > m.header.byte_count)
        throw HartIpError("overlong HART-IP message: the byte count is " + std::to_string(m.header.byte_count) +
                          ", " + std::to_string(datagram.size()) + " bytes arrived");
    m.body.assign(datagram.begin() + kHeaderSize, datagram.end());
    return m;
}

std::string describe(const Header& h) {
    return message_type_name(h.type) + " " + message_id_name(h.id) + ", sequence " + std::to_string(h.sequence) +
           ", status " + std::to_string(h.status) + ", " + std::to_string(h.byte_count) + " bytes";
}

void StreamReader::append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

std::optional<Message> StreamReader::next() {
    if (buffer_.size() < kHeaderSize) return std::nullopt;
    const auto header = decode_header(buffer_, max_);
    if (buffer_.size() < header.byte_count) return std::nullopt;
    Message m;
    m.header = header;
    m.body.assign(buffer_.begin() + kHeaderSize, buffer_.begin() + header.byte_count);
    buffer_.erase(buffer_.begin(), buffer_.begin() + header.byte_count);
    return m;
}

Bytes encode_session_initiate(const SessionInitiate& body) {
    const auto t = body.inactivity_close_ms;
    return {body.master_type, static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
            static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
}

SessionInitiate decode_session_initiate(std::span<const std::uint8_t> body) {
    if (body.size() < 5)
        throw HartIpError("a session initiate body takes 5 bytes (master type and inactivity timer), " +
                          std::to_string(body.size()) + " given");
    SessionInitiate s;
    s.master_type = body[0];
    s.inactivity_close_ms = (std::uint32_t{body[1]} << 24) | (std::uint32_t{body[2]} << 16) |
                            (std::uint32_t{body[3]} << 8) | body[4];
    return s;
}

}  // namespace hart::ip
