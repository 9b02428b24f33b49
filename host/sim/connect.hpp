// The device-address factory: the table of the transports by the scheme of the address (the
// simulated transmitter in process, HART-IP over TCP or UDP, a HART modem on a serial port), and
// the session opened over the one an address names.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/link/session.hpp"
#include "host/link/transport.hpp"

namespace host {

// The known schemes, in the order the unknown-address message lists them.
std::span<const TransportScheme> device_schemes();

// Reads an address by device_schemes(): "sim", "sim:STATEFILE", "hartip://HOST[:PORT]",
// "hartip+udp://HOST[:PORT]", "serial:PATH[,KEY=VALUE]...". Throws TransportError (Usage) for
// anything else.
std::unique_ptr<DeviceUrl> parse_device_url(std::string_view text);

// Opens the device `device` names (a device URL) and identifies it, with the link's framing (a
// serial line's preambles and master) over the options'. Fault rules (`COMMAND@N=...`) go to the
// simulated transmitter; a malformed rule, or rules for a device that is not the simulated
// transmitter, are a UsageError. Throws TransportError or SessionError when the device cannot be
// reached or identified, device::StateError for a state file that cannot be read.
std::unique_ptr<Session> open_session(DeviceModel& model, const std::string& device, const SessionOptions& options,
                                      const std::vector<std::string>& faults = {}, ConnectOptions connect = {});

}  // namespace host
