// Procedure table of the item arrays: the map from the device's parameter index to the
// parameter's variable and to its unit variable, the dynamic-variable array, the display
// formats, the device identifier and the four views of the linearisation table. Contents are
// fixed; one procedure fills an array definition from its row.
#include <cstdint>
#include <span>
#include <string>

#include "component/procedures.hpp"

namespace dd {

namespace {

struct Element {
    std::int16_t index;
    std::string_view item;
    std::int32_t kind = ddk::kVariable;
    std::string_view description = "";
    std::string_view help = "";
};

// Elements `first` + i referring to `prefix` followed by i, for i = 0 to count - 1.
struct Series {
    std::int16_t first;
    std::string_view prefix;
    std::int16_t count;
};

struct ItemArray {
    std::string_view name;
    const char* label;  // none: the label stays as the host created it
    std::span<const Element> elements;
    Series series{};
};

constexpr Element kHartVar[] = {{1, "device_id", ddk::kVariable, "Dev id"}};

// Device parameter index to the variable holding the parameter.
constexpr Element kVariableArrayVal[] = {
    {59, "parMeasuredValue"}, {36, "parTankShape"}, {736, "parVesselSilo"}, {202, "parDielectricConstant"},
    {203, "parProcessCondition"}, {737, "parDielectricConstantSolid"}, {738, "parProcessConditionSolid"},
    {45, "parEmptyCalibration"}, {62, "parFullCalibration"}, {83, "parTubeDiameter"}, {34, "parOutputOnAlarm"},
    {52, "parOutputAtError"}, {107, "parReactionLostEcho"}, {122, "parRampInPercentPerMin"},
    {53, "parDelayTimeOnLostEcho"}, {109, "parLevelWithinSafetyDist"}, {88, "parInSafetyDistance"},
    {68, "parAcknowledgeAlarm"}, {46, "parOperationMode"}, {126, "parLevelUllageMode"}, {55, "parLinearisation"},
    {26, "parCustomerUnit"}, {61, "parTableNumber"}, {58, "parInputLevelManual"}, {57, "parInputLevelHalfAuto"},
    {60, "parInputVolume"}, {56, "parMaxVolume"}, {121, "parCylinderVessel"}, {244, "parCheckDistance"},
    {82, "parSuppressionDistance"}, {110, "parStartMappingRecord"}, {245, "parPresMapRange"},
    {246, "parCustTankMap"}, {38, "parEchoQuality"}, {98, "parOffsetOfMeasuredDist"}, {42, "parOutputDamping"},
    {47, "parBlockingDistance"}, {13, "parCommAddress"}, {14, "parPreambles"}, {123, "parThresholdMainValue"},
    {450, "parCurrentOutputMode"}, {207, "parFixedCurrentValue"}, {33, "parSimulation"},
    {66, "parSimulationValueLevel"}, {67, "parSimulationValueVolume"}, {37, "parSimulationValueCurrent"},
    {54, "parCurrentOutput"}, {451, "par4mAValue"}, {452, "par20mAValue"}, {118, "parLanguage"},
    {117, "parBackToHome"}, {108, "parFormatDisplay_ft"}, {114, "parNoOfDecimals"}, {43, "parSeparationCharacter"},
    {740, "parSawitzkiGolay"}, {127, "parCurrentAmplitude"}, {211, "parAmplitudeOverSuppression"},
    {205, "parAmplitudeOverFAC"}, {134, "parUnfilteredDistance"}, {90, "parCalcEdgeParameter"},
    {135, "parCurrentFirstEchoFactor"}, {247, "parDeviceName"}, {193, "parOrderCode"}, {91, "parMamFilterLength"},
    {92, "parMamFilterBorder"}, {771, "parFilterConstMin"}, {772, "parFilterConstMax"},
    {773, "parInnovationFiltConstMax"}, {95, "parHystereseWidth"}, {153, "parEchoLostRampUp"},
    {154, "parEchoLostRampDown"}, {155, "parUnfilteredDistanceRaw"}, {735, "parMediaType"}, {997, "parFilterBreite"},
    {741, "parHkStatCountPos"}, {742, "parHkStatCountNeg"}, {966, "parMergingEchoes"}, {967, "parMergingWindow"},
    {968, "parMergingEchoDist"}, {969, "parMergingRatio"}, {87, "parEnvelopeEnergy"}, {136, "parMappingAdder"},
    {998, "parMappingWidth"}, {162, "parMappingAverage"}, {102, "parFactoryTdt"}, {140, "parFacAdder"},
    {999, "parFACWidth"}, {366, "parRangeFactoryMap"}, {142, "parFactoryMappingValid"},
    {143, "parCustomerMappingValid"}, {187, "parEdgeDetectionMode"}, {145, "parEdgeParameter"},
    {148, "parFirstEchoFactor"}, {171, "parFefThreshold"}, {172, "parFefNearFactor"}, {173, "parFefDistanceNear"},
    {174, "parFefDistanceFar"}, {175, "parFefEdge"}, {448, "parMaxEchoSN"}, {150, "parDishBottomDetection"},
    {152, "parAmplLevelBottomDetection"}, {176, "parMinLevelBottomDetection"}, {970, "parRangeTankBottomDetection"},
    {920, "parClipDistanceToEmpty"}, {177, "parLevelSpeed"}, {40, "parHfModul"}, {160, "parZeroDistance"},
    {158, "parPositionOfReferencePulse"}, {159, "parAmplOfReferencePulse"}, {165, "parAntennaType"},
    {166, "parInactiveLength"}, {167, "parTotalLength"}, {85, "parAbsMaxMessDist"},
    {459, "parEditRangeMaxSampleDist"}, {972, "parDelayTimer"}, {915, "parEchoFoundDelay"},
    {916, "parEchoLostDelay"}, {917, "parJumpDelayBase"}, {918, "parJumpDelaySlope"}, {919, "parNoJumpWindowWith"},
    {921, "parWeightMode"}, {197, "parPlausibilityFunction"}, {199, "parMaxDeltaPlausibilityFu"},
    {200, "parUpperAreaPlausibilityFu"}, {449, "parWireType"}, {78, "parDisplayVersion"},
    {186, "parCalculatedCycleTime"}, {181, "parSwVersion"}, {204, "parParamVersion"}, {63, "parDAAdjust4mA"},
    {120, "parDAAdjust20mA"}, {461, "parDeviceIDNumber"}, {64, "parDaaIndex1"}, {65, "parDaaIndex2"},
    {80, "parDaaRdWrValue"}, {132, "parErrorStateOfAlgorithm"}, {133, "parStateOfAlgorithm"}, {2, "parActualError"},
    {3, "parLastError"}, {111, "parClearLastError"}, {35, "parReset"}, {0, "parOperationCode"},
    {44, "parMeasuredDistance"}, {48, "parMeasuredLevel"}, {250, "parApplicationParameter"}, {371, "parTagNumber"},
    {81, "parProtSoftVersionString"}, {192, "parSerialNumber"}, {25, "parDistanceUnit"}, {130, "parDownloadMode"},
    {460, "parAntennaExtensionLength"}, {965, "parDetectionWindow"},
};

// Device parameter index to the variable holding the parameter's unit; `nul_unit` for none.
constexpr Element kVariableArrayUnit[] = {
    {59, "parCustomerUnit"}, {36, "nul_unit"}, {202, "nul_unit"}, {203, "nul_unit"}, {45, "parDistanceUnit"},
    {62, "parDistanceUnit"}, {83, "parDistanceUnit"}, {34, "nul_unit"}, {52, "nul_unit"}, {107, "nul_unit"},
    {122, "nul_unit"}, {53, "nul_unit"}, {109, "parDistanceUnit"}, {88, "nul_unit"}, {68, "nul_unit"},
    {46, "nul_unit"}, {126, "nul_unit"}, {55, "nul_unit"}, {26, "nul_unit"}, {61, "nul_unit"},
    {58, "parDistanceUnit"}, {57, "parDistanceUnit"}, {60, "parDistanceUnit"}, {56, "parCustomerUnit"},
    {121, "parDistanceUnit"}, {39, "nul_unit"}, {244, "nul_unit"}, {82, "parDistanceUnit"}, {110, "nul_unit"},
    {245, "parDistanceUnit"}, {246, "nul_unit"}, {38, "nul_unit"}, {98, "parDistanceUnit"}, {42, "nul_unit"},
    {47, "parDistanceUnit"}, {13, "nul_unit"}, {14, "nul_unit"}, {123, "nul_unit"}, {206, "nul_unit"},
    {207, "nul_unit"}, {33, "nul_unit"}, {66, "parDistanceUnit"}, {67, "parCustomerUnit"}, {37, "nul_unit"},
    {54, "nul_unit"}, {451, "parCustomerUnit"}, {452, "parCustomerUnit"}, {118, "nul_unit"}, {117, "nul_unit"},
    {108, "nul_unit"}, {114, "nul_unit"}, {43, "nul_unit"}, {105, "nul_unit"}, {127, "nul_unit"}, {211, "nul_unit"},
    {205, "nul_unit"}, {134, "nul_unit"}, {90, "nul_unit"}, {135, "nul_unit"}, {247, "nul_unit"}, {193, "nul_unit"},
    {91, "nul_unit"}, {92, "nul_unit"}, {146, "nul_unit"}, {95, "parDistanceUnit"}, {153, "parDistanceUnit"},
    {154, "parDistanceUnit"}, {155, "parDistanceUnit"}, {156, "parDistanceUnit"}, {157, "parDistanceUnit"},
    {94, "nul_unit"}, {96, "nul_unit"}, {87, "nul_unit"}, {136, "nul_unit"}, {138, "nul_unit"}, {162, "nul_unit"},
    {102, "nul_unit"}, {140, "nul_unit"}, {139, "nul_unit"}, {366, "parDistanceUnit"}, {142, "nul_unit"},
    {143, "nul_unit"}, {187, "nul_unit"}, {145, "nul_unit"}, {148, "nul_unit"}, {171, "nul_unit"}, {172, "nul_unit"},
    {173, "parDistanceUnit"}, {174, "parDistanceUnit"}, {175, "nul_unit"}, {448, "nul_unit"}, {150, "nul_unit"},
    {152, "nul_unit"}, {176, "parDistanceUnit"}, {177, "parDistanceUnit"}, {40, "nul_unit"},
    {160, "parDistanceUnit"}, {158, "parDistanceUnit"}, {159, "nul_unit"}, {165, "nul_unit"},
    {166, "parDistanceUnit"}, {167, "parDistanceUnit"}, {85, "parDistanceUnit"}, {459, "parDistanceUnit"},
    {197, "nul_unit"}, {199, "parDistanceUnit"}, {200, "parDistanceUnit"}, {78, "nul_unit"}, {449, "nul_unit"},
    {186, "nul_unit"}, {181, "nul_unit"}, {204, "nul_unit"}, {63, "nul_unit"}, {120, "nul_unit"}, {64, "nul_unit"},
    {65, "nul_unit"}, {80, "nul_unit"}, {132, "nul_unit"}, {133, "nul_unit"}, {2, "nul_unit"}, {3, "nul_unit"},
    {111, "nul_unit"}, {35, "nul_unit"}, {0, "nul_unit"}, {44, "parDistanceUnit"}, {48, "parDistanceUnit"},
    {250, "nul_unit"}, {371, "nul_unit"}, {81, "nul_unit"}, {192, "nul_unit"}, {25, "nul_unit"}, {130, "nul_unit"},
    {460, "parDistanceUnit"}, {965, "nul_unit"},
};

constexpr Element kFormatTable[] = {{0, "format"}, {88, "format"}, {89, "format"}};

constexpr Element kDynamicVariables[] = {
    {1, "var_collection_level_1", ddk::kCollection, "PV",
     "Primary Variable- Digital representation that tracks the Analog Output(if it exists) Number 1, under normal "
     "operating modes."}};

// The linearisation points by table position (0 to 31) and by parameter index (212 to 243).
constexpr std::int16_t kPoints = 32;
constexpr std::int16_t kFirstPointParameter = 212;

constexpr ItemArray kArrays[] = {
    {"hart_var", nullptr, kHartVar},
    {"variable_array_val", "VARIABLE_ARRAY_VALUE", kVariableArrayVal},
    {"variable_array_unit", "VARIABLE_ARRAY_UNIT", kVariableArrayUnit},
    {"format_table", "FORMAT_TABLE", kFormatTable},
    {"dynamic_variables", nullptr, kDynamicVariables},
    {"XValue_00_00", nullptr, {}, {0, "LEInputLevelManual_1_", kPoints}},
    {"XValue_00_00_com", nullptr, {}, {kFirstPointParameter, "LEInputLevelManual_1_", kPoints}},
    {"YValue_00_00", nullptr, {}, {0, "LE_InputVolume_1_", kPoints}},
    {"YValue_00_00_com", nullptr, {}, {kFirstPointParameter, "LE_InputVolume_1_", kPoints}},
};

void add_element(ddk::ElementList& list, std::int16_t index, std::string name, std::int32_t kind,
                 std::string_view description, std::string_view help) {
    auto element = std::make_shared<ddk::ElementDef>();
    element->Index = index;
    element->Ref = ddk::make_ref(std::move(name), kind);
    element->Description = std::string(description);
    element->Help = std::string(help);
    list.Add(element, 0, 0);
}

// The label where the array has one, then a new element list filled in order.
std::shared_ptr<ddk::ItemArrayDef> fill_array(const ItemArray& a, std::shared_ptr<ddk::ItemArrayDef> obj) {
    if (a.label) obj->Label = a.label;
    auto elements = std::make_shared<ddk::ElementList>();
    obj->Elements = elements;
    for (const auto& e : a.elements) add_element(*elements, e.index, std::string(e.item), e.kind, e.description, e.help);
    for (std::int16_t i = 0; i < a.series.count; ++i)
        add_element(*elements, static_cast<std::int16_t>(a.series.first + i),
                    std::string(a.series.prefix) + std::to_string(i), ddk::kVariable, "", "");
    return obj;
}

}  // namespace

const ProcedureTable<Procedure<ddk::ItemArrayDef>>& array_procedures() {
    static const auto table = [] {
        ProcedureTable<Procedure<ddk::ItemArrayDef>> t;
        for (const auto& a : kArrays)
            t.emplace(a.name, [&a](ddk::IKernel&, ddk::IComponentModel&, std::shared_ptr<ddk::ItemArrayDef> obj) {
                return fill_array(a, std::move(obj));
            });
        return t;
    }();
    return table;
}

}  // namespace dd
