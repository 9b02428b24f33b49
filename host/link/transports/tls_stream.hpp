// Secured HART-IP under the client: TLS over a TCP stream, DTLS 1.2 over UDP datagrams, with a
// pre-shared key. It goes between the HART-IP client and the plain stream: the session initiate
// and its answer pass in clear, then secure() runs the handshake on the same connection (or
// address pair) and every later message is encrypted. Failures of the secured connection are
// NetError (System) with the reason; the handshake's are TlsError (see ByteStream::secure).
#pragma once

#include <memory>
#include <vector>

#include "hart/tls.hpp"
#include "host/link/transports/byte_stream.hpp"

namespace host {

class TlsStream : public ByteStream {
public:
    // `context`: a client context of the same kind (datagrams or a stream) as `inner`.
    TlsStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<hart::tls::Context> context);
    ~TlsStream() override;

    void connect(Deadline deadline) override;
    bool is_open() const override;
    void close() override;
    void send(std::span<const std::uint8_t> bytes, Deadline deadline) override;
    std::optional<std::size_t> receive(std::span<std::uint8_t> into, Deadline deadline) override;
    bool datagrams() const override { return inner_->datagrams(); }
    void follow_answer() override { inner_->follow_answer(); }
    void secure(Deadline deadline) override;
    bool secured() const override;
    std::string describe() const override;

private:
    void flush(Deadline deadline);

    std::unique_ptr<ByteStream> inner_;
    std::shared_ptr<hart::tls::Context> context_;
    std::unique_ptr<hart::tls::Engine> engine_;
    std::vector<std::uint8_t> plain_;  // decrypted, not yet taken
};

}  // namespace host
