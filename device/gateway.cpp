#include "device/gateway.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "hart/datalink.hpp"
#include "hart/frame.hpp"

namespace device {

namespace {

const hart::link::Timing kLoop(hart::link::kDefaultBaud);

// The reply as a device error (response code 6, device malfunction) when its change could not be
// kept: the device is back to what its file holds, and the client is told rather than left waiting.
void answer_unkept(Reply& reply) {
    if (!reply.frame) return;
    try {
        auto frame = hart::decode(*reply.frame);
        const std::uint8_t status = frame.data.size() > 1 ? frame.data[1] : 0;
        frame.data = {6, static_cast<std::uint8_t>(status | 0x80)};
        std::size_t preambles = 0;
        while (preambles < reply.frame->size() && (*reply.frame)[preambles] == hart::kPreamble) ++preambles;
        reply.frame = hart::encode(frame, std::max<std::size_t>(preambles, 2));
    } catch (const std::exception&) {
    }
}

}  // namespace

Duration wire_time(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply, Duration delay) {
    const auto out = kLoop.characters(static_cast<double>(request.size()));
    if (reply.empty()) return out + kLoop.sto();
    return out + std::max(kTurnaround, delay) + kLoop.characters(static_cast<double>(reply.size())) + kLoop.rt2();
}

Gateway::Gateway(std::vector<GatewayDevice> devices, GatewayServing how) : how_(std::move(how)), real_start_(now()) {
    unsigned loops = 1;
    for (auto& d : devices) {
        if (!d.device) throw std::invalid_argument("a gateway device without a transmitter");
        loops = std::max(loops, d.loop + 1);
        Member m;
        m.virtual_start = d.device->clock().now();
        if (!d.state_file.empty()) m.keeper = std::make_unique<StateKeeper>(*d.device, d.state_file);
        m.name = "device " + std::to_string(members_.size() + 1);
        m.security = how_.security;
        m.security.device = m.name;
        if (!members_.empty()) m.security.keys = nullptr;  // the key commands are the first device's
        m.where = std::move(d);
        members_.push_back(std::move(m));
    }
    busy_until_.assign(loops, Clock::time_point{});
    wire_.assign(loops, Duration{0});
    transactions_.assign(loops, 0);
    characters_.assign(loops, 0);
}

Gateway::Clock::time_point Gateway::now() const { return how_.now ? how_.now() : Clock::now(); }

std::string Gateway::describe(const Member& m) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%06X", static_cast<unsigned>(m.where.device->identity().device_id));
    return m.name + " (tag " + m.where.device->universal().tag + ", device id " + id + ")";
}

hart::ip::Served Gateway::serve(std::span<const std::uint8_t> pdu, const hart::ip::SessionState& session) {
    std::unique_lock<std::mutex> guard(how_.lock ? *how_.lock : own_lock_);
    const auto arrived = now();
    hart::ip::Served served;
    served.no_device = true;
    if (members_.empty()) return served;

    // The request as the gateway puts it on a loop: with the preambles the devices ask for.
    hart::Bytes request(members_.front().where.device->identity().request_preambles, hart::kPreamble);
    request.insert(request.end(), pdu.begin(), pdu.end());

    // Each device in turn, as on a multidrop line; the first one the request is for takes it.
    for (auto& m : members_) {
        auto& device = *m.where.device;
        if (how_.follow_real_time)
            device.clock().advance_to(m.virtual_start + std::chrono::duration_cast<Duration>(arrived - real_start_));
        const auto revision = device.revision();
        auto reply = handle_in_session(device, request, m.security, session);
        if (!reply.addressed) continue;
        served.wrote = device.revision() != revision;
        if (m.keeper) {
            try {
                m.keeper->commit();
            } catch (const std::exception&) {
                served.wrote = false;
                answer_unkept(reply);
            }
        }
        if (served.wrote) {
            served.device = describe(m);
            served.config_counter = device.config_change_counter();
        }
        served.no_device = false;
        const auto loop = m.where.loop;
        const hart::Bytes none;
        const auto held = wire_time(request, reply.frame ? *reply.frame : none, reply.delay);
        wire_[loop] += held;
        ++transactions_[loop];
        characters_[loop] += request.size() + (reply.frame ? reply.frame->size() : 0);
        if (how_.pace) {
            // The loop's turn: after the transaction under way on it; the reply is due at its end
            // (the link grant time after it keeps the loop for the next request only).
            const auto start = std::max(arrived, busy_until_[loop]);
            busy_until_[loop] = start + held;
            const auto end = reply.frame ? busy_until_[loop] - kLoop.rt2() : busy_until_[loop];
            served.delay = std::chrono::round<std::chrono::milliseconds>(end - arrived);
        } else {
            served.delay = std::chrono::round<std::chrono::milliseconds>(reply.delay);
        }
        if (reply.frame) {
            auto begin = std::find_if(reply.frame->begin(), reply.frame->end(), [](std::uint8_t b) { return b != hart::kPreamble; });
            served.pdu = hart::Bytes(begin, reply.frame->end());
        }
        return served;
    }
    return served;
}

hart::ip::PduHandler Gateway::handler() {
    return [this](std::span<const std::uint8_t> pdu, const hart::ip::SessionState& session) { return serve(pdu, session); };
}

Duration Gateway::loop_wire_time(unsigned loop) const {
    std::unique_lock<std::mutex> guard(how_.lock ? *how_.lock : own_lock_);
    return loop < wire_.size() ? wire_[loop] : Duration{0};
}

std::uint64_t Gateway::loop_transactions(unsigned loop) const {
    std::unique_lock<std::mutex> guard(how_.lock ? *how_.lock : own_lock_);
    return loop < transactions_.size() ? transactions_[loop] : 0;
}

std::uint64_t Gateway::loop_characters(unsigned loop) const {
    std::unique_lock<std::mutex> guard(how_.lock ? *how_.lock : own_lock_);
    return loop < characters_.size() ? characters_[loop] : 0;
}

}  // namespace device
