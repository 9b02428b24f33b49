// The few POSIX socket operations the HART-IP client and server need: endpoints, connecting and
// listening with time limits, waiting, sending whole buffers. Every failure is a NetError whose
// text names the peer and the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace hart::net {

class NetError : public std::runtime_error {
public:
    enum class Kind {
        Address,  // a host or port that cannot be used
        Refused,  // nobody listens there
        Timeout,  // no progress within the time allowed
        Closed,   // the peer closed the connection
        System,   // any other failure of the socket layer
    };
    NetError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

using Millis = std::chrono::milliseconds;

// A socket descriptor, closed when the object goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string text() const;  // "127.0.0.1:5094", "[::1]:5094"
};

// "HOST", "HOST:PORT", "[V6ADDRESS]:PORT"; an empty host is refused. Throws NetError (Address).
Endpoint parse_endpoint(std::string_view text, std::uint16_t default_port);

// A socket address with its length.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    std::string text() const;  // numeric "127.0.0.1:40123"
};
// Resolves the endpoint (numeric addresses and host names) for TCP or UDP.
Address resolve(const Endpoint& endpoint, bool udp);

// A connected TCP socket; Refused when nobody listens, Timeout when the connection takes longer.
Socket connect_tcp(const Endpoint& endpoint, Millis timeout);
// A UDP socket connected to the endpoint (so only its datagrams arrive).
Socket connect_udp(const Endpoint& endpoint);
// An unconnected UDP socket for datagrams to `to` and from any port of its host. Errors the
// network reports (nobody listens at the port) still end a wait on it and fail the next receive.
Socket open_udp(const Address& to);
// True when both addresses name the same host, whatever their ports.
bool same_host(const Address& a, const Address& b);
// A listening TCP socket or a bound UDP socket; port 0 takes a free port.
Socket listen(const Endpoint& endpoint, bool udp, int backlog = 8);
// The local port a socket is bound to.
std::uint16_t local_port(const Socket& socket);

// Waits until `fd` has data (or its peer closed); false when `timeout` passes first.
bool wait_readable(int fd, Millis timeout);
// Sends all bytes of a stream, waiting at most `timeout` in all. Closed when the peer went.
void send_all(int fd, std::span<const std::uint8_t> bytes, Millis timeout);
// Sends one datagram (to the connected peer, or to `to` when given).
void send_datagram(int fd, std::span<const std::uint8_t> bytes, const Address* to = nullptr);

// The text of an errno value.
std::string error_text(int error);

// Writes all of `text` to a file, going on after interruptions; false on an error (errno says which).
bool write_fully(int fd, std::string_view text);

// Raises this process's limit of open files (sockets among them) towards `needed`, as far as the
// system allows; returns the limit now in force (`needed` or more when it was enough).
std::size_t raise_open_files(std::size_t needed);

}  // namespace hart::net
