// Validity procedures of the variables.
//
// The rules are data: each family pairs one rule with the names of its members, and the
// procedure table is built from the families. A procedure sets `Validity` to true, then to the
// outcome of its rule, and returns the definition. Selector values are read through the kernel
// at the moment of the call and never kept: a condition reads its selector afresh for every
// comparison, a selection reads its selector once and tests that value against its codes.
#include "rules/validity.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "component/procedures.hpp"
#include "model/conditions.hpp"

namespace dd {

namespace {

// --- Rule forms ----------------------------------------------------------------------------

// One comparison of a selector's current value with a code.
struct Comparison {
    std::string_view selector;
    Cmp op;
    std::int64_t code;
};

// Equality with each code, in order: the usual shape of a condition.
std::vector<Comparison> equals(std::string_view selector, std::initializer_list<std::int64_t> codes) {
    std::vector<Comparison> out;
    for (auto c : codes) out.push_back({selector, Cmp::Eq, c});
    return out;
}

struct Selection;

// One branch of a selection: it applies when the selector value equals one of its codes (a
// branch without codes is the otherwise-branch and always applies) and then either sets the
// validity or walks a nested selection.
struct Branch {
    std::vector<std::int64_t> codes;
    std::optional<bool> validity;
    std::shared_ptr<const Selection> nested;
};

struct Selection {
    std::string_view selector;
    std::vector<Branch> branches;
};

enum class Form { None, Always, ValidWhen, InvalidWhen, Select };

struct Rule {
    Form form = Form::None;
    std::vector<Comparison> condition;  // an OR of comparisons (valid-when, invalid-when)
    Selection selection;                // Select
};

// The OR of all comparisons; every comparison reads its selector afresh and none is skipped.
bool holds(ddk::IKernel& kernel, const std::vector<Comparison>& condition) {
    bool result = false;
    for (const auto& c : condition) {
        const bool b = compare(read(kernel, c.selector), c.op, ddk::Value(static_cast<long long>(c.code)));
        result = any({result, b});
    }
    return result;
}

// Walks a selection; no value when no branch applies.
std::optional<bool> walk(ddk::IKernel& kernel, const Selection& selection) {
    const ddk::Value value = read(kernel, selection.selector);
    for (const auto& branch : selection.branches) {
        bool applies = branch.codes.empty();
        for (auto c : branch.codes) applies = any({applies, eq(value, ddk::Value(static_cast<long long>(c)))});
        if (!applies) continue;
        if (branch.nested) return walk(kernel, *branch.nested);
        return branch.validity;
    }
    return std::nullopt;
}

void apply(const Rule& rule, ddk::IKernel& kernel, ddk::VariableDef& obj) {
    if (rule.form == Form::None) return;
    obj.Validity = true;
    switch (rule.form) {
        case Form::None:
        case Form::Always: break;
        case Form::ValidWhen: obj.Validity = holds(kernel, rule.condition); break;
        case Form::InvalidWhen: obj.Validity = !holds(kernel, rule.condition); break;
        case Form::Select:
            if (auto v = walk(kernel, rule.selection)) obj.Validity = *v;
            break;
    }
}

Rule valid_when(std::vector<Comparison> c) { return Rule{Form::ValidWhen, std::move(c), {}}; }
Rule invalid_when(std::vector<Comparison> c) { return Rule{Form::InvalidWhen, std::move(c), {}}; }
Rule selection_rule(Selection s) { return Rule{Form::Select, {}, std::move(s)}; }

// Branch shorthands of the selection rows.
Branch when(std::vector<std::int64_t> codes, bool validity) { return Branch{std::move(codes), validity, nullptr}; }
Branch otherwise(bool validity) { return when({}, validity); }
// Invalid when `selector` holds one of `codes`, valid for any other value.
Branch when_invalid_if(std::vector<std::int64_t> codes, std::string_view selector, std::vector<std::int64_t> invalid) {
    auto nested = std::make_shared<const Selection>(Selection{selector, {when(std::move(invalid), false)}});
    return Branch{std::move(codes), std::nullopt, std::move(nested)};
}

// --- Selectors and their codes ----------------------------------------------------------------

constexpr std::string_view kMediaType = "parMediaType";
constexpr std::string_view kTankShape = "parTankShape";
constexpr std::string_view kVesselSilo = "parVesselSilo";
constexpr std::string_view kLinearisation = "parLinearisation";
constexpr std::string_view kLevelUllageMode = "parLevelUllageMode";
constexpr std::string_view kOperationCode = "parOperationCode";  // the unlock parameter

constexpr std::int64_t kLiquid = 0, kSolid = 1;
constexpr std::int64_t kDomeCeiling = 0, kBypass = 2, kStillingWell = 3, kFlatCeiling = 4, kSphere = 5,
                       kHorizontalCyl = 245;
constexpr std::int64_t kLinear = 0, kTableOn = 4, kManual = 241, kSemiAutomatic = 242, kClearTable = 243;
constexpr std::int64_t kLevelCU = 0, kUllageCU = 2;

// --- The families ---------------------------------------------------------------------------

struct Family {
    int number;
    Rule rule;
    std::vector<std::string_view> members;
};

// Names of a numbered series "<prefix>0" to "<prefix><count-1>", kept for the program's life.
std::vector<std::string_view> series(std::string_view prefix, int count) {
    static std::vector<std::unique_ptr<std::string>> storage;
    std::vector<std::string_view> out;
    for (int i = 0; i < count; ++i) {
        storage.push_back(std::make_unique<std::string>(std::string(prefix) + std::to_string(i)));
        out.emplace_back(*storage.back());
    }
    return out;
}

std::vector<std::string_view> joined(std::initializer_list<std::vector<std::string_view>> parts) {
    std::vector<std::string_view> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Family> condition_families() {
    std::vector<Family> f;
    f.push_back({1, Rule{}, {
        "__QPK__DynAvailTime", "__QPK__StaticAvailTime", "__QPK__RefreshOnConnect", "__QPK__InterfaceVersion",
        "unique_device_type_code", "rosemount_model_code", "rosemount_analytical_model_code",
        "kayray_model_code", "micro_motion_model_code", "units_code", "transfer_function_code",
        "material_code", "alarm_selection_code", "write_protect_code", "company_identification_code",
        "burst_mode_control_code", "physical_signaling_codes", "flag_assignment", "operating_mode_code",
        "analog_output_numbers_code", "response_code", "comm_status", "device_status", "manufacturer_id",
        "device_type", "request_preambles", "universal_revision", "transmitter_revision",
        "software_revision", "hardware_revision", "physical_signaling_code", "device_flags", "device_id",
        "polling_address", "tag", "message", "descriptor", "date", "write_protect",
        "private_label_distributor", "final_assembly_number", "xmtr_specific_status_0",
        "xmtr_specific_status_1", "xmtr_specific_status_2", "xmtr_specific_status_3",
        "xmtr_specific_status_4", "xmtr_specific_status_5", "response_preambles", "burst_command_number",
        "burst_mode_select", "percent_range", "output_transfer_function", "sensor_minimum_span",
        "sensor_lower_limit", "sensor_upper_limit", "sensor_serial_number", "format", "nul_unit",
        "dummy_float", "parMeasuredValue", "parOperationCode", "parFormatDisplay_ft", "parOperationMode",
        "parEmptyCalibration", "parDistanceUnit", "IsOnline", "parDistanceUnit_cache", "parFullCalibration",
        "parOutputOnAlarm", "parReactionLostEcho", "parDelayTimeOnLostEcho", "parLevelUllageMode",
        "parLinearisation", "parLevelWithinSafetyDist", "parInSafetyDistance", "parAcknowledgeAlarm",
        "parCustomerUnit", "parTableNumber", "parInputVolume", "parCheckDistance", "parPresMapRange",
        "parCustTankMap", "parEchoQuality", "parOffsetOfMeasuredDist", "parOutputDamping",
        "parBlockingDistance", "parCommAddress", "parPreambles", "parThresholdMainValue",
        "parCurrentOutputMode", "parSimulation", "parCurrentOutput", "parLanguage", "parBackToHome",
        "parAbsMaxMessDist_special", "parActualError", "parLastError", "parClearLastError", "parReset",
        "parMeasuredDistance", "parMeasuredLevel", "parApplicationParameter", "parTagNumber",
        "parProtSoftVersionString", "parSerialNumber", "parDownloadMode", "parAntennaExtensionLength",
        "variable_array_index", "format_table_index", "dummy_menu", "__QPK__abort_process",
        "parOperationMode_DIAGNOSTIC", "parOperationCode_DIAGNOSTIC", "parOperationCode_BACKUP",
        "parOperationCodeOffP", "DownloadActive", "__QPK__BUSCATEGORY", "PrintActivate",
        "metaDeviceType_local", "parCustomerUnit_BUFFER", "Lin2index", "DifferentialUnitMap",
        "TableDisplayType", "DeviceKind", "LinFeatures_00", "StatusControl_00", "TableDisplayType_StdLin",
        "LinTankList_StdLin", "LinTypeY_StdLin", "LinTypeX_StdLin", "ProgressCallback_StdLin",
        "parLocalCustomerUnit_StdLin", "VoskChannelID_StdLin", "LinTable", "VoskDeviceNameLong",
        "VoskDeviceNameShort", "VoskDeviceVersion", "VoskDeviceType"}});

    f.push_back({2, Rule{Form::Always, {}, {}},
                 joined({{"parDetectionWindow", "parMediaType"},
                         series("LEInputLevelManual_1_", 32),
                         series("LE_InputVolume_1_", 32)})});

    // Service parameters: open while the service level is unlocked or while printing.
    f.push_back({3,
                 valid_when({{kOperationCode, Cmp::Eq, 47215},
                             {"PrintActivate", Cmp::Gt, 0},
                             {kOperationCode, Cmp::Eq, 47214},
                             {kOperationCode, Cmp::Eq, 931},
                             {kOperationCode, Cmp::Eq, 572},
                             {kOperationCode, Cmp::Eq, 858}}),
                 {"parDeviceIDNumber", "parFilterConstMin", "parFilterConstMax", "parInnovationFiltConstMax",
                  "parHkStatCountPos", "parHkStatCountNeg", "parClipDistanceToEmpty", "parDelayTimer",
                  "parEchoFoundDelay", "parEchoLostDelay", "parJumpDelayBase", "parJumpDelaySlope",
                  "parNoJumpWindowWith", "parWeightMode", "parMergingEchoes", "parMergingWindow",
                  "parMergingEchoDist", "parMergingRatio", "parRangeTankBottomDetection", "parSawitzkiGolay",
                  "parFilterBreite", "parAbsMaxMessDist", "parWireType", "parCurrentAmplitude",
                  "parAmplitudeOverSuppression", "parAmplitudeOverFAC", "parUnfilteredDistance",
                  "parCalcEdgeParameter", "parCurrentFirstEchoFactor", "parDeviceName", "parOrderCode",
                  "parMamFilterLength", "parMamFilterBorder", "parLowPassFilter", "parHystereseWidth",
                  "parEchoLostRampUp", "parEchoLostRampDown", "parUnfilteredDistanceRaw", "parEnvelopeEnergy",
                  "parMappingAdder", "parMappingWidth", "parMappingAverage", "parFactoryTdt", "parFacAdder",
                  "parFACWidth", "parRangeFactoryMap", "parFactoryMappingValid", "parCustomerMappingValid",
                  "parEdgeDetectionMode", "parEdgeParameter", "parFirstEchoFactor", "parFefThreshold",
                  "parFefNearFactor", "parFefDistanceNear", "parFefDistanceFar", "parFefEdge", "parMaxEchoSN",
                  "parDishBottomDetection", "parAmplLevelBottomDetection", "parMinLevelBottomDetection",
                  "parLevelSpeed", "parHfModul", "parZeroDistance", "parAntennaType", "parInactiveLength",
                  "parTotalLength", "parPositionOfReferencePulse", "parAmplOfReferencePulse",
                  "parPlausibilityFunction", "parMaxDeltaPlausibilityFu", "parUpperAreaPlausibilityFu",
                  "parDisplayVersion", "parCalculatedCycleTime", "parSwVersion", "parParamVersion",
                  "parDAAdjust4mA", "parDAAdjust20mA", "parDaaIndex1", "parDaaIndex2", "parDaaRdWrValue",
                  "parErrorStateOfAlgorithm", "parStateOfAlgorithm", "parEditRangeMaxSampleDist"}});

    f.push_back({4, valid_when(equals(kMediaType, {kLiquid})),
                 {"parTankShape", "parDielectricConstant", "parProcessCondition"}});
    f.push_back({5, valid_when(equals(kMediaType, {kSolid})),
                 {"parDielectricConstantSolid", "parProcessConditionSolid", "parVesselSilo"}});
    f.push_back({6, valid_when(equals(kTankShape, {kStillingWell, kBypass})), {"parTubeDiameter"}});
    f.push_back({7, valid_when(equals(kLinearisation, {kSemiAutomatic})), {"parInputLevelHalfAuto"}});
    f.push_back({8, invalid_when(equals(kLinearisation, {kSemiAutomatic})), {"parInputLevelManual"}});
    f.push_back({9, valid_when(equals(kLinearisation, {kHorizontalCyl, kLinear})), {"parMaxVolume"}});
    f.push_back({10, valid_when(equals(kLinearisation, {kHorizontalCyl})), {"parCylinderVessel"}});
    f.push_back({11, valid_when(equals(kLevelUllageMode, {kLevelCU, kUllageCU})), {"StatusCallback_StdLin"}});
    // Distance checks "dist. unknown" and "dist. too big".
    f.push_back({12, invalid_when(equals("parCheckDistance", {3, 2})),
                 {"parSuppressionDistance", "parStartMappingRecord"}});
    // "curr.turn down" and "fixed current".
    f.push_back({13, valid_when(equals("parCurrentOutputMode", {1})), {"par4mAValue", "par20mAValue"}});
    f.push_back({14, valid_when(equals("parCurrentOutputMode", {2})), {"parFixedCurrentValue"}});
    // "sim. level", "sim. volume", "sim. current".
    f.push_back({15, valid_when(equals("parSimulation", {1})), {"parSimulationValueLevel"}});
    f.push_back({16, valid_when(equals("parSimulation", {2})), {"parSimulationValueVolume"}});
    f.push_back({17, valid_when(equals("parSimulation", {3})), {"parSimulationValueCurrent"}});
    // Display format "decimal".
    f.push_back({18, valid_when(equals("parFormatDisplay_ft", {0})), {"parNoOfDecimals", "parSeparationCharacter"}});
    // Output on alarm "user specific".
    f.push_back({19, valid_when(equals("parOutputOnAlarm", {253})), {"parOutputAtError"}});
    // Reaction on lost echo "ramp %/min".
    f.push_back({20, valid_when(equals("parReactionLostEcho", {2})), {"parRampInPercentPerMin"}});
    return f;
}

struct SelectionFamily {
    int number;
    std::vector<std::pair<std::string_view, Rule>> rows;
};

// Setup situations by medium, then by tank shape (liquids) or vessel (solids). A medium other
// than liquid or solid, or a shape or vessel the row does not name, leaves the variable valid.
Rule by_medium(Branch liquid, Branch solid) { return selection_rule({kMediaType, {std::move(liquid), std::move(solid)}}); }

Branch liquid_invalid_if(std::vector<std::int64_t> shapes) {
    return when_invalid_if({kLiquid}, kTankShape, std::move(shapes));
}
Branch solid_invalid_if(std::vector<std::int64_t> vessels) {
    return when_invalid_if({kSolid}, kVesselSilo, std::move(vessels));
}

// Linearisation situations: with a customer-unit mode ("level CU" or "ullage CU") by the
// linearisation type, a type the row does not name leaving the variable valid; with any other
// mode the row's own outcome.
Rule by_linearisation(std::vector<std::int64_t> invalid_types, bool other_modes) {
    return selection_rule({kLevelUllageMode,
                   {when_invalid_if({kLevelCU, kUllageCU}, kLinearisation, std::move(invalid_types)),
                    otherwise(other_modes)}});
}

std::vector<SelectionFamily> selection_families() {
    const std::vector<std::int64_t> all_shapes = {kDomeCeiling, kBypass, kStillingWell, kFlatCeiling, kSphere,
                                                  kHorizontalCyl};
    const std::vector<std::int64_t> all_vessels = {0, 1, 2, 3, 4, 5, 6};
    std::vector<SelectionFamily> f;
    f.push_back({21, {
        {"parDVPBasicSetup2", by_medium(when({kLiquid}, true), when({kSolid}, false))},
        {"parDVPBasicSetup2S", by_medium(when({kLiquid}, false), when({kSolid}, true))},
        {"parDVPBasicSetup3_1",
         by_medium(liquid_invalid_if({kBypass, kStillingWell, kFlatCeiling, kSphere, kHorizontalCyl}),
                   solid_invalid_if(all_vessels))},
        {"parDVPBasicSetup3_2",
         by_medium(liquid_invalid_if({kDomeCeiling, kBypass, kStillingWell, kFlatCeiling}),
                   solid_invalid_if(all_vessels))},
        {"parDVPBasicSetup3_3",
         by_medium(liquid_invalid_if({kDomeCeiling, kFlatCeiling, kSphere, kHorizontalCyl}),
                   solid_invalid_if(all_vessels))},
        {"parDVPBasicSetup3_4",
         by_medium(liquid_invalid_if({kDomeCeiling, kBypass, kStillingWell, kSphere, kHorizontalCyl}),
                   solid_invalid_if(all_vessels))},
        {"parDVPBasicSetup3_1S", by_medium(liquid_invalid_if(all_shapes), solid_invalid_if({0, 1, 2, 3, 4, 5}))},
        {"parDVPBasicSetup3_2S", by_medium(liquid_invalid_if(all_shapes), solid_invalid_if({4, 5, 6}))},
        {"parDVPBasicSetup3_2_DomeS", by_medium(liquid_invalid_if(all_shapes), solid_invalid_if({0, 1, 2, 3, 5, 6}))},
        {"parDVPBasicSetup3_3S", by_medium(liquid_invalid_if(all_shapes), solid_invalid_if({0, 1, 2, 3, 4, 6}))},
    }});
    f.push_back({22, {
        {"parDVPLinearisation3", by_linearisation({kLinear, kHorizontalCyl}, false)},
        {"parDVPLinearisation2_1", by_linearisation({kTableOn, kManual, kSemiAutomatic, kHorizontalCyl}, true)},
        {"parDVPLinearisation2_2", by_linearisation({kLinear, kSemiAutomatic, kClearTable, kHorizontalCyl}, false)},
        {"parDVPLinearisation2_3",
         by_linearisation({kLinear, kTableOn, kManual, kClearTable, kHorizontalCyl}, false)},
        {"parDVPLinearisation2_4",
         by_linearisation({kLinear, kTableOn, kManual, kSemiAutomatic, kClearTable}, false)},
    }});
    return f;
}

struct Rules {
    std::vector<Family> conditions = condition_families();
    std::vector<SelectionFamily> selections = selection_families();
};

const Rules& rules() {
    static const Rules r;
    return r;
}

Procedure<ddk::VariableDef> procedure(const Rule& rule) {
    return [&rule](ddk::IKernel& kernel, ddk::IComponentModel&, std::shared_ptr<ddk::VariableDef> obj) {
        apply(rule, kernel, *obj);
        return obj;
    };
}

}  // namespace

const std::vector<ValidityFamily>& validity_families() {
    static const std::vector<ValidityFamily> families = [] {
        std::vector<ValidityFamily> out;
        for (const auto& f : rules().conditions) out.push_back({f.number, f.members});
        for (const auto& f : rules().selections) {
            ValidityFamily v{f.number, {}};
            for (const auto& row : f.rows) v.members.push_back(row.first);
            out.push_back(std::move(v));
        }
        return out;
    }();
    return families;
}

const ProcedureTable<Procedure<ddk::VariableDef>>& variable_validity_procedures() {
    static const ProcedureTable<Procedure<ddk::VariableDef>> table = [] {
        ProcedureTable<Procedure<ddk::VariableDef>> t;
        auto add = [&t](std::string_view name, const Rule& rule) {
            if (!t.emplace(name, procedure(rule)).second)
                throw std::logic_error("variable '" + std::string(name) + "' has two validity rules");
        };
        for (const auto& f : rules().conditions) {
            if (f.rule.form == Form::None) continue;  // no rule: not in the table
            for (auto name : f.members) add(name, f.rule);
        }
        for (const auto& f : rules().selections)
            for (const auto& [name, rule] : f.rows) add(name, rule);
        return t;
    }();
    return table;
}

}  // namespace dd
