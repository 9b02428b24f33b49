/*
 * Formats security events as RFC 5424 lines and either appends them to a file or sends them over a
 * connected UDP socket. The event methods build a text and call send. send builds the line and
 * hands it to deliver, swallowing any exception. deliver holds the mutex while it touches the
 * socket, the lookup pause, the clean-send count and the status bits, which status() reads under
 * the same lock. The UDP socket is made lazily at the first message, and made again after a failed
 * lookup once a 30-second pause has passed.
 */
#include "hart/syslog.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "hart/hartip.hpp"

namespace hart::sec {

namespace {

constexpr int kFacility = 4;  // security/authorization messages

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto t = std::chrono::system_clock::to_time_t(now);
    // The fraction of the current second, because time_t holds whole seconds only: 1700000000123
    // ms since the epoch gives 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[96];
    // With a four-digit year the stamp is 24 characters; the 96-byte buffer leaves room for larger
    // years.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return text;
}

// A header field: printable US-ASCII without spaces, "-" when empty.
std::string field(std::string text, std::size_t max) {
    // Where char is signed, bytes from 128 up are negative and fall under the first test;
    // elsewhere the second test catches them. Either way every non-printable byte and the space
    // become '_'.
    for (auto& c : text)
        if (c <= 32 || c >= 127) c = '_';
    // The cut comes after the replacement, so max counts output characters: a 60-character app
    // name keeps 48.
    if (text.size() > max) text.resize(max);
    // RFC 5424 writes "-" (its NILVALUE) for a header field with no value.
    return text.empty() ? "-" : text;
}

// The message text on one line: control characters (a line end in an identity) become spaces.
std::string one_line(std::string text) {
    // The cast keeps bytes from 128 up, such as UTF-8 sequences; only C0 controls and DEL are
    // replaced.
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    return text;
}

}  // namespace

Syslog::Syslog(const std::string& target, std::string app) : target_(target), app_(std::move(app)) {
    if (target.empty()) throw std::invalid_argument("--syslog: an empty target (udp://HOST:PORT or a file)");
    // Passing one less than the buffer size keeps a terminating zero even if the name is cut; a
    // failed call gives "-".
    char host[256] = {};
    host_ = ::gethostname(host, sizeof host - 1) == 0 ? field(host, 255) : "-";
    if (target.starts_with("udp://")) {
        udp_ = true;
        try {
            server_ = hart::net::parse_endpoint(target.substr(6), 514);
        } catch (const hart::net::NetError& e) {
            // Rewraps the error as std::invalid_argument, so callers of the constructor see one
            // exception type for a bad target.
            throw std::invalid_argument(std::string("--syslog ") + target + ": " + e.what());
        }
        // deliver only ever sets or clears the not-found and failed bits, so this insecure bit
        // stays for the object's life.
        status_ = hart::ip::audit_server::kSyslogInsecure;
    } else if (target.find("://") != std::string::npos) {
        // Any other scheme is refused, so it is not mistaken for a file name.
        throw std::invalid_argument("--syslog " + target + ": only udp://HOST:PORT or a file name");
    } else {
        file_ = target;
    }
}

std::string Syslog::describe() const { return "syslog to " + target_; }

std::uint16_t Syslog::status() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return status_;
}

std::string Syslog::line(Severity severity, std::string_view msgid, const std::string& text) const {
    // PRI is facility times 8 plus severity: Warning gives 4*8+4 = 36, written as "<36>".
    const int pri = kFacility * 8 + static_cast<int>(severity);
    // The "1" after PRI is the protocol version, and the "-" before the text says there is no
    // structured data.
    return "<" + std::to_string(pri) + ">1 " + timestamp() + " " + host_ + " " + field(app_, 48) + " " +
           std::to_string(::getpid()) + " " + field(std::string(msgid), 32) + " - " + one_line(text);
}

void Syslog::send(Severity severity, std::string_view msgid, const std::string& text) {
    try {
        // line() runs before the lock is taken; exceptions from building or delivering are both
        // dropped here.
        deliver(line(severity, msgid, text));
    } catch (...) {
        // A lost message is said through status(); the server goes on.
    }
}

void Syslog::deliver(const std::string& line) {
    using namespace hart::ip::audit_server;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!udp_) {
        const auto text = line + "\n";
        // Opening the file for each message makes it anew if it was moved or deleted; O_APPEND
        // puts each line at the current end.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        bool ok = fd >= 0;
        // A short write counts as a failure, the same as a failed open.
        if (ok) ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        // Each file write decides the failed bit: a success clears it, a failure sets it.
        status_ = static_cast<std::uint16_t>(ok ? status_ & ~kSyslogFailed : status_ | kSyslogFailed);
        return;
    }
    if (!socket_.valid()) {
        const auto now = std::chrono::steady_clock::now();
        // For 30 seconds after a failed connect, messages are dropped without another lookup.
        if (now < next_lookup_) return;  // lost: the server was not found a moment ago
        try {
            socket_ = hart::net::connect_udp(server_);
            // Only not-found is cleared here; the failed bit waits for a run of clean sends.
            status_ = static_cast<std::uint16_t>(status_ & ~kSyslogNotFound);
        } catch (const hart::net::NetError& e) {
            status_ = static_cast<std::uint16_t>(
                status_ | (e.kind() == hart::net::NetError::Kind::Address ? kSyslogNotFound : kSyslogFailed));
            next_lookup_ = now + std::chrono::seconds(30);
            return;
        }
    }
    // A connected UDP socket hears of an unreachable port (ICMP) at the next send.
    const auto n = ::send(socket_.fd(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // EAGAIN drops the message without marking a failure, and falls through to the clean-send
    // count.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        status_ |= kSyslogFailed;
        clean_sends_ = 0;
        // The error belonged to an earlier message: this one is sent again.
        if (errno == ECONNREFUSED) ::send(socket_.fd(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    // After an error, the failed bit clears at the eighth send in a row that reports no error.
    if (++clean_sends_ >= 8) status_ = static_cast<std::uint16_t>(status_ & ~kSyslogFailed);
}

void Syslog::session_opened(const std::string& peer, const std::string& identity) {
    // An empty identity marks a session opened without the secured transport.
    send(Severity::Informational, "SESSION_OPEN",
         "session opened by " + peer + (identity.empty() ? " (not secured)" : " as '" + identity + "'"));
}

void Syslog::session_closed(const std::string& peer, const std::string& how) {
    send(Severity::Informational, "SESSION_CLOSE", "session of " + peer + " ended: " + how);
}

void Syslog::handshake_failed(const std::string& peer, const std::string& why) {
    send(Severity::Warning, "HANDSHAKE_FAILED", "secured handshake with " + peer + " failed: " + why);
}

void Syslog::config_changed(const std::string& peer, unsigned counter, const std::string& device) {
    // With an empty device the text reads "configuration changed by PEER, …".
    send(Severity::Notice, "CONFIG_CHANGED",
         "configuration " + (device.empty() ? std::string() : "of " + device + " ") + "changed by " + peer +
             ", configuration change counter " + std::to_string(counter));
}

void Syslog::key_written(const std::string& peer, int slot, const std::string& identity, bool read_only) {
    send(Severity::Notice, "KEY_WRITTEN",
         "client key written by " + peer + ": slot " + std::to_string(slot) + ", identity '" + identity + "'" +
             (read_only ? ", read only" : ""));
}

}  // namespace hart::sec
