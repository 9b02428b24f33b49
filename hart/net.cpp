/*
 * Wraps POSIX sockets for the HART-IP code: parsing and printing endpoints, resolving them,
 * connecting over TCP within a timeout, opening UDP and listening sockets, and sending or waiting
 * against a deadline. Each failure is thrown as NetError whose kind separates bad addresses,
 * refusals, timeouts, closed peers and other system errors, so callers can react by kind. Waits
 * are computed from a fixed deadline with remaining_ms, so retries after a signal or a partial
 * send never extend the total time. Socket owns its descriptor and closes it on reset.
 */
#include "hart/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hart::net {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as waiting forever.
    return left < 0 ? 0 : static_cast<int>(left);
}

void set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    // When the flags cannot be read the descriptor is left as it is.
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

Socket make_socket(int family, bool udp, const std::string& peer) {
    // SOCK_CLOEXEC keeps the socket from being inherited by a program started with exec.
    int fd = ::socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) throw NetError(NetError::Kind::System, "cannot open a socket for " + peer + ": " + error_text(errno));
    return Socket(fd);
}

}  // namespace

void Socket::reset() {
    if (fd_ >= 0) ::close(fd_);
    // -1 marks no descriptor, so a second reset closes nothing.
    fd_ = -1;
}

std::string error_text(int error) { return std::strerror(error); }

std::string Endpoint::text() const {
    // An IPv6 host is bracketed so its colons are not read as the port's: "::1" and 5094 give
    // "[::1]:5094".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Endpoint parse_endpoint(std::string_view text, std::uint16_t default_port) {
    Endpoint e;
    e.port = default_port;
    std::string_view port_text;
    // A bracketed host may be followed by ":port" or nothing; "[::1]" keeps the default port.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos)
            throw NetError(NetError::Kind::Address, "'" + std::string(text) + "': missing ']' after the address");
        e.host = std::string(text.substr(1, close - 1));
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                throw NetError(NetError::Kind::Address, "'" + std::string(text) + "': expected ':' and a port after ']'");
            port_text = rest.substr(1);
            if (port_text.empty()) throw NetError(NetError::Kind::Address, "'" + std::string(text) + "': empty port");
        }
    } else {
        auto colon = text.rfind(':');
        // A single colon separates host and port; text with several, as "fe80::1", is taken whole
        // as an IPv6 host with the default port.
        if (colon != std::string_view::npos && text.find(':') == colon) {
            e.host = std::string(text.substr(0, colon));
            port_text = text.substr(colon + 1);
            if (port_text.empty()) throw NetError(NetError::Kind::Address, "'" + std::string(text) + "': empty port");
        } else {
            e.host = std::string(text);
        }
    }
    if (e.host.empty()) throw NetError(NetError::Kind::Address, "'" + std::string(text) + "': no host");
    if (!port_text.empty()) {
        unsigned long port = 0;
        for (char c : port_text) {
            // Checking before each digit is added keeps a long digit string from overflowing:
            // "999999" is refused at its sixth digit.
            if (c < '0' || c > '9' || port > 65535)
                throw NetError(NetError::Kind::Address, "'" + std::string(text) + "': the port must be 0 to 65535");
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        // Catches the last digit: "65536" leaves the loop as 65536 and is refused.
        if (port > 65535)
            throw NetError(NetError::Kind::Address, "'" + std::string(text) + "': the port must be 0 to 65535");
        e.port = static_cast<std::uint16_t>(port);
    }
    return e;
}

std::string Address::text() const {
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

Address resolve(const Endpoint& endpoint, bool udp) {
    addrinfo hints{};
    // Either IPv4 or IPv6, whichever the resolver returns first; only that first address is used.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto port = std::to_string(endpoint.port);
    int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr)
        throw NetError(NetError::Kind::Address,
                       "cannot resolve '" + endpoint.host + "': " + (rc != 0 ? ::gai_strerror(rc) : "no address"));
    Address a;
    std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
    a.length = found->ai_addrlen;
    a.family = found->ai_family;
    ::freeaddrinfo(found);
    return a;
}

Socket connect_tcp(const Endpoint& endpoint, Millis timeout) {
    const auto address = resolve(endpoint, false);
    const auto peer = endpoint.text();
    auto s = make_socket(address.family, false, peer);
    // Non-blocking so the connect returns at once and the wait below is bounded by the timeout.
    set_nonblocking(s.fd(), true);
    int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    if (rc != 0 && errno != EINPROGRESS) {
        const int e = errno;
        throw NetError(e == ECONNREFUSED ? NetError::Kind::Refused : NetError::Kind::System,
                       "cannot connect to " + peer + ": " + error_text(e));
    }
    // EINPROGRESS: the connection completes in the background; the socket becomes writable when it
    // ends, and SO_ERROR then tells whether it succeeded.
    if (rc != 0) {
        pollfd p{s.fd(), POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n == 0)
            throw NetError(NetError::Kind::Timeout,
                           "cannot connect to " + peer + ": no answer within " + std::to_string(timeout.count()) + " ms");
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
        // When poll itself failed, its errno is what is reported.
        if (n < 0) error = errno;
        if (error != 0)
            throw NetError(error == ECONNREFUSED ? NetError::Kind::Refused : NetError::Kind::System,
                           "cannot connect to " + peer + ": " + error_text(error));
    }
    // Callers get a blocking socket back.
    set_nonblocking(s.fd(), false);
    return s;
}

Socket connect_udp(const Endpoint& endpoint) {
    const auto address = resolve(endpoint, true);
    auto s = make_socket(address.family, true, endpoint.text());
    // Connecting a UDP socket fixes its peer, so send needs no address and an earlier ICMP
    // rejection comes back as ECONNREFUSED.
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
        throw NetError(NetError::Kind::System, "cannot address " + endpoint.text() + ": " + error_text(errno));
    return s;
}

Socket open_udp(const Address& to) {
    auto s = make_socket(to.family, true, to.text());
    // Without this an unconnected socket never hears that nobody listens.
    int one = 1;
    if (to.family == AF_INET6)
        ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
    else
        ::setsockopt(s.fd(), IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    return s;
}

bool same_host(const Address& a, const Address& b) {
    // Ports are ignored; addresses of different families never match, so an IPv4 address and its
    // IPv4-mapped IPv6 form differ.
    if (a.family != b.family) return false;
    if (a.family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&b.storage)->sin_addr.s_addr;
    if (a.family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

Socket listen(const Endpoint& endpoint, bool udp, int backlog) {
    const auto address = resolve(endpoint, udp);
    auto s = make_socket(address.family, udp, endpoint.text());
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
        throw NetError(NetError::Kind::Address, "cannot listen on " + endpoint.text() + ": " + error_text(errno));
    // A datagram socket only binds; listen applies to TCP alone.
    if (!udp && ::listen(s.fd(), backlog) != 0)
        throw NetError(NetError::Kind::System, "cannot listen on " + endpoint.text() + ": " + error_text(errno));
    return s;
}

// Reads back the port the kernel chose after binding to port 0; 0 when it cannot be read.
std::uint16_t local_port(const Socket& socket) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

bool wait_readable(int fd, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        // Only EINTR is retried, with the time left to the same deadline.
        if (errno != EINTR) throw NetError(NetError::Kind::System, "cannot wait for data: " + error_text(errno));
    }
}

void send_all(int fd, std::span<const std::uint8_t> bytes, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT keeps each call from blocking, so the deadline is the only bound on the
        // whole send; MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            int left = remaining_ms(deadline);
            // The deadline covers every partial send together: a peer that stops taking data after
            // half the bytes still ends the call on time.
            if (left == 0 || ::poll(&p, 1, left) == 0)
                throw NetError(NetError::Kind::Timeout, "cannot send: the peer takes no data");
            continue;
        }
        const int e = errno;
        if (e == EPIPE || e == ECONNRESET) throw NetError(NetError::Kind::Closed, "the peer closed the connection");
        throw NetError(NetError::Kind::System, "cannot send: " + error_text(e));
    }
}

void send_datagram(int fd, std::span<const std::uint8_t> bytes, const Address* to) {
    ssize_t n = to ? ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to->storage), to->length)
                   : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // An ECONNREFUSED here comes from an earlier datagram that found no listener and is reported
    // as a refusal.
    if (n < 0) {
        const int e = errno;
        throw NetError(e == ECONNREFUSED ? NetError::Kind::Refused : NetError::Kind::System,
                       "cannot send a datagram: " + error_text(e));
    }
}

bool write_fully(int fd, std::string_view text) {
    std::size_t done = 0;
    // Short writes continue from where they stopped and EINTR retries; any other failure, or a
    // write of 0 bytes, returns false with errno left for the caller.
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            return false;
    }
    return true;
}

std::size_t raise_open_files(std::size_t needed) {
    const auto wanted = static_cast<rlim_t>(needed);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    // Returns the limit now in force, which may be below `needed`, or 0 when it cannot be read.
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return needed;
    rlimit raised = files;
    // Raised only as far as the hard limit allows: with 1024 of 4096 and 10000 needed, 4096 is set
    // and returned; a failed setrlimit returns the old 1024.
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
    if (raised.rlim_cur > files.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    return static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace hart::net
