// The command side of the transmitter: frames in and out, the 26 commands, the parameter channel
// and the rules that decide whether a value is taken.
#include "device/transmitter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace device {

namespace {

constexpr std::int64_t kFactoryResetCode = 333;  // parReset: all settings back to the factory's
constexpr auto kMappingTime = std::chrono::seconds(10);

void put_uint(hart::Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_float(hart::Bytes& out, double value) {
    const auto b = hart::encode_float(static_cast<float>(value));
    out.insert(out.end(), b.begin(), b.end());
}
void put_text(hart::Bytes& out, const std::string& text, std::size_t characters) {
    const auto b = hart::pack_ascii(text, characters);
    out.insert(out.end(), b.begin(), b.end());
}
std::uint64_t get_uint(std::span<const std::uint8_t> in) {
    std::uint64_t v = 0;
    for (auto b : in) v = (v << 8) | b;
    return v;
}
std::string get_text(std::span<const std::uint8_t> in) {
    auto s = hart::unpack_ascii(in);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}
// Characters packed ASCII can carry: upper case, the rest replaced by '?'.
std::string packable(std::string text, std::size_t characters) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x5F) c = '?';
    }
    if (text.size() > characters) text.resize(characters);
    return text;
}

bool one_of(std::int64_t v, std::initializer_list<std::int64_t> values) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

Transmitter::Transmitter(Identity identity) : identity_(identity) {
    for (const auto& p : parameters()) {
        if (p.is_text())
            texts_[p.number] = std::string(p.factory_text);
        else if (!p.computed)
            numbers_[p.number] = p.factory;
    }
    numbers_[par::kDeviceIdNumber] = identity_.device_id;
}

// ---- values -------------------------------------------------------------------------------

double Transmitter::number(std::uint16_t parameter) const {
    const auto* p = find_parameter(parameter);
    if (!p || p->is_text()) throw std::out_of_range("no numeric parameter " + std::to_string(parameter));
    if (p->computed) return computed(parameter);
    return numbers_.at(parameter);
}

std::string Transmitter::text(std::uint16_t parameter) const {
    auto it = texts_.find(parameter);
    if (it == texts_.end()) throw std::out_of_range("no text parameter " + std::to_string(parameter));
    return it->second;
}

void Transmitter::set_number(std::uint16_t parameter, double held) {
    const auto* p = find_parameter(parameter);
    if (!p || p->is_text() || p->computed) throw std::out_of_range("no stored numeric parameter " + std::to_string(parameter));
    numbers_[parameter] = held;
}

void Transmitter::set_text(std::uint16_t parameter, std::string text) {
    const auto* p = find_parameter(parameter);
    if (!p || !p->is_text()) throw std::out_of_range("no text parameter " + std::to_string(parameter));
    texts_[parameter] = packable(std::move(text), p->size);
}

std::int64_t Transmitter::distance_unit() const { return static_cast<std::int64_t>(numbers_.at(par::kDistanceUnit)); }

double Transmitter::unit_scale(Dimension dimension) const {
    switch (dimension) {
        case Dimension::Distance: return millimetres_per_distance_unit(distance_unit());
        case Dimension::Length:
        case Dimension::Speed: return millimetres_per_length_unit(distance_unit());
        default: return 1.0;
    }
}

int Transmitter::access_level() const {
    switch (static_cast<std::int64_t>(numbers_.at(par::kOperationCode))) {
        case kUserCode: return 1;
        case kServiceCode: return 2;
        case kDebugCode: return 3;
        default: return 0;
    }
}

bool Transmitter::whg_mode() const { return numbers_.at(par::kOperationMode) == 1; }

void Transmitter::changed() {
    config_changed_ = true;
    ++config_change_counter_;
    ++revision_;
}

bool writes_device(std::uint8_t command, std::span<const std::uint8_t> data) {
    switch (command) {
        case 6: case 17: case 18: case 19: case 34: case 38: case 40: case 42: case 44: case 59: case 108: case 109:
        case 175:
            return true;
        case 31: {
            if (data.size() < 2) return false;
            const auto extended = (data[0] << 8) | data[1];
            return extended == 541 || extended == 542;
        }
        default:
            return false;
    }
}

void Transmitter::restart() {
    fixed_current_.reset();
    cold_start_ = true;
    mapping_until_.reset();
    numbers_[par::kStartMappingRecord] = 0;
    safety_latched_ = false;
}

// ---- frames -------------------------------------------------------------------------------

bool Transmitter::matches(const hart::Frame& request) const {
    const auto& a = request.address;
    if (!a.unique) return a.polling == static_cast<std::uint8_t>(numbers_.at(par::kCommAddress));
    const auto id = static_cast<std::uint32_t>(numbers_.at(par::kDeviceIdNumber));
    if ((a.manufacturer & 0x3F) == (identity_.manufacturer & 0x3F) && a.device_type == identity_.device_type &&
        a.device_id == id)
        return true;
    // The broadcast address reaches every device, for command 11 only.
    return a.manufacturer == 0 && a.device_type == 0 && a.device_id == 0 && request.command == 11;
}

hart::Frame Transmitter::reply_frame(const hart::Frame& request, const Result& result) {
    hart::Frame f;
    f.type = hart::FrameType::Reply;
    f.address = request.address;
    if (f.address.unique && f.address.device_type == 0 && f.address.device_id == 0) {
        f.address.manufacturer = identity_.manufacturer;
        f.address.device_type = identity_.device_type;
        f.address.device_id = static_cast<std::uint32_t>(numbers_.at(par::kDeviceIdNumber));
    }
    f.address.burst = universal_.burst_mode == 1;
    f.command = request.command;
    if (result.code & 0x80) {
        f.data = {result.code, 0};  // a communication error: the summary, a reserved byte, no data
        return f;
    }
    f.data = {result.code, device_status()};
    cold_start_ = false;  // reported once
    f.data.insert(f.data.end(), result.data.begin(), result.data.end());
    return f;
}

Reply Transmitter::handle(std::span<const std::uint8_t> request) {
    Reply reply;
    std::size_t preambles = 0;
    while (preambles < request.size() && request[preambles] == hart::kPreamble) ++preambles;
    const auto pdu = request.subspan(preambles);
    const auto sent = wire_time(pdu.size() + std::max<std::size_t>(preambles, identity_.request_preambles));
    clock_.advance(sent);
    reply.wire = sent;

    hart::Frame frame;
    std::optional<Result> result;
    bool damaged = false;  // header and length sound, checksum not
    try {
        frame = hart::decode(request, &damaged);
    } catch (const hart::FrameError&) {
        wire_total_ += reply.wire;
        return reply;
    }
    if (damaged) result = Result{0x88, {}};  // longitudinal parity error
    if (frame.type != hart::FrameType::Request || !matches(frame)) {
        wire_total_ += reply.wire;
        return reply;
    }
    reply.addressed = true;
    ++transactions_;
    clock_.advance(kTurnaround);
    reply.wire += kTurnaround;
    update();

    std::optional<Fault> fault;
    if (!result) {
        RequestKey key{frame.command, 0, std::nullopt};
        if ((frame.command == 174 || frame.command == 175) && frame.data.size() >= 2) {
            const auto number = static_cast<std::uint16_t>(get_uint(std::span(frame.data).first(2)));
            key.parameter = number;
            key.transaction = number >= kFirstTablePoint && number <= kLastTablePoint ? 2 : 1;
        }
        fault = faults_.match(key);
        const bool silent_tag = frame.command == 11 && frame.data.size() >= 6 &&
                                !std::equal(frame.data.begin(), frame.data.begin() + 6,
                                            hart::pack_ascii(packable(universal_.tag, 8), 8).begin());
        if ((fault && fault->action == Fault::Action::NoAnswer) || silent_tag) {
            reply.addressed = !silent_tag;  // another tag selects another device
            wire_total_ += reply.wire;
            return reply;
        }
        if (fault && fault->action == Fault::Action::CommunicationError) {
            result = Result{static_cast<std::uint8_t>(0x80 | fault->code), {}};
        } else if (fault && fault->action == Fault::Action::ResponseCode && fault->code != 8) {
            result = Result{fault->code, {}};  // refused: the command is not carried out
        } else if (const std::uint8_t code = front_.refuse ? front_.refuse(frame.command, frame.data) : std::uint8_t{0}) {
            result = Result{code, {}};  // refused in front of the device: not carried out
        } else {
            result = execute(frame.command, frame.data);
            if (fault && fault->action == Fault::Action::ResponseCode) result->code = fault->code;  // a warning
        }
        if (fault && fault->action == Fault::Action::Delay) {
            reply.delay = fault->delay;
            clock_.advance(fault->delay);
        }
    }

    if (fault && fault->on_line()) reply.line_fault = fault;
    const auto out = reply_frame(frame, *result);
    const auto preamble_count = static_cast<std::size_t>(std::clamp(numbers_.at(par::kPreambles), 2.0, 20.0));
    reply.frame = hart::encode(out, preamble_count);
    if (fault && fault->action == Fault::Action::Garbled) reply.frame->back() ^= 0x5A;  // the checksum
    const auto back = wire_time(reply.frame->size());
    clock_.advance(back);
    reply.wire += back;
    wire_total_ += reply.wire;
    if (frame.command == 42 && result->code == rc::kSuccess) restart();  // after the reply has gone
    return reply;
}

// ---- commands -----------------------------------------------------------------------------

Transmitter::Result Transmitter::read_unique_identifier() const {
    Result r;
    r.data = {254,
              identity_.manufacturer,
              identity_.device_type,
              identity_.request_preambles,
              identity_.universal_revision,
              identity_.device_revision,
              identity_.software_revision,
              static_cast<std::uint8_t>((identity_.hardware_revision << 3) | (identity_.physical_signaling & 0x07)),
              identity_.flags};
    put_uint(r.data, static_cast<std::uint64_t>(numbers_.at(par::kDeviceIdNumber)), 3);
    return r;
}

Transmitter::Result Transmitter::execute(std::uint8_t command, std::span<const std::uint8_t> data) {
    Result r;
    const auto unit = static_cast<std::uint64_t>(numbers_.at(par::kCustomerUnit));
    switch (command) {
        case 0:
            return read_unique_identifier();
        case 1: {
            const auto p = process();
            put_uint(r.data, unit, 1);
            put_float(r.data, p.value);
            return r;
        }
        case 2: {
            const auto p = process();
            put_float(r.data, p.current);
            put_float(r.data, p.percent);
            return r;
        }
        case 3: {
            const auto p = process();
            put_float(r.data, p.current);
            put_uint(r.data, unit, 1);
            put_float(r.data, p.value);
            return r;
        }
        case 11:
            if (data.size() < 6) return {rc::kTooFewBytes, {}};
            return read_unique_identifier();
        case 12:
            put_text(r.data, packable(universal_.message, 32), 32);
            return r;
        case 13:
            put_text(r.data, packable(universal_.tag, 8), 8);
            put_text(r.data, packable(universal_.descriptor, 16), 16);
            r.data.insert(r.data.end(), universal_.date.begin(), universal_.date.end());
            return r;
        case 14: {
            const double scale = millimetres_per_distance_unit(distance_unit());
            put_uint(r.data, identity_.sensor_serial_number, 3);
            put_uint(r.data, static_cast<std::uint64_t>(distance_unit()), 1);
            put_float(r.data, numbers_.at(par::kAbsMaxMessDist) / scale);
            put_float(r.data, 0.0);
            put_float(r.data, 100.0 / scale);  // the smallest span: 100 mm
            return r;
        }
        case 15:
            put_uint(r.data, static_cast<std::uint64_t>(numbers_.at(par::kOutputOnAlarm)), 1);
            put_uint(r.data, static_cast<std::uint64_t>(numbers_.at(par::kLinearisation)), 1);
            put_uint(r.data, unit, 1);
            put_float(r.data, numbers_.at(par::k20mAValue));
            put_float(r.data, numbers_.at(par::k4mAValue));
            put_float(r.data, numbers_.at(par::kOutputDamping));
            r.data.push_back(locked() || whg_mode() ? 1 : 0);
            r.data.push_back(identity_.private_label_distributor);
            return r;
        case 16:
            put_uint(r.data, universal_.final_assembly_number, 3);
            return r;
        case 6:
        case 17:
        case 18:
        case 19:
        case 34:
        case 44:
        case 59:
        case 108:
        case 109:
            return write_universal(command, data);
        case 31: {
            // An extended command: its 16-bit number, then its data; the reply repeats the number.
            if (data.size() < 2) return {rc::kTooFewBytes, {}};
            const auto number = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
            r.data = {data[0], data[1]};
            if (front_.extended) {
                if (auto answer = front_.extended(number, data.subspan(2))) {
                    r.code = answer->first;
                    r.data.insert(r.data.end(), answer->second.begin(), answer->second.end());
                    return r;
                }
            }
            r.code = rc::kNotImplemented;
            return r;
        }
        case 38:
            if (config_changed_) {
                config_changed_ = false;
                ++revision_;
            }
            return r;
        case 40:
            return fixed_current_mode(data);
        case 42:
            return r;  // the restart follows the reply
        case 48: {
            const auto bytes = additional_status();
            r.data.assign(bytes.begin(), bytes.end());
            return r;
        }
        case 142: {
            if (data.empty()) return {rc::kTooFewBytes, {}};
            // The display format table: entry 0 the decimals of the main value, 88 and 89 those of
            // the level and of the distance.
            std::uint8_t format = 0;
            switch (data[0]) {
                case 0: format = static_cast<std::uint8_t>(numbers_.at(par::kNoOfDecimals)); break;
                case 88: format = 3; break;
                case 89: format = 2; break;
                default: return {rc::kInvalidSelection, {}};
            }
            r.data = {data[0], format};
            return r;
        }
        case 174:
            return read_parameter(data);
        case 175:
            return write_parameter(data);
        default:
            return {rc::kNotImplemented, {}};
    }
}

std::uint8_t Transmitter::may_write_universal() const {
    if (whg_mode()) return rc::kAccessRestricted;
    if (locked()) return rc::kWriteProtected;
    return rc::kSuccess;
}

Transmitter::Result Transmitter::write_universal(std::uint8_t command, std::span<const std::uint8_t> data) {
    std::size_t needed = 1;
    switch (command) {
        case 17: needed = 24; break;
        case 18: needed = 21; break;
        case 19: needed = 3; break;
        case 34: needed = 4; break;
        default: break;
    }
    if (data.size() < needed) return {rc::kTooFewBytes, {}};
    data = data.first(needed);
    if (const auto code = may_write_universal()) return {code, {}};
    const hart::Bytes echo(data.begin(), data.end());
    switch (command) {
        case 6:
            if (data[0] > 15) return {rc::kInvalidSelection, {}};
            numbers_[par::kCommAddress] = data[0];
            break;
        case 17:
            universal_.message = get_text(data);
            break;
        case 18:
            universal_.tag = get_text(data.first(6));
            universal_.descriptor = get_text(data.subspan(6, 12));
            std::copy(data.begin() + 18, data.begin() + 21, universal_.date.begin());
            break;
        case 19:
            universal_.final_assembly_number = static_cast<std::uint32_t>(get_uint(data));
            break;
        case 34:
        case 44: {
            const auto* p = find_parameter(command == 34 ? par::kOutputDamping : par::kCustomerUnit);
            if (const auto code = store(*p, data, rc::kInvalidSelection)) return {code, {}};
            return {rc::kSuccess, encode_parameter(*p)};
        }
        case 59:
            if (data[0] > 20) return {rc::kTooHigh, {}};
            if (data[0] < 5) return {rc::kTooLow, {}};
            numbers_[par::kPreambles] = data[0];
            break;
        case 108:
            if (!one_of(data[0], {1, 2, 3})) return {rc::kInvalidSelection, {}};
            universal_.burst_command = data[0];
            break;
        case 109:
            if (!one_of(data[0], {0, 1})) return {rc::kInvalidSelection, {}};
            universal_.burst_mode = data[0];
            break;
        default:
            break;
    }
    changed();
    return {rc::kSuccess, echo};
}

Transmitter::Result Transmitter::fixed_current_mode(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return {rc::kTooFewBytes, {}};
    if (const auto code = may_write_universal()) return {code, {}};
    if (numbers_.at(par::kCommAddress) != 0) return {rc::kMultidrop, {}};
    const float value = hart::decode_float(data.first(4));
    if (value == 0.0f) {
        fixed_current_.reset();  // back to the measured current
    } else {
        if (!std::isfinite(value) || value > 22.0f) return {rc::kTooHigh, {}};
        if (value < 3.6f) return {rc::kTooLow, {}};
        fixed_current_ = value;
    }
    return {rc::kSuccess, hart::Bytes(data.begin(), data.begin() + 4)};
}

// ---- the parameter channel ------------------------------------------------------------------

hart::Bytes Transmitter::encode_parameter(const Parameter& p) const {
    hart::Bytes out;
    if (p.is_text()) {
        put_text(out, packable(text(p.number), p.size), p.size);
        return out;
    }
    const double v = number(p.number) / unit_scale(p.dimension);
    if (p.type == WireType::Float) {
        put_float(out, v);
        return out;
    }
    const auto bits = 8 * p.size;
    const double lo = p.type == WireType::Integer ? -std::ldexp(1.0, bits - 1) : 0.0;
    const double hi = p.type == WireType::Integer ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
    const auto n = static_cast<std::int64_t>(std::llround(std::clamp(v, lo, hi)));
    put_uint(out, static_cast<std::uint64_t>(n), p.size);
    return out;
}

std::uint8_t Transmitter::may_write(const Parameter& p) const {
    const auto code = static_cast<std::int64_t>(numbers_.at(par::kOperationCode));
    if (whg_mode()) {
        if (p.number == par::kOperationCode) return rc::kSuccess;
        if (p.number == par::kOperationMode && code == kWhgServiceCode) return rc::kSuccess;
        return rc::kAccessRestricted;
    }
    const int level = access_level();
    switch (p.access) {
        case Access::ReadOnly: return rc::kWriteProtected;
        case Access::Always:
            // A device marked with the no-download code keeps its operation mode.
            if (p.number == par::kOperationMode && code == ktv::kNoDownloadCode) return rc::kWriteProtected;
            break;
        case Access::User:
            if (level < 1) return rc::kWriteProtected;
            break;
        case Access::Service:
            if (level < 2) return rc::kWriteProtected;
            break;
        case Access::Debug:
            if (level < 3) return rc::kWriteProtected;
            break;
    }
    // Parameters the present configuration derives from others.
    const auto mode = static_cast<std::int64_t>(numbers_.at(par::kLevelUllageMode));
    const auto lin = static_cast<std::int64_t>(numbers_.at(par::kLinearisation));
    const bool customer_mode = mode == 0 || mode == 2;
    bool allowed = true;
    switch (p.number) {
        case par::kCurrentOutputMode:
        case par::k4mAValue:
        case par::k20mAValue: allowed = numbers_.at(par::kCommAddress) == 0; break;  // no current in multidrop
        case par::kCustomerUnit:
        case par::kLinearisation: allowed = customer_mode; break;
        case par::kInputLevelManual: allowed = (lin == lin::kManual && mode == 0) || mode == 2; break;
        case par::kInputVolume: allowed = customer_mode && one_of(lin, {lin::kManual, lin::kSemiAutomatic}); break;
        case par::kMaxVolume:
            allowed = customer_mode && one_of(lin, {lin::kLinear, lin::kHorizontalCylinder, lin::kClearTable});
            break;
        case par::kCylinderVessel: allowed = customer_mode && lin == lin::kHorizontalCylinder; break;
        default: break;
    }
    return allowed ? rc::kSuccess : rc::kAccessRestricted;
}

std::uint8_t Transmitter::store(const Parameter& p, std::span<const std::uint8_t> value, std::uint8_t invalid_code) {
    if (value.size() < p.width()) return rc::kTooFewBytes;
    value = value.first(p.width());
    if (const auto code = may_write(p)) return code;
    if (p.is_text()) {
        texts_[p.number] = get_text(value);
        after_write(p, 0);
        changed();
        return rc::kSuccess;
    }
    double held = 0;
    double tolerance = 0;
    if (p.type == WireType::Float) {
        const float f = hart::decode_float(value);
        if (!std::isfinite(f)) return rc::kTooHigh;
        held = static_cast<double>(f) * unit_scale(p.dimension);
        tolerance = 1e-6;  // single precision and unit conversion
    } else {
        auto u = get_uint(value);
        if (p.type == WireType::Integer && (u >> (8 * p.size - 1)) & 1) u -= std::uint64_t{1} << (8 * p.size);
        held = p.type == WireType::Integer ? static_cast<double>(static_cast<std::int64_t>(u)) : static_cast<double>(u);
    }
    if (!p.values.empty() &&
        std::find(p.values.begin(), p.values.end(), static_cast<std::int64_t>(held)) == p.values.end())
        return invalid_code;
    if (const auto max = p.max.at(*this); max && held > *max + tolerance * std::max(1.0, std::fabs(*max)))
        return rc::kTooHigh;
    if (const auto min = p.min.at(*this); min && held < *min - tolerance * std::max(1.0, std::fabs(*min)))
        return rc::kTooLow;

    double old = 0;
    if (p.computed) {
        // The table entry parameters write the point the table number selects.
        const auto k = static_cast<std::size_t>(std::clamp(numbers_.at(par::kTableNumber), 1.0, 32.0)) - 1;
        auto& point = table_[k];
        if (p.number == par::kInputLevelManual) point.level = held;
        if (p.number == par::kInputVolume) {
            point.volume = held;
            if (numbers_.at(par::kLinearisation) == lin::kSemiAutomatic) point.level = process().level;
        }
    } else {
        old = numbers_[p.number];
        numbers_[p.number] = held;
    }
    after_write(p, old);
    changed();
    return rc::kSuccess;
}

void Transmitter::after_write(const Parameter& p, double old) {
    auto& n = numbers_;
    switch (p.number) {
        case par::kDistanceUnit:
            // In the modes in the distance unit the primary variable's unit follows it.
            if (n[par::kLevelUllageMode] == 1 || n[par::kLevelUllageMode] == 3) n[par::kCustomerUnit] = n[par::kDistanceUnit];
            break;
        case par::kLevelUllageMode:
            if (n[par::kLevelUllageMode] != old) {
                // A new mode starts linear, in percent or in the distance unit.
                const bool customer = n[par::kLevelUllageMode] == 0 || n[par::kLevelUllageMode] == 2;
                n[par::kLinearisation] = lin::kLinear;
                n[par::kCustomerUnit] = customer ? 57 : n[par::kDistanceUnit];
            }
            break;
        case par::kLinearisation:
            if (n[par::kLinearisation] == lin::kClearTable) {
                table_.fill({});
                n[par::kLinearisation] = lin::kLinear;
            }
            break;
        case par::kAcknowledgeAlarm:
            if (n[par::kAcknowledgeAlarm] == 1) safety_latched_ = false;
            n[par::kAcknowledgeAlarm] = 0;
            break;
        case par::kStartMappingRecord:
            if (n[par::kStartMappingRecord] == 1)
                mapping_until_ = clock_.now() + std::chrono::duration_cast<Duration>(kMappingTime);
            else
                mapping_until_.reset();
            break;
        case par::kClearLastError:
            if (n[par::kClearLastError] == 1) last_error_ = 0;
            n[par::kClearLastError] = 0;
            break;
        case par::kCustTankMap:
            if (n[par::kCustTankMap] == 2) {  // delete the customer's map
                n[par::kCustomerMappingValid] = 0;
                n[par::kPresMapRange] = 0;
                n[par::kCustTankMap] = 0;
            }
            break;
        case par::kReset:
            if (n[par::kReset] == kFactoryResetCode) {
                // Back to the factory settings; the unlock state, the address, the operation mode
                // and the device's own identification stay.
                static constexpr std::uint16_t kKept[] = {par::kOperationCode, par::kCommAddress, par::kOperationMode,
                                                          par::kDeviceIdNumber};
                for (const auto& q : parameters()) {
                    if (q.computed || std::find(std::begin(kKept), std::end(kKept), q.number) != std::end(kKept)) continue;
                    if (q.is_text()) {
                        if (q.access == Access::User) texts_[q.number] = std::string(q.factory_text);
                    } else {
                        n[q.number] = q.factory;
                    }
                }
                table_.fill({});
            }
            n[par::kReset] = 0;
            break;
        default:
            break;
    }
    if (p.access == Access::Service || p.access == Access::Debug) n[par::kApplicationParameter] = 1;
}

Transmitter::Result Transmitter::read_parameter(std::span<const std::uint8_t> data) {
    if (data.size() < 2) return {rc::kTooFewBytes, {}};
    const auto number = static_cast<std::uint16_t>(get_uint(data.first(2)));
    if (number >= kFirstTablePoint && number <= kLastTablePoint) return read_point(number);
    const auto* p = find_parameter(number);
    if (!p) return {rc::kInvalidSelection, {}};
    return {rc::kSuccess, encode_parameter(*p)};
}

Transmitter::Result Transmitter::write_parameter(std::span<const std::uint8_t> data) {
    if (data.size() < 2) return {rc::kTooFewBytes, {}};
    const auto number = static_cast<std::uint16_t>(get_uint(data.first(2)));
    if (number >= kFirstTablePoint && number <= kLastTablePoint) return write_point(number, data.subspan(2));
    const auto* p = find_parameter(number);
    if (!p) return {rc::kInvalidSelection, {}};
    if (const auto code = store(*p, data.subspan(2), rc::kInvalidValueSelection)) return {code, {}};
    return {rc::kSuccess, encode_parameter(*p)};
}

Transmitter::Result Transmitter::read_point(std::uint16_t number) const {
    const auto& point = table_[number - kFirstTablePoint];
    Result r;
    put_float(r.data, point.level / unit_scale(Dimension::Distance));
    put_float(r.data, point.volume);
    return r;
}

Transmitter::Result Transmitter::write_point(std::uint16_t number, std::span<const std::uint8_t> value) {
    if (value.size() < 8) return {rc::kTooFewBytes, {}};
    if (whg_mode()) return {rc::kAccessRestricted, {}};
    if (access_level() < 1) return {rc::kWriteProtected, {}};
    // Points are taken only in manual table entry.
    if (numbers_.at(par::kLinearisation) != lin::kManual) return {rc::kAccessRestricted, {}};
    const float level = hart::decode_float(value.first(4));
    const float volume = hart::decode_float(value.subspan(4, 4));
    const double held = static_cast<double>(level) * unit_scale(Dimension::Distance);
    // The table reaches 22 m, or 37 m on a device whose measuring range goes beyond 22.5 m.
    const double max_level = numbers_.at(par::kAbsMaxMessDist) <= 22500.0 ? 22000.0 : 37000.0;
    if (!std::isfinite(level) || !std::isfinite(volume) || held > max_level * (1 + 1e-6) || volume > 999999.0f)
        return {rc::kTooHigh, {}};
    if (held < 0 || volume < -999999.0f) return {rc::kTooLow, {}};
    table_[number - kFirstTablePoint] = {held, static_cast<double>(volume)};
    changed();
    return read_point(number);
}

}  // namespace device
