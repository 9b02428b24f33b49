/*
 * Encodes and decodes HART-IP messages: the 8-byte header, whole datagrams, messages cut from a
 * byte stream, and the session initiate and Read Audit Log bodies. It also turns status values and
 * bit sets into text. Every multi-byte number is written and read most significant byte first,
 * either by hand shifts or by the put and get helpers. decode_header is the one place that bounds
 * a byte count, and both decode and StreamReader::next go through it before touching a body. Type
 * and id bytes that are not known enum values still decode, and the name functions turn them into
 * "message type N" and the like.
 */
#include "hart/hartip.hpp"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

namespace hart::ip {

// Unknown values fall through the switch to the numbered text, so any byte read off the wire
// yields a string.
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

// A type cast from an unknown wire byte lands here with its number, e.g. "message type 7".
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
        case MessageId::ReadAuditLog: return "read audit log";
    }
    return "message id " + std::to_string(static_cast<int>(id));
}

// The header's own byte_count is ignored. The count written is 8 plus the body size, so a 5-byte
// body gives 13, sent as 00 0D in bytes 6 and 7.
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

// Type and id are cast without checking, so any byte passes here. Refusing a byte count below 8 is
// what lets callers take the body as bytes 8 up to the byte count without the range running
// backwards.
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
    // The datagram length must equal the byte count exactly: a 20-byte datagram that announces 13
    // is refused, not trimmed.
    if (datagram.size() < m.header.byte_count)
        throw HartIpError("truncated HART-IP message: the byte count is " + std::to_string(m.header.byte_count) +
                          ", " + std::to_string(datagram.size()) + " bytes arrived");
    if (datagram.size() > m.header.byte_count)
        throw HartIpError("overlong HART-IP message: the byte count is " + std::to_string(m.header.byte_count) +
                          ", " + std::to_string(datagram.size()) + " bytes arrived");
    // After the two checks the datagram's end is exactly the byte count, so the body is bytes 8 to
    // the end.
    m.body.assign(datagram.begin() + kHeaderSize, datagram.end());
    return m;
}

std::string describe(const Header& h) {
    return message_type_name(h.type) + " " + message_id_name(h.id) + ", sequence " + std::to_string(h.sequence) +
           ", status " + std::to_string(h.status) + ", " + std::to_string(h.byte_count) + " bytes";
}

void StreamReader::append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

// Call repeatedly after each append, because one append may complete several messages and each
// call takes only one. An out-of-bounds byte count throws without removing any bytes, so every
// later call throws again.
std::optional<Message> StreamReader::next() {
    if (buffer_.size() < kHeaderSize) return std::nullopt;
    const auto header = decode_header(buffer_, max_);
    if (buffer_.size() < header.byte_count) return std::nullopt;
    Message m;
    m.header = header;
    m.body.assign(buffer_.begin() + kHeaderSize, buffer_.begin() + header.byte_count);
    // Erasing byte_count bytes, at least 8, leaves the start of any next message at the front of
    // the buffer.
    buffer_.erase(buffer_.begin(), buffer_.begin() + header.byte_count);
    return m;
}

// The master type comes first, then the timer in 4 bytes. For example, 60000 ms is 0x0000EA60, so
// a primary master gives 01 00 00 EA 60.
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

namespace {

// Writes the low `width` bytes of value, most significant first, and drops any higher bytes:
// put(out, 0x1234, 2) appends 12 34.
void put(Bytes& out, std::uint64_t value, int width) {
    for (int i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads `width` bytes starting at `at` and advances `at`. There is no bounds check here, so
// callers check the length before reading.
std::uint64_t get(std::span<const std::uint8_t> in, std::size_t& at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | in[at++];
    return v;
}

// The response's fixed part is 22 bytes: first and count (1 each), power-up time (8), last
// security change (8), server status (2) and record size (2).
constexpr std::size_t kAuditHeader = 2 + 8 + 8 + 2 + 2;

}  // namespace

Bytes encode_audit_log_request(const AuditLogRequest& request) { return {request.first, request.count}; }

AuditLogRequest decode_audit_log_request(std::span<const std::uint8_t> body) {
    if (body.size() < 2)
        throw HartIpError("a read audit log request takes 2 bytes (first record and count), " +
                          std::to_string(body.size()) + " given");
    return {body[0], body[1]};
}

Bytes encode_audit_log(const AuditLog& log) {
    // The count goes out in one byte, hence the limit of 255. The message limit is tighter: 8 + 22
    // + 17 × 58 = 1016 fits, while 18 records make 1074 bytes and are refused.
    if (log.records.size() > 255 ||
        kHeaderSize + kAuditHeader + log.records.size() * kAuditRecordSize > kMaxMessageSize)
        throw HartIpError(std::to_string(log.records.size()) + " audit log records do not fit in a HART-IP message");
    Bytes out;
    out.push_back(log.first);
    out.push_back(static_cast<std::uint8_t>(log.records.size()));
    put(out, log.power_up_time, 8);
    put(out, log.last_security_change, 8);
    put(out, log.server_status, 2);
    // The record size written here is 58, the size of the fields the loop below writes for each
    // record.
    put(out, kAuditRecordSize, 2);
    for (const auto& r : log.records) {
        out.insert(out.end(), r.ipv4.begin(), r.ipv4.end());
        out.insert(out.end(), r.ipv6.begin(), r.ipv6.end());
        put(out, r.client_port, 2);
        put(out, r.server_port, 2);
        put(out, r.connect_time, 8);
        put(out, r.disconnect_time, 8);
        put(out, r.status, 2);
        put(out, r.config_count_start, 2);
        put(out, r.config_count_end, 2);
        put(out, r.publishes, 4);
        put(out, r.requests, 4);
        put(out, r.replies, 4);
    }
    return out;
}

AuditLog decode_audit_log(std::span<const std::uint8_t> body) {
    if (body.size() < kAuditHeader)
        throw HartIpError("a read audit log response takes at least " + std::to_string(kAuditHeader) + " bytes, " +
                          std::to_string(body.size()) + " given");
    AuditLog log;
    std::size_t at = 0;
    log.first = body[at++];
    const std::size_t count = body[at++];
    log.power_up_time = get(body, at, 8);
    log.last_security_change = get(body, at, 8);
    log.server_status = static_cast<std::uint16_t>(get(body, at, 2));
    const auto size = static_cast<std::size_t>(get(body, at, 2));
    // With no records the size is not checked, since nothing is read with it.
    if (count > 0 && size < kAuditRecordSize)
        throw HartIpError("an audit log record of " + std::to_string(size) + " bytes is shorter than the " +
                          std::to_string(kAuditRecordSize) + " its fields take");
    // Here at is 22 and the body is at least that long, so the subtraction cannot wrap. Count is
    // at most 255 and size at most 65535, so their product fits. Bytes after the last record are
    // ignored.
    if (body.size() - at < count * size)
        throw HartIpError("the audit log response says " + std::to_string(count) + " records of " + std::to_string(size) +
                          " bytes, " + std::to_string(body.size() - at) + " bytes follow");
    for (std::size_t k = 0; k < count; ++k) {
        const auto start = at;
        AuditRecord r;
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), 4, r.ipv4.begin());
        at += 4;
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), 16, r.ipv6.begin());
        at += 16;
        r.client_port = static_cast<std::uint16_t>(get(body, at, 2));
        r.server_port = static_cast<std::uint16_t>(get(body, at, 2));
        r.connect_time = get(body, at, 8);
        r.disconnect_time = get(body, at, 8);
        r.status = static_cast<std::uint16_t>(get(body, at, 2));
        r.config_count_start = static_cast<std::uint16_t>(get(body, at, 2));
        r.config_count_end = static_cast<std::uint16_t>(get(body, at, 2));
        r.publishes = static_cast<std::uint32_t>(get(body, at, 4));
        r.requests = static_cast<std::uint32_t>(get(body, at, 4));
        r.replies = static_cast<std::uint32_t>(get(body, at, 4));
        // Jumping from the record's start by the announced size skips anything past the 58 known
        // bytes: with a size of 60, two bytes per record are passed over.
        at = start + size;
        log.records.push_back(r);
    }
    return log;
}

std::string client_address(const AuditRecord& record) {
    // The buffer is sized for the longer IPv6 text, so either form fits.
    char text[INET6_ADDRSTRLEN] = {};
    // Any nonzero byte in the 16-byte field selects IPv6. Otherwise the 4-byte field is shown, so
    // a record with both fields zero reads as an IPv4 address.
    const bool v6 = std::any_of(record.ipv6.begin(), record.ipv6.end(), [](auto b) { return b != 0; });
    if (v6) {
        ::inet_ntop(AF_INET6, record.ipv6.data(), text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, record.ipv4.data(), text, sizeof text);
    }
    return text;
}

// Both fields are cleared first and again after each failed parse. A true result leaves the other
// form's field zero, which is the layout client_address expects, and a false result leaves both
// zero. IPv4 is tried first.
bool set_client_address(AuditRecord& record, const std::string& address) {
    record.ipv4 = {};
    record.ipv6 = {};
    if (::inet_pton(AF_INET, address.c_str(), record.ipv4.data()) == 1) return true;
    record.ipv4 = {};
    if (::inet_pton(AF_INET6, address.c_str(), record.ipv6.data()) == 1) return true;
    record.ipv6 = {};
    return false;
}

namespace {

// Appends the names of the set bits in list order, clearing each one, then shows any bits left in
// hex. For example, session status 0x29 gives "writes occurred, timed out, other bits 0x0020", and
// 0 gives "none".
std::string bits_text(std::uint16_t bits, std::initializer_list<std::pair<std::uint16_t, const char*>> names) {
    std::string out;
    for (const auto& [bit, name] : names)
        if (bits & bit) {
            out += out.empty() ? "" : ", ";
            out += name;
            bits = static_cast<std::uint16_t>(bits & ~bit);
        }
    if (bits) out += (out.empty() ? "" : ", ") + std::string("other bits 0x") + [&] {
        char t[8];
        // bits is 16-bit, so four hex digits and the terminator fit in t.
        std::snprintf(t, sizeof t, "%04X", bits);
        return std::string(t);
    }();
    return out.empty() ? "none" : out;
}

}  // namespace

std::string audit_status_text(std::uint16_t status) {
    using namespace audit_session;
    return bits_text(status, {{kWritesOccurred, "writes occurred"},
                              {kBadInitialization, "bad initialization"},
                              {kAborted, "aborted"},
                              {kTimedOut, "timed out"},
                              {kInsecure, "insecure"}});
}

// Only bits 0x1, 0x2 and 0x4 have names; any other set bit appears under "other bits".
std::string audit_server_status_text(std::uint16_t status) {
    using namespace audit_server;
    return bits_text(status, {{kSyslogNotFound, "syslog server not found"},
                              {kSyslogFailed, "syslog connection failed"},
                              {kSyslogInsecure, "syslog connection insecure"}});
}

}  // namespace hart::ip
