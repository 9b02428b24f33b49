// Device parameters shown by the user menus (setup, safety settings, linearisation, extended
// calibration, output, display, operating and system parameters), and the 64 points of the
// linearisation table.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/conditions.hpp"
#include "variables/catalogue/common.hpp"
#include "variables/record.hpp"

namespace dd::vars {

namespace {

// A device text: the English segment, its lines joined by line breaks.
std::string en(std::initializer_list<std::string_view> lines) {
    // Builds the text by starting from the "|en|" marker and appending the lines in order. For
    // example, en({"distance process", "conn. to min. level"}) yields "|en|distance
    // process\r\nconn. to min. level". An empty list yields "|en|" alone.
    std::string text = "|en|";
    // The flag puts the "\r\n" separator only between lines, so the result never starts or ends
    // with a line break of its own.
    bool first = true;
    for (auto line : lines) {
        if (!first) text += "\r\n";
        text += line;
        first = false;
    }
    return text;
}
// Single-line form: wraps the text in a one-element list, so the result is "|en|" followed by the
// text unchanged, with no break. It is also reached with temporary std::string values such as the
// point labels below, which stay alive for the call.
std::string en(std::string_view text) { return en({text}); }

// Enumeration entries with device texts, in the order given.
std::vector<EnumEntry> choices(std::initializer_list<std::pair<std::int32_t, std::string_view>> list) {
    // Reserving the list size up front means the loop's pushes never reallocate. Entries keep the
    // given order, and values are not checked for duplicates.
    std::vector<EnumEntry> out;
    out.reserve(list.size());
    // Each description goes through the single-line en, so every choice text carries the "|en|"
    // prefix and never contains a line break.
    for (const auto& [value, text] : list) out.push_back({.value = value, .description = en(text)});
    return out;
}

// The device's error messages: a code line, then the message lines, some of them ending with a
// line break of their own. The present and the previous error share them.
const std::vector<EnumEntry>& error_entries() {
    // One raw error entry before formatting. final_break says whether a trailing "\r\n" follows
    // the last message line.
    struct Message {
        std::int32_t value;
        std::string_view code;
        std::vector<std::string_view> lines;
        bool final_break;
    };
    // Built once, by the lambda, on the first call. C++ guarantees this static initialisation
    // happens exactly once even with concurrent callers. Every later call returns a reference to
    // the same vector.
    static const std::vector<EnumEntry> entries = [] {
        // The table's order becomes the entry order. Entry 0 has a blank code and blank lines, but
        // it still gets the same formatting as the others.
        const Message messages[] = {
            {0, " ", {" ", " "}, true},
            {101, "A101 ", {"checksum error ", "general reset & new ", "calibr.required"}, false},
            {102, "A102 ", {"checksum error ", "general reset & new ", "calibr.required"}, false},
            {103, "W103 ", {"initialising - ", "please wait "}, true},
            {106, "A106 ", {"downloading ", "please wait "}, true},
            {110, "A110 ", {"checksum error ", "general reset & new ", "calibr.required"}, false},
            {111, "A111 ", {"electronics defect ", " "}, true},
            {113, "A113 ", {"electronics defect ", " "}, true},
            {114, "A114 ", {"electronics defect ", " "}, true},
            {115, "A115 ", {"fault power supply ", " "}, true},
            {116, "A116 ", {"download error ", "repeat download "}, true},
            {121, "A121 ", {"electronics defect ", " "}, true},
            {152, "A152 ", {"checksum error ", "general reset & new ", "calibr.required"}, false},
            {153, "W153 ", {"initialising - ", "please wait "}, true},
            {155, "A155 ", {"electronics defect ", " "}, true},
            {160, "A160 ", {"checksum error ", "general reset & new ", "calibr.required"}, false},
            {164, "A164 ", {"electronics defect ", " "}, true},
            {171, "A171 ", {"electronics defect ", " "}, true},
            {231, "A231 ", {"sensor 1 defect ", "check connection "}, true},
            {270, "A270 ", {"custody switch undef ", "check position "}, true},
            {271, "W271 ", {"reduced accuracy ", "check installation "}, true},
            {272, "A272 ", {"electronics defect ", "amplifier "}, true},
            {273, "W273 ", {"reduced accuracy ", " "}, true},
            {274, "W274 ", {"reduced accuracy ", "check pipe diameter "}, true},
            {275, "W275 ", {"electronics defect ", "factory settings "}, true},
            {511, "W511 ", {"no factory calibration ch1 "}, true},
            {512, "W512 ", {"recording of mapping ", "please wait "}, true},
            {601, "W601 ", {"linearisation ch1 ", "curve not monotone "}, true},
            {611, "W611 ", {"less than 2 linearisation points ", "for channel 1"}, false},
            {621, "W621 ", {"simulation ch. 1 ", "on "}, true},
            {641, "E641 ", {"no usable echo ", "channel 1 ", "check calibr."}, false},
            {643, "E643 ", {"no usable echo ", "channel 1 ", "check calibr."}, false},
            {651, "E651 ", {"level in safety ", "distance - risk ", "of overspill"}, false},
            {671, "A671 ", {"linearisation ch1 ", "not complete, ", "not usable"}, false},
            {681, "W681 ", {"current ch1 out ", "of range "}, true},
        };
        // Each text is "|en|" plus the code, then each message line preceded by "\r\n". For 103
        // this gives "|en|W103 \r\ninitialising - \r\nplease wait \r\n". For 101, whose flag is
        // false, the text ends at "calibr.required" without a break.
        std::vector<EnumEntry> out;
        for (const auto& m : messages) {
            std::string text = "|en|" + std::string(m.code);
            // Unlike en, this loop puts the separator before every line, including the first. The
            // code therefore always stands alone on the first line, and an empty line list would
            // leave the code only.
            for (auto line : m.lines) (text += "\r\n") += line;
            // The trailing break is added only when the message asks for it, so the texts differ
            // in their last characters exactly as the table's flags say.
            if (m.final_break) text += "\r\n";
            out.push_back({.value = m.value, .description = std::move(text)});
        }
        return out;
    }();
    return entries;
}

// Handling conditions that only one parameter uses.
bool lin_manual_writable(ddk::IKernel& k) {
    // True in either of two ways. parLevelUllageMode equal to 2 is enough on its own, regardless
    // of cond_a or parLinearisation. Otherwise cond_a must hold, parLinearisation must be 241 and
    // the mode must be 0. For example, mode 2 with linearisation 0 gives true, while mode 0 with
    // linearisation 242 gives false. Every read inside the braces runs before any or all combines
    // the results.
    return any({all({cond_a(k), eq(read(k, "parLinearisation"), 241), eq(read(k, "parLevelUllageMode"), 0)}),
                eq(read(k, "parLevelUllageMode"), 2)});
}
// All three groups must hold: cond_a, parLinearisation 241 or 242, and parLevelUllageMode 0 or 2.
// For example, linearisation 242 with mode 2 is writable when cond_a holds, while mode 1 or 3
// never is.
bool lin_volume_writable(ddk::IKernel& k) {
    return all({cond_a(k), any({eq(read(k, "parLinearisation"), 241), eq(read(k, "parLinearisation"), 242)}),
                any({eq(read(k, "parLevelUllageMode"), 0), eq(read(k, "parLevelUllageMode"), 2)})});
}
// Same shape as lin_volume_writable, but with the linearisation set 0, 245 or 243. Linearisation
// 241 therefore enables the input volume and not the maximum volume, and 0 enables the reverse.
bool max_volume_writable(ddk::IKernel& k) {
    return all({cond_a(k),
                any({eq(read(k, "parLinearisation"), 0), eq(read(k, "parLinearisation"), 245),
                     eq(read(k, "parLinearisation"), 243)}),
                any({eq(read(k, "parLevelUllageMode"), 0), eq(read(k, "parLevelUllageMode"), 2)})});
}
// The narrowest of the four: parLinearisation must be exactly 245, alongside cond_a and
// parLevelUllageMode 0 or 2.
bool cylinder_writable(ddk::IKernel& k) {
    return all({cond_a(k), eq(read(k, "parLinearisation"), 245),
                any({eq(read(k, "parLevelUllageMode"), 0), eq(read(k, "parLevelUllageMode"), 2)})});
}

// Limits in the current distance or customer unit.
ddk::Value volume_min(ddk::IKernel& k) { return mul(-99999, factor_c(k)); }
// Both volume limits scale 99999 by factor_c at evaluation time, so the range stays symmetric
// about zero in whatever factor_c yields. Five entries below share this pair: input volume, max.
// scale, the volume simulation value, and the 4mA and 20mA values.
ddk::Value volume_max(ddk::IKernel& k) { return mul(99999, factor_c(k)); }

// Entries with this handling also set a write_if predicate. Those with Handling::Read or ReadWrite
// set none, and the table points set no handling at all.
constexpr auto RW_IF = Handling::ReadWriteIf;

}  // namespace

// Appends to out without clearing it, so the caller's existing entries stay ahead of these. The
// order is the menu groups in sequence, then the 64 table points. Each entry uses designated
// initialisers, so every VarSpec field not named keeps its default.
void add_setup_variables(std::vector<VarSpec>& out) {
    // These limit and unit objects are made once per call and shared by several entries below.
    // abs_max bounds the calibration distances, the manual input level, the vessel diameter, the
    // offset and the level simulation value.
    const auto abs_max = current("parAbsMaxMessDist");
    const auto edit_range_max = current("parEditRangeMaxSampleDist");
    const auto zero = constant(0);
    const auto ma = unit("mA");
    const auto seconds = unit("s");

    // Setup.
    out.push_back({.name = "parDielectricConstantSolid", .label = en("medium property"), .classes = {1, 9},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "unknown"}, {1, "DC:1.6 ... 1.9"}, {2, "DC:1.9 ... 2.5"}, {3, "DC:2.5 ... 4"},
                                     {4, "DC:4 ... 7"}, {5, "DC: > 7"}})});
    out.push_back({.name = "parProcessConditionSolid", .label = en("process cond."), .classes = {1, 9},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "standard"}, {1, "fast change"}, {2, "slow change"}, {3, "test:no filter"}})});
    out.push_back({.name = "parMediaType", .label = en("media type"), .classes = {1, 9}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "liquid"}, {1, "solid"}})});
    out.push_back({.name = "parVesselSilo", .label = en("vessel / silo"), .classes = {1, 9}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "unknown"}, {1, "metal silo"}, {2, "concrete silo"}, {3, "bin / bunker"},
                                     {4, "dome"}, {5, "stockpile"}, {6, "conveyor belt"}})});
    // Read-only entries carry no write_if and no min or max, since no edit is ever checked against
    // them.
    out.push_back({.name = "parMeasuredValue", .label = en("measured value"), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kFloat, .display_format = "%G", .edit_format = "%G"});
    out.push_back({.name = "parTankShape", .label = en("tank shape"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "dome ceiling"}, {245, "horizontal cyl"}, {2, "bypass"}, {3, "stilling well"},
                                     {4, "flat ceiling"}, {5, "sphere"}})});
    // parDielectricConstant and parProcessCondition sit in class 8. Their solid counterparts above
    // reuse the same labels but sit in classes 1 and 9, with different choice lists.
    out.push_back({.name = "parDielectricConstant", .label = en("medium property"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "unknown"}, {1, "DC: < 1.9"}, {2, "DC: 1.9 ... 4"}, {3, "DC: 4 ... 10"},
                                     {4, "DC: > 10"}})});
    // The post_edit list holds only an action name. Any syncing with parOutputDamping depends on
    // the named action being run after an edit.
    out.push_back({.name = "parProcessCondition", .label = en("process cond."), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "standard"}, {1, "calm surface"}, {2, "turb. surface"}, {3, "add. agitator"},
                                     {4, "fast change"}, {5, "test:no filter"}}),
                   .post_edit = {"syncParProcessConditionToParOutputDamping"}});
    // Empty calibration, and full calibration below it, accept 0 up to abs_max, whose value is
    // known only when the limit is evaluated.
    out.push_back({.name = "parEmptyCalibration", .label = en("empty calibr."),
                   .help = en({"distance process", "conn. to min. level"}), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f",
                   .min = zero, .max = abs_max});
    out.push_back({.name = "parFullCalibration", .label = en("full calibr."), .help = en("span"), .classes = {8},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kFloat, .display_format = "9.3f",
                   .edit_format = "9.3f", .min = zero, .max = abs_max});
    // The diameter limits scale 1 and 10000 by factor_i each time they are evaluated. Unlike most
    // distance entries, this one also carries an explicit unit built from unit_l.
    out.push_back({.name = "parTubeDiameter", .label = en("pipe diameter"),
                   .help = en({"inner diameter of", "bypass/stilling well"}), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f",
                   .min = [](ddk::IKernel& k) { return mul(1, factor_i(k)); },
                   .max = [](ddk::IKernel& k) { return mul(10000, factor_i(k)); }, .unit = unit(unit_l)});
    out.push_back({.name = "parCheckDistance", .label = en("check distance"), .classes = {1, 9}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "distance = ok"}, {1, "dist.too small"}, {2, "dist. too big"},
                                     {3, "dist. unknown"}, {241, "manual"}})});
    // The mapping range, the safety distance and the blocking distance all share edit_range_max as
    // their upper bound instead of abs_max.
    out.push_back({.name = "parSuppressionDistance", .label = en("range of mapping"),
                   .help = en({"input of", "mapping range"}), .classes = {8}, .handling = RW_IF, .write_if = cond_a,
                   .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f", .min = zero,
                   .max = edit_range_max});
    out.push_back({.name = "parStartMappingRecord", .label = en("start mapping"), .classes = {1, 9},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "no"}, {1, "yes"}}), .post_read = {"post_read_parStartMappingRecord"}});
    // The device name, order code and serial number use cond_b rather than cond_a to decide
    // writability. Each is a 16-byte packed-ASCII field.
    out.push_back({.name = "parDeviceName", .label = en("device name"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_b, .type = ddk::kPackedAscii, .size = 16});
    out.push_back({.name = "parOrderCode", .label = en("order code"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_b, .type = ddk::kPackedAscii, .size = 16});
    out.push_back({.name = "parTagNumber", .label = en("tag no."), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kPackedAscii, .size = 16,
                   .post_edit = {"parTagNumber_post_edit_action"}});
    out.push_back({.name = "parProtSoftVersionString", .label = en("protocol+sw-no."), .classes = {8},
                   .handling = Handling::Read, .type = ddk::kPackedAscii, .size = 16});

    // Safety settings.
    out.push_back({.name = "parOperationMode", .label = en("overspill prot."), .classes = {8}, .handling = RW_IF,
                   .write_if = [](ddk::IKernel& k) { return !eq(read(k, "parOperationCode"), 47215); },
                   .type = ddk::kEnumerated, .size = 1, .enums = choices({{0, "standard"}, {1, "german WHG"}})});
    out.push_back({.name = "parOutputOnAlarm", .label = en("output on alarm"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{1, "MIN (<=3.6mA)"}, {0, "MAX (22mA)"}, {239, "hold"}, {253, "user specific"}})});
    out.push_back({.name = "parOutputAtError", .label = en("output on alarm"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kFloat, .display_format = "4.2f", .edit_format = "4.2f",
                   .min = [](ddk::IKernel& k) { return eq(read(k, "parWireType"), 1) ? ddk::Value(2.4) : ddk::Value(3.6); },
                   .max = constant(22), .unit = ma});
    out.push_back({.name = "parReactionLostEcho", .label = en("outp. echo loss"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "alarm"}, {239, "hold"}, {2, "ramp %/min"}})});
    // The ramp limits are plain constants of ±99999, not scaled by any factor as the volume limits
    // are.
    out.push_back({.name = "parRampInPercentPerMin", .label = en("ramp %span/min"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kFloat, .display_format = "10.3f", .edit_format = "10.3f",
                   .min = constant(-99999), .max = constant(99999), .unit = unit("%/min")});
    // The maximum of 65535 is the largest value a two-byte unsigned field can hold.
    out.push_back({.name = "parDelayTimeOnLostEcho", .label = en("delay time"),
                   .help = en({"in case of echo loss", "max. 4000 sec."}), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kUnsignedInteger, .size = 2, .display_format = "4u",
                   .edit_format = "4u", .min = zero, .max = constant(65535), .unit = seconds});
    out.push_back({.name = "parLevelWithinSafetyDist", .label = en("safety distance"),
                   .help = en({"from antenna tip/", "lower edge of horn"}), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f",
                   .min = zero, .max = edit_range_max});
    out.push_back({.name = "parInSafetyDistance", .label = en("in safety dist."), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "alarm"}, {1, "warning"}, {2, "self holding"}})});
    // Writable with no condition, like the table number and the language entries.
    out.push_back({.name = "parAcknowledgeAlarm", .label = en("ackn. alarm"), .classes = {8},
                   .handling = Handling::ReadWrite, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "no"}, {1, "yes"}})});

    // Linearisation.
    out.push_back({.name = "parLevelUllageMode", .label = en("level/ullage"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "level CU"}, {1, "level DU"}, {2, "ullage CU"}, {3, "ullage DU"}}),
                   .post_edit = {"post_edit_parLevelUllageMode_offline"}});
    // Writability here follows cond_e. The values 241, 242, 243 and 245 are the ones
    // lin_manual_writable, lin_volume_writable, max_volume_writable and cylinder_writable test.
    out.push_back({.name = "parLinearisation", .label = en("linearisation"), .classes = {1, 9}, .handling = RW_IF,
                   .write_if = cond_e, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "linear"}, {245, "horizontal cyl"}, {241, "manual"}, {242, "semi-automatic"},
                                     {4, "table on"}, {243, "clear table"}})});
    // This entry is only in class 1. The same action name runs both after an edit and after a
    // read, so the local copy is pushed to the device on either path.
    out.push_back({.name = "parCustomerUnit", .label = en("customer unit"), .classes = {1}, .handling = RW_IF,
                   .write_if = cond_e, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{57, "%"}, {41, "l"}, {236, "hl"}, {43, "m³"}, {244, "dm³"}, {245, "cm³"},
                                     {112, "ft³"}, {40, "usgal"}, {42, "i gal"}, {61, "kg"}, {62, "t"}, {63, "lb"},
                                     {64, "ton"}, {45, "m"}, {44, "ft"}, {49, "mm"}, {47, "inch"}, {251, "  "}}),
                   .post_edit = {"m_CustomerUnit_CopyLocalToDevice"},
                   .post_read = {"m_CustomerUnit_CopyLocalToDevice"}});
    // Table numbers run from 1 to 32, and the entry is writable with no condition.
    out.push_back({.name = "parTableNumber", .label = en("table no."), .classes = {8}, .handling = Handling::ReadWrite,
                   .type = ddk::kUnsignedInteger, .size = 1, .display_format = "2u", .edit_format = "2u",
                   .min = constant(1), .max = constant(32)});
    out.push_back({.name = "parInputLevelHalfAuto", .label = en("input level"), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f"});
    // Each linearisation input entry takes its write check from its own helper above, not from
    // cond_a.
    out.push_back({.name = "parInputLevelManual", .label = en("input level"), .classes = {8}, .handling = RW_IF,
                   .write_if = lin_manual_writable, .type = ddk::kFloat, .display_format = "9.3f",
                   .edit_format = "9.3f", .min = zero, .max = abs_max});
    out.push_back({.name = "parInputVolume", .label = en("input volume"), .classes = {8}, .handling = RW_IF,
                   .write_if = lin_volume_writable, .type = ddk::kFloat, .display_format = "10.3f",
                   .edit_format = "10.3f", .min = volume_min, .max = volume_max});
    out.push_back({.name = "parMaxVolume", .label = en("max. scale"), .classes = {8}, .handling = RW_IF,
                   .write_if = max_volume_writable, .type = ddk::kFloat, .display_format = "10.3f",
                   .edit_format = "10.3f", .min = volume_min, .max = volume_max});
    out.push_back({.name = "parCylinderVessel", .label = en("diameter vessel"), .classes = {8}, .handling = RW_IF,
                   .write_if = cylinder_writable, .type = ddk::kFloat, .display_format = "8.3f",
                   .edit_format = "8.3f", .min = zero, .max = abs_max});

    // Extended calibration.
    out.push_back({.name = "parPresMapRange", .label = en("pres. map dist."), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f"});
    out.push_back({.name = "parCustTankMap", .label = en("cust. tank map"), .classes = {1, 9}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "inactive"}, {1, "active"}, {2, "delete"}})});
    out.push_back({.name = "parEchoQuality", .label = en("echo quality"), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kUnsignedInteger, .size = 1, .display_format = "3u",
                   .edit_format = "3u", .unit = unit("dB")});
    // The lower limit reads parAbsMaxMessDist directly and negates it, while the upper limit is
    // abs_max. The offset range is therefore symmetric, for example −20 to 20 when that parameter
    // reads 20.
    out.push_back({.name = "parOffsetOfMeasuredDist", .label = en("offset"),
                   .help = en({"will be added to the", "measured level"}), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kFloat, .display_format = "10.3f", .edit_format = "10.3f",
                   .min = [](ddk::IKernel& k) { return neg(read(k, "parAbsMaxMessDist")); }, .max = abs_max});
    out.push_back({.name = "parOutputDamping", .label = en("output damping"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kFloat, .display_format = "5.1f", .edit_format = "5.1f",
                   .min = zero, .max = constant(10000), .unit = seconds});
    out.push_back({.name = "parBlockingDistance", .label = en("blocking dist."), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f",
                   .min = zero, .max = edit_range_max});
    out.push_back({.name = "parMeasuredDistance", .label = en("measured dist."), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kFloat, .display_format = "6.3f", .edit_format = "6.3f"});

    // Output.
    out.push_back({.name = "parCommAddress", .label = en("commun. address"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kInteger, .size = 1, .display_format = "%G",
                   .edit_format = "%G", .min = zero, .max = constant(15)});
    out.push_back({.name = "parPreambles", .label = en("no. of preambels"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kInteger, .size = 1, .display_format = "2i",
                   .edit_format = "2i", .min = constant(4), .max = constant(20)});
    out.push_back({.name = "parThresholdMainValue", .label = en("low output limit"), .classes = {8},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "off"}, {1, "on"}})});
    out.push_back({.name = "parCurrentOutputMode", .label = en("curr.output mode"), .classes = {8},
                   .handling = RW_IF, .write_if = cond_d, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "standard"}, {1, "curr.turn down"}, {2, "fixed current"}})});
    // The fixed current accepts 3.8 to 20.5 mA, a narrower range than the 3.6 to 22 mA allowed for
    // the current simulation value.
    out.push_back({.name = "parFixedCurrentValue", .label = en("fixed cur. value"), .classes = {8},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kFloat, .display_format = "5.2f",
                   .edit_format = "5.2f", .min = constant(3.8), .max = constant(20.5), .unit = ma});
    out.push_back({.name = "parSimulation", .label = en("simulation"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "sim. off"}, {1, "sim. level"}, {2, "sim. volume"}, {3, "sim. current"}})});
    // The lower limit scales −2000 by factor_d, while the upper limit is the shared abs_max.
    out.push_back({.name = "parSimulationValueLevel", .label = en("simulation value"), .classes = {8},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kFloat, .display_format = "9.3f",
                   .edit_format = "9.3f", .min = [](ddk::IKernel& k) { return mul(-2000, factor_d(k)); },
                   .max = abs_max});
    out.push_back({.name = "parSimulationValueVolume", .label = en("simulation value"), .classes = {8},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kFloat, .display_format = "9.3f",
                   .edit_format = "9.3f", .min = volume_min, .max = volume_max});
    out.push_back({.name = "parSimulationValueCurrent", .label = en("simulation value"), .classes = {8},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kFloat, .display_format = "5.2f",
                   .edit_format = "5.2f", .min = constant(3.6), .max = constant(22), .unit = ma});
    out.push_back({.name = "parCurrentOutput", .label = en("output current"), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kFloat, .display_format = "5.2f", .edit_format = "5.2f",
                   .unit = ma});
    // The 4mA and 20mA values share the volume limits and follow cond_d, like the current output
    // mode entry.
    out.push_back({.name = "par4mAValue", .label = en("4mA value"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_d, .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f",
                   .min = volume_min, .max = volume_max});
    out.push_back({.name = "par20mAValue", .label = en("20mA value"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_d, .type = ddk::kFloat, .display_format = "9.3f", .edit_format = "9.3f",
                   .min = volume_min, .max = volume_max});

    // Display.
    out.push_back({.name = "parNoOfDecimals", .label = en("no.of decimals"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "x"}, {1, "x.x"}, {2, "x.xx"}, {3, "x.xxx"}})});
    out.push_back({.name = "parFormatDisplay_ft", .label = en("format display"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "decimal"}, {1, "ft-in-1/16''"}})});
    // The language choices are enumerated in the given order and can be written with no condition.
    out.push_back({.name = "parLanguage", .label = en("language"), .classes = {8}, .handling = Handling::ReadWrite,
                   .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "English"}, {1, "Deutsch"}, {2, "Français"}, {3, "Español"},
                                     {4, "Italiano"}, {5, "Nederlands"}, {6, "Japanese"}})});
    // The timeout is a two-byte signed integer limited to 3 through 9999 seconds.
    out.push_back({.name = "parBackToHome", .label = en("back to home"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kInteger, .size = 2, .display_format = "4i", .edit_format = "4i",
                   .min = constant(3), .max = constant(9999), .unit = seconds});
    out.push_back({.name = "parSeparationCharacter", .label = en("sep. character"), .classes = {8},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "."}, {1, ","}})});

    // Operating parameters.
    out.push_back({.name = "parDetectionWindow", .label = en("detection window"), .classes = {1, 9},
                   .handling = RW_IF, .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "off"}, {1, "on"}, {2, "reset"}})});
    // Both the write check and the maximum read parOperationMode_DIAGNOSTIC. Writes are refused
    // when it is 1, so whenever the entry is writable the maximum evaluates to 47213.
    out.push_back({.name = "parOperationCode", .label = en("unlock parameter"), .classes = {8}, .handling = RW_IF,
                   .write_if = [](ddk::IKernel& k) { return !eq(read(k, "parOperationMode_DIAGNOSTIC"), 1); },
                   .type = ddk::kUnsignedInteger, .size = 2, .display_format = "5u", .edit_format = "5u",
                   .min = zero, .max = [](ddk::IKernel& k) {
                       return eq(read(k, "parOperationMode_DIAGNOSTIC"), 1) ? ddk::Value(47214) : ddk::Value(47213);
                   }});
    // The present error and the previous error take their choices from the one static table. Their
    // size of 2, instead of the 1 used by the other enumerations, matches codes above 255 such as
    // 681.
    out.push_back({.name = "parActualError", .label = en("present error"), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kEnumerated, .size = 2, .enums = error_entries()});
    out.push_back({.name = "parLastError", .label = en("previous error"), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kEnumerated, .size = 2, .enums = error_entries()});
    out.push_back({.name = "parClearLastError", .label = en("clear last error"), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "keep"}, {1, "erase"}})});
    // Any value from 0 to 65535 passes the limits here; the help text refers readers to the manual
    // for the codes.
    out.push_back({.name = "parReset", .label = en("reset"), .help = en({"for reset code", "see manual"}),
                   .classes = {8}, .handling = RW_IF, .write_if = cond_a, .type = ddk::kUnsignedInteger, .size = 2,
                   .display_format = "5u", .edit_format = "5u", .min = zero, .max = constant(65535)});
    out.push_back({.name = "parMeasuredLevel", .label = en("measured level"), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kFloat, .display_format = "6.3f", .edit_format = "6.3f"});
    out.push_back({.name = "parApplicationParameter", .label = en("application par."), .classes = {1, 9},
                   .handling = Handling::Read, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{0, "not modified"}, {1, "modified"}})});

    // System parameters.
    out.push_back({.name = "parDistanceUnit", .label = en("distance unit"),
                   .help = en({"unit for calculation", "of distance"}), .classes = {1}, .handling = RW_IF,
                   .write_if = cond_a, .type = ddk::kEnumerated, .size = 1,
                   .enums = choices({{45, "m"}, {44, "ft"}, {49, "mm"}, {47, "inch"}}),
                   .pre_edit = {"parDistanceUnit_pre_edit"},
                   .post_edit = {"method_parDistanceUnit_offline", "parDistanceUnit_post_edit"},
                   .post_write = {"read_MaxDist"}});
    out.push_back({.name = "parSerialNumber", .label = en("serial no."), .classes = {8}, .handling = RW_IF,
                   .write_if = cond_b, .type = ddk::kPackedAscii, .size = 16});

    // Points of the linearisation table: 32 levels, then 32 volumes. Local to the host, handling
    // left to it. The names are static strings, since a catalogue row only views its name.
    static const auto point_names = [] {
        std::vector<std::string> names;
        // std::to_string adds no padding, so the names run "LEInputLevelManual_1_0" through
        // "LEInputLevelManual_1_31". The volume names follow the same pattern with their own
        // prefix.
        for (int i = 0; i < 32; ++i) names.push_back("LEInputLevelManual_1_" + std::to_string(i));
        for (int i = 0; i < 32; ++i) names.push_back("LE_InputVolume_1_" + std::to_string(i));
        return names;
    }();
    // Level point i is labelled "X-Value i" and limited from 0 to level_point_max. It sets no
    // handling and no write_if, and sits in class 12.
    for (int i = 0; i < 32; ++i)
        out.push_back({.name = point_names[static_cast<std::size_t>(i)], .label = en("X-Value " + std::to_string(i)),
                       .classes = {12}, .type = ddk::kFloat, .display_format = "8.3f", .edit_format = "8.3f",
                       .min = zero, .max = level_point_max});
    // Volume point i takes the name at index 32 + i and the label "Y-Value i". Its limits are
    // constant at ±999999, and it is the only entry in this file that sets max_first.
    for (int i = 0; i < 32; ++i)
        out.push_back({.name = point_names[static_cast<std::size_t>(32 + i)],
                       .label = en("Y-Value " + std::to_string(i)), .classes = {12}, .type = ddk::kFloat,
                       .display_format = "%G", .edit_format = "%G", .min = constant(-999999),
                       .max = constant(999999), .max_first = true});
}

}  // namespace dd::vars
