#include "host/link/session.hpp"

#include "host/link/interrupt.hpp"

#include <ddk/texts.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace host {

namespace {

struct Described {
    std::int64_t value = 0;
    std::string text;
};

Described single_entry(DeviceModel& model, const std::string& variable) {
    auto def = model.compute_variable(variable);
    if (!def || !def->TypeDef || def->TypeDef->enums.empty() || !def->TypeDef->enums.front())
        throw SessionError("the component describes no " + variable + " to check the device against");
    const auto& e = def->TypeDef->enums.front();
    return {e->Value, ddk::text_in(e->Description.value_or(""), "en")};
}

}  // namespace

hart::Bytes tag_request_data(const std::string& tag) {
    try {
        return hart::pack_ascii(tag, 8);
    } catch (const hart::CodecError& e) {
        throw UsageError(std::string("--tag: ") + e.what());
    }
}

std::string DeviceIdentity::describe() const {
    if (universal_revision >= 6)
        return fmt::format(
            "manufacturer {} (0x{:04X}), expanded device type 0x{:04X}, device id 0x{:06X}, device revision {}, HART {}",
            manufacturer_code, manufacturer_code, expanded_device_type, device_id, device_revision, universal_revision);
    return fmt::format("manufacturer 0x{:02X}, device type 0x{:02X}, device id 0x{:06X}, device revision {}, HART {}",
                       manufacturer, device_type, device_id, device_revision, universal_revision);
}

namespace {

UniversalDecoding identification_in(std::span<const std::uint8_t> d) {
    return decode_universal_reply(*universal_reply(0), after_status(d));
}

}  // namespace

DeviceIdentity identity_from(const UniversalDecoding& r) {
    const auto byte = [&](std::string_view label) { return static_cast<std::uint8_t>(r.number(label)); };
    DeviceIdentity id;
    id.manufacturer = byte("manufacturer");
    id.device_type = byte("device type");
    id.request_preambles = byte("request preambles");
    id.universal_revision = byte("universal revision");
    id.device_revision = byte("device revision");
    id.software_revision = byte("software revision");
    id.hardware_revision = byte("hardware revision");
    id.physical_signaling = byte("physical signaling");
    id.flags = byte("flags");
    id.device_id = static_cast<std::uint32_t>(r.number("device id"));
    id.expanded_device_type = static_cast<std::uint16_t>(r.number("expanded device type"));
    // The 16-bit manufacturer code where a HART 6 or later reply carries it, else the HART 5 byte.
    const auto* code = r.find("manufacturer code");
    id.manufacturer_code = static_cast<std::uint16_t>(code && id.universal_revision >= 6 ? code->number : id.manufacturer);
    return id;
}

DeviceIdentity identity_of(std::span<const std::uint8_t> d) {
    const auto r = identification_in(d);
    if (!r.decoded()) throw SessionError(r.refusal);
    return identity_from(r);
}

bool DeviceIdentity::is_device(std::uint8_t maker, std::uint8_t type) const {
    if (universal_revision >= 6)
        return manufacturer_code == maker && expanded_device_type == ((std::uint16_t{maker} << 8) | type);
    return manufacturer == maker && device_type == type;
}

std::pair<std::uint8_t, std::uint8_t> described_device(DeviceModel& model) {
    const auto m = single_entry(model, "manufacturer_id");
    const auto t = single_entry(model, "device_type");
    return {static_cast<std::uint8_t>(m.value), static_cast<std::uint8_t>(t.value)};
}

Session::Session(DeviceModel& model, std::unique_ptr<Transport> transport, SessionOptions options)
    : model_(model), engine_(model), transport_(std::move(transport)), options_(options) {}

const DeviceIdentity& Session::identity() const {
    if (!identity_) throw SessionError("no device identified yet");
    return *identity_;
}

hart::Address Session::address() const {
    if (!identity_) return hart::Address::polling_address(options_.polling_address, options_.primary_master);
    return hart::Address::unique_address(identity_->manufacturer, identity_->device_type, identity_->device_id,
                                         options_.primary_master);
}

bool repeatable_command(std::uint8_t command) { return command != 41 && command != 42; }

hart::Frame exchange_frame(Transport& transport, const hart::Frame& request, const SessionOptions& options,
                           ExchangeCounts& counts, bool broadcast) {
    const auto bytes = hart::encode(request, options.preambles);
    const int allowed = repeatable_command(request.command) ? std::max(options.retries, 0) : 0;
    int& attempts = counts.attempts;
    bool reopened = false;
    for (;;) {
        ++attempts;
        std::string why;
        try {
            const auto reply_bytes = transport.exchange(bytes);
            auto reply = hart::decode(reply_bytes);
            if (!broadcast) {
                hart::check_reply(request, reply);
            } else if (reply.type != hart::FrameType::Reply || reply.command != request.command ||
                       !reply.address.unique || reply.address.primary_master != request.address.primary_master) {
                throw hart::FrameError("the frame does not answer the broadcast command " +
                                       std::to_string(request.command));
            }
            if (!reply.data.empty() && (reply.data[0] & 0x80) != 0) why = "communication error";
            else if (!reply.data.empty() && reply.data[0] == 32) why = "busy (response code 32)";
            else return reply;
            if (attempts > allowed) return reply;
        } catch (const TransportError& e) {
            // A lost session is opened again once, and the request sent again in it, as a HART
            // request may be repeated (commands that act twice are not).
            if (e.kind() == TransportError::Kind::SessionLost && !reopened && repeatable_command(request.command)) {
                reopened = true;
                if (!transport.reopen()) throw;
                ++counts.reopens;
                if (options.on_retry)
                    options.on_retry(fmt::format("command {}: {}; the session was opened again and the request sent again",
                                                 request.command, e.what()));
                --attempts;
                continue;
            }
            if (e.kind() != TransportError::Kind::Timeout || attempts > allowed) throw;
            why = "no answer";
        } catch (const hart::FrameError& e) {
            if (attempts > allowed) throw;
            why = std::string("garbled reply (") + e.what() + ")";
        }
        // The user asked to stop: the request is not sent again.
        if (interruption_due())
            throw Interrupted(fmt::format("command {}: {}; interrupted, not sent again", request.command, why));
        ++counts.retries;
        if (options.on_retry)
            options.on_retry(fmt::format("command {}: {}, sent again ({} of {})", request.command, why, attempts, allowed));
        if (options.quiet_time.count() > 0) std::this_thread::sleep_for(options.quiet_time);
    }
}

hart::Frame Session::exchange(const hart::Frame& request, int& attempts, bool broadcast) {
    ExchangeCounts counts;
    counts.attempts = attempts;
    try {
        auto reply = exchange_frame(*transport_, request, options_, counts, broadcast);
        attempts = counts.attempts;
        retries_ += counts.retries;
        reopens_ += counts.reopens;
        return reply;
    } catch (...) {
        attempts = counts.attempts;
        retries_ += counts.retries;
        reopens_ += counts.reopens;
        throw;
    }
}

const DeviceIdentity& Session::connect() {
    const auto plan = engine_.plan("read_unique_identifier");
    hart::Frame request;
    std::string where;
    if (options_.tag.empty()) {
        request = engine_.request_frame(plan, hart::Address::polling_address(options_.polling_address, options_.primary_master));
        where = fmt::format("the device at polling address {}", options_.polling_address);
    } else {
        // Command 11 to the broadcast address: only the device with that tag answers. Its reply is
        // laid out as command 0's.
        const auto packed = tag_request_data(options_.tag);
        request = hart::Frame{hart::FrameType::Request, hart::Address::unique_address(0, 0, 0, options_.primary_master), 11,
                              packed};
        where = fmt::format("the device tagged '{}'", options_.tag);
    }
    int attempts = 0;
    hart::Frame reply;
    try {
        reply = exchange(request, attempts, !options_.tag.empty());
    } catch (const TransportError& e) {
        // Nobody there: silence on a line, or a gateway that says no device is at that address.
        if (e.kind() != TransportError::Kind::Timeout && e.kind() != TransportError::Kind::NoDevice) throw;
        if (options_.tag.empty())
            throw TransportError(e.kind(), fmt::format("no device answers at polling address {} (command 0): {}; {}",
                                                       options_.polling_address, e.what(), kFindTheDevice));
        throw SessionError(fmt::format("no device answers to the tag '{}' (command 11): {}; {}", options_.tag, e.what(),
                                       kFindTheDevice));
    }
    const auto& d = reply.data;
    if (!d.empty() && (d[0] & 0x80) != 0) {
        std::string errors;
        for (const auto& e : hart::communication_errors(d[0])) errors += (errors.empty() ? "" : ", ") + e;
        throw SessionError(fmt::format("{} reports a communication error ({})", where, errors));
    }
    if (!d.empty() && is_error_code(plan, d[0]))
        throw SessionError(fmt::format("{} refused command 0 with {}", where, response_code_phrase(d[0], plan.response_code(d[0]))));
    const auto identification = identification_in(d);
    if (!identification.decoded()) {
        const auto* first = identification.find("expansion");
        throw SessionError(fmt::format("{} did not identify itself: its answer to command 0 carries {} data bytes{}",
                                       where, d.size(), first ? fmt::format(", first {}", first->number) : ""));
    }
    const DeviceIdentity id = identity_from(identification);

    const auto maker = single_entry(model_, "manufacturer_id");
    const auto type = single_entry(model_, "device_type");
    if (!id.is_device(static_cast<std::uint8_t>(maker.value), static_cast<std::uint8_t>(type.value))) {
        const auto it_is = id.universal_revision >= 6
                               ? fmt::format("manufacturer {} (0x{:04X}), expanded device type 0x{:04X}, HART {}",
                                             id.manufacturer_code, id.manufacturer_code, id.expanded_device_type,
                                             id.universal_revision)
                               : fmt::format("manufacturer 0x{:02X}, device type 0x{:02X}", id.manufacturer, id.device_type);
        throw SessionError(fmt::format(
            "{} is not the device this component describes: it is {}; "
            "the component is for manufacturer 0x{:02X} ({}), device type 0x{:02X} ({})",
            where, it_is, maker.value, maker.text, type.value, type.text));
    }
    // A device of a later HART revision answers with more bytes than the items describe: the
    // items' part is taken.
    engine_.apply_reply(plan, std::span<const std::uint8_t>(d).first(std::min(d.size(), plan.reply.size)));
    options_.preambles = std::max<std::size_t>(options_.preambles, id.request_preambles);
    identity_ = id;
    return *identity_;
}

bool changes_device(const CommandPlan& plan) {
    constexpr std::int32_t kReadOperation = 0;
    constexpr std::int32_t kFindByTag = 11;
    return plan.operation != kReadOperation && plan.number != kFindByTag;
}

Exchange Session::transact(const CommandPlan& plan) {
    Exchange x;
    x.plan = plan;
    x.request = engine_.request_frame(plan, address());
    WriteObserver* const observer = observer_.get();
    const bool write = observer && changes_device(plan);
    if (write) observer->before_write(plan);
    try {
        x.attempts = 0;
        x.reply = exchange(x.request, x.attempts);
        x.outcome = engine_.apply_reply(plan, x.reply.data);
    } catch (...) {
        if (write) observer->after_write(plan, nullptr);
        throw;
    }
    if (write)
        observer->after_write(plan, &x);
    else if (observer)
        observer->replied(x);
    return x;
}

Exchange Session::send(const std::string& command, std::optional<std::int32_t> transaction) {
    if (!identity_) connect();
    return transact(engine_.plan(command, transaction));
}

}  // namespace host
