// The device's side of a HART-IP server (hart/hartip_server.hpp): the PDU handler that serves a
// simulated transmitter.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "hart/hartip_server.hpp"

namespace hart::sec {
class KeyStore;
class SessionAudit;
class Syslog;
}  // namespace hart::sec

namespace device {

class Transmitter;
struct Reply;

// A handler that serves a transmitter: it moves the device's clock on with real time (so its level
// moves), lets it answer, takes the preambles off its reply and, when `state_file` is given, saves
// the device's state after every request that changed it. `lock` guards the device when others
// use it too.
struct DeviceServing {
    std::mutex* lock = nullptr;
    bool follow_real_time = true;
    std::string state_file;
};
// The server's security acts in the handler too, on what the session says of its client: a client
// that may only read is refused every command that writes (response code 16, access restricted, the
// device unchanged); client keys are written with extended command 542 by the security manager
// alone (a secured session with the key of slot 0), into `keys`; `audit` hears of key changes,
// `syslog` of key changes.
struct DeviceSecurity {
    hart::sec::KeyStore* keys = nullptr;  // none: 541 and 542 are not implemented
    hart::sec::SessionAudit* audit = nullptr;
    hart::sec::Syslog* syslog = nullptr;
    // Receives a line per security event (a refused write, a key written).
    std::function<void(const std::string&)> log;
    // The device as the log lines name it (a gateway's devices); empty: the server's one device.
    std::string device;
};
hart::ip::PduHandler serve_device(Transmitter& device, DeviceServing how = {}, DeviceSecurity security = {});
// The device's answer to one request in a client's session: with the session's front end (the
// read-only client's refusals and, with `security.keys`, the key commands) for that request alone,
// taken off again also when the device fails on it.
Reply handle_in_session(Transmitter& device, std::span<const std::uint8_t> request, const DeviceSecurity& security,
                        const hart::ip::SessionState& session);
// True when the request PDU writes the device's unlock parameter (how a configuration starts).
bool unlocks(std::span<const std::uint8_t> pdu);

}  // namespace device
