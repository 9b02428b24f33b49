// The in-process link to the simulated transmitter: request frames go straight to the device model
// and its replies come straight back. A device that stays silent, or answers later than the
// transport waits, is a timeout as on a real link; the waiting is virtual time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "device/transmitter.hpp"
#include "host/link/transport.hpp"

namespace host {

// "sim" (the simulated transmitter in process) or "sim:STATEFILE" (the same, keeping its parameters
// in the file, locked for the session's time).
struct SimUrl : DeviceUrl {
    std::string state_file;  // empty for none
    // `text` is the whole address, `rest` what follows "sim:" (nothing for "sim").
    static std::unique_ptr<DeviceUrl> read_plain(std::string_view text, std::string_view rest);
    static std::unique_ptr<DeviceUrl> read_with_state(std::string_view text, std::string_view rest);
    std::string text() const override;
    // Also throws TransportError (Usage) for a state file that cannot be locked, device::StateError
    // for one that cannot be read.
    std::unique_ptr<Transport> open(const ConnectOptions& options) const override;
};

class InProcessTransport : public Transport {
public:
    explicit InProcessTransport(std::shared_ptr<device::Transmitter> device,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~InProcessTransport() override;
    InProcessTransport(const InProcessTransport&) = delete;
    InProcessTransport& operator=(const InProcessTransport&) = delete;

    hart::Bytes exchange(std::span<const std::uint8_t> request) override;
    std::string describe() const override;

    device::Transmitter& device() { return *device_; }
    // Saves the device's state to this file after every exchange that changed it.
    void persist_to(std::string path) { state_file_ = std::move(path); }
    // Keeps an open (locked) file until the transport is closed: the state file's lock.
    void hold(int fd) { lock_fd_ = fd; }
    void close() override;
    // Waits in real time, and the device's clock moves on by as much.
    void idle(std::chrono::milliseconds wait) override;
    bool skip(std::chrono::milliseconds wait) override;
    std::optional<std::chrono::duration<double>> wire_time() const override;

private:
    std::shared_ptr<device::Transmitter> device_;
    std::chrono::milliseconds timeout_;
    std::string state_file_;
    std::uint64_t saved_revision_ = 0;
    int lock_fd_ = -1;
};

}  // namespace host
