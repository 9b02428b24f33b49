// Opens the transport a device URL names: the simulated transmitter in process (with its state
// file, when one is given) or a HART-IP client.
#pragma once

#include <chrono>
#include <memory>

#include "host/transport.hpp"

namespace device {

struct ConnectOptions {
    std::chrono::milliseconds timeout{2000};  // reply (and connect) timeout
};

// Throws host::TransportError when the device cannot be reached, device::StateError for a state
// file that cannot be read.
std::unique_ptr<host::Transport> open_transport(const host::DeviceUrl& url, ConnectOptions options = {});

}  // namespace device
