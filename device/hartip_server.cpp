#include "device/hartip_server.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "device/state_file.hpp"
#include "device/transmitter.hpp"

namespace device {

namespace {

using RealClock = std::chrono::steady_clock;

}  // namespace

bool unlocks(std::span<const std::uint8_t> pdu) {
    try {
        const auto frame = hart::decode(pdu);
        return frame.command == 175 && frame.data.size() > 2 &&
               ((frame.data[0] << 8) | frame.data[1]) == par::kOperationCode;
    } catch (const hart::FrameError&) {
        return false;
    }
}

hart::ip::PduHandler serve_device(Transmitter& device, DeviceServing how) {
    const auto start_real = RealClock::now();
    const auto start_virtual = device.clock().now();
    auto keeper = how.state_file.empty() ? nullptr : std::make_shared<StateKeeper>(device, how.state_file);
    return [&device, how, start_real, start_virtual, keeper](std::span<const std::uint8_t> pdu,
                                                              const hart::ip::SessionState&) {
        std::unique_lock<std::mutex> guard;
        if (how.lock) guard = std::unique_lock<std::mutex>(*how.lock);
        if (how.follow_real_time)
            device.clock().advance_to(start_virtual + std::chrono::duration_cast<Duration>(RealClock::now() - start_real));
        auto reply = device.handle(pdu);
        if (keeper) {
            try {
                keeper->commit();
            } catch (const std::exception&) {
                // The change is not kept (the device is back to what its file holds): the request
                // is answered as a device error (response code 6, device malfunction), never with
                // silence; later requests are answered as usual.
                if (reply.frame) {
                    try {
                        auto frame = hart::decode(*reply.frame);
                        const std::uint8_t status = frame.data.size() > 1 ? frame.data[1] : 0;
                        frame.data = {6, static_cast<std::uint8_t>(status | 0x80)};
                        reply.frame = hart::encode(frame);
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        hart::ip::Served served;
        served.delay = std::chrono::duration_cast<std::chrono::milliseconds>(reply.delay);
        served.no_device = !reply.addressed;
        if (reply.frame) {
            auto begin = std::find_if(reply.frame->begin(), reply.frame->end(), [](std::uint8_t b) { return b != hart::kPreamble; });
            served.pdu = hart::Bytes(begin, reply.frame->end());
        }
        return served;
    };
}

}  // namespace device
