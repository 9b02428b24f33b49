// What the HART-IP client carries its messages over: a connection to the server that takes bytes
// out and brings bytes back, either as a stream (TCP) or as datagrams (UDP). The client frames and
// checks the messages; a stream only moves bytes, so an encrypted one (TLS, DTLS) goes under the
// client as another implementation of this interface.
//
// Failures are hart::net::NetError: Address for a server that cannot be named, Refused when
// nobody listens, Timeout when connecting takes too long, Closed when the peer went, System for
// any other failure (its text says which).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "hart/net.hpp"

namespace host {

class ByteStream {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~ByteStream() = default;

    // Connects to the server (again, after close()).
    virtual void connect(Deadline deadline) = 0;
    virtual bool is_open() const = 0;
    // Closes the connection; later sends and receives fail until it connects again. Closing a
    // closed stream does nothing.
    virtual void close() = 0;
    // Sends all bytes: over a datagram link, as one datagram.
    virtual void send(std::span<const std::uint8_t> bytes, Deadline deadline) = 0;
    // Waits until bytes from the server arrive and puts them into `into`: some bytes of the stream,
    // or one datagram. Returns how many arrived (a datagram's whole length, more than `into` holds
    // when it did not fit), 0 when the server closed the stream, nothing when the deadline passed.
    virtual std::optional<std::size_t> receive(std::span<std::uint8_t> into, Deadline deadline) = 0;
    // Whether each receive is one whole datagram (else the bytes of one stream).
    virtual bool datagrams() const = 0;
    // The server has answered the session's opening: a datagram link sends from now on to where
    // that answer came from (a server may answer from another port than it was asked at).
    virtual void follow_answer() {}
    // The server has granted a secured session (HART-IP version 2): a secured stream runs its
    // handshake now, and everything after goes through it. Throws hart::tls::TlsError when the
    // handshake fails (the text says why), NetError (Timeout) when the server does not answer it.
    // A plain stream has nothing to do.
    virtual void secure(Deadline) {}
    virtual bool secured() const { return false; }
    // "TCP to 127.0.0.1:5094"
    virtual std::string describe() const = 0;
};

// A plain TCP connection or UDP socket.
class SocketStream : public ByteStream {
public:
    SocketStream(hart::net::Endpoint server, bool udp) : server_(std::move(server)), udp_(udp) {}

    void connect(Deadline deadline) override;
    bool is_open() const override { return socket_.valid(); }
    void close() override { socket_.reset(); }
    void send(std::span<const std::uint8_t> bytes, Deadline deadline) override;
    std::optional<std::size_t> receive(std::span<std::uint8_t> into, Deadline deadline) override;
    bool datagrams() const override { return udp_; }
    void follow_answer() override;
    std::string describe() const override;

private:
    hart::net::Endpoint server_;
    bool udp_;
    hart::net::Socket socket_;
    // Over UDP: the server's address, where datagrams go, and where the last one came from.
    hart::net::Address server_address_;
    hart::net::Address peer_;
    hart::net::Address last_from_;
};

}  // namespace host
