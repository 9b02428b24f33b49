/*
 * Adapts a simulated transmitter to the HART-IP server's PDU handler. serve_device builds a
 * closure that, on each request, takes the optional lock and moves the device's clock on by the
 * real time elapsed. It then hands the request to handle_in_session, which installs the session's
 * front end (built by front_end) for that one call and clears it afterwards. A change in the
 * device's revision marks the request as a write, and an optional StateKeeper commits it to the
 * state file. A failed commit turns the reply into a device error, and the reply leaves with its
 * preambles stripped.
 */
#include "device/hartip_server.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "device/state_file.hpp"
#include "device/transmitter.hpp"
#include "hart/audit_log.hpp"
#include "hart/keystore.hpp"
#include "hart/syslog.hpp"

namespace device {

namespace {

using RealClock = std::chrono::steady_clock;

// The front end of the device for one request in one session: the read-only client's refusals
// and the key commands.
FrontEnd front_end(const DeviceSecurity& how, const hart::ip::SessionState& session) {
    FrontEnd front;
    // Each line is prefixed with the peer and, when the device has a name, with that name, giving
    // "peer: device: line"; with no log sink set, nothing is written.
    const auto note = [&how, &session](const std::string& line) {
        if (how.log) how.log(session.peer + ": " + (how.device.empty() ? std::string() : how.device + ": ") + line);
    };
    // Returns 0 to let the command through. Only a command that writes_device judges a write,
    // arriving in a read-only session, gets kAccessRestricted and a log line.
    front.refuse = [&session, note](std::uint8_t command, std::span<const std::uint8_t> data) -> std::uint8_t {
        if (!session.read_only || !writes_device(command, data)) return 0;
        note("refused command " + std::to_string(command) + ": the client '" + session.identity + "' may only read");
        return rc::kAccessRestricted;
    };
    // Without a key store the front end has no extended handler, so only the read-only refusals
    // apply.
    if (!how.keys) return front;
    // Answers only the two client-key commands, returning a response code and reply data; every
    // other extended command gets nullopt.
    front.extended = [&how, &session, note](std::uint16_t command, std::span<const std::uint8_t> data)
        -> std::optional<std::pair<std::uint8_t, hart::Bytes>> {
        using namespace hart::sec;
        if (command != kWriteClientKey && command != kWriteClientPassword) return std::nullopt;
        // Keys are the security manager's: a secured session with slot 0's key, allowed to write.
        if (session.identity.empty()) {
            note("refused a client key write in a session that is not secured");
            return std::pair{key_rc::kAccessRestricted, hart::Bytes{}};
        }
        if (session.slot != 0 || session.read_only) {
            note("refused a client key write from '" + session.identity + "' (slot " + std::to_string(session.slot) +
                 "): only the security manager (slot 0) writes keys");
            return std::pair{key_rc::kAccessRestricted, hart::Bytes{}};
        }
        // Clients prove themselves with pre-shared keys here; passwords are not taken.
        if (command == kWriteClientPassword) return std::pair{rc::kNotImplemented, hart::Bytes{}};
        // decode_write_key reports a bad request through a nonzero code and a reason; that code
        // goes back to the client as it is.
        const auto request = decode_write_key(data);
        if (request.code != 0) {
            note("refused a client key write: " + request.why);
            return std::pair{request.code, hart::Bytes{}};
        }
        // If the store throws KeyError, the client gets response 6, and neither audit nor syslog
        // hears of the attempt.
        try {
            how.keys->put(request.key);
        } catch (const KeyError& e) {
            note(std::string("a client key could not be written: ") + e.what());
            return std::pair{std::uint8_t{6}, hart::Bytes{}};  // device-specific command error
        }
        note("client key written: slot " + std::to_string(request.key.slot) + ", identity '" + request.key.identity +
             "'" + (request.key.read_only ? ", read only" : ""));
        // Audit and syslog are told only after the store has accepted the key.
        if (how.audit) how.audit->security_changed();
        if (how.syslog) how.syslog->key_written(session.peer, request.key.slot, request.key.identity, request.key.read_only);
        // The reply repeats the slot and options, never the key.
        return std::pair{rc::kSuccess, hart::Bytes{data[0], data[1]}};
    };
    return front;
}

}  // namespace

Reply handle_in_session(Transmitter& device, std::span<const std::uint8_t> request, const DeviceSecurity& security,
                        const hart::ip::SessionState& session) {
    // The guard's destructor clears the front end even when handle throws. Without it, one
    // session's refusals and key rights would stay on the device for the next request, which may
    // come from another session.
    struct Clear {
        Transmitter& device;
        ~Clear() { device.set_front_end({}); }
    } clear{device};
    // The front end holds security and session by reference; this is sound only because it is
    // cleared before this function returns.
    device.set_front_end(front_end(security, session));
    return device.handle(request);
}

// True for command 175 whose data holds more than two bytes and whose first two bytes, read
// big-endian, give the unlock parameter's number. For example, data {0x00, 0x00, x} matches. A
// frame that fails to decode counts as not unlocking.
bool unlocks(std::span<const std::uint8_t> pdu) {
    try {
        const auto frame = hart::decode(pdu);
        return frame.command == 175 && frame.data.size() > 2 &&
               ((frame.data[0] << 8) | frame.data[1]) == par::kOperationCode;
    } catch (const hart::FrameError&) {
        return false;
    }
}

hart::ip::PduHandler serve_device(Transmitter& device, DeviceServing how, DeviceSecurity security) {
    // Both start instants are taken once, when the handler is made. A request 2.5 s later moves
    // the virtual clock to start_virtual plus 2.5 s.
    const auto start_real = RealClock::now();
    const auto start_virtual = device.clock().now();
    // The keeper is shared, so every copy of the handler commits through one StateKeeper; an empty
    // state_file means state is not saved.
    auto keeper = how.state_file.empty() ? nullptr : std::make_shared<StateKeeper>(device, how.state_file);
    // The device is captured by reference, so the transmitter must outlive the handler and all its
    // copies.
    return [&device, how, security, start_real, start_virtual, keeper](std::span<const std::uint8_t> pdu,
                                                              const hart::ip::SessionState& session) {
        // A default guard owns nothing, so without a lock no locking happens. With one, the lock
        // covers the clock step, the request and the commit together.
        std::unique_lock<std::mutex> guard;
        if (how.lock) guard = std::unique_lock<std::mutex>(*how.lock);
        if (how.follow_real_time)
            device.clock().advance_to(start_virtual + std::chrono::duration_cast<Duration>(RealClock::now() - start_real));
        // Snapshot before the request; a different revision afterwards is what marks the request
        // as a write.
        const auto revision = device.revision();
        auto reply = handle_in_session(device, pdu, security, session);
        bool wrote = device.revision() != revision;
        if (keeper) {
            try {
                // commit runs after every request, whether the revision changed or not.
                keeper->commit();
            } catch (const std::exception&) {
                wrote = false;
                // The change is not kept (the device is back to what its file holds): the request
                // is answered as a device error (response code 6, device malfunction), never with
                // silence; later requests are answered as usual.
                if (reply.frame) {
                    try {
                        auto frame = hart::decode(*reply.frame);
                        // The second data byte is kept as the status with bit 7 set, and any
                        // further reply data is dropped. For example, {0, 0x10, …} becomes {6,
                        // 0x90}. A reply with fewer than two data bytes starts from status 0.
                        const std::uint8_t status = frame.data.size() > 1 ? frame.data[1] : 0;
                        frame.data = {6, static_cast<std::uint8_t>(status | 0x80)};
                        // If the reply cannot be decoded or re-encoded, the empty catch below
                        // sends the original reply out unchanged.
                        reply.frame = hart::encode(frame);
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        hart::ip::Served served;
        served.delay = std::chrono::duration_cast<std::chrono::milliseconds>(reply.delay);
        // A reply not addressed to this device is flagged as no device.
        served.no_device = !reply.addressed;
        served.wrote = wrote;
        if (reply.frame) {
            // Every leading byte equal to kPreamble is skipped; a frame made only of preambles
            // yields an empty PDU. When there is no frame, the PDU stays default.
            auto begin = std::find_if(reply.frame->begin(), reply.frame->end(), [](std::uint8_t b) { return b != hart::kPreamble; });
            served.pdu = hart::Bytes(begin, reply.frame->end());
        }
        return served;
    };
}

}  // namespace device
