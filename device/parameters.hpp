// The transmitter's parameter table: every parameter that the parameter channel (commands 174 and
// 175) reaches by its 16-bit number, with its wire type and width, who may write it, what it
// measures, its factory setting, its limits and the values its enumeration allows.
//
// Lengths are held in millimetres and speeds in mm/s whatever the distance unit; the wire carries
// them in the unit their dimension names (see Dimension). Limits are given in the same held units.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "dd/device_codes.hpp"

namespace device {

enum class WireType : std::uint8_t { Float, Integer, Unsigned, Enumerated, PackedAscii };

// What a value measures, which decides its unit on the wire.
enum class Dimension : std::uint8_t {
    None,      // numbers, codes and texts as they are
    Distance,  // the distance unit: m, mm, ft or inch (parDistanceUnit)
    Length,    // mm while the distance unit is metric (m, mm), inch while it is imperial (ft, inch)
    Speed,     // mm/s or in/s, by the same rule
    Customer,  // the customer unit (parCustomerUnit); the device does not convert such values
};

// Who may write a parameter, by the value of the unlock parameter.
enum class Access : std::uint8_t {
    ReadOnly,  // measured, or fixed by the factory
    Always,    // at every unlock level
    User,      // the user, service or debug code
    Service,   // the service or debug code
    Debug,     // the debug code
};

// Values of other parameters a limit may depend on, in held units.
class ParameterReader {
public:
    virtual ~ParameterReader() = default;
    virtual double number(std::uint16_t parameter) const = 0;
};

// A lower or upper limit: a constant, or a value computed from other parameters; none when both
// are absent.
struct Bound {
    double value = std::numeric_limits<double>::quiet_NaN();
    double (*from)(const ParameterReader&) = nullptr;
    std::optional<double> at(const ParameterReader& r) const {
        if (from) return from(r);
        if (value == value) return value;
        return std::nullopt;
    }
};

struct Parameter {
    std::uint16_t number = 0;
    std::string_view name;
    WireType type = WireType::Float;
    std::uint8_t size = 4;  // bytes for numbers, characters for packed ASCII
    Access access = Access::ReadOnly;
    Dimension dimension = Dimension::None;
    double factory = 0;             // factory setting of a number, in held units
    std::string_view factory_text;  // factory setting of a text
    Bound min;
    Bound max;
    std::span<const std::int64_t> values;  // the values an enumeration allows
    bool computed = false;  // the device works it out at every read (measurements, table entry)

    // Bytes on the wire.
    std::size_t width() const { return type == WireType::PackedAscii ? size / 4u * 3u : type == WireType::Float ? 4u : size; }
    bool is_text() const { return type == WireType::PackedAscii; }
};

// All parameters, in the order of the parameter-number map.
std::span<const Parameter> parameters();
// The parameter with this number, or nothing.
const Parameter* find_parameter(std::uint16_t number);
const Parameter* find_parameter(std::string_view name);

// Parameter numbers the device's own code refers to.
namespace par {
inline constexpr std::uint16_t kOperationCode = 0;
inline constexpr std::uint16_t kActualError = 2;
inline constexpr std::uint16_t kLastError = 3;
inline constexpr std::uint16_t kCommAddress = 13;
inline constexpr std::uint16_t kPreambles = 14;
inline constexpr std::uint16_t kDistanceUnit = 25;
inline constexpr std::uint16_t kCustomerUnit = 26;
inline constexpr std::uint16_t kSimulation = 33;
inline constexpr std::uint16_t kOutputOnAlarm = 34;
inline constexpr std::uint16_t kReset = 35;
inline constexpr std::uint16_t kSimulationValueCurrent = 37;
inline constexpr std::uint16_t kEchoQuality = 38;
inline constexpr std::uint16_t kOutputDamping = 42;
inline constexpr std::uint16_t kMeasuredDistance = 44;
inline constexpr std::uint16_t kEmptyCalibration = 45;
inline constexpr std::uint16_t kOperationMode = 46;
inline constexpr std::uint16_t kMeasuredLevel = 48;
inline constexpr std::uint16_t kOutputAtError = 52;
inline constexpr std::uint16_t kCurrentOutput = 54;
inline constexpr std::uint16_t kLinearisation = 55;
inline constexpr std::uint16_t kMaxVolume = 56;
inline constexpr std::uint16_t kInputLevelHalfAuto = 57;
inline constexpr std::uint16_t kInputLevelManual = 58;
inline constexpr std::uint16_t kMeasuredValue = 59;
inline constexpr std::uint16_t kInputVolume = 60;
inline constexpr std::uint16_t kTableNumber = 61;
inline constexpr std::uint16_t kFullCalibration = 62;
inline constexpr std::uint16_t kSimulationValueLevel = 66;
inline constexpr std::uint16_t kSimulationValueVolume = 67;
inline constexpr std::uint16_t kAcknowledgeAlarm = 68;
inline constexpr std::uint16_t kSuppressionDistance = 82;
inline constexpr std::uint16_t kAbsMaxMessDist = 85;
inline constexpr std::uint16_t kInSafetyDistance = 88;
inline constexpr std::uint16_t kOffsetOfMeasuredDist = 98;
inline constexpr std::uint16_t kReactionLostEcho = 107;
inline constexpr std::uint16_t kLevelWithinSafetyDist = 109;
inline constexpr std::uint16_t kStartMappingRecord = 110;
inline constexpr std::uint16_t kClearLastError = 111;
inline constexpr std::uint16_t kNoOfDecimals = 114;
inline constexpr std::uint16_t kCylinderVessel = 121;
inline constexpr std::uint16_t kLevelUllageMode = 126;
inline constexpr std::uint16_t kCustomerMappingValid = 143;
inline constexpr std::uint16_t kLevelSpeed = 177;
inline constexpr std::uint16_t kFixedCurrentValue = 207;
inline constexpr std::uint16_t kPresMapRange = 245;
inline constexpr std::uint16_t kCustTankMap = 246;
inline constexpr std::uint16_t kApplicationParameter = 250;
inline constexpr std::uint16_t kTagNumber = 371;
inline constexpr std::uint16_t kWireType = 449;
inline constexpr std::uint16_t kCurrentOutputMode = 450;
inline constexpr std::uint16_t k4mAValue = 451;
inline constexpr std::uint16_t k20mAValue = 452;
inline constexpr std::uint16_t kEditRangeMaxSampleDist = 459;
inline constexpr std::uint16_t kDeviceIdNumber = 461;
}  // namespace par

// The linearisation table: 32 points, reached through the parameter channel as the numbers
// 212 to 243 (point k is 212 + k), each a level (distance unit) and a volume (customer unit).
inline constexpr std::uint16_t kFirstTablePoint = 212;
inline constexpr std::size_t kTablePoints = 32;
inline constexpr std::uint16_t kLastTablePoint = kFirstTablePoint + kTablePoints - 1;

// Unlock codes of the unlock parameter.
inline constexpr std::int64_t kUserCode = ktv::kUserCode;
inline constexpr std::int64_t kServiceCode = ktv::kServiceCode;
inline constexpr std::int64_t kDebugCode = ktv::kDebugCode;
// In german WHG mode, this code also lets the operation mode be written (and so WHG mode left).
inline constexpr std::int64_t kWhgServiceCode = ktv::kWhgServiceCode;

// Linearisation modes (parLinearisation).
namespace lin {
inline constexpr std::int64_t kLinear = 0;
inline constexpr std::int64_t kTableOn = 4;
inline constexpr std::int64_t kManual = 241;
inline constexpr std::int64_t kSemiAutomatic = 242;
inline constexpr std::int64_t kClearTable = 243;
inline constexpr std::int64_t kHorizontalCylinder = 245;
}  // namespace lin

// Millimetres per distance unit (44 ft, 45 m, 47 inch, 49 mm; any other code counts as mm).
double millimetres_per_distance_unit(std::int64_t unit);
// Millimetres per Length (and mm/s per Speed) unit: 25.4 for the imperial codes 44 and 47, else 1.
double millimetres_per_length_unit(std::int64_t distance_unit);
// The factor that turns a limit in the customer unit's base (99999 of it) into that unit: 44
// 1/304.8, 45 1/1000, 47 1/25.4, any other 1.
double customer_factor(std::int64_t customer_unit);

}  // namespace device
