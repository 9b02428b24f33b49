#include "host/link/transports/byte_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace host {

namespace {

hart::net::Millis left_until(ByteStream::Deadline deadline) {
    return std::max(hart::net::Millis(0), std::chrono::duration_cast<hart::net::Millis>(deadline - std::chrono::steady_clock::now()));
}

}  // namespace

void SocketStream::connect(Deadline deadline) {
    socket_.reset();
    if (udp_) {
        server_address_ = hart::net::resolve(server_, true);
        peer_ = server_address_;
        socket_ = hart::net::open_udp(server_address_);
    } else {
        socket_ = hart::net::connect_tcp(server_, left_until(deadline));
    }
}

void SocketStream::send(std::span<const std::uint8_t> bytes, Deadline deadline) {
    if (udp_)
        hart::net::send_datagram(socket_.fd(), bytes, &peer_);
    else
        hart::net::send_all(socket_.fd(), bytes, left_until(deadline));
}

std::optional<std::size_t> SocketStream::receive(std::span<std::uint8_t> into, Deadline deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<hart::net::Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !hart::net::wait_readable(socket_.fd(), left)) return std::nullopt;
        hart::net::Address from;
        from.length = sizeof from.storage;
        const ssize_t n = ::recvfrom(socket_.fd(), into.data(), into.size(), udp_ ? MSG_TRUNC : 0,
                                     udp_ ? reinterpret_cast<sockaddr*>(&from.storage) : nullptr,
                                     udp_ ? &from.length : nullptr);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ECONNREFUSED) throw hart::net::NetError(hart::net::NetError::Kind::Refused, "nobody listens any more");
            throw hart::net::NetError(hart::net::NetError::Kind::System, "cannot receive: " + hart::net::error_text(errno));
        }
        if (udp_) {
            from.family = from.storage.ss_family;
            if (!hart::net::same_host(from, server_address_)) continue;  // not the server's
            last_from_ = from;
        }
        return static_cast<std::size_t>(n);
    }
}

void SocketStream::follow_answer() {
    if (udp_) peer_ = last_from_;
}

std::string SocketStream::describe() const { return std::string(udp_ ? "UDP" : "TCP") + " to " + server_.text(); }

}  // namespace host
