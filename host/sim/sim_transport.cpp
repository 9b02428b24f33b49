#include "host/sim/sim_transport.hpp"

#include "device/state_file.hpp"

#include <unistd.h>

#include <iostream>
#include <thread>

namespace host {

namespace {

// Locks the state file's lock file beside it for the session's time, so that two tools on one
// simulated transmitter take turns instead of losing each other's writes. A tool that has to wait
// says for which process.
int lock_state(const std::string& state_file) {
    try {
        device::StateLock lock(state_file, [&](const std::string& who) {
            std::cerr << "waiting for the simulated transmitter '" << state_file << "', in use by process " << who << '\n';
        });
        return lock.release();
    } catch (const device::StateError& e) {
        throw TransportError(TransportError::Kind::Usage, e.what());
    }
}

}  // namespace

std::unique_ptr<DeviceUrl> SimUrl::read_plain(std::string_view, std::string_view) { return std::make_unique<SimUrl>(); }

std::unique_ptr<DeviceUrl> SimUrl::read_with_state(std::string_view text, std::string_view rest) {
    auto url = std::make_unique<SimUrl>();
    url->state_file = std::string(rest);
    if (url->state_file.empty())
        throw TransportError(TransportError::Kind::Usage, "'" + std::string(text) + "' names no state file");
    return url;
}

std::string SimUrl::text() const { return state_file.empty() ? "sim" : "sim:" + state_file; }

std::unique_ptr<Transport> SimUrl::open(const ConnectOptions& options) const {
    auto device = std::make_shared<device::Transmitter>();
    int lock = -1;
    if (!state_file.empty()) {
        lock = lock_state(state_file);  // before the state is read
        try {
            device::load_state(*device, state_file);
        } catch (...) {
            ::close(lock);
            throw;
        }
    }
    auto transport = std::make_unique<InProcessTransport>(device, options.timeout);
    if (!state_file.empty()) {
        transport->persist_to(state_file);
        transport->hold(lock);
    }
    return transport;
}

InProcessTransport::InProcessTransport(std::shared_ptr<device::Transmitter> device, std::chrono::milliseconds timeout)
    : device_(std::move(device)), timeout_(timeout), saved_revision_(device_->revision()) {}

InProcessTransport::~InProcessTransport() { close(); }

void InProcessTransport::close() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

void InProcessTransport::idle(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    device_->clock().advance(wait);
}

bool InProcessTransport::skip(std::chrono::milliseconds wait) {
    device_->clock().advance(wait);
    return true;
}

std::optional<std::chrono::duration<double>> InProcessTransport::wire_time() const {
    return std::chrono::duration<double>(device_->wire_total());
}

std::string InProcessTransport::describe() const { return "simulated transmitter (in process)"; }

hart::Bytes InProcessTransport::exchange(std::span<const std::uint8_t> request) {
    auto reply = device_->handle(request);
    if (!state_file_.empty() && device_->revision() != saved_revision_) {
        device::save_state(*device_, state_file_);
        saved_revision_ = device_->revision();
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(reply.delay);
    if (!reply.frame || waited > timeout_) {
        // The host waited its time for nothing.
        if (!reply.frame) device_->clock().advance(timeout_);
        throw TransportError(TransportError::Kind::Timeout,
                                   "the simulated transmitter did not answer within " +
                                       std::to_string(timeout_.count()) + " ms");
    }
    return *reply.frame;
}

}  // namespace host
