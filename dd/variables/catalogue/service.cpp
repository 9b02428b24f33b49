// Device parameters of the service menus and those no menu shows, wizard page variables and
// local support variables.
#include <string>
#include <string_view>

#include "model/conditions.hpp"
#include "variables/catalogue/common.hpp"
#include "variables/record.hpp"

namespace dd::vars {

namespace {

using ddk::kEnumerated;
using ddk::kFloat;
using ddk::kIndex;
using ddk::kInteger;
using ddk::kPackedAscii;
using ddk::kUnsignedInteger;

using enum Handling;

// A device text of which only the English segment exists.
std::string en(std::string_view text) { return "|en|" + std::string(text); }

// n millimetres in the current distance unit (factor i: inch for the imperial units).
ValueFn mm_i(ddk::Value n) {
    // n is captured by value and the product is formed only when the bound is asked for, so a
    // later change of distance unit is picked up without rebuilding the row. For example,
    // mm_i(10000) yields 10000 times factor_i(k) at the time of the call. The argument can be
    // fractional, as in mm_i(65.535) for the jump delay slope.
    return [n](ddk::IKernel& k) { return mul(n, factor_i(k)); };
}
// n millimetres in the current distance unit itself (factor d).
ValueFn mm_d(ddk::Value n) {
    // Same deferred product as mm_i but with factor_d. In this file only the antenna extension
    // length uses it, as mm_d(5000), and that row has no unit text.
    return [n](ddk::IKernel& k) { return mul(n, factor_d(k)); };
}

// The length unit L and the speed unit V of the current distance unit.
Unit unit_len() { return unit(TextFn(unit_l)); }
// Wrapping unit_l and unit_v in TextFn makes the unit text a function evaluated on each use rather
// than a fixed string. unit_speed is used by max. fill speed, max. drain speed and jump delay; the
// other distance-like rows use unit_len.
Unit unit_speed() { return unit(TextFn(unit_v)); }

// The fill/drain speed shows a speed only for the four distance units it knows; any other code
// leaves it with the bare length unit.
std::string level_speed_unit(ddk::IKernel& k) {
    // parDistanceUnit is read afresh on every call, so the unit text follows the device setting at
    // that moment.
    auto u = read(k, "parDistanceUnit");
    // Codes 44 and 47, listed as ft and inch in the parDistanceUnit_cache enumeration, give in/s.
    if (eq(u, 44) || eq(u, 47)) return "in/s";
    // Codes 45 and 49, listed as m and mm there, give mm/s. For example, a unit of 45 shows mm/s.
    // Any other value falls through to the literal "mm".
    if (eq(u, 45) || eq(u, 49)) return "mm/s";
    return "mm";
}

// The overspill protection mode 1 (German WHG) locks the offline unlock code and moves its
// maximum from 47213 to 47214.
bool whg_mode(ddk::IKernel& k) { return eq(read(k, "parOperationMode"), 1); }

// A wizard page variable: it carries nothing but its validity.
VarSpec wizard_page(std::string_view name) {
    // Only the name varies between rows: class 12, integer type and a two-byte size are fixed. No
    // validity is given, so the row keeps VarSpec's default for it.
    return {.name = name, .classes = {12}, .type = kInteger, .size = 2};
}

}  // namespace

// Appends every row in one insert, grouped by menu in the order the section comments give. Write
// rules vary by group. Most writable service rows use cond_b. The three debug rows use cond_c. The
// download mode, antenna extension, input level and input volume rows use cond_a. The offline
// unlock code uses a lambda that is true only outside WHG mode. Read-only rows carry no write
// rule.
void add_service_variables(std::vector<VarSpec>& out) {
    // Several maxima are functions rather than constants: mm_i and mm_d scale with the distance
    // unit, and current(...) takes the bound from another variable. The rows bounded by
    // parAbsMaxMessDist_special (FEF dist. near, FEF dist. far and max. level TBD) each name
    // read_MaxDist as pre_read. parAbsMaxMessDist itself names parAbsMaxMessDist_special_recalc as
    // post_read, and parAbsMaxMessDist_special is a label-less local float. These links are by
    // string name, so renaming any one of them means renaming its partner too.
    out.insert(out.end(), {
        // Service menu "info".
        {.name = "parCurrentAmplitude", .label = en("pres. amplitude"), .classes = {1, 9}, .handling = Read,
         .type = kInteger, .size = 1, .display_format = "3i", .edit_format = "3i", .unit = unit("dB")},
        {.name = "parAmplitudeOverSuppression", .label = en("ampl. over map."), .classes = {1, 9}, .handling = Read,
         .type = kInteger, .size = 1, .display_format = "3i", .edit_format = "3i", .unit = unit("dB")},
        {.name = "parAmplitudeOverFAC", .label = en("ampl. over FAC"), .classes = {1, 9}, .handling = Read,
         .type = kInteger, .size = 1, .display_format = "4i", .edit_format = "4i", .unit = unit("dB")},
        {.name = "parUnfilteredDistance", .label = en("unfilt. distance"), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "8.2f", .edit_format = "8.2f", .unit = unit_len()},
        {.name = "parCalcEdgeParameter", .label = en("pres. edge param"), .classes = {1, 9}, .handling = Read,
         .type = kUnsignedInteger, .size = 1, .display_format = "4u", .edit_format = "4u", .unit = unit("dB")},
        {.name = "parCurrentFirstEchoFactor", .label = en("present FEF"), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "5.2f", .edit_format = "5.2f", .unit = unit("dB")},

        // Service menu "distance".
        {.name = "parFilterConstMin", .label = en("min. low pass"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "3.1f", .edit_format = "3.1f", .min = constant(0),
         .max = constant(10000), .unit = unit("s")},
        {.name = "parFilterConstMax", .label = en("max. low pass"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "3.1f", .edit_format = "3.1f", .min = constant(0),
         .max = constant(10000), .unit = unit("s")},
        {.name = "parInnovationFiltConstMax", .label = en("delta at min."), .classes = {1, 9},
         .handling = ReadWriteIf, .write_if = cond_b, .type = kFloat, .display_format = "5.3f",
         .edit_format = "5.3f", .min = constant(0), .max = mm_i(10000), .unit = unit_len()},
        {.name = "parMamFilterLength", .label = en("MAM filt. length"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "2u", .edit_format = "2u",
         .min = constant(1), .max = constant(32)},
        {.name = "parMamFilterBorder", .label = en("MAM filt. border"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "2u", .edit_format = "2u",
         .min = constant(0), .max = constant(15)},
        {.name = "parHystereseWidth", .label = en("hysterese width"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "8.3f", .edit_format = "8.3f", .min = constant(0),
         .max = mm_i(1000), .unit = unit_len()},
        {.name = "parEchoLostRampUp", .label = en("max. fill. speed"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .min = constant(0),
         .max = current("parEditRangeMaxSampleDist"), .unit = unit_speed()},
        {.name = "parEchoLostRampDown", .label = en("max. drain speed"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .min = constant(0),
         .max = current("parEditRangeMaxSampleDist"), .unit = unit_speed()},
        {.name = "parUnfilteredDistanceRaw", .label = en("unfilt. dist.raw"), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .unit = unit_len()},

        // Service menu "envelope".
        {.name = "parHkStatCountPos", .label = en("env. stat. up"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255)},
        {.name = "parHkStatCountNeg", .label = en("env. stat. down"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255)},
        {.name = "parMergingEchoes", .label = en("merging echoes"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kEnumerated, .size = 1,
         .enums = {{0, en("parablefit")}, {1, en("merg. gravity")}, {2, en("merging ratio")},
                   {3, en("gravity center")}}},
        {.name = "parMergingWindow", .label = en("merging window"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f", .min = constant(0),
         .max = mm_i(20000), .unit = unit_len()},
        {.name = "parMergingEchoDist", .label = en("merg. echo dist"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f", .min = constant(0),
         .max = mm_i(10000), .unit = unit_len()},
        {.name = "parMergingRatio", .label = en("merging ratio"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(100), .unit = unit("%")},
        {.name = "parSawitzkiGolay", .label = en("Savitzky Golay"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f", .min = constant(0),
         .max = mm_i(40000), .unit = unit_len()},
        {.name = "parFilterBreite", .label = en("env. smoothing"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f", .min = constant(0),
         .max = mm_i(5000), .unit = unit_len()},
        {.name = "parEnvelopeEnergy", .label = en("envel. energy"), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .unit = unit("dB")},

        // Service menu "mapping".
        {.name = "parMappingAdder", .label = en("mapping adder"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255), .unit = unit("dB")},
        {.name = "parMappingWidth", .label = en("mapping scanrate"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f", .min = constant(0),
         .max = mm_i(9999), .unit = unit_len()},
        {.name = "parMappingAverage", .label = en("mapping average"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255)},
        {.name = "parFactoryTdt", .label = en("fact. map. valid"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kEnumerated, .size = 1,
         .enums = {{0, en("off")}, {1, en("on")}, {2, en("reset")}}},
        {.name = "parFacAdder", .label = en("FAC adder"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255), .unit = unit("dB")},
        {.name = "parFACWidth", .label = en("FAC scan rate"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f", .min = constant(1),
         .max = mm_i(9999), .unit = unit_len()},
        {.name = "parRangeFactoryMap", .label = en("range fact. map"), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f"},
        {.name = "parFactoryMappingValid", .label = en("fact. map. valid"), .classes = {1, 9}, .handling = Read,
         .type = kEnumerated, .size = 1, .enums = {{0, en("not active")}, {1, en("active")}}},
        {.name = "parCustomerMappingValid", .label = en("cust. map. valid"), .classes = {1, 9}, .handling = Read,
         .type = kEnumerated, .size = 1, .enums = {{0, en("not active")}, {1, en("active")}}},

        // Service menu "edge".
        {.name = "parEdgeDetectionMode", .label = en("edge detec. mode"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kEnumerated, .size = 1,
         .enums = {{0, en("front of echo")}, {1, en("behind echo")}, {2, en("middle of echo")}}},
        {.name = "parEdgeParameter", .label = en("edge parameter"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255), .unit = unit("dB")},

        // Service menu "first echo".
        {.name = "parFirstEchoFactor", .label = en("first echo fact."), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255), .unit = unit("dB")},
        {.name = "parFefThreshold", .label = en("FEF threshold"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255), .unit = unit("dB")},
        {.name = "parFefNearFactor", .label = en("FEF at near dist"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255), .unit = unit("dB")},
        {.name = "parFefDistanceNear", .label = en("FEF dist. near"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .min = constant(0),
         .max = current("parAbsMaxMessDist_special"), .unit = unit_len(), .pre_read = {"read_MaxDist"}},
        {.name = "parFefDistanceFar", .label = en("FEF dist. far"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .min = constant(0),
         .max = current("parAbsMaxMessDist_special"), .unit = unit_len(), .pre_read = {"read_MaxDist"}},
        {.name = "parFefEdge", .label = en("FEF edge"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255), .unit = unit("dB")},
        {.name = "parMaxEchoSN", .label = en("max.ampl.o.FAC"), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "5.2f", .edit_format = "5.2f", .unit = unit("dB")},

        // Service menu "tank bottom".
        {.name = "parClipDistanceToEmpty", .label = en("empty limiter"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kEnumerated, .size = 1, .enums = {{0, en("off")}, {1, en("on")}}},
        {.name = "parRangeTankBottomDetection", .label = en("range TBD"), .classes = {1, 9},
         .handling = ReadWriteIf, .write_if = cond_b, .type = kFloat, .display_format = "5.3f",
         .edit_format = "5.3f", .min = constant(0), .max = mm_i(40000), .unit = unit_len()},
        {.name = "parDishBottomDetection", .label = en("Tank Bottom Det."), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kEnumerated, .size = 1, .enums = {{0, en("off")}, {1, en("on")}}},
        {.name = "parAmplLevelBottomDetection", .label = en("min. ampl. TBD"), .classes = {8},
         .handling = ReadWriteIf, .write_if = cond_b, .type = kUnsignedInteger, .size = 1, .display_format = "3u",
         .edit_format = "3u", .min = constant(0), .max = constant(255), .unit = unit("dB")},
        {.name = "parMinLevelBottomDetection", .label = en("max. level TBD"), .classes = {8},
         .handling = ReadWriteIf, .write_if = cond_b, .type = kFloat, .display_format = "9.3f",
         .edit_format = "9.3f", .min = constant(0), .max = current("parAbsMaxMessDist_special"), .unit = unit_len(),
         .pre_read = {"read_MaxDist"}},
        {.name = "parLevelSpeed", .label = en("fill/drain speed"), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .unit = unit(TextFn(level_speed_unit))},

        // Service menu "module".
        {.name = "parHfModul", .label = en("HF module"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kEnumerated, .size = 1, .enums = {{0, en("µP III.3")}}},
        {.name = "parZeroDistance", .label = en("zero distance"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "8.3f", .edit_format = "8.3f", .min = constant(0),
         .max = mm_i(6000), .unit = unit_len()},
        {.name = "parPositionOfReferencePulse", .label = en("pos. ref. pulse"), .classes = {1, 9},
         .handling = Read, .type = kFloat, .display_format = "8.3f", .edit_format = "8.3f", .unit = unit_len()},
        {.name = "parAmplOfReferencePulse", .label = en("ampl. ref. pulse"), .classes = {1, 9}, .handling = Read,
         .type = kInteger, .size = 1, .display_format = "4i", .edit_format = "4i", .unit = unit("dB")},

        // Service menu "antenna table".
        {.name = "parAbsMaxMessDist", .label = en("max meas dist"), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f",
         .post_read = {"parAbsMaxMessDist_special_recalc"}},
        {.name = "parAntennaType", .label = en("antenna type"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kEnumerated, .size = 1,
         .enums = {{0, en("rod aerial")}, {1, en("horn aerial")}, {2, en("dish antenna")},
                   {3, en("planar antenna")}}},
        {.name = "parInactiveLength", .label = en("inactive length"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .min = mm_i(-5000),
         .max = mm_i(5000), .unit = unit_len()},
        {.name = "parTotalLength", .label = en("total length"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .min = mm_i(-5000),
         .max = mm_i(5000), .unit = unit_len()},
        {.name = "parEditRangeMaxSampleDist", .label = en("max sample dist."), .classes = {1, 9}, .handling = Read,
         .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f"},

        // Service menu "algorithm 1".
        {.name = "parDelayTimer", .label = en("delay timer"), .classes = {1, 9}, .handling = Read,
         .type = kUnsignedInteger, .size = 1, .display_format = "5u", .edit_format = "5u", .min = constant(0),
         .max = constant(65535), .unit = unit("s")},
        {.name = "parEchoFoundDelay", .label = en("echo found delay"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 2, .display_format = "5u", .edit_format = "5u",
         .min = constant(0), .max = constant(65535), .unit = unit("s")},
        {.name = "parEchoLostDelay", .label = en("echo lost delay"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 2, .display_format = "5u", .edit_format = "5u",
         .min = constant(0), .max = constant(65535), .unit = unit("s")},
        {.name = "parJumpDelayBase", .label = en("min. jump delay"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 2, .display_format = "5u", .edit_format = "5u",
         .min = constant(0), .max = constant(65535), .unit = unit("s")},
        {.name = "parJumpDelaySlope", .label = en("jump delay"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "2.3f", .edit_format = "2.3f", .min = constant(0),
         .max = mm_i(65.535), .unit = unit_speed()},
        {.name = "parNoJumpWindowWith", .label = en("echo window"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f", .min = constant(0),
         .max = mm_i(10000), .unit = unit_len()},
        {.name = "parWeightMode", .label = en("FAC Mode"), .classes = {1, 9}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kEnumerated, .size = 1,
         .enums = {{0, en("FMC")}, {1, en("FMC rising")}, {2, en("FAC")}, {3, en("FAC rising")}}},

        // Service menu "system 1".
        {.name = "parWireType", .label = en("wire type"), .classes = {1, 9}, .handling = Read, .type = kEnumerated,
         .size = 1, .enums = {{0, en("2 wire")}, {1, en("4 wire")}}},
        {.name = "parPlausibilityFunction", .label = en("Plausib.Function"), .classes = {8},
         .handling = ReadWriteIf, .write_if = cond_b, .type = kEnumerated, .size = 1,
         .enums = {{0, en("off")}, {1, en("on")}}},
        {.name = "parMaxDeltaPlausibilityFu", .label = en("PF maximum delta"), .classes = {8},
         .handling = ReadWriteIf, .write_if = cond_b, .type = kFloat, .display_format = "8.3f",
         .edit_format = "8.3f", .min = constant(0), .max = mm_i(5000), .unit = unit_len()},
        {.name = "parUpperAreaPlausibilityFu", .label = en("PF upper area"), .classes = {8},
         .handling = ReadWriteIf, .write_if = cond_b, .type = kFloat, .display_format = "8.3f",
         .edit_format = "8.3f", .min = constant(0), .max = mm_i(5000), .unit = unit_len()},
        {.name = "parDisplayVersion", .label = en("display version"), .classes = {1, 9}, .handling = Read,
         .type = kPackedAscii, .size = 32},
        {.name = "parCalculatedCycleTime", .label = en("calc. cycle time"), .classes = {1, 9}, .handling = Read,
         .type = kUnsignedInteger, .size = 2, .unit = unit("ms")},
        {.name = "parSwVersion", .label = en("sw. vers. appl."), .classes = {1, 9}, .handling = Read,
         .type = kUnsignedInteger, .size = 2},
        {.name = "parParamVersion", .label = en("para. vers. appl"), .classes = {1, 9}, .handling = Read,
         .type = kUnsignedInteger, .size = 2},

        // Service menu "system 2".
        {.name = "parDeviceIDNumber", .label = en("device ID number"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 4, .display_format = "9u", .edit_format = "9u",
         .min = constant(0), .max = constant(16777215)},
        {.name = "parDAAdjust4mA", .label = en("D/A adjust 4mA"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 2, .display_format = "5u", .edit_format = "5u",
         .min = constant(0), .max = constant(65535)},
        {.name = "parDAAdjust20mA", .label = en("D/A adjust 20mA"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kUnsignedInteger, .size = 2, .display_format = "5u", .edit_format = "5u",
         .min = constant(0), .max = constant(65535)},

        // Service menu "debug": writable at the highest service level only.
        {.name = "parDaaIndex1", .label = en("debug index 1"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_c, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255)},
        {.name = "parDaaIndex2", .label = en("debug index 2"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_c, .type = kUnsignedInteger, .size = 1, .display_format = "3u", .edit_format = "3u",
         .min = constant(0), .max = constant(255)},
        {.name = "parDaaRdWrValue", .label = en("debug value"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_c, .type = kFloat, .display_format = "10.1f", .edit_format = "10.1f",
         .min = constant(-999999), .max = constant(999999)},
        {.name = "parErrorStateOfAlgorithm", .label = en("err. state alg."), .classes = {1, 9}, .handling = Read,
         .type = kUnsignedInteger, .size = 4},
        {.name = "parStateOfAlgorithm", .label = en("state algorithm"), .classes = {1, 9}, .handling = Read,
         .type = kUnsignedInteger, .size = 4},

        // Device parameters outside the user and service menus.
        {.name = "parLowPassFilter", .label = en("low pass filter"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_b, .type = kFloat, .display_format = "5.1f", .edit_format = "5.1f", .min = constant(0),
         .max = constant(255), .unit = unit("s")},
        {.name = "parAbsMaxMessDist_special", .classes = {12}, .type = kFloat},
        {.name = "parDownloadMode", .label = en("download mode"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_a, .type = kEnumerated, .size = 1,
         .enums = {{0, en("parameter only")}, {1, en("param+cust.map")}, {2, en("mapping only")}}},
        {.name = "parAntennaExtensionLength", .label = en("antenna extens."),
         .help = en("length QEX10 -\r\nfor KTV63 only"), .classes = {8}, .handling = ReadWriteIf,
         .write_if = cond_a, .type = kFloat, .display_format = "9.3f", .edit_format = "9.3f", .min = constant(0),
         .max = mm_d(5000)},

        // Wizard page variables.
        wizard_page("parDVPBasicSetup2S"),
        wizard_page("parDVPBasicSetup3_1"),
        wizard_page("parDVPBasicSetup3_2"),
        wizard_page("parDVPLinearisation3"),
        wizard_page("parDVPBasicSetup3_3"),
        wizard_page("parDVPBasicSetup3_4"),
        wizard_page("parDVPBasicSetup2"),
        wizard_page("parDVPLinearisation2_1"),
        wizard_page("parDVPLinearisation2_2"),
        wizard_page("parDVPBasicSetup3_1S"),
        wizard_page("parDVPLinearisation2_3"),
        wizard_page("parDVPLinearisation2_4"),
        wizard_page("parDVPBasicSetup3_2S"),
        wizard_page("parDVPBasicSetup3_2_DomeS"),
        wizard_page("parDVPBasicSetup3_3S"),

        // Local support variables: connection and download state, unit cache, index variables,
        // unlock-code copies.
        {.name = "IsOnline", .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{0, en("Offline")}, {1, en("Online")}}},
        {.name = "parDistanceUnit_cache", .label = en("distance unit"), .help = en("unit for calculation\r\nof distance"),
         .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{45, en("m")}, {44, en("ft")}, {49, en("mm")}, {47, en("inch")}}},
        {.name = "variable_array_index", .label = en("VARIABLE_ARRAY_INDEX"), .classes = {12}, .type = kInteger,
         .size = 2, .min = constant(0)},
        {.name = "format_table_index", .label = en("FORMAT_TABLE_INDEX"), .classes = {12}, .type = kIndex,
         .size = 1, .indexed_array = "format_table"},
        {.name = "dummy_menu", .label = "", .classes = {8}, .handling = Read, .type = kInteger, .size = 1},
        {.name = "parOperationMode_DIAGNOSTIC", .classes = {2}, .handling = ReadWrite, .type = kEnumerated,
         .size = 1, .enums = {{0, en("standard")}, {1, en("german WHG")}}},
        {.name = "parOperationCode_DIAGNOSTIC", .label = en("unlock parameter"), .classes = {2},
         .handling = ReadWrite, .type = kUnsignedInteger, .size = 2},
        {.name = "parOperationCode_BACKUP", .label = en("unlock parameter"), .classes = {12},
         .handling = ReadWrite, .type = kUnsignedInteger, .size = 2},
        {.name = "parOperationCodeOffP", .label = en("unlock parameter"), .classes = {12},
         .handling = ReadWriteIf, .write_if = [](ddk::IKernel& k) { return !whg_mode(k); },
         .type = kUnsignedInteger, .size = 2, .display_format = "5u", .edit_format = "5u", .min = constant(0),
         .max = [](ddk::IKernel& k) { return whg_mode(k) ? ddk::Value(47214) : ddk::Value(47213); },
         .post_edit = {"post_edit_parOperationCodeOffP"}},
        {.name = "DownloadActive", .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{0, en("No")}, {1, en("Yes")}}},
        {.name = "PrintActivate", .label = en("PrintActivate"), .classes = {12}, .handling = ReadWrite,
         .type = kInteger, .size = 1},
        {.name = "metaDeviceType_local", .label = en("Device Type"), .classes = {12}, .handling = Read,
         .type = kEnumerated, .size = 1, .enums = {{0, en("Sondrix M")}}},

        // Local variables of the linearisation table tool (untranslated English texts). The device
        // type text is "M", the maker's manufacturer code (0x5A), "D" and the device type code
        // (0x3C), both in decimal.
        {.name = "VoskDeviceType", .label = "M90D60", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "VoskDeviceVersion", .label = "8.4", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "VoskDeviceNameShort", .label = "KTV 7x", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "VoskDeviceNameLong", .label = "Sondrix M", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "LinTable", .label = "  ", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "VoskChannelID_StdLin", .label = "Linearization Table", .classes = {12}, .type = kUnsignedInteger,
         .size = 1},
        {.name = "parLocalCustomerUnit_StdLin", .label = "customer unit", .classes = {12}, .handling = ReadWrite,
         .type = kEnumerated, .size = 1,
         .enums = {{57, "%"},  {41, "l"},   {236, "hl"},  {43, "m³"},  {244, "dm³"},    {245, "cm³"},
                   {112, "ft³"}, {40, "usgal"}, {42, "i gal"}, {61, "kg"},  {62, "t"},    {63, "lb"},
                   {64, "ton"},  {45, "m"},   {44, "ft"},   {49, "mm"},  {47, "inch"}, {251, "  "}},
         .post_edit = {"m_CopyLocalToDevice_CustomerUnit"}},
        {.name = "StatusCallback_StdLin", .label = "Status Callback", .classes = {12}, .type = kEnumerated,
         .size = 1,
         .enums = {{0, "IDLE"},
                   {1, "UPLOAD_STARTED"},
                   {2, "UPLOAD_ENDED"},
                   {3, "UPLOAD_CANCELED"},
                   {4, "DOWNLOAD_STARTED"},
                   {5, "DOWNLOAD_ENDED"},
                   {6, "DOWNLOAD_CANCELED"},
                   {7, "ENTRY_READ_TABLE"},
                   {8, "EXIT_READ_TABLE"},
                   {9, "ENTRY_WRITE_TABLE"},
                   {10, "EXIT_WRITE_TABLE"},
                   {11, "ENTRY_PRE_UPLOAD"},
                   {12, "EXIT_PRE_UPLOAD"},
                   {13, "ENTRY_POST_UPLOAD"},
                   {14, "EXIT_POST_UPLOAD"},
                   {15, "ENTRY_PRE_DOWNLOAD"},
                   {16, "EXIT_PRE_DOWNLOAD"},
                   {17, "ENTRY_POST_DOWNLOAD"},
                   {18, "EXIT_POST_DOWNLOAD"},
                   {19, "PRE_ACTIVATE"},
                   {20, "POST_ACTIVATE"},
                   {21, "INVALID"}}},
        {.name = "ProgressCallback_StdLin", .label = "Progress Callback", .classes = {12}, .type = kInteger,
         .size = 1},
        {.name = "LinTypeX_StdLin", .label = "input level", .classes = {12}, .handling = ReadWriteIf,
         .write_if = cond_a, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f", .min = constant(0),
         .max = level_point_max},
        {.name = "LinTypeY_StdLin", .label = "input volume", .classes = {12}, .handling = ReadWriteIf,
         .write_if = cond_a, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f",
         .min = constant(-99999.9), .max = constant(99999.9), .max_first = true},
        {.name = "LinTankList_StdLin", .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{0, "StandardCircularModules"},
                   {1, "StandardCylinder"},
                   {2, "StandardCylinder90"},
                   {3, "StandardRectangularModules"},
                   {4, "StandardSphere"}}},
        {.name = "TableDisplayType_StdLin", .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{0, "Undefined"}, {1, "Standard"}, {2, "DipTable"}}},
        {.name = "StatusControl_00", .label = "Status Control", .classes = {12}, .type = kInteger, .size = 1},
        {.name = "LinFeatures_00", .classes = {12}, .type = kInteger, .size = 2},
        {.name = "DeviceKind", .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{0, "Undefined"}, {1, "Level"}, {2, "Pressure"}}},
        {.name = "TableDisplayType", .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{0, "Undefined"}, {1, "Standard"}, {2, "DipTable"}}},
        {.name = "DifferentialUnitMap", .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{45, "mm"}, {44, "inch"}}},
        {.name = "Lin2index", .label = "VARIABLE_ARRAY_INDEX", .classes = {12}, .type = kInteger, .size = 2,
         .min = constant(212), .max = constant(243)},
        {.name = "parCustomerUnit_BUFFER", .classes = {12}, .type = kUnsignedInteger, .size = 1},
    });
}

}  // namespace dd::vars
