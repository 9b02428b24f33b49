// The parameter table. Factory settings are those of a transmitter as it leaves the factory for a
// liquid in a tank: metric units (m), a 20 m measuring range, empty calibration at 15 m and a span
// (full calibration) of 12 m, linear linearisation in the customer unit "%" (0 to 100 %), the
// current output from 0 % (4 mA) to 100 % (20 mA), locked (unlock parameter 0).
#include "device/parameters.hpp"

#include <unordered_map>

namespace device {

namespace {

using A = Access;
using D = Dimension;
using W = WireType;

// v gives a constant limit. f stores NaN as the value together with a function, and Bound::at
// tries the function first, so a limit made by f is always computed from other parameters.
constexpr Bound v(double x) { return {x, nullptr}; }
constexpr Bound f(double (*fn)(const ParameterReader&)) { return {std::numeric_limits<double>::quiet_NaN(), fn}; }

// The upper distance limit follows the read-only parAbsMaxMessDist (factory 20000 mm). At factory
// settings, the calibrations therefore accept 0 to 20 m.
double abs_max(const ParameterReader& r) { return r.number(par::kAbsMaxMessDist); }
// Mirrors abs_max as a lower limit, so the offset of the measured distance is bounded
// symmetrically: ±20000 mm at factory settings.
double minus_abs_max(const ParameterReader& r) { return -r.number(par::kAbsMaxMessDist); }
// Limits for safety distance, suppression, blocking distance and the echo-lost ramps follow the
// read-only parEditRangeMaxSampleDist (factory 20000 mm).
double edit_range(const ParameterReader& r) { return r.number(par::kEditRangeMaxSampleDist); }
// The limit is 99999 scaled by customer_factor. At the factory unit 57 the factor is 1, giving
// 99999. With unit 45 it gives 99999 / 1000 = 99.999.
double customer_max(const ParameterReader& r) {
    return 99999.0 * customer_factor(static_cast<std::int64_t>(r.number(par::kCustomerUnit)));
}
// Lower customer limits are always the negated upper ones, e.g. −99.999 for unit 45.
double customer_min(const ParameterReader& r) { return -customer_max(r); }
// A four-wire device can signal an alarm below the two-wire minimum.
double output_at_error_min(const ParameterReader& r) { return r.number(par::kWireType) == 1 ? 2.4 : 3.6; }
// In german WHG mode the unlock parameter also takes the WHG service code.
double operation_code_max(const ParameterReader& r) {
    // parOperationMode is read as a held number, so only exactly 1 selects kWhgServiceCode as the
    // ceiling; any other mode keeps 47213.
    return r.number(par::kOperationMode) == 1 ? static_cast<double>(kWhgServiceCode) : 47213.0;
}

// Enumerations, as the device accepts them.
constexpr std::int64_t kDistanceUnits[] = {45, 44, 49, 47};
// The list holds the four distance codes 45, 44, 49 and 47, which customer_factor scales; every
// other code in it has factor 1. The factory unit 57 comes first.
constexpr std::int64_t kCustomerUnits[] = {57, 41, 236, 43, 244, 245, 112, 40, 42, 61, 62, 63, 64, 45, 44, 49, 47, 251};
constexpr std::int64_t kSimulation[] = {0, 1, 2, 3};
constexpr std::int64_t kOutputOnAlarm[] = {1, 0, 239, 253};
constexpr std::int64_t kTankShape[] = {0, 245, 2, 3, 4, 5};
constexpr std::int64_t kOnlyZero[] = {0};
constexpr std::int64_t kOffOn[] = {0, 1};
constexpr std::int64_t kOffOnReset[] = {0, 1, 2};
// These are the lin modes from the header: kLinear 0, kHorizontalCylinder 245, kManual 241,
// kSemiAutomatic 242, kTableOn 4 and kClearTable 243.
constexpr std::int64_t kLinearisation[] = {0, 245, 241, 242, 4, 243};
constexpr std::int64_t kReactionLostEcho[] = {0, 239, 2};
constexpr std::int64_t kFourValues[] = {0, 1, 2, 3};
constexpr std::int64_t kLanguages[] = {0, 1, 2, 3, 4, 5, 6};
constexpr std::int64_t kDielectric[] = {0, 1, 2, 3, 4};
constexpr std::int64_t kProcessCondition[] = {0, 1, 2, 3, 4, 5};
constexpr std::int64_t kCheckDistance[] = {0, 1, 2, 3, 241};
constexpr std::int64_t kVesselSilo[] = {0, 1, 2, 3, 4, 5, 6};
constexpr std::int64_t kDielectricSolid[] = {0, 1, 2, 3, 4, 5};
// Both error parameters take two bytes (size 2 in their rows), and the largest code, 681, fits in
// that width.
constexpr std::int64_t kErrorCodes[] = {0,   101, 102, 103, 106, 110, 111, 113, 114, 115, 116, 121,
                                        152, 153, 155, 160, 164, 171, 231, 270, 271, 272, 273, 274,
                                        275, 511, 512, 601, 611, 621, 641, 643, 651, 671, 681};

// An enumeration has no min or max: both Bounds stay NaN without a function, so at() gives
// nullopt, and the allowed values come from the list alone. Its dimension stays None and its size
// defaults to one byte.
constexpr Parameter enm(std::uint16_t n, std::string_view name, A access, std::span<const std::int64_t> values,
                        double factory, std::uint8_t size = 1) {
    Parameter p;
    p.number = n;
    p.name = name;
    p.type = W::Enumerated;
    p.size = size;
    p.access = access;
    p.values = values;
    p.factory = factory;
    return p;
}

// Used for Integer and Unsigned rows, whose wire width is size bytes. Limits left out stay
// unbounded, as with every read-only number in the table.
constexpr Parameter num(std::uint16_t n, std::string_view name, W type, std::uint8_t size, A access, double factory,
                        Bound min = {}, Bound max = {}) {
    Parameter p;
    p.number = n;
    p.name = name;
    p.type = type;
    p.size = size;
    p.access = access;
    p.factory = factory;
    p.min = min;
    p.max = max;
    return p;
}

// Always four bytes on the wire. The factory value and limits are in held units:
// parEmptyCalibration's 15000 is 15 m, and parTubeDiameter's 80 is 80 mm.
constexpr Parameter flt(std::uint16_t n, std::string_view name, A access, D dimension, double factory, Bound min = {},
                        Bound max = {}) {
    Parameter p = num(n, name, W::Float, 4, access, factory, min, max);
    p.dimension = dimension;
    return p;
}

// size counts characters, and width() packs four characters into three bytes. A 16-character tag
// therefore takes 12 bytes and a 32-character version text takes 24. The numeric factory value
// stays 0, and only factory_text applies.
constexpr Parameter txt(std::uint16_t n, std::string_view name, std::uint8_t characters, A access,
                        std::string_view factory) {
    Parameter p;
    p.number = n;
    p.name = name;
    p.type = W::PackedAscii;
    p.size = characters;
    p.access = access;
    p.factory_text = factory;
    return p;
}

// Sets only the computed flag and returns the entry otherwise unchanged. Some computed rows, such
// as parInputLevelManual and parInputVolume, stay writable with limits.
constexpr Parameter computed(Parameter p) {
    p.computed = true;
    return p;
}

// Rows follow the parameter-number map. Each enumerated row's factory setting appears in its
// allowed list; for example, parTankShape 4 is in kTankShape and parCustomerUnit 57 is in
// kCustomerUnits. No row uses 212 to 243, which belong to the linearisation table points, and
// parTableNumber's limits of 1 to 32 match kTablePoints.
constexpr Parameter kTable[] = {
    // Setup
    computed(flt(59, "parMeasuredValue", A::ReadOnly, D::Customer, 0)),
    enm(36, "parTankShape", A::User, kTankShape, 4),
    enm(736, "parVesselSilo", A::User, kVesselSilo, 0),
    enm(202, "parDielectricConstant", A::User, kDielectric, 0),
    enm(203, "parProcessCondition", A::User, kProcessCondition, 0),
    enm(737, "parDielectricConstantSolid", A::User, kDielectricSolid, 0),
    enm(738, "parProcessConditionSolid", A::User, kFourValues, 0),
    flt(45, "parEmptyCalibration", A::User, D::Distance, 15000, v(0), f(abs_max)),
    flt(62, "parFullCalibration", A::User, D::Distance, 12000, v(0), f(abs_max)),
    flt(83, "parTubeDiameter", A::User, D::Length, 80, v(1), v(10000)),
    // Safety settings
    enm(34, "parOutputOnAlarm", A::User, kOutputOnAlarm, 1),
    flt(52, "parOutputAtError", A::User, D::None, 22, f(output_at_error_min), v(22)),
    enm(107, "parReactionLostEcho", A::User, kReactionLostEcho, 0),
    flt(122, "parRampInPercentPerMin", A::User, D::None, 0, v(-99999), v(99999)),
    num(53, "parDelayTimeOnLostEcho", W::Unsigned, 2, A::User, 60, v(0), v(65535)),
    flt(109, "parLevelWithinSafetyDist", A::User, D::Distance, 0, v(0), f(edit_range)),
    enm(88, "parInSafetyDistance", A::User, kOffOnReset, 0),
    enm(68, "parAcknowledgeAlarm", A::Always, kOffOn, 0),
    enm(46, "parOperationMode", A::Always, kOffOn, 0),
    // Linearisation
    enm(126, "parLevelUllageMode", A::User, kFourValues, 0),
    enm(55, "parLinearisation", A::User, kLinearisation, 0),
    enm(26, "parCustomerUnit", A::User, kCustomerUnits, 57),
    num(61, "parTableNumber", W::Unsigned, 1, A::Always, 1, v(1), v(32)),
    computed(flt(58, "parInputLevelManual", A::User, D::Distance, 0, v(0), f(abs_max))),
    computed(flt(57, "parInputLevelHalfAuto", A::ReadOnly, D::Distance, 0)),
    computed(flt(60, "parInputVolume", A::User, D::Customer, 0, f(customer_min), f(customer_max))),
    flt(56, "parMaxVolume", A::User, D::Customer, 100, f(customer_min), f(customer_max)),
    flt(121, "parCylinderVessel", A::User, D::Distance, 2000, v(0), f(abs_max)),
    // Extended calibration
    enm(244, "parCheckDistance", A::User, kCheckDistance, 0),
    flt(82, "parSuppressionDistance", A::User, D::Distance, 0, v(0), f(edit_range)),
    enm(110, "parStartMappingRecord", A::User, kOffOn, 0),
    flt(245, "parPresMapRange", A::ReadOnly, D::Distance, 0),
    enm(246, "parCustTankMap", A::User, kOffOnReset, 0),
    computed(num(38, "parEchoQuality", W::Unsigned, 1, A::ReadOnly, 0)),
    flt(98, "parOffsetOfMeasuredDist", A::User, D::Distance, 0, f(minus_abs_max), f(abs_max)),
    flt(42, "parOutputDamping", A::User, D::None, 3, v(0), v(10000)),
    flt(47, "parBlockingDistance", A::User, D::Distance, 300, v(0), f(edit_range)),
    // Output
    num(13, "parCommAddress", W::Integer, 1, A::User, 0, v(0), v(15)),
    num(14, "parPreambles", W::Integer, 1, A::User, 5, v(4), v(20)),
    enm(123, "parThresholdMainValue", A::User, kOffOn, 0),
    enm(450, "parCurrentOutputMode", A::User, kOffOnReset, 0),
    flt(207, "parFixedCurrentValue", A::User, D::None, 4, v(3.8), v(20.5)),
    enm(33, "parSimulation", A::User, kSimulation, 0),
    flt(66, "parSimulationValueLevel", A::User, D::Distance, 0, v(-2000), f(abs_max)),
    flt(67, "parSimulationValueVolume", A::User, D::Customer, 0, f(customer_min), f(customer_max)),
    flt(37, "parSimulationValueCurrent", A::User, D::None, 12, v(3.6), v(22)),
    computed(flt(54, "parCurrentOutput", A::ReadOnly, D::None, 4)),
    flt(451, "par4mAValue", A::User, D::Customer, 0, f(customer_min), f(customer_max)),
    flt(452, "par20mAValue", A::User, D::Customer, 100, f(customer_min), f(customer_max)),
    // Display
    enm(118, "parLanguage", A::Always, kLanguages, 0),
    num(117, "parBackToHome", W::Integer, 2, A::User, 900, v(3), v(9999)),
    enm(108, "parFormatDisplay_ft", A::User, kOffOn, 0),
    enm(114, "parNoOfDecimals", A::User, kFourValues, 2),
    enm(43, "parSeparationCharacter", A::User, kOffOn, 0),
    // Envelope and echo processing (service)
    flt(740, "parSawitzkiGolay", A::Service, D::Length, 200, v(0), v(40000)),
    computed(num(127, "parCurrentAmplitude", W::Integer, 1, A::ReadOnly, 0)),
    computed(num(211, "parAmplitudeOverSuppression", W::Integer, 1, A::ReadOnly, 0)),
    computed(num(205, "parAmplitudeOverFAC", W::Integer, 1, A::ReadOnly, 0)),
    computed(flt(134, "parUnfilteredDistance", A::ReadOnly, D::Length, 0)),
    computed(num(90, "parCalcEdgeParameter", W::Unsigned, 1, A::ReadOnly, 0)),
    computed(flt(135, "parCurrentFirstEchoFactor", A::ReadOnly, D::None, 0)),
    txt(247, "parDeviceName", 16, A::Service, "KTV 71"),
    txt(193, "parOrderCode", 16, A::Service, "KTV71-A2B1C1"),
    num(91, "parMamFilterLength", W::Unsigned, 1, A::Service, 10, v(1), v(32)),
    num(92, "parMamFilterBorder", W::Unsigned, 1, A::Service, 2, v(0), v(15)),
    flt(771, "parFilterConstMin", A::Service, D::None, 1, v(0), v(10000)),
    flt(772, "parFilterConstMax", A::Service, D::None, 20, v(0), v(10000)),
    flt(773, "parInnovationFiltConstMax", A::Service, D::Length, 100, v(0), v(10000)),
    flt(95, "parHystereseWidth", A::Service, D::Length, 30, v(0), v(1000)),
    flt(153, "parEchoLostRampUp", A::Service, D::Speed, 5, v(0), f(edit_range)),
    flt(154, "parEchoLostRampDown", A::Service, D::Speed, 5, v(0), f(edit_range)),
    computed(flt(155, "parUnfilteredDistanceRaw", A::ReadOnly, D::Length, 0)),
    enm(735, "parMediaType", A::User, kOffOn, 0),
    flt(997, "parFilterBreite", A::Service, D::Length, 100, v(0), v(5000)),
    num(741, "parHkStatCountPos", W::Unsigned, 1, A::Service, 5, v(0), v(255)),
    num(742, "parHkStatCountNeg", W::Unsigned, 1, A::Service, 5, v(0), v(255)),
    enm(966, "parMergingEchoes", A::Service, kFourValues, 0),
    flt(967, "parMergingWindow", A::Service, D::Length, 200, v(0), v(20000)),
    flt(968, "parMergingEchoDist", A::Service, D::Length, 150, v(0), v(10000)),
    num(969, "parMergingRatio", W::Unsigned, 1, A::Service, 50, v(0), v(100)),
    computed(flt(87, "parEnvelopeEnergy", A::ReadOnly, D::None, 0)),
    // Mapping
    num(136, "parMappingAdder", W::Unsigned, 1, A::Service, 6, v(0), v(255)),
    flt(998, "parMappingWidth", A::Service, D::Length, 50, v(0), v(9999)),
    num(162, "parMappingAverage", W::Unsigned, 1, A::Service, 4, v(0), v(255)),
    enm(102, "parFactoryTdt", A::Service, kOffOnReset, 1),
    num(140, "parFacAdder", W::Unsigned, 1, A::Service, 10, v(0), v(255)),
    flt(999, "parFACWidth", A::Service, D::Length, 50, v(1), v(9999)),
    flt(366, "parRangeFactoryMap", A::ReadOnly, D::Distance, 1500),
    enm(142, "parFactoryMappingValid", A::ReadOnly, kOffOn, 1),
    enm(143, "parCustomerMappingValid", A::ReadOnly, kOffOn, 0),
    // Edge and first echo
    enm(187, "parEdgeDetectionMode", A::Service, kOffOnReset, 0),
    num(145, "parEdgeParameter", W::Unsigned, 1, A::Service, 6, v(0), v(255)),
    num(148, "parFirstEchoFactor", W::Unsigned, 1, A::Service, 15, v(0), v(255)),
    num(171, "parFefThreshold", W::Unsigned, 1, A::Service, 20, v(0), v(255)),
    num(172, "parFefNearFactor", W::Unsigned, 1, A::Service, 10, v(0), v(255)),
    flt(173, "parFefDistanceNear", A::Service, D::Length, 1000, v(0), f(abs_max)),
    flt(174, "parFefDistanceFar", A::Service, D::Length, 15000, v(0), f(abs_max)),
    num(175, "parFefEdge", W::Unsigned, 1, A::Service, 3, v(0), v(255)),
    computed(flt(448, "parMaxEchoSN", A::ReadOnly, D::None, 0)),
    // Tank bottom
    enm(150, "parDishBottomDetection", A::Service, kOffOn, 0),
    num(152, "parAmplLevelBottomDetection", W::Unsigned, 1, A::Service, 10, v(0), v(255)),
    flt(176, "parMinLevelBottomDetection", A::Service, D::Length, 500, v(0), f(abs_max)),
    flt(970, "parRangeTankBottomDetection", A::Service, D::Length, 500, v(0), v(40000)),
    enm(920, "parClipDistanceToEmpty", A::Service, kOffOn, 0),
    computed(flt(177, "parLevelSpeed", A::ReadOnly, D::Speed, 0)),
    // Module and antenna
    enm(40, "parHfModul", A::Service, kOnlyZero, 0),
    flt(160, "parZeroDistance", A::Service, D::Length, 250, v(0), v(6000)),
    flt(158, "parPositionOfReferencePulse", A::ReadOnly, D::Length, 350),
    num(159, "parAmplOfReferencePulse", W::Integer, 1, A::ReadOnly, 62),
    enm(165, "parAntennaType", A::Service, kFourValues, 1),
    flt(166, "parInactiveLength", A::Service, D::Length, 0, v(-5000), v(5000)),
    flt(167, "parTotalLength", A::Service, D::Length, 200, v(-5000), v(5000)),
    flt(85, "parAbsMaxMessDist", A::ReadOnly, D::Distance, 20000),
    flt(459, "parEditRangeMaxSampleDist", A::ReadOnly, D::Distance, 20000),
    // Algorithm
    num(972, "parDelayTimer", W::Unsigned, 1, A::ReadOnly, 3),
    num(915, "parEchoFoundDelay", W::Unsigned, 2, A::Service, 1, v(0), v(65535)),
    num(916, "parEchoLostDelay", W::Unsigned, 2, A::Service, 3, v(0), v(65535)),
    num(917, "parJumpDelayBase", W::Unsigned, 2, A::Service, 10, v(0), v(65535)),
    flt(918, "parJumpDelaySlope", A::Service, D::Speed, 1, v(0), v(65.535)),
    flt(919, "parNoJumpWindowWith", A::Service, D::Length, 300, v(0), v(10000)),
    enm(921, "parWeightMode", A::Service, kFourValues, 0),
    // System
    enm(197, "parPlausibilityFunction", A::Service, kOffOn, 0),
    flt(199, "parMaxDeltaPlausibilityFu", A::Service, D::Length, 500, v(0), v(5000)),
    flt(200, "parUpperAreaPlausibilityFu", A::Service, D::Length, 1000, v(0), v(5000)),
    enm(449, "parWireType", A::ReadOnly, kOffOn, 0),
    txt(78, "parDisplayVersion", 32, A::ReadOnly, "DISPLAY V2.10"),
    num(186, "parCalculatedCycleTime", W::Unsigned, 2, A::ReadOnly, 480),
    num(181, "parSwVersion", W::Unsigned, 2, A::ReadOnly, 401),
    num(204, "parParamVersion", W::Unsigned, 2, A::ReadOnly, 12),
    num(63, "parDAAdjust4mA", W::Unsigned, 2, A::Service, 6553, v(0), v(65535)),
    num(120, "parDAAdjust20mA", W::Unsigned, 2, A::Service, 58982, v(0), v(65535)),
    num(461, "parDeviceIDNumber", W::Unsigned, 4, A::Service, 0, v(0), v(16777215)),
    // Debug
    num(64, "parDaaIndex1", W::Unsigned, 1, A::Debug, 0, v(0), v(255)),
    num(65, "parDaaIndex2", W::Unsigned, 1, A::Debug, 0, v(0), v(255)),
    flt(80, "parDaaRdWrValue", A::Debug, D::None, 0, v(-999999), v(999999)),
    computed(num(132, "parErrorStateOfAlgorithm", W::Unsigned, 4, A::ReadOnly, 0)),
    computed(num(133, "parStateOfAlgorithm", W::Unsigned, 4, A::ReadOnly, 0)),
    // Operating parameters
    computed(enm(2, "parActualError", A::ReadOnly, kErrorCodes, 0, 2)),
    computed(enm(3, "parLastError", A::ReadOnly, kErrorCodes, 0, 2)),
    enm(111, "parClearLastError", A::User, kOffOn, 0),
    num(35, "parReset", W::Unsigned, 2, A::User, 0, v(0), v(65535)),
    num(0, "parOperationCode", W::Unsigned, 2, A::Always, 0, v(0), f(operation_code_max)),
    computed(flt(44, "parMeasuredDistance", A::ReadOnly, D::Distance, 0)),
    computed(flt(48, "parMeasuredLevel", A::ReadOnly, D::Distance, 0)),
    enm(250, "parApplicationParameter", A::ReadOnly, kOffOn, 0),
    txt(371, "parTagNumber", 16, A::User, "LT-101"),
    txt(81, "parProtSoftVersionString", 16, A::ReadOnly, "HART5 V4.01"),
    txt(192, "parSerialNumber", 16, A::Service, "A3F100417"),
    enm(25, "parDistanceUnit", A::User, kDistanceUnits, 45),
    enm(130, "parDownloadMode", A::User, kOffOnReset, 0),
    flt(460, "parAntennaExtensionLength", A::User, D::Distance, 0, v(0), v(5000)),
    enm(965, "parDetectionWindow", A::User, kOffOnReset, 0),
};

// Adding or removing a row breaks the build until this count is changed too.
static_assert(std::size(kTable) == 152, "the parameter-number map holds 152 parameters");

}  // namespace

// The span views the static table, so it and every Parameter pointer stay valid for the program's
// lifetime.
std::span<const Parameter> parameters() { return kTable; }

// The index is built once, on the first call; C++ makes concurrent first calls wait for that
// initialisation. emplace keeps the first row for a repeated number. An unknown number, such as a
// table point like 212, gives nullptr.
const Parameter* find_parameter(std::uint16_t number) {
    static const auto index = [] {
        std::unordered_map<std::uint16_t, const Parameter*> m;
        for (const auto& p : kTable) m.emplace(p.number, &p);
        return m;
    }();
    auto it = index.find(number);
    return it == index.end() ? nullptr : it->second;
}

const Parameter* find_parameter(std::string_view name) {
    // Keys are string_views into the table's names, which live for the whole program. Lookups are
    // exact and case-sensitive, so "parTagNumber" matches and "partagnumber" does not.
    static const auto index = [] {
        std::unordered_map<std::string_view, const Parameter*> m;
        for (const auto& p : kTable) m.emplace(p.name, &p);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Code 49 (mm) and any unknown code fall to the default of 1. A held 12000 mm is 12 in unit 45
// (m), and about 39.37 in unit 44 (ft).
double millimetres_per_distance_unit(std::int64_t unit) {
    switch (unit) {
        case 44: return 304.8;
        case 45: return 1000.0;
        case 47: return 25.4;
        default: return 1.0;
    }
}

// Only the imperial codes switch to inches. A held 80 mm tube diameter is then about 3.15 in; in m
// or mm it stays 80.
double millimetres_per_length_unit(std::int64_t distance_unit) {
    return distance_unit == 44 || distance_unit == 47 ? 25.4 : 1.0;
}

// These factors are the reciprocals of millimetres_per_distance_unit for ft, m and inch. The 99999
// limit thus becomes about 328.08 for 44, 99.999 for 45 and about 3936.97 for 47, while 49 and
// every non-distance code keep 99999.
double customer_factor(std::int64_t customer_unit) {
    switch (customer_unit) {
        case 44: return 1.0 / 304.8;
        case 45: return 1.0 / 1000.0;
        case 47: return 1.0 / 25.4;
        default: return 1.0;
    }
}

}  // namespace device
