// Security events of a HART-IP server as syslog messages (RFC 5424), sent to a syslog server over
// UDP ("udp://HOST:PORT") or appended to a file. A syslog server that cannot be found or reached
// never stops the server: the message is lost, and status() says why for the audit log.
//
//   <PRI>1 2026-12-14T09:30:00.123Z HOST ktvsim PID MSGID - text
//
// The facility is security/authorization (4); the severity follows the event.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "hart/net.hpp"

namespace hart::sec {

enum class Severity : std::uint8_t { Warning = 4, Notice = 5, Informational = 6 };

class Syslog {
public:
    // `target` is "udp://HOST:PORT" (port 514 when none is given) or a file name. Throws
    // std::invalid_argument for a target that cannot be read (an empty one, a bad port); a server
    // that cannot be found now is tried again at each message.
    explicit Syslog(const std::string& target, std::string app = "ktvsim");

    // One message; never throws.
    void send(Severity severity, std::string_view msgid, const std::string& text);

    // The events a server reports.
    void session_opened(const std::string& peer, const std::string& identity);
    void session_closed(const std::string& peer, const std::string& how);
    // A client whose secured handshake failed (called by the secured transport).
    void handshake_failed(const std::string& peer, const std::string& why);
    // `device` names the device that changed (a gateway's; empty: the server's one device).
    void config_changed(const std::string& peer, unsigned counter, const std::string& device = {});
    void key_written(const std::string& peer, int slot, const std::string& identity, bool read_only);

    // The audit log's server status bits (hart::ip::audit_server): not found, connection failed,
    // insecure (plain UDP).
    std::uint16_t status() const;
    std::string describe() const;  // "syslog to udp://127.0.0.1:514", "syslog to FILE"

    // The line `send` makes (without the line end), for tests.
    std::string line(Severity severity, std::string_view msgid, const std::string& text) const;

private:
    void deliver(const std::string& line);

    std::string target_;
    std::string app_;
    std::string host_;
    bool udp_ = false;
    hart::net::Endpoint server_;
    std::string file_;
    mutable std::mutex mutex_;
    hart::net::Socket socket_;
    std::uint16_t status_ = 0;
    // A server not found is looked up again after a pause (a name service that does not answer
    // would hold the server up at every message otherwise).
    std::chrono::steady_clock::time_point next_lookup_{};
    // Messages sent since the network last said that nobody takes them: the bit "connection
    // failed" stays until a run of them went out without that.
    int clean_sends_ = 0;
};

}  // namespace hart::sec
