// A HART-IP server's audit log: a record of each session (who, on which port, when, what passed,
// whether it wrote, how it ended, the device's configuration change counter at its start and its
// end), the last `keep` sessions kept in a file across restarts, read by clients with Read Audit
// Log (message id 5). It also reports the sessions to syslog when given one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "hart/hartip.hpp"
#include "hart/hartip_server.hpp"

namespace hart::sec {

class Syslog;

class AuditError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SessionAudit : public hart::ip::SessionObserver {
public:
    // The log in `path` (empty: in memory only), read when it exists: records of sessions a stop
    // cut off without an end are kept as aborted. Throws AuditError for a file that cannot be read
    // or does not hold an audit log.
    explicit SessionAudit(std::string path = {}, std::size_t keep = 128);

    // What the log needs from the server around it.
    void set_server_port(std::uint16_t port) { server_port_ = port; }
    // The device's configuration change counter, read at each session's start and end.
    void set_config_counter(std::function<std::uint16_t()> counter) { config_counter_ = std::move(counter); }
    void set_syslog(Syslog* syslog) { syslog_ = syslog; }
    // Receives a line when the log cannot be saved (the server goes on).
    void set_note(std::function<void(const std::string&)> note) { note_ = std::move(note); }

    // A key or password was written: the time of the last security change.
    void security_changed();
    // A client whose secured handshake failed (called by the secured transport): a record with
    // bad initialization, and a syslog message.
    void handshake_failed(const std::string& peer, const std::string& why);

    // hart::ip::SessionObserver
    void opened(hart::ip::SessionState& session) override;
    void secured(const hart::ip::SessionState& session) override;
    void handshake_failed(const hart::ip::SessionState& session, const std::string& why) override;
    void refused(const hart::ip::SessionState& session) override;
    void request(const hart::ip::SessionState& session) override;
    void replied(const hart::ip::SessionState& session, const hart::ip::Served& served) override;
    void ended(const hart::ip::SessionState& session, hart::ip::SessionEnd why) override;
    std::pair<std::uint8_t, hart::Bytes> read_audit_log(std::span<const std::uint8_t> body) override;

    // The log as a client reads it: `count` records from `first` (0 the oldest kept), as many as
    // fit one message.
    hart::ip::AuditLog read(std::size_t first, std::size_t count) const;
    std::size_t size() const;
    // The most records one response holds.
    static std::size_t max_per_message();

private:
    hart::ip::AuditRecord* find(std::uint64_t id);
    hart::ip::AuditRecord& add(const hart::ip::SessionState& session, std::uint16_t status);
    std::uint16_t counter() const;
    void save();

    std::string path_;
    std::size_t keep_;
    std::uint16_t server_port_ = 0;
    std::function<std::uint16_t()> config_counter_;
    Syslog* syslog_ = nullptr;
    std::function<void(const std::string&)> note_;
    mutable std::mutex mutex_;
    std::uint64_t power_up_ = 0;
    std::uint64_t last_security_change_ = 0;
    std::uint64_t next_id_ = 1;
    // The records, oldest first, each with the id a session holds while it is open (0: ended).
    std::deque<std::pair<std::uint64_t, hart::ip::AuditRecord>> records_;
};

}  // namespace hart::sec
