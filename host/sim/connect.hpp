// Opens the transport a device URL names: the simulated transmitter in process (with its state
// file, when one is given) or a HART-IP client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <string>
#include <vector>

#include "host/link/session.hpp"
#include "host/link/transport.hpp"

namespace host {

struct ConnectOptions {
    std::chrono::milliseconds timeout{2000};  // reply (and connect) timeout; a serial line keeps its own
    // Receives what a serial line hears besides the replies (burst frames, echoes, garbled messages).
    std::function<void(const std::string& line)> line_trace{};
};

// Throws TransportError when the device cannot be reached, device::StateError for a state
// file that cannot be read.
std::unique_ptr<Transport> open_transport(const DeviceUrl& url, ConnectOptions options = {});

// Opens the device `device` names (a device URL) and identifies it. Fault rules (`COMMAND@N=...`)
// go to the simulated transmitter; a malformed rule, or rules for a device that is not the
// simulated transmitter, are a UsageError. Throws TransportError or SessionError when the device
// cannot be reached or identified.
std::unique_ptr<Session> open_session(DeviceModel& model, const std::string& device, const SessionOptions& options,
                                      const std::vector<std::string>& faults = {}, ConnectOptions connect = {});

}  // namespace host
