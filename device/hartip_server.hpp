// The device's side of a HART-IP server (hart/hartip_server.hpp): the PDU handler that serves a
// simulated transmitter.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "hart/hartip_server.hpp"

namespace device {

class Transmitter;

// A handler that serves a transmitter: it moves the device's clock on with real time (so its level
// moves), lets it answer, takes the preambles off its reply and, when `state_file` is given, saves
// the device's state after every request that changed it. `lock` guards the device when others
// use it too.
struct DeviceServing {
    std::mutex* lock = nullptr;
    bool follow_real_time = true;
    std::string state_file;
};
hart::ip::PduHandler serve_device(Transmitter& device, DeviceServing how = {});
// True when the request PDU writes the device's unlock parameter (how a configuration starts).
bool unlocks(std::span<const std::uint8_t> pdu);

}  // namespace device
