#include "host/link/transports/tls_stream.hpp"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

using State = hart::tls::Engine::State;

}  // namespace

TlsStream::TlsStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<hart::tls::Context> context)
    : inner_(std::move(inner)), context_(std::move(context)) {}

TlsStream::~TlsStream() = default;

void TlsStream::connect(Deadline deadline) {
    engine_.reset();
    plain_.clear();
    inner_->connect(deadline);
}

bool TlsStream::is_open() const {
    return inner_->is_open() && (!engine_ || engine_->state() == State::Open || engine_->state() == State::Handshake);
}

bool TlsStream::secured() const { return engine_ && engine_->state() == State::Open; }

void TlsStream::close() {
    // Over a stream the peer is told the connection ends; a datagram session ended with its
    // session close already.
    if (engine_ && engine_->state() == State::Open && inner_->is_open() && !datagrams()) {
        engine_->shutdown();
        try {
            flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        } catch (const hart::net::NetError&) {
            // Closing either way.
        }
    }
    engine_.reset();
    plain_.clear();
    inner_->close();
}

void TlsStream::flush(Deadline deadline) {
    for (const auto& chunk : engine_->take_output()) inner_->send(chunk, deadline);
}

void TlsStream::send(std::span<const std::uint8_t> bytes, Deadline deadline) {
    if (!engine_) {
        inner_->send(bytes, deadline);  // the session initiate, before the handshake
        return;
    }
    try {
        engine_->write(bytes);
    } catch (const hart::tls::TlsError& e) {
        throw hart::net::NetError(hart::net::NetError::Kind::System, std::string("secured connection failed: ") + e.what());
    }
    flush(deadline);
}

std::optional<std::size_t> TlsStream::receive(std::span<std::uint8_t> into, Deadline deadline) {
    if (!engine_) return inner_->receive(into, deadline);
    for (;;) {
        if (!plain_.empty()) {
            if (datagrams()) {
                // One record is one message, as one datagram is.
                const auto n = plain_.size();
                std::memcpy(into.data(), plain_.data(), std::min(n, into.size()));
                plain_.clear();
                return n;
            }
            const auto n = std::min(plain_.size(), into.size());
            std::memcpy(into.data(), plain_.data(), n);
            plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
            return n;
        }
        if (auto plain = engine_->read()) {
            plain_ = std::move(*plain);
            continue;
        }
        flush(deadline);  // alerts, acknowledgements
        if (engine_->state() == State::Closed) return 0;
        if (engine_->state() == State::Failed)
            throw hart::net::NetError(hart::net::NetError::Kind::System, "secured connection failed: " + engine_->failure());
        std::uint8_t buffer[4096];
        const auto got = inner_->receive(buffer, deadline);
        if (!got) return std::nullopt;
        if (*got == 0 && !datagrams()) return 0;
        if (*got > sizeof buffer) continue;  // no record of ours is that long
        engine_->feed(std::span<const std::uint8_t>(buffer, *got));
    }
}

void TlsStream::secure(Deadline deadline) {
    engine_ = std::make_unique<hart::tls::Engine>(context_);
    for (;;) {
        const auto state = engine_->handshake();
        flush(deadline);
        if (state == State::Open) return;
        if (state != State::Handshake) throw hart::tls::TlsError(engine_->failure_kind(), engine_->failure());
        // Over UDP a flight that went unanswered is sent again when its timer runs out.
        auto wait = deadline;
        if (const auto in = engine_->retransmit_in()) wait = std::min(deadline, std::chrono::steady_clock::now() + *in);
        std::uint8_t buffer[4096];
        const auto got = inner_->receive(buffer, wait);
        if (!got) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw hart::net::NetError(hart::net::NetError::Kind::Timeout, "no answer to the handshake");
            engine_->retransmit();
            continue;
        }
        if (*got == 0 && !datagrams())
            throw hart::tls::TlsError(hart::tls::TlsError::Kind::Protocol, "the server closed the connection in the handshake");
        if (*got > sizeof buffer) continue;
        engine_->feed(std::span<const std::uint8_t>(buffer, *got));
    }
}

std::string TlsStream::describe() const {
    std::string text = inner_->describe() + (datagrams() ? ", DTLS" : ", TLS");
    return text;
}

}  // namespace host
