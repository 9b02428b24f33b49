// The measurement side of the transmitter: the moving level, what follows from it (distance,
// primary variable through the linearisation, percent of range, loop current), the readings of
// the echo processing, and the diagnostic conditions with their status bits.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "device/transmitter.hpp"

namespace device {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The level wanders between 20 % and 80 % of the span in a fill-and-drain cycle of six hours
// (at most about 1 mm/s), with a ripple of 0.2 % of the span on the surface.
constexpr double kCycle = 6 * 3600.0;
constexpr double kRipple = 97.0;
constexpr double kSwing = 0.3;
constexpr double kWave = 0.002;

// Diagnostic messages: code, class (A alarm, E error, W warning) and the bit in the additional
// status bytes (byte -1: no bit).
struct Diagnostic {
    std::uint16_t code;
    char kind;
    int byte;
    std::uint8_t bit;
};
constexpr Diagnostic kDiagnostics[] = {
    {101, 'A', -1, 0},   {102, 'A', 0, 0x20}, {106, 'A', 1, 0x40}, {110, 'A', 1, 0x01}, {111, 'A', 0, 0x02},
    {113, 'A', 0, 0x04}, {114, 'A', 0, 0x08}, {115, 'A', 1, 0x10}, {116, 'A', 1, 0x80}, {121, 'A', 0, 0x40},
    {152, 'A', -1, 0},   {155, 'A', 1, 0x04}, {160, 'A', 1, 0x02}, {164, 'A', 0, 0x10}, {171, 'A', 0, 0x80},
    {231, 'A', 1, 0x08}, {270, 'A', 2, 0x08}, {272, 'A', 1, 0x20}, {671, 'A', 2, 0x02}, {641, 'E', 2, 0x01},
    {643, 'E', -1, 0},   {651, 'E', 2, 0x04}, {103, 'W', 4, 0x01}, {153, 'W', 4, 0x02}, {271, 'W', 2, 0x40},
    {273, 'W', 2, 0x80}, {274, 'W', 3, 0x01}, {275, 'W', 3, 0x02}, {511, 'W', 3, 0x10}, {512, 'W', 3, 0x08},
    {601, 'W', 3, 0x40}, {611, 'W', 3, 0x20}, {621, 'W', 3, 0x80}, {681, 'W', 3, 0x04},
};
// The previous error keeps its own bits for the two process errors.
constexpr std::uint8_t kPreviousNoEcho = 0x10;    // byte 2, E641
constexpr std::uint8_t kPreviousOverspill = 0x20;  // byte 2, E651

const Diagnostic* diagnostic(std::uint16_t code) {
    for (const auto& d : kDiagnostics)
        if (d.code == code) return &d;
    return nullptr;
}

int rank(char kind) { return kind == 'A' ? 0 : kind == 'E' ? 1 : 2; }

}  // namespace

double Transmitter::true_level() const {
    const double span = numbers_.at(par::kFullCalibration);
    const double t = clock_.seconds();
    return span * (0.5 + kSwing * std::sin(kTwoPi * t / kCycle) + kWave * std::sin(kTwoPi * t / kRipple + 1.0));
}

double Transmitter::linearise(double x) const {
    const auto lin = static_cast<std::int64_t>(numbers_.at(par::kLinearisation));
    const double scale = numbers_.at(par::kMaxVolume);
    const double span = numbers_.at(par::kFullCalibration);
    if (lin == lin::kHorizontalCylinder) {
        // The filled part of a lying cylinder's cross-section.
        const double d = numbers_.at(par::kCylinderVessel);
        if (d > 0) {
            const double r = d / 2, h = std::clamp(x, 0.0, d);
            const double area = r * r * std::acos((r - h) / r) - (r - h) * std::sqrt(std::max(0.0, 2 * r * h - h * h));
            return area / (std::numbers::pi * r * r) * scale;
        }
    }
    if (lin == lin::kTableOn) {
        const auto state = table_state();
        if (state.usable) {
            if (x <= table_[0].level) return table_[0].volume;
            for (std::size_t i = 1; i < state.used; ++i)
                if (x <= table_[i].level) {
                    const auto& a = table_[i - 1];
                    const auto& b = table_[i];
                    return a.volume + (b.volume - a.volume) * (x - a.level) / (b.level - a.level);
                }
            return table_[state.used - 1].volume;
        }
    }
    return span > 0 ? x / span * scale : 0.0;
}

Transmitter::Process Transmitter::process() const {
    Process p;
    auto n = [this](std::uint16_t parameter) { return numbers_.at(parameter); };
    const double span = n(par::kFullCalibration);
    const double t = clock_.seconds();
    p.echo_lost = injected_.count(641) != 0;

    const double level = p.echo_lost ? held_level_ : true_level();
    p.speed = p.echo_lost ? 0.0
                          : span * (kSwing * kTwoPi / kCycle * std::cos(kTwoPi * t / kCycle) +
                                    kWave * kTwoPi / kRipple * std::cos(kTwoPi * t / kRipple + 1.0));
    p.distance = n(par::kEmptyCalibration) - level;
    const auto simulation = static_cast<std::int64_t>(n(par::kSimulation));
    p.level = simulation == 1 ? n(par::kSimulationValueLevel) : level + n(par::kOffsetOfMeasuredDist);
    p.pv_out_of_limits = p.level < -0.5 || p.level > span + 0.5;

    const auto mode = static_cast<std::int64_t>(n(par::kLevelUllageMode));
    const double x = (mode == 2 || mode == 3) ? span - p.level : p.level;
    if (mode == 1 || mode == 3) {
        p.value = x / millimetres_per_distance_unit(distance_unit());
    } else {
        p.value = linearise(x);
        if (static_cast<std::int64_t>(n(par::kLinearisation)) == lin::kTableOn) {
            const auto state = table_state();
            p.table_unusable = !state.usable;
            p.too_few_points = state.used < 2;
        }
    }
    if (simulation == 2) p.value = n(par::kSimulationValueVolume);

    const double lrv = n(par::k4mAValue), urv = n(par::k20mAValue);
    p.percent = urv != lrv ? (p.value - lrv) / (urv - lrv) * 100.0 : 0.0;

    const double safety_distance = n(par::kLevelWithinSafetyDist);
    p.safety = (safety_distance > 0 && p.distance <= safety_distance) || safety_latched_;
    const auto in_safety = static_cast<std::int64_t>(n(par::kInSafetyDistance));
    const auto reaction = static_cast<std::int64_t>(n(par::kReactionLostEcho));
    // After the delay time on lost echo the device reacts as parReactionLostEcho says.
    const bool lost_long = p.echo_lost && echo_lost_since_ &&
                           clock_.now() - *echo_lost_since_ >=
                               std::chrono::seconds(static_cast<long long>(n(53)));
    p.alarm = (lost_long && reaction == 0) || (p.safety && in_safety != 1);

    auto from_percent = [&](double percent) {
        double c = 4.0 + 16.0 * percent / 100.0;
        if (n(123) == 1) c = std::max(c, 4.0);  // low output limit: never below 4 mA
        if (c < 3.8 || c > 20.5) p.saturated = true;
        return std::clamp(c, 3.8, 20.5);
    };
    if (fixed_current_) {
        p.current = *fixed_current_;
        p.fixed = true;
    } else if (n(par::kCommAddress) != 0) {
        p.current = 4.0;  // multidrop: the loop carries only the supply current
        p.fixed = true;
    } else if (n(par::kCurrentOutputMode) == 2) {
        p.current = n(par::kFixedCurrentValue);
        p.fixed = true;
    } else if (simulation == 3) {
        p.current = n(par::kSimulationValueCurrent);
        p.fixed = true;
    } else if (p.alarm) {
        switch (static_cast<std::int64_t>(n(par::kOutputOnAlarm))) {
            case 0: p.current = 22.0; break;
            case 1: p.current = 3.6; break;
            case 253: p.current = n(par::kOutputAtError); break;
            default: p.current = from_percent(held_percent_); break;  // hold
        }
    } else if (p.echo_lost) {
        double percent = held_percent_;
        if (lost_long && reaction == 2 && echo_lost_since_)
            percent += n(122) * std::chrono::duration<double>(clock_.now() - *echo_lost_since_).count() / 60.0;
        p.current = from_percent(percent);
        p.percent = percent;
    } else {
        p.current = from_percent(p.percent);
    }
    return p;
}

Transmitter::TableState Transmitter::table_state() const {
    // The points in use run up to the last one that is not (0, 0); the levels must rise and the
    // volumes rise (or fall) with them.
    TableState state;
    for (std::size_t i = 0; i < table_.size(); ++i)
        if (table_[i].level != 0 || table_[i].volume != 0) state.used = i + 1;
    if (state.used < 2) return state;
    const bool rising = table_[1].volume >= table_[0].volume;
    for (std::size_t i = 1; i < state.used; ++i) {
        if (table_[i].level <= table_[i - 1].level) return state;
        if (rising ? table_[i].volume < table_[i - 1].volume : table_[i].volume > table_[i - 1].volume) return state;
    }
    state.usable = true;
    return state;
}

double Transmitter::computed(std::uint16_t parameter) const {
    const double t = clock_.seconds();
    const auto point = [this]() -> const TablePoint& {
        const auto k = static_cast<std::size_t>(std::clamp(numbers_.at(par::kTableNumber), 1.0, 32.0)) - 1;
        return table_[k];
    };
    switch (parameter) {
        case par::kActualError: return static_cast<double>(present_error());
        case par::kLastError: return static_cast<double>(last_error_);
        case par::kInputLevelManual: return point().level;
        case par::kInputVolume: return point().volume;
        default: break;
    }
    const auto p = process();
    switch (parameter) {
        case par::kMeasuredValue: return p.value;
        case par::kCurrentOutput: return p.current;
        case par::kMeasuredDistance: return p.distance;
        case par::kMeasuredLevel:
        case par::kInputLevelHalfAuto: return p.level;
        case par::kLevelSpeed: return p.speed;
        case 134: return p.distance + 2.0 * std::sin(t / 7.0);   // parUnfilteredDistance
        case 155: return p.distance + 5.0 * std::sin(t / 3.0);   // parUnfilteredDistanceRaw
        case par::kEchoQuality: return p.echo_lost ? 0.0 : std::round(24.0 + 3.0 * std::sin(t / 37.0));
        case 127: return p.echo_lost ? 0.0 : std::round(48.0 + 2.0 * std::sin(t / 53.0));  // parCurrentAmplitude
        case 211: return p.echo_lost ? 0.0 : 18.0;   // parAmplitudeOverSuppression
        case 205: return p.echo_lost ? 0.0 : 20.0;   // parAmplitudeOverFAC
        case 90: return 12.0;                        // parCalcEdgeParameter
        case 135: return 12.5;                       // parCurrentFirstEchoFactor
        case 87: return 1850.0 + 20.0 * std::sin(t / 11.0);  // parEnvelopeEnergy
        case 448: return 34.5;                       // parMaxEchoSN
        case 132: return p.echo_lost ? 641.0 : 0.0;  // parErrorStateOfAlgorithm
        case 133: return p.echo_lost ? 2.0 : 1.0;    // parStateOfAlgorithm
        default: break;
    }
    return 0.0;
}

std::set<std::uint16_t> Transmitter::conditions() const {
    std::set<std::uint16_t> active = injected_;
    const auto p = process();
    if (numbers_.at(par::kSimulation) != 0) active.insert(621);
    if (p.safety) active.insert(651);
    if (p.saturated) active.insert(681);
    if (p.table_unusable) active.insert(p.too_few_points ? 611 : 601);
    if (mapping_until_) active.insert(512);
    return active;
}

std::int64_t Transmitter::present_error() const {
    const Diagnostic* best = nullptr;
    for (auto code : conditions()) {
        const auto* d = diagnostic(code);
        if (!d) continue;
        if (!best || rank(d->kind) < rank(best->kind) || (rank(d->kind) == rank(best->kind) && d->code < best->code))
            best = d;
    }
    return best ? best->code : 0;
}

void Transmitter::update() {
    if (mapping_until_ && clock_.now() >= *mapping_until_) {
        // The map of the vessel's fixed echoes is complete.
        mapping_until_.reset();
        numbers_[par::kStartMappingRecord] = 0;
        numbers_[par::kCustomerMappingValid] = 1;
        const double range = numbers_[par::kSuppressionDistance];
        numbers_[par::kPresMapRange] = range > 0 ? range : std::max(0.0, process().distance - 500.0);
        ++revision_;
    }
    const auto p = process();
    const double safety_distance = numbers_[par::kLevelWithinSafetyDist];
    if (safety_distance > 0 && p.distance <= safety_distance && numbers_[par::kInSafetyDistance] == 2)
        safety_latched_ = true;
    if (const auto present = present_error(); present != 0 && present != last_error_) {
        last_error_ = present;
        ++revision_;
    }
}

std::array<std::uint8_t, 6> Transmitter::additional_status() {
    update();
    std::array<std::uint8_t, 6> bytes{};
    for (auto code : conditions())
        if (const auto* d = diagnostic(code); d && d->byte >= 0) bytes[static_cast<std::size_t>(d->byte)] |= d->bit;
    if (last_error_ == 641) bytes[2] |= kPreviousNoEcho;
    if (last_error_ == 651) bytes[2] |= kPreviousOverspill;
    return bytes;
}

std::uint8_t Transmitter::device_status() {
    const auto bytes = additional_status();
    const auto p = process();
    std::uint8_t s = 0;
    if (p.pv_out_of_limits) s |= status::kPvOutOfLimits;
    if (p.saturated) s |= status::kCurrentSaturated;
    if (p.fixed) s |= status::kCurrentFixed;
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) s |= status::kMoreStatus;
    if (cold_start_) s |= status::kColdStart;
    if (config_changed_) s |= status::kConfigChanged;
    for (auto code : conditions())
        if (const auto* d = diagnostic(code); d && d->kind == 'A') s |= status::kMalfunction;
    return s;
}

std::int64_t Transmitter::actual_error() {
    update();
    return present_error();
}

std::int64_t Transmitter::last_error() {
    update();
    return last_error_;
}

void Transmitter::set_condition(std::uint16_t code, bool active) {
    if (code == 641 && active && !injected_.count(641)) {
        // The echo is lost: the level and output freeze where they were.
        const auto p = process();
        held_level_ = true_level();
        held_percent_ = p.percent;
        echo_lost_since_ = clock_.now();
    }
    if (code == 641 && !active) echo_lost_since_.reset();
    if (active)
        injected_.insert(code);
    else
        injected_.erase(code);
}

}  // namespace device
