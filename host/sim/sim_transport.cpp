#include "host/sim/sim_transport.hpp"

#include "device/state_file.hpp"

#include <unistd.h>

#include <thread>

namespace host {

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
