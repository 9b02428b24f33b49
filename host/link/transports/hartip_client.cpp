#include "host/link/transports/hartip_client.hpp"
#include "host/link/transports/tls_stream.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include <algorithm>
#include <thread>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
using hart::ip::MessageId;
using hart::ip::MessageType;

// Responses with an earlier sequence number (late answers to requests that timed out) are
// dropped; this many in a row end the wait.
constexpr int kMaxStaleResponses = 8;

std::string status_part(std::uint8_t status) {
    return fmt::format("{} (status {})", hart::ip::status_text(status), status);
}

// "answer-time=SECONDS": 0.1 to 600 s, to the millisecond.
std::chrono::milliseconds read_answer_time(std::string_view text, std::string_view value) {
    const std::string v(value);
    std::size_t used = 0;
    double seconds = 0;
    try {
        seconds = std::stod(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (v.empty() || used != v.size() || v.find_first_not_of("0123456789.") != std::string::npos || !(seconds >= 0.1) ||
        seconds > 600)
        throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': answer-time=" + v +
                                                              ": the seconds a reply may take, 0.1 to 600 (answer-time=10)");
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::unique_ptr<DeviceUrl> read_hartip(std::string_view text, std::string_view rest, bool udp, bool secure) {
    auto url = std::make_unique<HartIpUrl>();
    url->udp = udp;
    url->secure = secure;
    // The settings follow the address: hartip://HOST:PORT,answer-time=10, and secured
    // hartips://HOST:PORT,identity=ID,key-file=FILE
    const auto comma = rest.find(',');
    for (auto at = comma; at != std::string_view::npos;) {
        const auto next = rest.find(',', at + 1);
        const auto option = rest.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        if (option.starts_with("answer-time=")) {
            url->answer_time = read_answer_time(text, option.substr(option.find('=') + 1));
        } else if (secure) {
            url->security.set(option);
        } else {
            throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': unknown HART-IP option '" +
                                                                  std::string(option) + "' (known: answer-time=SECONDS)");
        }
        at = next;
    }
    rest = rest.substr(0, comma);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    try {
        url->server = hart::net::parse_endpoint(rest, hart::ip::kDefaultPort);
    } catch (const hart::net::NetError& e) {
        throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': " + e.what());
    }
    if (url->server.port == 0) throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': port 0");
    return url;
}

}  // namespace

std::unique_ptr<DeviceUrl> HartIpUrl::read_tcp(std::string_view text, std::string_view rest) {
    return read_hartip(text, rest, false, false);
}

std::unique_ptr<DeviceUrl> HartIpUrl::read_udp(std::string_view text, std::string_view rest) {
    return read_hartip(text, rest, true, false);
}

std::unique_ptr<DeviceUrl> HartIpUrl::read_tls(std::string_view text, std::string_view rest) {
    return read_hartip(text, rest, false, true);
}

std::unique_ptr<DeviceUrl> HartIpUrl::read_dtls(std::string_view text, std::string_view rest) {
    return read_hartip(text, rest, true, true);
}

std::string HartIpUrl::text() const {
    std::string answer;
    if (answer_time) {
        const auto ms = answer_time->count();
        answer = ",answer-time=" + (ms % 1000 == 0 ? std::to_string(ms / 1000) : fmt::format("{:.3f}", ms / 1000.0));
        while (answer.back() == '0' && answer.find('.') != std::string::npos) answer.pop_back();
    }
    if (secure) return (udp ? "hartips+udp://" : "hartips://") + server.text() + security.text() + answer;
    return (udp ? "hartip+udp://" : "hartip://") + server.text() + answer;
}

std::unique_ptr<Transport> HartIpUrl::open(const ConnectOptions& options) const {
    HartIpClientOptions client;
    client.udp = udp;
    client.connect_timeout = options.timeout;
    client.reply_timeout = answer_time.value_or(options.timeout);
    if (!secure) return std::make_unique<HartIpClient>(server, client);
    std::shared_ptr<hart::tls::Context> context;
    try {
        context = hart::tls::Context::client(udp, security.client_key());
    } catch (const hart::tls::TlsError& e) {
        throw TransportError(TransportError::Kind::Usage, std::string("device '") + text() + "': " + e.what());
    }
    client.version = hart::ip::kSecureVersion;
    return std::make_unique<HartIpClient>(std::make_unique<TlsStream>(std::make_unique<SocketStream>(server, udp), context),
                                          client);
}

void HartIpSecurity::set(std::string_view option) {
    const auto eq = option.find('=');
    if (eq == std::string_view::npos)
        throw TransportError(TransportError::Kind::Usage, "secured HART-IP option '" + std::string(option) +
                                                              "': expected identity=ID, key-file=FILE or psk-form=raw|text");
    const auto key = option.substr(0, eq), value = option.substr(eq + 1);
    if (key == "identity") {
        if (value.empty() || value.size() > 128)
            throw TransportError(TransportError::Kind::Usage, "identity: 1 to 128 characters");
        identity = std::string(value);
    } else if (key == "key-file") {
        if (value.empty()) throw TransportError(TransportError::Kind::Usage, "key-file: a file name, not empty");
        key_file = std::string(value);
    } else if (key == "psk-form") {
        const auto f = hart::tls::parse_psk_form(value);
        if (!f)
            throw TransportError(TransportError::Kind::Usage,
                                 "psk-form=" + std::string(value) + ": expected raw (the key's bytes) or text (its hex text and a NUL)");
        form = *f;
    } else if (key == "key" || key == "psk") {
        throw TransportError(TransportError::Kind::Usage,
                             "a key never goes in the device address: give a key file (key-file=FILE, --psk-file) or DDHOST_PSK");
    } else {
        throw TransportError(TransportError::Kind::Usage, "unknown secured HART-IP option '" + std::string(key) +
                                                              "' (known: identity, key-file, psk-form)");
    }
}

std::string HartIpSecurity::text() const {
    std::string out;
    if (!identity.empty()) out += ",identity=" + identity;
    if (!key_file.empty()) out += ",key-file=" + key_file;
    if (form != hart::tls::PskForm::Raw) out += ",psk-form=" + std::string(hart::tls::psk_form_name(form));
    return out;
}

hart::tls::ClientKey HartIpSecurity::client_key() const {
    hart::tls::ClientKey key;
    key.form = form;
    key.identity = identity;
    if (key.identity.empty()) {
        if (const char* env = std::getenv("DDHOST_PSK_IDENTITY")) key.identity = env;
    }
    if (key.identity.empty())
        throw TransportError(TransportError::Kind::Usage,
                             "secured HART-IP needs the identity the key belongs to: --psk-identity ID (or DDHOST_PSK_IDENTITY)");
    if (key.identity.size() > 128)
        throw TransportError(TransportError::Kind::Usage, "DDHOST_PSK_IDENTITY: 1 to 128 characters");
    try {
        if (!key_file.empty()) {
            key.key = hart::tls::read_key_file(key_file);
        } else if (const char* env = std::getenv("DDHOST_PSK"); env && *env) {
            try {
                key.key = hart::tls::Key::from_hex(env);
            } catch (const hart::tls::TlsError& e) {
                throw hart::tls::TlsError(e.kind(), std::string("DDHOST_PSK: ") + e.what());
            }
        } else {
            throw TransportError(TransportError::Kind::Usage,
                                 "secured HART-IP needs a key: --psk-file FILE (the key's hex digits, chmod 600) or DDHOST_PSK");
        }
    } catch (const hart::tls::TlsError& e) {
        throw TransportError(TransportError::Kind::Usage, e.what());
    }
    return key;
}

HartIpClient::HartIpClient(const hart::net::Endpoint& server, HartIpClientOptions options)
    : HartIpClient(std::make_unique<SocketStream>(server, options.udp), options) {}

HartIpClient::HartIpClient(std::unique_ptr<ByteStream> stream, HartIpClientOptions options)
    : options_(options), stream_(std::move(stream)), reader_(options.max_message) {
    if (!stream_) throw TransportError(TransportError::Kind::Usage, "a HART-IP client needs a stream to the server");
    open_session();
}

void HartIpClient::open_session() {
    reader_ = hart::ip::StreamReader(options_.max_message);
    try {
        stream_->connect(Clock::now() + options_.connect_timeout);
    } catch (const hart::net::NetError& e) {
        const auto kind = e.kind() == hart::net::NetError::Kind::Timeout ? TransportError::Kind::Timeout
                          : e.kind() == hart::net::NetError::Kind::Address ? TransportError::Kind::Usage
                                                                            : TransportError::Kind::Refused;
        throw TransportError(kind, e.what());
    }
    last_activity_ = Clock::now();
    const auto response = transact(MessageId::SessionInitiate,
                                   hart::ip::encode_session_initiate({options_.master_type, options_.inactivity_close_ms}));
    initiate_status_ = response.header.status;
    try {
        granted_ms_ = hart::ip::decode_session_initiate(response.body).inactivity_close_ms;
    } catch (const hart::ip::HartIpError& e) {
        lose(TransportError::Kind::Malformed, std::string("the session initiate response is malformed: ") + e.what());
    }
    stream_->follow_answer();
    if (options_.version == hart::ip::kSecureVersion) {
        try {
            stream_->secure(Clock::now() + options_.reply_timeout);
        } catch (const hart::tls::TlsError& e) {
            lose(TransportError::Kind::Refused, std::string("the secured session failed: ") + e.what());
        } catch (const hart::net::NetError& e) {
            if (e.kind() == hart::net::NetError::Kind::Timeout)
                lose(TransportError::Kind::Timeout,
                     fmt::format("the secured session failed: no answer to the handshake within {} ms{}",
                                 options_.reply_timeout.count(),
                                 stream_->datagrams() ? " (over DTLS a wrong key goes unanswered: check the key and the "
                                                        "identity)"
                                                      : ""));
            lose(TransportError::Kind::Refused, std::string("the secured session failed: ") + e.what());
        }
        if (!stream_->secured()) lose(TransportError::Kind::Usage, "this stream cannot carry a secured session");
        last_activity_ = Clock::now();
    }
}

bool HartIpClient::reopen() {
    stream_->close();
    open_session();
    return true;
}

HartIpClient::~HartIpClient() {
    try {
        close();
    } catch (...) {
    }
}

std::string HartIpClient::describe() const { return "HART-IP over " + stream_->describe(); }

void HartIpClient::lose(TransportError::Kind kind, const std::string& why) {
    stream_->close();
    throw TransportError(kind, describe() + ": " + why);
}

void HartIpClient::lose(const hart::net::NetError& error) {
    if (error.kind() == hart::net::NetError::Kind::Closed)
        lose(TransportError::Kind::SessionLost, "the server closed the connection");
    if (error.kind() == hart::net::NetError::Kind::Refused)
        lose(TransportError::Kind::SessionLost, "nobody listens any more");
    lose(TransportError::Kind::SessionLost, error.what());
}

void HartIpClient::send(const hart::ip::Message& message) {
    const auto bytes = hart::ip::encode(message);
    try {
        stream_->send(bytes, Clock::now() + options_.reply_timeout);
    } catch (const hart::net::NetError& e) {
        lose(e);
    }
    last_activity_ = Clock::now();
}

hart::ip::Message HartIpClient::receive(Clock::time_point deadline) {
    const bool datagrams = stream_->datagrams();
    for (;;) {
        if (!datagrams) {
            try {
                if (auto m = reader_.next()) return *m;
            } catch (const hart::ip::HartIpError& e) {
                lose(TransportError::Kind::Malformed, std::string("malformed message: ") + e.what());
            }
        }
        std::uint8_t buffer[2048];
        std::optional<std::size_t> got;
        try {
            got = stream_->receive(buffer, deadline);
        } catch (const hart::net::NetError& e) {
            lose(e);
        }
        if (!got)
            throw TransportError(TransportError::Kind::Timeout,
                                 fmt::format("{}: no answer within {} ms", describe(), options_.reply_timeout.count()));
        const auto n = *got;
        if (datagrams) {
            if (n > sizeof buffer) lose(TransportError::Kind::Malformed, fmt::format("a datagram of {} bytes is too long", n));
            try {
                return hart::ip::decode(std::span<const std::uint8_t>(buffer, n), options_.max_message);
            } catch (const hart::ip::HartIpError& e) {
                lose(TransportError::Kind::Malformed, std::string("malformed message: ") + e.what());
            }
        }
        if (n == 0) {
            if (reader_.pending() > 0)
                lose(TransportError::Kind::SessionLost, "the server closed the connection in the middle of a message (" +
                                                            std::to_string(reader_.pending()) + " bytes received)");
            lose(TransportError::Kind::SessionLost, "the server closed the connection");
        }
        reader_.append(std::span<const std::uint8_t>(buffer, n));
    }
}

hart::ip::Message HartIpClient::transact(MessageId id, const hart::Bytes& body) {
    if (!stream_->is_open()) throw TransportError(TransportError::Kind::SessionLost, describe() + ": the session is closed");
    hart::ip::Message request;
    request.header.version = options_.version;
    request.header.type = MessageType::Request;
    request.header.id = id;
    request.header.sequence = sequence_++;
    request.body = body;
    send(request);
    const auto deadline = Clock::now() + options_.reply_timeout;
    int stale = 0;
    for (;;) {
        auto m = receive(deadline);
        const auto& h = m.header;
        // A secured session asked for and answered in version 1, or refused as a version not
        // supported: the server has no secured HART-IP. Never fall back to clear text.
        if (id == MessageId::SessionInitiate && options_.version == hart::ip::kSecureVersion &&
            (h.version != options_.version || h.status == hart::ip::status::kVersionNotSupported))
            lose(TransportError::Kind::Refused,
                 fmt::format("the server speaks HART-IP version {} only, no secured session (version 2): it answered "
                             "the session initiate with {}",
                             h.version, status_part(h.status)));
        if (h.version != options_.version)
            lose(TransportError::Kind::Malformed,
                 fmt::format("a message of HART-IP version {} (expected {})", h.version, options_.version));
        if (id == MessageId::SessionInitiate && options_.version == hart::ip::kVersion &&
            h.status == hart::ip::status::kVersionNotSupported)
            lose(TransportError::Kind::Refused, "the server refused the session: " + status_part(h.status) +
                                                    "; it may take secured sessions only (hartips://)");
        if (h.type == MessageType::Publish) continue;  // burst data is not asked for here
        if (h.sequence != request.header.sequence) {
            if (++stale > kMaxStaleResponses)
                lose(TransportError::Kind::Protocol, "too many responses out of sequence (expected " +
                                                         std::to_string(request.header.sequence) + ")");
            continue;
        }
        if (h.type == MessageType::Error || h.type == MessageType::Nak) {
            if (id == MessageId::TokenPassingPdu && h.status == hart::ip::status::kInvalidSelection) {
                last_activity_ = Clock::now();
                throw TransportError(TransportError::Kind::NoDevice,
                                     describe() + ": the server answers that no device is at the address the request names (" +
                                         hart::ip::status_text(h.status) + ", status " + std::to_string(h.status) + ")");
            }
            const std::string code =
                m.body.empty() ? "" : ", " + hart::ip::error_code_text(m.body[0]);
            if (h.status == hart::ip::status::kAccessRestricted && id != MessageId::SessionInitiate)
                lose(TransportError::Kind::SessionLost, "the server has no session for this client" + code);
            if (id == MessageId::SessionInitiate)
                lose(TransportError::Kind::Refused, "the server refused the session: " + status_part(h.status) + code);
            lose(TransportError::Kind::Protocol, "the server answered the " + hart::ip::message_id_name(id) +
                                                     " with an error: " + status_part(h.status) + code);
        }
        if (h.type != MessageType::Response)
            lose(TransportError::Kind::Protocol, "expected a response, got a " + hart::ip::message_type_name(h.type));
        if (h.id != id)
            lose(TransportError::Kind::Protocol, "the response is a " + hart::ip::message_id_name(h.id) + ", expected a " +
                                                     hart::ip::message_id_name(id));
        const bool ok = h.status == hart::ip::status::kSuccess ||
                        (id == MessageId::SessionInitiate && h.status == hart::ip::status::kSetToNearest);
        if (!ok) {
            if (id == MessageId::SessionInitiate)
                lose(TransportError::Kind::Refused, "the server refused the session: " + status_part(h.status));
            lose(TransportError::Kind::Protocol,
                 "the " + hart::ip::message_id_name(id) + " failed: " + status_part(h.status));
        }
        last_activity_ = Clock::now();
        return m;
    }
}

hart::Bytes HartIpClient::exchange(std::span<const std::uint8_t> request) {
    std::size_t start = 0;
    while (start < request.size() && request[start] == 0xFF) ++start;
    if (start == request.size()) throw TransportError(TransportError::Kind::Usage, "no frame to send");
    // Keep the session from running out between two far-apart exchanges.
    if (granted_ms_ > 0 && Clock::now() - last_activity_ > std::chrono::milliseconds(granted_ms_ / 2)) keep_alive();
    auto response = transact(MessageId::TokenPassingPdu, hart::Bytes(request.begin() + static_cast<std::ptrdiff_t>(start), request.end()));
    if (response.body.empty()) lose(TransportError::Kind::Malformed, "the token-passing PDU response carries no frame");
    return response.body;
}

void HartIpClient::keep_alive() { transact(MessageId::KeepAlive, {}); }

hart::ip::AuditLog HartIpClient::read_audit_log() {
    hart::ip::AuditLog log;
    // Records are numbered by a byte: pages from 0 until one comes back empty or the numbers end.
    for (std::size_t first = 0; first <= 255;) {
        const auto response = transact(MessageId::ReadAuditLog, hart::ip::encode_audit_log_request(
                                                                     {static_cast<std::uint8_t>(first), 255}));
        hart::ip::AuditLog page;
        try {
            page = hart::ip::decode_audit_log(response.body);
        } catch (const hart::ip::HartIpError& e) {
            lose(TransportError::Kind::Malformed, std::string("the audit log cannot be read: ") + e.what());
        }
        if (first == 0) {
            log.power_up_time = page.power_up_time;
            log.last_security_change = page.last_security_change;
            log.server_status = page.server_status;
        }
        if (page.records.empty()) break;
        first += page.records.size();
        log.records.insert(log.records.end(), page.records.begin(), page.records.end());
    }
    return log;
}

void HartIpClient::idle(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    const auto step = std::chrono::milliseconds(std::max<std::uint32_t>(granted_ms_ / 2, 50));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        if (granted_ms_ == 0) {
            std::this_thread::sleep_for(left);
            return;
        }
        std::this_thread::sleep_for(std::min(left, step));
        if (Clock::now() < until && stream_->is_open()) keep_alive();
    }
}

void HartIpClient::close() {
    if (!stream_->is_open()) return;
    auto saved = options_.reply_timeout;
    options_.reply_timeout = std::min(saved, std::chrono::milliseconds(500));
    try {
        transact(MessageId::SessionClose, {});
    } catch (const TransportError&) {
        // The session ends either way.
    }
    options_.reply_timeout = saved;
    stream_->close();
}

}  // namespace host
