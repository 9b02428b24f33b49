// The 62 menus: labels, entries, READ_ONLY qualifiers and the conditions that change them.
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "support/test_model.hpp"

namespace {

// ---- expected menus, written as text ---------------------------------------------------------
//
// An entry is a name with its kind: `name` a variable, `name/` a menu, `name()` a method, `-` an
// entry without a reference. A trailing `!` means READ_ONLY, `~` READ_ONLY while the overspill
// protection is on. A leading `[X]` keeps the entry only under a condition: `[W]` protection on,
// `[w]` protection off, `[P]` print detail, `[S]` service access, `[D]` service detail.
// `@LE` stands for the 64 linearisation table points.

struct Conditions {
    bool whg, print_detail, service_access, service_detail;
};

Conditions conditions_of(int mode, int code, int print) {
    auto code_in = [code](std::initializer_list<int> codes) {
        for (int c : codes)
            if (c == code) return true;
        return false;
    };
    return {mode == 1, print > 1, code_in({931, 572, 858, 47215}) || print > 0,
            code_in({47215, 47214, 931, 572, 858})};
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        if (w == "@LE") {
            for (int i = 0; i < 32; ++i) out.push_back("LEInputLevelManual_1_" + std::to_string(i));
            for (int i = 0; i < 32; ++i) out.push_back("LE_InputVolume_1_" + std::to_string(i));
        } else {
            out.push_back(w);
        }
    }
    return out;
}

// The entries the text describes under the given conditions.
std::vector<std::string> expand(const std::string& text, const Conditions& c) {
    std::vector<std::string> out;
    for (auto w : words(text)) {
        if (w.size() > 3 && w[0] == '[' && w[2] == ']') {
            const char k = w[1];
            const bool keep = k == 'W' ? c.whg : k == 'w' ? !c.whg : k == 'P' ? c.print_detail
                            : k == 'S' ? c.service_access : c.service_detail;
            if (!keep) continue;
            w = w.substr(3);
        }
        if (w.back() == '~') {
            w.pop_back();
            if (c.whg) w += '!';
        }
        out.push_back(w);
    }
    return out;
}

// Every `~` made a `!`: the offline copies of the online service levels.
std::string all_read_only(std::string text) {
    for (auto& ch : text)
        if (ch == '~') ch = '!';
    return text;
}

std::vector<std::string> actual(const ddk::MenuDef& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.Items->entries) {
        std::string w;
        if (!item->Ref) {
            w = "-";
        } else {
            w = item->Ref->Name;
            if (item->Ref->Kind == ddk::kMenu) w += "/";
            else if (item->Ref->Kind == ddk::kMethod) w += "()";
            else if (item->Ref->Kind != ddk::kVariable) w += "#" + std::to_string(item->Ref->Kind);
        }
        if (item->Qualifier(ddk::kQualifierReadOnly)) w += "!";
        out.push_back(w);
    }
    return out;
}

const std::string kServiceLv0 =
    "parCurrentAmplitude~ parAmplitudeOverSuppression~ parAmplitudeOverFAC~ parUnfilteredDistance~ "
    "parCalcEdgeParameter~ parCurrentFirstEchoFactor~ parDeviceName~ parOrderCode~";
const std::string kServiceLv1 =
    "parMamFilterLength~ parMamFilterBorder~ parFilterConstMin~ parFilterConstMax~ parInnovationFiltConstMax~ "
    "parHystereseWidth~ parEchoLostRampUp~ parEchoLostRampDown~ parUnfilteredDistanceRaw~";
const std::string kServiceLv2 =
    "parFilterBreite~ parSawitzkiGolay~ parHkStatCountPos~ parHkStatCountNeg~ parMergingEchoes~ parMergingWindow~ "
    "parMergingEchoDist~ parMergingRatio~ parEnvelopeEnergy~";
const std::string kServiceLv3 =
    "parMappingAdder~ parMappingWidth~ parMappingAverage~ parFactoryTdt~ parFacAdder~ parFACWidth~ "
    "parRangeFactoryMap~ parFactoryMappingValid~ parCustomerMappingValid~";
const std::string kServiceLv4 = "parEdgeDetectionMode~ parEdgeParameter~ parCalcEdgeParameter~";
const std::string kServiceLv5 =
    "parFirstEchoFactor~ parFefThreshold~ parFefNearFactor~ parFefDistanceNear~ parFefDistanceFar~ parFefEdge~ "
    "parMaxEchoSN~ parCurrentFirstEchoFactor~";
const std::string kServiceLv6 =
    "parDishBottomDetection~ parAmplLevelBottomDetection~ parMinLevelBottomDetection~ "
    "parRangeTankBottomDetection~ parClipDistanceToEmpty~ parLevelSpeed~";
const std::string kServiceLv7 = "parHfModul~ parZeroDistance~ parPositionOfReferencePulse~ parAmplOfReferencePulse~";
const std::string kServiceLv8 =
    "parAntennaType~ parInactiveLength~ parTotalLength~ parAbsMaxMessDist~ parEditRangeMaxSampleDist~";
const std::string kServiceLv9 =
    "parDelayTimer~ parEchoFoundDelay~ parEchoLostDelay~ parJumpDelayBase~ parJumpDelaySlope~ "
    "parNoJumpWindowWith~ parWeightMode~";
const std::string kServiceLv12 =
    "parPlausibilityFunction~ parMaxDeltaPlausibilityFu~ parUpperAreaPlausibilityFu~ parWireType~ "
    "parDisplayVersion~ parCalculatedCycleTime~ parSwVersion~ parParamVersion~";
const std::string kServiceLv13 = "parDAAdjust4mA~ parDAAdjust20mA~ parDeviceIDNumber~";
const std::string kServiceLv15 =
    "parDaaIndex1~ parDaaIndex2~ parDaaRdWrValue~ parErrorStateOfAlgorithm~ parStateOfAlgorithm~";

const std::string kSafety =
    "parOutputOnAlarm~ parOutputAtError~ parReactionLostEcho~ parRampInPercentPerMin~ parDelayTimeOnLostEcho~ "
    "parLevelWithinSafetyDist~ parInSafetyDistance~ parAcknowledgeAlarm~";
const std::string kDisplay = "parLanguage~ parBackToHome~ parFormatDisplay_ft~ parNoOfDecimals~ parSeparationCharacter~";

const std::string kCalibrationLabel =
    "|en|basic setup|de|Grundabgleich|fr|Etalonnage base|es|ajustes básicos|it|Calibrazione base|nl|basisinstelling";
const std::string kSafetyLabel =
    "|en|safety settings|de|Sicherheitseinst.|fr|Réglages sécurité|es|ajustes de fáb.|it|imp. sicurezza|nl|"
    "veiligheidsinst.";
const std::string kLinearisationLabel =
    "|en|linearisation|de|Linearisierung|fr|Linéarisation|es|linearización|it|Linearizzazione|nl|linearisering";
const std::string kExtendedLabel =
    "|en|extended calibr.|de|erweit. Abgleich|fr|Etalonnage étendu|es|calib. extendida|it|Altre calibr.|nl|"
    "uitgebreide kalib";
const std::string kOutputLabel = "|en|output|de|Ausgang|fr|Sortie|es|salida|it|Uscita|nl|uitgang";
const std::string kDisplayLabel = "|en|display|de|Anzeige|fr|Affichage|es|visualizador|it|Indicatore|nl|display";
const std::string kOperatingLabel =
    "|en|diagnostics|de|Diagnose|fr|Diagnostic|es|diagnósticos|it|Param. operativi|nl|diagnose";
const std::string kSystemLabel =
    "|en|system parameters|de|System Parameter|fr|Paramètre système|es|parám sistema|it|Param. di sistema|nl|"
    "systeemparameter";
const std::string kServiceLabel = "|en|service|de|Service|fr|Service|es|servicio|it|Service|nl|service";
const std::string kMatrixLabel = "|en|Matrix group sel.     |de|Matrixgruppenausw.  ";
const std::string kDeviceDataLabel = "|en|Device data   |de|Gerätedaten         ";

struct Expected {
    std::string name;
    std::optional<std::string> label;
    std::string entries;
};

const std::vector<Expected>& expected_menus() {
    static const std::vector<Expected> menus = {
        // ---- online tree
        {"__QPK__connection_menu", "Communication|de|Kommunikation",
         "tag polling_address! __QPK__DynAvailTime __QPK__StaticAvailTime __QPK__RefreshOnConnect"},
        {"CALIBRATION", kCalibrationLabel,
         "[P]parMeasuredValue! parProtSoftVersionString~ parTagNumber~ parDeviceName~ parOrderCode~ parTankShape~ "
         "parMediaType~ parVesselSilo~ parDielectricConstant~ parProcessCondition~ parDielectricConstantSolid~ "
         "parProcessConditionSolid~ parEmptyCalibration~ parFullCalibration~ parTubeDiameter~ parCheckDistance~ "
         "parSuppressionDistance~ parStartMappingRecord~"},
        {"SAFETY_SETTINGS", kSafetyLabel, kSafety + " parOperationMode"},
        {"LINEARISATION", kLinearisationLabel,
         "parLevelUllageMode~ parLinearisation~ parCustomerUnit~ parTableNumber~ parInputLevelManual~ "
         "parInputLevelHalfAuto~ parInputVolume~ parMaxVolume~ parCylinderVessel~"},
        {"EXTENDED_CALIBRATION", kExtendedLabel,
         "parCheckDistance~ parSuppressionDistance~ parStartMappingRecord~ parPresMapRange~ parCustTankMap~ "
         "parEchoQuality~ parOffsetOfMeasuredDist~ parMeasuredDistance~ parOutputDamping~ parBlockingDistance~"},
        {"OUTPUT", kOutputLabel,
         "parCommAddress~ parPreambles~ parThresholdMainValue~ parCurrentOutputMode~ parFixedCurrentValue~ "
         "parCurrentOutput~ par4mAValue~ par20mAValue~ parSimulation~ parSimulationValueLevel~ "
         "parSimulationValueVolume~ parSimulationValueCurrent~"},
        {"DISPLAY", kDisplayLabel, kDisplay},
        {"SERVICE_MENU", kServiceLabel,
         "service_lv_0/ service_lv_1/ service_lv_2/ service_lv_3/ service_lv_4/ service_lv_5/ service_lv_6/ "
         "service_lv_7/ service_lv_8/ service_lv_9/ service_lv_12/ service_lv_13/ service_lv_15/"},
        {"service_lv_0", "|en|info|de|Info|fr|info|es|info|it|info|nl|informatie", kServiceLv0},
        {"service_lv_1", "|en|distance", kServiceLv1},
        {"service_lv_2", "|en|envelope", kServiceLv2},
        {"service_lv_3", "|en|mapping", kServiceLv3},
        {"service_lv_4", "|en|edge", kServiceLv4},
        {"service_lv_5", "|en|first echo", kServiceLv5},
        {"service_lv_6", "|en|tank bottom", kServiceLv6},
        {"service_lv_7", "|en|module", kServiceLv7},
        {"service_lv_8", "|en|antenna table", kServiceLv8},
        {"service_lv_9", "|en|algorithm 1", kServiceLv9},
        {"service_lv_12", "|en|system 1", kServiceLv12},
        {"service_lv_13", "|en|system 2", kServiceLv13},
        {"service_lv_15", "|en|debug", kServiceLv15},
        {"OPERATING_PARAMETER", kOperatingLabel,
         "parActualError~ parLastError~ parClearLastError~ parReset~ parOperationCode~ parMeasuredDistance~ "
         "parMeasuredLevel~ parApplicationParameter~ parDetectionWindow~"},
        {"SYSTEM_PARAMETER", kSystemLabel, "parTagNumber~ parProtSoftVersionString~ parSerialNumber~ parDistanceUnit~"},
        {"matrix_parameters", kMatrixLabel,
         "CALIBRATION/ SAFETY_SETTINGS/ LINEARISATION/ EXTENDED_CALIBRATION/ OUTPUT/ DISPLAY/ OPERATING_PARAMETER/ "
         "SYSTEM_PARAMETER/ [S]SERVICE_MENU/"},
        {"device_data", kDeviceDataLabel,
         "descriptor~ message~ date~ device_id~ write_protect~ universal_revision~ transmitter_revision~ "
         "software_revision~ hardware_revision~"},
        {"hart_specific", "|en|HART OUTPUT   |de|HART AUSGANG         ",
         "polling_address~ response_preambles~ burst_mode_select~ burst_command_number~"},
        {"root_menu", "Online", "matrix_parameters/ device_data/"},
        // ---- offline tree, transfer lists, host applications
        {"offline_root_menu", "Offline", "OfflineMenuDTM/ device_data/"},
        {"upload_variables", "Offline",
         "parLevelUllageMode parDistanceUnit parCustomerUnit parEmptyCalibration parFullCalibration parTankShape "
         "parDielectricConstant parProcessCondition parDielectricConstantSolid parProcessConditionSolid "
         "parOutputDamping parOutputOnAlarm parOffsetOfMeasuredDist parThresholdMainValue parCurrentOutputMode "
         "par4mAValue par20mAValue parFixedCurrentValue descriptor message date polling_address"},
        {"menuObserveTrend", "Observe",
         "parMeasuredValue parMeasuredDistance parMeasuredLevel parEchoQuality parUnfilteredDistance "
         "parCurrentFirstEchoFactor parCurrentOutput"},
        {"UploadMenuDTM", "UPLOAD_MENU_DTM",
         "parFilterConstMin! parFilterConstMax! parInnovationFiltConstMax! parHkStatCountPos! "
         "parHkStatCountNeg! parMergingEchoes! parMergingWindow! parMergingEchoDist! parMergingRatio! "
         "parRangeTankBottomDetection! parClipDistanceToEmpty! parEchoFoundDelay! parEchoLostDelay! "
         "parJumpDelayBase! parJumpDelaySlope! parNoJumpWindowWith! parWeightMode! parDeviceIDNumber! "
         "parMediaType parSawitzkiGolay! parDelayTimer! parTankShape parDielectricConstant "
         "parProcessCondition parVesselSilo parDielectricConstantSolid parProcessConditionSolid "
         "parOperationCodeOffP! parOperationMode! parCommAddress! parDistanceUnit parLevelUllageMode "
         "parFormatDisplay_ft parReactionLostEcho parWireType! parOutputOnAlarm parSimulation parDaaIndex1! "
         "parDaaIndex2! parClearLastError parTankShape parCheckDistance parAbsMaxMessDist! "
         "parAbsMaxMessDist_special! parPositionOfReferencePulse! parLinearisation parSeparationCharacter "
         "parNoOfDecimals parMaxDeltaPlausibilityFu! parAntennaExtensionLength parMeasuredLevel "
         "parHystereseWidth! parMeasuredDistance parRampInPercentPerMin parUpperAreaPlausibilityFu! "
         "parZeroDistance! parLevelSpeed! parOutputAtError parSimulationValueCurrent "
         "parEditRangeMaxSampleDist! parUnfilteredDistance! parDaaRdWrValue! parFACWidth! parLastError "
         "parCurrentOutputMode parFilterBreite! parInactiveLength! parStartMappingRecord! parCustomerUnit "
         "parTableNumber! parBlockingDistance parEchoLostRampDown! parCylinderVessel parFefDistanceNear! "
         "parOffsetOfMeasuredDist parFefDistanceFar! parSimulationValueLevel parEmptyCalibration "
         "parEchoLostRampUp! parFullCalibration parMinLevelBottomDetection! parLevelWithinSafetyDist "
         "parUnfilteredDistanceRaw! parMappingWidth! parTotalLength! parTubeDiameter parSuppressionDistance "
         "parFixedCurrentValue parRangeFactoryMap! parCustTankMap parMeasuredValue parMaxVolume "
         "parInputVolume! parInputLevelManual! parInputLevelHalfAuto par20mAValue parSimulationValueVolume "
         "par4mAValue parPresMapRange parDielectricConstant parProcessCondition parDielectricConstantSolid "
         "parProcessConditionSolid parDelayTimeOnLostEcho parInSafetyDistance parAcknowledgeAlarm "
         "parEchoQuality parOutputDamping parPreambles parThresholdMainValue parCurrentOutput parBackToHome "
         "parDeviceName! parOrderCode! parMamFilterLength! parMamFilterBorder! parMappingAdder! "
         "parMappingAverage! parFactoryTdt! parFacAdder! parFactoryMappingValid! parCustomerMappingValid! "
         "parEdgeDetectionMode! parEdgeParameter! parFirstEchoFactor! parFefThreshold! parFefNearFactor! "
         "parFefEdge! parMaxEchoSN! parDishBottomDetection! parAmplLevelBottomDetection! parHfModul! "
         "parAmplOfReferencePulse! parAntennaType! parPlausibilityFunction! parDisplayVersion! "
         "parCalculatedCycleTime! parDAAdjust4mA! parDAAdjust20mA! parStateOfAlgorithm! "
         "parApplicationParameter tag parTagNumber descriptor message date device_id! write_protect! "
         "universal_revision! transmitter_revision! software_revision! hardware_revision! "
         "parProtSoftVersionString! parSerialNumber! parActualError parCurrentAmplitude! parAmplitudeOverFAC! "
         "parCalcEdgeParameter! parLanguage parEnvelopeEnergy! parParamVersion! parErrorStateOfAlgorithm! "
         "parCurrentFirstEchoFactor! parAmplitudeOverSuppression! parSwVersion! parDownloadMode "
         "parOperationCode! parLocalCustomerUnit_StdLin @LE"},
        {"OfflineMenuDTM", kMatrixLabel,
         "CALIBRATION_OFFLINE/ SAFETY_SETTINGS_OFFLINE/ LINEARISATION_OFFLINE/ EXTENDED_CALIBRATION_OFFLINE/ "
         "OUTPUT_OFFLINE/ DISPLAY_OFFLINE/ OPERATING_PARAMETER_OFFLINE/ SYSTEM_PARAMETER_OFFLINE/ "
         "[S]SERVICE_MENU_OFFLINE/"},
        {"CALIBRATION_OFFLINE", kCalibrationLabel,
         "parMeasuredValue! "
         "[W]parProtSoftVersionString! [W]parTagNumber! [W]parDeviceName! [W]parOrderCode! [W]parMediaType! "
         "[W]parTankShape! [W]parVesselSilo! [W]parDielectricConstant! [W]parProcessCondition! "
         "[W]parDielectricConstantSolid! [W]parProcessConditionSolid! [W]parEmptyCalibration! "
         "[W]parFullCalibration! [W]parTubeDiameter! "
         "[w]parProtSoftVersionString! [w]parTagNumber [w]parDeviceName! [w]parOrderCode! [w]parMediaType "
         "[w]parTankShape [w]parVesselSilo [w]parDielectricConstant [w]parProcessConditionSolid "
         "[w]parDielectricConstantSolid [w]parProcessCondition [w]parEmptyCalibration [w]parFullCalibration "
         "[w]parTubeDiameter "
         "parCheckDistance! parSuppressionDistance! parStartMappingRecord!"},
        {"SAFETY_SETTINGS_OFFLINE", kSafetyLabel, kSafety + " parOperationMode!"},
        {"LINEARISATION_OFFLINE", kLinearisationLabel,
         "parLevelUllageMode~ parLinearisation~ parCustomerUnit~ parTableNumber! parInputLevelManual! "
         "parInputLevelHalfAuto~ parInputVolume! parMaxVolume~ parCylinderVessel~"},
        {"EXTENDED_CALIBRATION_OFFLINE", kExtendedLabel,
         "parCheckDistance! parSuppressionDistance! parStartMappingRecord! parPresMapRange~ parCustTankMap~ "
         "parEchoQuality~ parOffsetOfMeasuredDist~ parMeasuredDistance~ parOutputDamping~ parBlockingDistance~"},
        {"OUTPUT_OFFLINE", kOutputLabel,
         "parCommAddress! parPreambles~ parThresholdMainValue~ parCurrentOutputMode~ parFixedCurrentValue~ "
         "parCurrentOutput~ par4mAValue~ par20mAValue~ parSimulation! parSimulationValueLevel! "
         "parSimulationValueVolume! parSimulationValueCurrent!"},
        {"DISPLAY_OFFLINE", kDisplayLabel, kDisplay},
        {"SERVICE_MENU_OFFLINE", kServiceLabel,
         "service_lv_0_OFFLINE/ service_lv_1_OFFLINE/ service_lv_2_OFFLINE/ service_lv_3_OFFLINE/ "
         "service_lv_4_OFFLINE/ service_lv_5_OFFLINE/ service_lv_6_OFFLINE/ service_lv_7_OFFLINE/ "
         "service_lv_8_OFFLINE/ service_lv_9_OFFLINE/ service_lv_12_OFFLINE/ service_lv_13_OFFLINE/ "
         "service_lv_15_OFFLINE/"},
        {"service_lv_0_OFFLINE", "|en|info|de|Info|fr|info|es|info|it|info|nl|informatie", all_read_only(kServiceLv0)},
        {"service_lv_1_OFFLINE", "|en|distance", all_read_only(kServiceLv1)},
        {"service_lv_2_OFFLINE", "|en|envelope", all_read_only(kServiceLv2)},
        {"service_lv_3_OFFLINE", "|en|mapping", all_read_only(kServiceLv3)},
        {"service_lv_4_OFFLINE", "|en|edge", all_read_only(kServiceLv4)},
        {"service_lv_5_OFFLINE", "|en|first echo", all_read_only(kServiceLv5)},
        {"service_lv_6_OFFLINE", "|en|tank bottom", all_read_only(kServiceLv6)},
        {"service_lv_7_OFFLINE", "|en|module", all_read_only(kServiceLv7)},
        {"service_lv_8_OFFLINE", "|en|antenna table",
         "parAntennaType! parInactiveLength! parTotalLength! [D]parAbsMaxMessDist! parEditRangeMaxSampleDist!"},
        {"service_lv_9_OFFLINE", "|en|algorithm 1", all_read_only(kServiceLv9)},
        {"service_lv_12_OFFLINE", "|en|system 1", all_read_only(kServiceLv12)},
        {"service_lv_13_OFFLINE", "|en|system 2", all_read_only(kServiceLv13)},
        {"service_lv_15_OFFLINE", "|en|debug", all_read_only(kServiceLv15)},
        {"OPERATING_PARAMETER_OFFLINE", kOperatingLabel,
         "parActualError~ parLastError~ parClearLastError~ parOperationCode parMeasuredDistance~ parMeasuredLevel~ "
         "parDetectionWindow~ parApplicationParameter~"},
        {"SYSTEM_PARAMETER_OFFLINE", kSystemLabel,
         "parTagNumber parProtSoftVersionString! parSerialNumber! parDistanceUnit~"},
        {"menu_Diagnosis", "Diagnosis",
         "__QPK__ResetCCFMethod() device_status xmtr_specific_status_0 xmtr_specific_status_1 "
         "xmtr_specific_status_2 xmtr_specific_status_3 xmtr_specific_status_4 xmtr_specific_status_5"},
        {"menu_Header", "Header",
         "device_type software_revision tag parMeasuredValue parCurrentOutput parActualError write_protect "
         "metaDeviceType_local parMeasuredDistance"},
        {"menu_Print_Online", std::nullopt, "matrix_parameters/ device_data/"},
        {"menu_Print_Offline", std::nullopt, "OfflineMenuDTM/ device_data/"},
        {"menu_Reset", "Reset", "parReset"},
        {"menu_Lock", "|en|UN-/LOCKING|de|ENT/VERRIEGELUNG|fr|VER/DEVEROUIL.|it|BLOCCO/SBLOCCO", "parOperationCode"},
        {"menu_Simulation", "Simulation",
         "parSimulation parSimulationValueLevel parSimulationValueVolume parSimulationValueCurrent"},
        {"LinMenu_00_00", "LinMenu_00",
         "parLocalCustomerUnit_StdLin ReadTableFromDevice_StdLin() WriteTableToDevice_StdLin() @LE"},
    };
    return menus;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
    return s;
}

}  // namespace

TEST(MenusCatalogue, EveryRegisteredMenuIsDescribedOnce) {
    test::TestModel m;
    std::vector<std::string> registered;
    for (const auto& item : m.registry.items())
        if (item->Ref->Kind == ddk::kMenu) registered.push_back(item->Ref->Name);
    std::vector<std::string> described;
    for (const auto& e : expected_menus()) described.push_back(e.name);
    EXPECT_EQ(registered, described);
}

// Every menu, every combination of the protection mode, the unlock parameter and the print flag.
TEST(MenusCatalogue, EntriesAndReadOnlyQualifiersFollowTheConditions) {
    test::TestModel m;
    for (int mode : {0, 1})
        for (int code : {0, 716, 931, 47214, 47215})
            for (int print : {0, 1, 2}) {
                m.set("parOperationMode", mode);
                m.set("parOperationCode", code);
                m.set("PrintActivate", print);
                const auto c = conditions_of(mode, code, print);
                for (const auto& e : expected_menus()) {
                    auto menu = m.menu(e.name);
                    EXPECT_EQ(joined(actual(*menu)), joined(expand(e.entries, c)))
                        << e.name << " with parOperationMode=" << mode << " parOperationCode=" << code
                        << " PrintActivate=" << print;
                }
            }
    EXPECT_TRUE(m.diagnostics().empty());
}

TEST(MenusCatalogue, LabelsAreTheWholeMultilingualStrings) {
    test::TestModel m;
    for (const auto& e : expected_menus()) {
        auto menu = m.menu(e.name);
        EXPECT_EQ(menu->Label, e.label) << e.name;
    }
}

TEST(MenusCatalogue, TransferListsAndTheLinearisationMenuHaveTheirSizes) {
    test::TestModel m;
    auto upload = m.menu("UploadMenuDTM");
    ASSERT_EQ(upload->Items->entries.size(), 232u);
    std::size_t read_only = 0;
    std::map<std::string, int> seen;
    for (const auto& i : upload->Items->entries) {
        read_only += i->Qualifier(ddk::kQualifierReadOnly);
        ++seen[i->Ref->Name];
    }
    EXPECT_EQ(read_only, 99u);
    std::set<std::string> twice;
    for (const auto& [name, n] : seen)
        if (n > 1) twice.insert(name);
    EXPECT_EQ(twice, (std::set<std::string>{"parTankShape", "parDielectricConstant", "parProcessCondition",
                                            "parDielectricConstantSolid", "parProcessConditionSolid"}));
    EXPECT_EQ(m.menu("upload_variables")->Items->entries.size(), 22u);
    EXPECT_EQ(m.menu("LinMenu_00_00")->Items->entries.size(), 67u);
}

TEST(MenusRecord, ComputingTwiceGivesAFreshEqualList) {
    test::TestModel m;
    m.set("parOperationMode", 1);
    auto obj = std::make_shared<ddk::MenuDef>();
    obj->Ref = ddk::make_ref("SAFETY_SETTINGS", ddk::kMenu);
    m.model->ComputeMenuAttrs(*m.kernel, m.component_model, "SAFETY_SETTINGS", obj);
    auto first = obj->Items;
    auto before = actual(*obj);
    m.model->ComputeMenuAttrs(*m.kernel, m.component_model, "SAFETY_SETTINGS", obj);
    EXPECT_NE(obj->Items, first);
    EXPECT_EQ(actual(*obj), before);
    EXPECT_EQ(obj->Items->entries.size(), 9u);
}

TEST(MenusRecord, UnknownNamesAndMenusWithoutLabelLeaveTheObjectAlone) {
    test::TestModel m;
    for (const char* name : {"__QPK__status_display", "calibration", "tag", ""}) {
        auto obj = std::make_shared<ddk::MenuDef>();
        obj->Label = "kept";
        auto items = obj->Items;
        auto out = m.model->ComputeMenuAttrs(*m.kernel, m.component_model, name, obj);
        EXPECT_EQ(out, obj) << name;
        EXPECT_EQ(obj->Label, "kept") << name;
        EXPECT_EQ(obj->Items, items) << name;
    }
    // The print menus set no label: one the object holds stays.
    auto obj = std::make_shared<ddk::MenuDef>();
    obj->Label = "kept";
    m.model->ComputeMenuAttrs(*m.kernel, m.component_model, "menu_Print_Online", obj);
    EXPECT_EQ(obj->Label, "kept");
    EXPECT_EQ(obj->Items->entries.size(), 2u);
}

// A condition is evaluated once per guarded block, before it, each comparison reading afresh.
TEST(MenusRecord, ConditionsReadTheirVariablesOncePerComparison) {
    struct Case {
        const char* menu;
        std::size_t mode_reads, code_reads, print_reads;
    };
    const Case cases[] = {
        {"root_menu", 0, 0, 0},
        {"UploadMenuDTM", 0, 0, 0},
        {"matrix_parameters", 0, 4, 1},
        {"OfflineMenuDTM", 0, 4, 1},
        {"CALIBRATION", 1, 0, 1},
        {"CALIBRATION_OFFLINE", 1, 0, 0},
        {"SYSTEM_PARAMETER_OFFLINE", 1, 0, 0},
        {"device_data", 1, 0, 0},
        {"service_lv_8", 1, 0, 0},
        {"service_lv_8_OFFLINE", 0, 5, 0},
    };
    test::TestModel m;
    m.kernel->set_compute_on_demand(false);
    for (const auto& c : cases) {
        m.kernel->reset_reads();
        m.menu(c.menu);
        EXPECT_EQ(m.kernel->reads("parOperationMode"), c.mode_reads) << c.menu;
        EXPECT_EQ(m.kernel->reads("parOperationCode"), c.code_reads) << c.menu;
        EXPECT_EQ(m.kernel->reads("PrintActivate"), c.print_reads) << c.menu;
    }
}

TEST(MenusRecord, EmptyAndNullValuesFollowTheComparisonRules) {
    test::TestModel m;
    auto has_service = [&] { return m.menu("matrix_parameters")->Items->entries.size() == 9; };
    EXPECT_FALSE(has_service());  // every value empty
    m.set("parOperationCode", ddk::Null{});
    m.set("PrintActivate", 1);
    EXPECT_TRUE(has_service());  // the OR holds through its other operand
    m.set("PrintActivate", ddk::Null{});
    EXPECT_FALSE(has_service());
    m.set("parOperationCode", 572);
    EXPECT_TRUE(has_service());
    EXPECT_EQ(m.menu("service_lv_8_OFFLINE")->Items->entries.size(), 5u);
    m.set("parOperationMode", ddk::Null{});
    auto output = m.menu("OUTPUT");
    for (const auto& i : output->Items->entries) EXPECT_FALSE(i->Qualifier(ddk::kQualifierReadOnly));
}

TEST(MenusRecord, CommunicationMenuTakesItsEntriesFromTheCollection) {
    test::TestModel m;
    auto menu = m.menu("__QPK__connection_menu");
    ASSERT_EQ(menu->Items->entries.size(), 5u);
    const auto& tag = menu->Items->entries[0]->Ref;
    const auto& address = menu->Items->entries[1]->Ref;
    ASSERT_TRUE(tag && address);
    EXPECT_EQ(tag->Kind, ddk::kVariable);
    EXPECT_EQ(address->Name, "polling_address");
    // The host's member reference itself, not a copy.
    auto dtm = m.kernel->GetCollection(ddk::make_ref("DTMData", ddk::kCollection));
    EXPECT_EQ(m.kernel->GetMember(dtm, "TAG")->Ref, tag);
}

namespace {

// The test model's kernel, except that the item array `hart_var` has no elements.
class NoHartVarKernel final : public ddk::IKernel {
public:
    explicit NoHartVarKernel(ddk::IKernel& inner) : inner_(inner) {}
    ddk::VariableDefPtr GetVariable(const ddk::ItemRefPtr& r) override { return inner_.GetVariable(r); }
    ddk::ItemArrayDefPtr GetItemArray(const ddk::ItemRefPtr& r) override { return inner_.GetItemArray(r); }
    ddk::CollectionDefPtr GetCollection(const ddk::ItemRefPtr& r) override { return inner_.GetCollection(r); }
    ddk::MethodDefPtr GetMethod(const ddk::ItemRefPtr& r) override { return inner_.GetMethod(r); }
    ddk::ItemDefPtr GetElement(const ddk::ItemArrayDefPtr& a, const ddk::Value& i) override {
        if (a && a->Ref && a->Ref->Name == "hart_var") return nullptr;
        return inner_.GetElement(a, i);
    }
    ddk::ItemDefPtr GetMember(const ddk::CollectionDefPtr& c, const std::string& m) override {
        return inner_.GetMember(c, m);
    }

private:
    ddk::IKernel& inner_;
};

}  // namespace

TEST(MenusRecord, MissingDeviceIdentifierIsReportedWithTheSiteOfItsBlock) {
    struct Case {
        int mode;
        const char* line;
    };
    for (const auto& c : {Case{0, "5A/3C/0401/KtvMenu7x010400.dd: 741, 18: reference evaluates to Nothing"},
                          Case{1, "5A/3C/0401/KtvMenu7x010400.dd: 727, 18: reference evaluates to Nothing"}}) {
        test::TestModel m;
        m.set("parOperationMode", c.mode);
        NoHartVarKernel kernel(*m.kernel);
        auto obj = std::make_shared<ddk::MenuDef>();
        m.model->ComputeMenuAttrs(kernel, m.component_model, "device_data", obj);
        ASSERT_EQ(obj->Items->entries.size(), 9u);
        EXPECT_EQ(joined(actual(*obj)), joined(expand("descriptor~ message~ date~ -~ write_protect~ universal_revision~ "
                                                      "transmitter_revision~ software_revision~ hardware_revision~",
                                                      conditions_of(c.mode, 0, 0))));
        EXPECT_EQ(m.diagnostics(), std::vector<std::string>{c.line});
    }
}

TEST(MenusRecord, DeviceIdentifierIsTheHostsElementReference) {
    test::TestModel m;
    auto menu = m.menu("device_data");
    auto array = m.kernel->GetItemArray(ddk::make_ref("hart_var", ddk::kItemArray));
    auto element = m.kernel->GetElement(array, 1);
    ASSERT_TRUE(element);
    EXPECT_EQ(menu->Items->entries[3]->Ref, element->Ref);
    EXPECT_EQ(element->Ref->Name, "device_id");
    EXPECT_TRUE(m.diagnostics().empty());
}
