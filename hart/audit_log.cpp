#include "hart/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hart/codec.hpp"
#include "hart/net.hpp"
#include "hart/syslog.hpp"

namespace hart::sec {

namespace {

using hart::ip::AuditRecord;
namespace bits = hart::ip::audit_session;

constexpr const char* kMagic = "hartip-audit-log";

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// "192.0.2.7:40123" or "[2001:db8::1]:40123" into the record's address and port.
void set_peer(AuditRecord& r, const std::string& peer) {
    std::string address = peer;
    std::string port;
    if (!peer.empty() && peer[0] == '[') {
        const auto close = peer.find(']');
        if (close != std::string::npos) {
            address = peer.substr(1, close - 1);
            if (close + 1 < peer.size() && peer[close + 1] == ':') port = peer.substr(close + 2);
        }
    } else if (const auto colon = peer.rfind(':'); colon != std::string::npos) {
        address = peer.substr(0, colon);
        port = peer.substr(colon + 1);
    }
    hart::ip::set_client_address(r, address);
    r.client_port = 0;
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos)
        r.client_port = static_cast<std::uint16_t>(std::stoul(port) & 0xFFFF);
}

template <std::size_t N>
bool read_hex(const std::string& text, std::array<std::uint8_t, N>& out) {
    if (text.size() != 2 * N || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return true;
}

}  // namespace

SessionAudit::SessionAudit(std::string path, std::size_t keep) : path_(std::move(path)), keep_(keep ? keep : 1) {
    power_up_ = now_seconds();
    if (path_.empty()) return;
    std::ifstream in(path_);
    if (!in) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return;
        throw AuditError("audit log " + path_ + ": cannot be read");
    }
    std::string line;
    int number = 1;
    const auto bad = [&] { return AuditError("audit log " + path_ + ", line " + std::to_string(number) + ": not an audit log record"); };
    if (!std::getline(in, line)) return;  // empty: a log without records
    {
        std::istringstream head(line);
        std::string magic;
        int version = 0;
        head >> magic >> version >> last_security_change_;
        if (!head || magic != kMagic || version != 1) throw AuditError("audit log " + path_ + ": not an audit log");
    }
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        std::istringstream f(line);
        std::string v4, v6;
        unsigned long long cport = 0, sport = 0, status = 0, cstart = 0, cend = 0, pub = 0, req = 0, rep = 0;
        AuditRecord r;
        f >> v4 >> v6 >> cport >> sport >> r.connect_time >> r.disconnect_time >> status >> cstart >> cend >> pub >> req >> rep;
        if (!f || !read_hex(v4, r.ipv4) || !read_hex(v6, r.ipv6) || cport > 0xFFFF || sport > 0xFFFF || status > 0xFFFF ||
            cstart > 0xFFFF || cend > 0xFFFF || pub > 0xFFFFFFFF || req > 0xFFFFFFFF || rep > 0xFFFFFFFF)
            throw bad();
        r.client_port = static_cast<std::uint16_t>(cport);
        r.server_port = static_cast<std::uint16_t>(sport);
        r.status = static_cast<std::uint16_t>(status);
        r.config_count_start = static_cast<std::uint16_t>(cstart);
        r.config_count_end = static_cast<std::uint16_t>(cend);
        r.publishes = static_cast<std::uint32_t>(pub);
        r.requests = static_cast<std::uint32_t>(req);
        r.replies = static_cast<std::uint32_t>(rep);
        if (r.disconnect_time == 0) {
            // The server stopped without ending this session (it was killed): it ended then, unseen.
            r.status |= bits::kAborted;
            r.disconnect_time = power_up_;
        }
        records_.emplace_back(0, r);
        if (records_.size() > keep_) records_.pop_front();
    }
}

std::uint16_t SessionAudit::counter() const { return config_counter_ ? config_counter_() : 0; }

AuditRecord* SessionAudit::find(std::uint64_t id) {
    if (id == 0) return nullptr;
    for (auto& [rid, r] : records_)
        if (rid == id) return &r;
    return nullptr;
}

AuditRecord& SessionAudit::add(const hart::ip::SessionState& session, std::uint16_t status) {
    AuditRecord r;
    set_peer(r, session.peer);
    r.server_port = server_port_;
    r.connect_time = now_seconds();
    r.status = status;
    // A version-2 session is secured before it serves anything (or fails its handshake).
    if (session.identity.empty() && session.version != hart::ip::kSecureVersion) r.status |= bits::kInsecure;
    r.config_count_start = r.config_count_end = counter();
    records_.emplace_back(0, r);
    while (records_.size() > keep_) records_.pop_front();
    return records_.back().second;
}

void SessionAudit::opened(hart::ip::SessionState& session) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        session.record = next_id_++;
        add(session, 0);
        records_.back().first = session.record;
        save();
    }
    // A secured session is reported once its handshake has proven who the client is.
    if (syslog_ && session.version != hart::ip::kSecureVersion) syslog_->session_opened(session.peer, session.identity);
}

void SessionAudit::secured(const hart::ip::SessionState& session) {
    if (syslog_) syslog_->session_opened(session.peer, session.identity);
}

void SessionAudit::refused(const hart::ip::SessionState& session) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto& r = add(session, bits::kBadInitialization);
        r.disconnect_time = r.connect_time;
        r.requests = 1;
        r.replies = 1;
        save();
    }
    if (syslog_) syslog_->session_closed(session.peer, "session initiate refused (bad initialization)");
}

void SessionAudit::handshake_failed(const std::string& peer, const std::string& why) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        hart::ip::SessionState session;
        session.peer = peer;
        auto& r = add(session, bits::kBadInitialization);
        r.disconnect_time = r.connect_time;
        save();
    }
    if (syslog_) syslog_->handshake_failed(peer, why);
}

void SessionAudit::handshake_failed(const hart::ip::SessionState& session, const std::string& why) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto* r = find(session.record);
        if (!r) {
            r = &add(session, 0);
            r->disconnect_time = r->connect_time;
        }
        r->status |= bits::kBadInitialization;
        save();
    }
    if (syslog_) syslog_->handshake_failed(session.peer, why);
}

void SessionAudit::request(const hart::ip::SessionState& session) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto* r = find(session.record)) ++r->requests;
}

void SessionAudit::replied(const hart::ip::SessionState& session, const hart::ip::Served& served) {
    unsigned count = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto* r = find(session.record);
        if (!r) return;
        ++r->replies;
        if (!served.wrote) return;
        r->status |= bits::kWritesOccurred;
        r->config_count_end = counter();
        // A gateway's syslog line gives the counter of the device that changed.
        count = served.device.empty() ? r->config_count_end : served.config_counter;
        save();
    }
    if (syslog_) syslog_->config_changed(session.peer, count, served.device);
}

void SessionAudit::ended(const hart::ip::SessionState& session, hart::ip::SessionEnd why) {
    std::string how;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto* r = find(session.record);
        if (!r) return;
        r->disconnect_time = now_seconds();
        r->config_count_end = counter();
        switch (why) {
            case hart::ip::SessionEnd::Closed: how = "closed by the client"; break;
            case hart::ip::SessionEnd::TimedOut: how = "timed out"; r->status |= bits::kTimedOut; break;
            case hart::ip::SessionEnd::Aborted: how = "aborted"; r->status |= bits::kAborted; break;
            case hart::ip::SessionEnd::Stopped: how = "the server stopped"; break;
        }
        for (auto& [id, rec] : records_)
            if (id == session.record) id = 0;
        save();
    }
    if (syslog_) syslog_->session_closed(session.peer, how);
}

void SessionAudit::security_changed() {
    std::lock_guard<std::mutex> guard(mutex_);
    last_security_change_ = now_seconds();
    save();
}

std::size_t SessionAudit::max_per_message() {
    return (hart::ip::kMaxMessageSize - hart::ip::kHeaderSize - 22) / hart::ip::kAuditRecordSize;
}

std::size_t SessionAudit::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_.size();
}

hart::ip::AuditLog SessionAudit::read(std::size_t first, std::size_t count) const {
    std::lock_guard<std::mutex> guard(mutex_);
    hart::ip::AuditLog log;
    log.first = static_cast<std::uint8_t>(std::min<std::size_t>(first, 255));
    log.power_up_time = power_up_;
    log.last_security_change = last_security_change_;
    log.server_status = syslog_ ? syslog_->status() : 0;
    count = std::min(count, max_per_message());
    for (std::size_t i = first; i < records_.size() && log.records.size() < count; ++i) log.records.push_back(records_[i].second);
    return log;
}

std::pair<std::uint8_t, hart::Bytes> SessionAudit::read_audit_log(std::span<const std::uint8_t> body) {
    if (body.size() < 2) return {hart::ip::status::kTooFewDataBytes, {}};
    const auto asked = hart::ip::decode_audit_log_request(body);
    if (asked.first > size()) return {hart::ip::status::kInvalidSelection, {}};
    return {hart::ip::status::kSuccess, hart::ip::encode_audit_log(read(asked.first, asked.count))};
}

void SessionAudit::save() {
    if (path_.empty()) return;
    std::string text = std::string(kMagic) + " 1 " + std::to_string(last_security_change_) + "\n";
    for (const auto& [id, r] : records_) {
        text += hart::hex_digits(r.ipv4) + " " + hart::hex_digits(r.ipv6) + " " + std::to_string(r.client_port) + " " +
                std::to_string(r.server_port) + " " + std::to_string(r.connect_time) + " " +
                std::to_string(r.disconnect_time) + " " + std::to_string(r.status) + " " +
                std::to_string(r.config_count_start) + " " + std::to_string(r.config_count_end) + " " +
                std::to_string(r.publishes) + " " + std::to_string(r.requests) + " " + std::to_string(r.replies) + "\n";
    }
    const auto temp = path_ + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && net::write_fully(fd, text);
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        if (note_) note_("the audit log " + path_ + " cannot be saved: " + std::strerror(errno));
    }
}

}  // namespace hart::sec
