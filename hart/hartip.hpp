// HART-IP: HART messages over TCP and UDP. Every message is an 8-byte header
//
//   version (1) | message type | message id | status | sequence number (2) | byte count (2)
//
// followed by its body; numbers are most significant byte first and the byte count covers the
// header and the body. A client opens a session (session initiate), keeps it alive (keep alive),
// sends HART PDUs in it (token-passing PDU: the frame from the delimiter to the checksum, without
// preambles) and closes it (session close). A response carries the sequence number of its request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hart/codec.hpp"

namespace hart::ip {

// A message that cannot be read; the text says why.
class HartIpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kSecureVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint16_t kDefaultPort = 5094;
// The largest message either side accepts: a HART PDU takes at most 1 + 5 + 1 + 1 + 255 + 1 bytes,
// so 1024 leaves room without letting a peer make a receiver buffer without bound.
inline constexpr std::size_t kMaxMessageSize = 1024;

enum class MessageType : std::uint8_t {
    Request = 0,
    Response = 1,
    Publish = 2,
    Error = 3,
    Nak = 15,
};

enum class MessageId : std::uint8_t {
    SessionInitiate = 0,
    SessionClose = 1,
    KeepAlive = 2,
    TokenPassingPdu = 3,
    ReadAuditLog = 5,
};

// The status byte. A request carries 0; a response the outcome, in the manner of HART response
// codes: 0 success, below 8 or from 9 errors, 8 a warning (the request was taken with a change).
namespace status {
inline constexpr std::uint8_t kSuccess = 0;
inline constexpr std::uint8_t kInvalidSelection = 2;    // session initiate: unknown master type
inline constexpr std::uint8_t kTooFewDataBytes = 5;     // the body is shorter than the message needs
inline constexpr std::uint8_t kSetToNearest = 8;        // session initiate: inactivity timer adjusted
inline constexpr std::uint8_t kVersionNotSupported = 14;
inline constexpr std::uint8_t kAllSessionsInUse = 15;   // session initiate refused: no free session
inline constexpr std::uint8_t kAccessRestricted = 16;   // no session open, or one already open
inline constexpr std::uint8_t kUnknownMessage = 64;     // a message id this server does not implement
}  // namespace status

// The one-byte body of an Error message: why the server could not serve the request.
namespace error_code {
inline constexpr std::uint8_t kSessionClosed = 0;              // no session (any more) for this client
inline constexpr std::uint8_t kPrimarySessionUnavailable = 1;
inline constexpr std::uint8_t kServiceUnavailable = 2;         // the request cannot be served here
}  // namespace error_code

// "success", "all available sessions in use", ... or "status N".
std::string status_text(std::uint8_t status);
// "session closed", ... or "error code N".
std::string error_code_text(std::uint8_t code);
std::string message_type_name(MessageType type);  // "request", ... or "message type N"
std::string message_id_name(MessageId id);        // "session initiate", ... or "message id N"

struct Header {
    std::uint8_t version = kVersion;
    MessageType type = MessageType::Request;
    MessageId id = MessageId::KeepAlive;
    std::uint8_t status = status::kSuccess;
    std::uint16_t sequence = 0;
    std::uint16_t byte_count = kHeaderSize;  // header and body
};

struct Message {
    Header header;
    Bytes body;
};

// The header and body on the wire; the byte count is computed from the body. Throws HartIpError
// for a body that makes the message longer than kMaxMessageSize.
Bytes encode(const Message& message);
// Reads a header (the first 8 bytes of `bytes`). Throws HartIpError when fewer than 8 bytes are
// given or the byte count is below 8 or above `max_message`. The version is not checked here: a
// receiver answers a message of another version instead of dropping it.
Header decode_header(std::span<const std::uint8_t> bytes, std::size_t max_message = kMaxMessageSize);
// Reads a datagram that holds exactly one message. Throws HartIpError for a truncated or overlong
// datagram (its length differs from the byte count) and for what decode_header refuses.
Message decode(std::span<const std::uint8_t> datagram, std::size_t max_message = kMaxMessageSize);

// "request session initiate, sequence 1, status 0, 13 bytes".
std::string describe(const Header& header);

// Splits a byte stream into messages, holding at most one message's bytes at a time.
class StreamReader {
public:
    explicit StreamReader(std::size_t max_message = kMaxMessageSize) : max_(max_message) {}
    // Adds received bytes.
    void append(std::span<const std::uint8_t> bytes);
    // The next complete message, or nothing while it is incomplete. Throws HartIpError for a
    // header whose byte count is out of bounds: the stream cannot be resynchronised after that.
    std::optional<Message> next();
    // Bytes held of a message not yet complete.
    std::size_t pending() const { return buffer_.size(); }
    // Hands over the bytes held (the stream goes on in another form: TLS after a session
    // initiate) and holds none.
    Bytes take_rest() { return std::exchange(buffer_, {}); }

private:
    std::size_t max_;
    Bytes buffer_;
};

// The body of a session initiate request and of its response.
struct SessionInitiate {
    std::uint8_t master_type = 1;              // 1 primary master, 0 secondary master
    std::uint32_t inactivity_close_ms = 60000;  // the session ends after this long without a message
};
Bytes encode_session_initiate(const SessionInitiate& body);
// Throws HartIpError for a body shorter than 5 bytes (longer bodies are read up to 5 bytes).
SessionInitiate decode_session_initiate(std::span<const std::uint8_t> body);

// Read Audit Log (message id 5): the server's record of the sessions it served. The request names
// the first record and how many; the response repeats both (the count as given back: the records
// that follow), then the server's times and status and the records, each `record_size` bytes.
// Times are seconds since 1970-01-01 00:00 UTC, 8 bytes; every number most significant byte first.
struct AuditLogRequest {
    std::uint8_t first = 0;
    std::uint8_t count = 0;
};
// The server status bits.
namespace audit_server {
inline constexpr std::uint16_t kSyslogNotFound = 0x1;     // the syslog server's address cannot be found
inline constexpr std::uint16_t kSyslogFailed = 0x2;       // found, but the connection failed
inline constexpr std::uint16_t kSyslogInsecure = 0x4;     // the syslog connection is not secured
}  // namespace audit_server
// The session status bits.
namespace audit_session {
inline constexpr std::uint16_t kWritesOccurred = 0x1;
inline constexpr std::uint16_t kBadInitialization = 0x2;
inline constexpr std::uint16_t kAborted = 0x4;
inline constexpr std::uint16_t kTimedOut = 0x8;
inline constexpr std::uint16_t kInsecure = 0x10;
}  // namespace audit_session
// One session: the client's address (an IPv4 client in the 4-byte field and the 16-byte field
// zero, an IPv6 client the other way round), its port, the server's port, when it connected and
// disconnected (0: still connected), its status bits, the device's configuration change counter at
// its start and its end, and what passed: publish messages, requests and replies.
struct AuditRecord {
    std::array<std::uint8_t, 4> ipv4{};
    std::array<std::uint8_t, 16> ipv6{};
    std::uint16_t client_port = 0;
    std::uint16_t server_port = 0;
    std::uint64_t connect_time = 0;
    std::uint64_t disconnect_time = 0;
    std::uint16_t status = 0;
    std::uint16_t config_count_start = 0;
    std::uint16_t config_count_end = 0;
    std::uint32_t publishes = 0;
    std::uint32_t requests = 0;
    std::uint32_t replies = 0;
    bool operator==(const AuditRecord&) const = default;
};
inline constexpr std::size_t kAuditRecordSize = 58;
struct AuditLog {
    std::uint8_t first = 0;
    std::uint64_t power_up_time = 0;
    std::uint64_t last_security_change = 0;
    std::uint16_t server_status = 0;
    std::vector<AuditRecord> records;
    bool operator==(const AuditLog&) const = default;
};
Bytes encode_audit_log_request(const AuditLogRequest& request);
// Throws HartIpError for a body shorter than 2 bytes.
AuditLogRequest decode_audit_log_request(std::span<const std::uint8_t> body);
// Throws HartIpError when the records make the message longer than kMaxMessageSize.
Bytes encode_audit_log(const AuditLog& log);
// Throws HartIpError for a body shorter than its header or its records say, or a record size
// below 58 (a larger size is read: the bytes past the known fields are skipped).
AuditLog decode_audit_log(std::span<const std::uint8_t> body);
// "192.0.2.7" or "2001:db8::1" for a record's client address.
std::string client_address(const AuditRecord& record);
// Fills the client address fields from a numeric address; false when it is neither form.
bool set_client_address(AuditRecord& record, const std::string& address);
// "writes occurred, timed out" or "none".
std::string audit_status_text(std::uint16_t status);
std::string audit_server_status_text(std::uint16_t status);

}  // namespace hart::ip
