// The offline tree, the transfer lists and the menus host applications ask for by role.
#include "menus/groups.hpp"

namespace dd::menus {

namespace {

// ---- offline tree -----------------------------------------------------------------------------

constexpr Entry kRoot[] = {submenu("OfflineMenuDTM"), submenu("device_data")};
// Root of the offline tree. kPrintOffline further down lists the same two submenus.
constexpr auto kRootBlocks = plain_block(kRoot);

// Each name here has a row of the same name in kMenus below.
constexpr Entry kMatrix[] = {submenu("CALIBRATION_OFFLINE"),         submenu("SAFETY_SETTINGS_OFFLINE"),
                             submenu("LINEARISATION_OFFLINE"),       submenu("EXTENDED_CALIBRATION_OFFLINE"),
                             submenu("OUTPUT_OFFLINE"),              submenu("DISPLAY_OFFLINE"),
                             submenu("OPERATING_PARAMETER_OFFLINE"), submenu("SYSTEM_PARAMETER_OFFLINE")};
// Kept apart so that Guard::service_access applies to the service submenu alone.
constexpr Entry kMatrixService[] = {submenu("SERVICE_MENU_OFFLINE")};
// The first block has no guard, so the eight parameter groups are listed unconditionally. The
// second block, holding SERVICE_MENU_OFFLINE, carries the service_access guard.
constexpr Block kMatrixBlocks[] = {{.entries = kMatrix},
                                   {.guard = Guard::service_access, .entries = kMatrixService}};

// With the protection on every entry is READ_ONLY; off, only the identity texts, and the three
// entries after the dielectric constant come in another order.
constexpr Entry kMeasuredValue[] = {{"parMeasuredValue"}};
// Chosen while the overspill guard holds; the block's Ro::when_held then makes all fourteen
// entries READ_ONLY, so none needs an ro() mark.
constexpr Entry kCalibrationProtected[] = {
    {"parProtSoftVersionString"},   {"parTagNumber"},      {"parDeviceName"},         {"parOrderCode"},
    {"parMediaType"},               {"parTankShape"},      {"parVesselSilo"},         {"parDielectricConstant"},
    {"parProcessCondition"},        {"parDielectricConstantSolid"}, {"parProcessConditionSolid"},
    {"parEmptyCalibration"},        {"parFullCalibration"}, {"parTubeDiameter"}};
// Chosen when the guard does not hold, where Ro::when_held no longer applies. That is why the
// identity entries carry their own ro() marks, while parTagNumber and the calibration entries stay
// writable. It must keep the same fourteen entries as kCalibrationProtected.
constexpr Entry kCalibrationOpen[] = {
    ro("parProtSoftVersionString"), {"parTagNumber"},      ro("parDeviceName"),       ro("parOrderCode"),
    {"parMediaType"},               {"parTankShape"},      {"parVesselSilo"},         {"parDielectricConstant"},
    {"parProcessConditionSolid"},   {"parDielectricConstantSolid"}, {"parProcessCondition"},
    {"parEmptyCalibration"},        {"parFullCalibration"}, {"parTubeDiameter"}};
// The same three entries as the first three of kExtendedCalibration, and READ_ONLY there too.
constexpr Entry kMapping[] = {{"parCheckDistance"}, {"parSuppressionDistance"}, {"parStartMappingRecord"}};
// Three blocks in display order: the measured value, always READ_ONLY; the guarded calibration
// block, which switches between the two lists above; and the mapping entries, always READ_ONLY.
constexpr Block kCalibrationBlocks[] = {
    {.ro = Ro::always, .entries = kMeasuredValue},
    {.guard = Guard::overspill, .ro = Ro::when_held, .entries = kCalibrationProtected, .otherwise = kCalibrationOpen},
    {.ro = Ro::always, .entries = kMapping}};

// Follows the safety settings as an always READ_ONLY block.
constexpr Entry kOperationMode[] = {{"parOperationMode"}};
// The overspill block gets the shared list on both sides, so only the READ_ONLY rule follows the
// guard. parOperationMode stays READ_ONLY either way.
constexpr Block kSafetyBlocks[] = {
    {.guard = Guard::overspill, .ro = Ro::when_held, .entries = kSafetySettings, .otherwise = kSafetySettings},
    {.ro = Ro::always, .entries = kOperationMode}};

// parTableNumber, parInputLevelManual and parInputVolume carry ro() and so stay READ_ONLY even
// with the protection off. The other six follow the overspill rule alone.
constexpr Entry kLinearisation[] = {{"parLevelUllageMode"},    {"parLinearisation"},      {"parCustomerUnit"},
                                    ro("parTableNumber"),      ro("parInputLevelManual"), {"parInputLevelHalfAuto"},
                                    ro("parInputVolume"),      {"parMaxVolume"},          {"parCylinderVessel"}};
constexpr auto kLinearisationBlocks = overspill_block(kLinearisation);

// first(3) picks the three mapping entries for an always READ_ONLY block. subspan(3) passes the
// remaining seven to overspill_block, and [0] unwraps its single Block so that it fits in this
// plain Block array.
constexpr Block kExtendedCalibrationBlocks[] = {
    {.ro = Ro::always, .entries = std::span(kExtendedCalibration).first(3)},
    overspill_block(std::span(kExtendedCalibration).subspan(3))[0]};

// The communication address and the four simulation entries carry ro() and are READ_ONLY offline
// even with the protection off. The same four simulation parameters appear without ro() in
// kSimulation.
constexpr Entry kOutput[] = {ro("parCommAddress"),          {"parPreambles"},
                             {"parThresholdMainValue"},     {"parCurrentOutputMode"},
                             {"parFixedCurrentValue"},      {"parCurrentOutput"},
                             {"par4mAValue"},               {"par20mAValue"},
                             ro("parSimulation"),           ro("parSimulationValueLevel"),
                             ro("parSimulationValueVolume"), ro("parSimulationValueCurrent")};
// A single overspill block, so every entry becomes READ_ONLY while the protection holds.
constexpr auto kOutputBlocks = overspill_block(kOutput);

constexpr auto kDisplayBlocks = overspill_block(kDisplay);

// No parReset here; the unlock parameter stays editable under the protection.
constexpr Entry kOperatingParameter[] = {{"parActualError"},      {"parLastError"},        {"parClearLastError"},
                                         rw("parOperationCode"),  {"parMeasuredDistance"}, {"parMeasuredLevel"},
                                         {"parDetectionWindow"},  {"parApplicationParameter"}};
// The guard's READ_ONLY rule does not reach parOperationCode, which is marked rw().
constexpr auto kOperatingParameterBlocks = overspill_block(kOperatingParameter);

// rw() keeps the tag editable under the protection, as in the operating-parameter list. The
// version string and serial number are ro() in every case.
constexpr Entry kSystemParameter[] = {rw("parTagNumber"), ro("parProtSoftVersionString"), ro("parSerialNumber"),
                                      {"parDistanceUnit"}};
constexpr auto kSystemParameterBlocks = overspill_block(kSystemParameter);

// Thirteen submenus, one per service level, each with a matching row in kMenus.
constexpr Entry kService[] = {
    submenu("service_lv_0_OFFLINE"),  submenu("service_lv_1_OFFLINE"),  submenu("service_lv_2_OFFLINE"),
    submenu("service_lv_3_OFFLINE"),  submenu("service_lv_4_OFFLINE"),  submenu("service_lv_5_OFFLINE"),
    submenu("service_lv_6_OFFLINE"),  submenu("service_lv_7_OFFLINE"),  submenu("service_lv_8_OFFLINE"),
    submenu("service_lv_9_OFFLINE"),  submenu("service_lv_12_OFFLINE"), submenu("service_lv_13_OFFLINE"),
    submenu("service_lv_15_OFFLINE")};
// Unguarded; the access check sits on the matrix block that leads here.
constexpr auto kServiceBlocks = plain_block(kService);

// The offline service levels show the online entries, every one READ_ONLY.
constexpr auto kServiceLv0Blocks = plain_block(kServiceLv0, Ro::always);
constexpr auto kServiceLv1Blocks = plain_block(kServiceLv1, Ro::always);
constexpr auto kServiceLv2Blocks = plain_block(kServiceLv2, Ro::always);
constexpr auto kServiceLv3Blocks = plain_block(kServiceLv3, Ro::always);
constexpr auto kServiceLv4Blocks = plain_block(kServiceLv4, Ro::always);
constexpr auto kServiceLv5Blocks = plain_block(kServiceLv5, Ro::always);
constexpr auto kServiceLv6Blocks = plain_block(kServiceLv6, Ro::always);
constexpr auto kServiceLv7Blocks = plain_block(kServiceLv7, Ro::always);
// Level 8 is left out of this run because it needs three blocks, built below.
constexpr auto kServiceLv9Blocks = plain_block(kServiceLv9, Ro::always);
constexpr auto kServiceLv12Blocks = plain_block(kServiceLv12, Ro::always);
constexpr auto kServiceLv13Blocks = plain_block(kServiceLv13, Ro::always);
constexpr auto kServiceLv15Blocks = plain_block(kServiceLv15, Ro::always);
// Level 8 shows the maximum measuring distance only at the service unlock levels.
constexpr Entry kAbsMaxMessDist[] = {{"parAbsMaxMessDist"}};
// Repeats the fourth and fifth entries of kServiceLv8 as one-entry spans, so the guard can apply
// to parAbsMaxMessDist alone.
constexpr Entry kEditRange[] = {{"parEditRangeMaxSampleDist"}};
// All three blocks are Ro::always. Only the middle block is guarded, and it still sits between the
// antenna entries and the edit range, so the order of level 8 does not change.
constexpr Block kServiceLv8Blocks[] = {
    {.ro = Ro::always, .entries = std::span(kServiceLv8).first(3)},
    {.guard = Guard::service_detail, .ro = Ro::always, .entries = kAbsMaxMessDist},
    {.ro = Ro::always, .entries = kEditRange}};

// ---- transfer lists ---------------------------------------------------------------------------

constexpr Entry kUploadVariables[] = {
    {"parLevelUllageMode"},    {"parDistanceUnit"},        {"parCustomerUnit"},         {"parEmptyCalibration"},
    {"parFullCalibration"},    {"parTankShape"},           {"parDielectricConstant"},   {"parProcessCondition"},
    {"parDielectricConstantSolid"}, {"parProcessConditionSolid"}, {"parOutputDamping"}, {"parOutputOnAlarm"},
    {"parOffsetOfMeasuredDist"}, {"parThresholdMainValue"}, {"parCurrentOutputMode"},   {"par4mAValue"},
    {"par20mAValue"},          {"parFixedCurrentValue"},   {"descriptor"},              {"message"},
    {"date"},                  {"polling_address"}};
// Listed under the "upload_variables" menu. It mixes device parameters with the descriptor,
// message, date and polling_address variables, and no entry has an ro() mark.
constexpr auto kUploadVariablesBlocks = plain_block(kUploadVariables);

// The variables a data set is read with, in transfer order; some appear twice.
constexpr Entry kUpload[] = {
    ro("parFilterConstMin"), ro("parFilterConstMax"), ro("parInnovationFiltConstMax"),
    ro("parHkStatCountPos"), ro("parHkStatCountNeg"), ro("parMergingEchoes"),
    ro("parMergingWindow"), ro("parMergingEchoDist"), ro("parMergingRatio"),
    ro("parRangeTankBottomDetection"), ro("parClipDistanceToEmpty"), ro("parEchoFoundDelay"),
    ro("parEchoLostDelay"), ro("parJumpDelayBase"), ro("parJumpDelaySlope"),
    ro("parNoJumpWindowWith"), ro("parWeightMode"), ro("parDeviceIDNumber"),
    {"parMediaType"}, ro("parSawitzkiGolay"), ro("parDelayTimer"),
    {"parTankShape"}, {"parDielectricConstant"}, {"parProcessCondition"},
    {"parVesselSilo"}, {"parDielectricConstantSolid"}, {"parProcessConditionSolid"},
    ro("parOperationCodeOffP"), ro("parOperationMode"), ro("parCommAddress"),
    {"parDistanceUnit"}, {"parLevelUllageMode"}, {"parFormatDisplay_ft"},
    {"parReactionLostEcho"}, ro("parWireType"), {"parOutputOnAlarm"},
    {"parSimulation"}, ro("parDaaIndex1"), ro("parDaaIndex2"),
    {"parClearLastError"}, {"parTankShape"}, {"parCheckDistance"},
    ro("parAbsMaxMessDist"), ro("parAbsMaxMessDist_special"), ro("parPositionOfReferencePulse"),
    {"parLinearisation"}, {"parSeparationCharacter"}, {"parNoOfDecimals"},
    ro("parMaxDeltaPlausibilityFu"), {"parAntennaExtensionLength"}, {"parMeasuredLevel"},
    ro("parHystereseWidth"), {"parMeasuredDistance"}, {"parRampInPercentPerMin"},
    ro("parUpperAreaPlausibilityFu"), ro("parZeroDistance"), ro("parLevelSpeed"),
    {"parOutputAtError"}, {"parSimulationValueCurrent"}, ro("parEditRangeMaxSampleDist"),
    ro("parUnfilteredDistance"), ro("parDaaRdWrValue"), ro("parFACWidth"),
    {"parLastError"}, {"parCurrentOutputMode"}, ro("parFilterBreite"),
    ro("parInactiveLength"), ro("parStartMappingRecord"), {"parCustomerUnit"},
    ro("parTableNumber"), {"parBlockingDistance"}, ro("parEchoLostRampDown"),
    {"parCylinderVessel"}, ro("parFefDistanceNear"), {"parOffsetOfMeasuredDist"},
    ro("parFefDistanceFar"), {"parSimulationValueLevel"}, {"parEmptyCalibration"},
    ro("parEchoLostRampUp"), {"parFullCalibration"}, ro("parMinLevelBottomDetection"),
    {"parLevelWithinSafetyDist"}, ro("parUnfilteredDistanceRaw"), ro("parMappingWidth"),
    ro("parTotalLength"), {"parTubeDiameter"}, {"parSuppressionDistance"},
    {"parFixedCurrentValue"}, ro("parRangeFactoryMap"), {"parCustTankMap"},
    {"parMeasuredValue"}, {"parMaxVolume"}, ro("parInputVolume"),
    ro("parInputLevelManual"), {"parInputLevelHalfAuto"}, {"par20mAValue"},
    {"parSimulationValueVolume"}, {"par4mAValue"}, {"parPresMapRange"},
    {"parDielectricConstant"}, {"parProcessCondition"}, {"parDielectricConstantSolid"},
    {"parProcessConditionSolid"}, {"parDelayTimeOnLostEcho"}, {"parInSafetyDistance"},
    {"parAcknowledgeAlarm"}, {"parEchoQuality"}, {"parOutputDamping"},
    {"parPreambles"}, {"parThresholdMainValue"}, {"parCurrentOutput"},
    {"parBackToHome"}, ro("parDeviceName"), ro("parOrderCode"),
    ro("parMamFilterLength"), ro("parMamFilterBorder"), ro("parMappingAdder"),
    ro("parMappingAverage"), ro("parFactoryTdt"), ro("parFacAdder"),
    ro("parFactoryMappingValid"), ro("parCustomerMappingValid"), ro("parEdgeDetectionMode"),
    ro("parEdgeParameter"), ro("parFirstEchoFactor"), ro("parFefThreshold"),
    ro("parFefNearFactor"), ro("parFefEdge"), ro("parMaxEchoSN"),
    ro("parDishBottomDetection"), ro("parAmplLevelBottomDetection"), ro("parHfModul"),
    ro("parAmplOfReferencePulse"), ro("parAntennaType"), ro("parPlausibilityFunction"),
    ro("parDisplayVersion"), ro("parCalculatedCycleTime"), ro("parDAAdjust4mA"),
    ro("parDAAdjust20mA"), ro("parStateOfAlgorithm"), {"parApplicationParameter"},
    {"tag"}, {"parTagNumber"}, {"descriptor"},
    {"message"}, {"date"}, ro("device_id"),
    ro("write_protect"), ro("universal_revision"), ro("transmitter_revision"),
    ro("software_revision"), ro("hardware_revision"), ro("parProtSoftVersionString"),
    ro("parSerialNumber"), {"parActualError"}, ro("parCurrentAmplitude"),
    ro("parAmplitudeOverFAC"), ro("parCalcEdgeParameter"), {"parLanguage"},
    ro("parEnvelopeEnergy"), ro("parParamVersion"), ro("parErrorStateOfAlgorithm"),
    ro("parCurrentFirstEchoFactor"), ro("parAmplitudeOverSuppression"), ro("parSwVersion"),
    {"parDownloadMode"}, ro("parOperationCode"), {"parLocalCustomerUnit_StdLin"},
    // The 32 linearisation table points.
    {"LEInputLevelManual_1_0"}, {"LEInputLevelManual_1_1"}, {"LEInputLevelManual_1_2"},
    {"LEInputLevelManual_1_3"}, {"LEInputLevelManual_1_4"}, {"LEInputLevelManual_1_5"},
    {"LEInputLevelManual_1_6"}, {"LEInputLevelManual_1_7"}, {"LEInputLevelManual_1_8"},
    {"LEInputLevelManual_1_9"}, {"LEInputLevelManual_1_10"}, {"LEInputLevelManual_1_11"},
    {"LEInputLevelManual_1_12"}, {"LEInputLevelManual_1_13"}, {"LEInputLevelManual_1_14"},
    {"LEInputLevelManual_1_15"}, {"LEInputLevelManual_1_16"}, {"LEInputLevelManual_1_17"},
    {"LEInputLevelManual_1_18"}, {"LEInputLevelManual_1_19"}, {"LEInputLevelManual_1_20"},
    {"LEInputLevelManual_1_21"}, {"LEInputLevelManual_1_22"}, {"LEInputLevelManual_1_23"},
    {"LEInputLevelManual_1_24"}, {"LEInputLevelManual_1_25"}, {"LEInputLevelManual_1_26"},
    {"LEInputLevelManual_1_27"}, {"LEInputLevelManual_1_28"}, {"LEInputLevelManual_1_29"},
    {"LEInputLevelManual_1_30"}, {"LEInputLevelManual_1_31"}, {"LE_InputVolume_1_0"},
    {"LE_InputVolume_1_1"}, {"LE_InputVolume_1_2"}, {"LE_InputVolume_1_3"},
    {"LE_InputVolume_1_4"}, {"LE_InputVolume_1_5"}, {"LE_InputVolume_1_6"},
    {"LE_InputVolume_1_7"}, {"LE_InputVolume_1_8"}, {"LE_InputVolume_1_9"},
    {"LE_InputVolume_1_10"}, {"LE_InputVolume_1_11"}, {"LE_InputVolume_1_12"},
    {"LE_InputVolume_1_13"}, {"LE_InputVolume_1_14"}, {"LE_InputVolume_1_15"},
    {"LE_InputVolume_1_16"}, {"LE_InputVolume_1_17"}, {"LE_InputVolume_1_18"},
    {"LE_InputVolume_1_19"}, {"LE_InputVolume_1_20"}, {"LE_InputVolume_1_21"},
    {"LE_InputVolume_1_22"}, {"LE_InputVolume_1_23"}, {"LE_InputVolume_1_24"},
    {"LE_InputVolume_1_25"}, {"LE_InputVolume_1_26"}, {"LE_InputVolume_1_27"},
    {"LE_InputVolume_1_28"}, {"LE_InputVolume_1_29"}, {"LE_InputVolume_1_30"},
    {"LE_InputVolume_1_31"},
};
// At the block level Ro::never leaves write access to the per-entry ro() marks. The list ends with
// the 64 table points, 32 levels and then 32 volumes, the same ones kLinearisationTable shows.
constexpr auto kUploadBlocks = plain_block(kUpload);

// ---- host application menus ---------------------------------------------------------------------

constexpr Entry kTrend[] = {{"parMeasuredValue"},      {"parMeasuredDistance"}, {"parMeasuredLevel"},
                            {"parEchoQuality"},        {"parUnfilteredDistance"}, {"parCurrentFirstEchoFactor"},
                            {"parCurrentOutput"}};
// The seven values the "Observe" trend menu shows.
constexpr auto kTrendBlocks = plain_block(kTrend);

// The online counterpart; matrix_parameters and device_data have no rows in this file's kMenus.
constexpr Entry kPrintOnline[] = {submenu("matrix_parameters"), submenu("device_data")};
// kMenus gives both print menus std::nullopt as their label.
constexpr auto kPrintOnlineBlocks = plain_block(kPrintOnline);
// Matches kRoot, so the offline printout follows the offline tree.
constexpr Entry kPrintOffline[] = {submenu("OfflineMenuDTM"), submenu("device_data")};
constexpr auto kPrintOfflineBlocks = plain_block(kPrintOffline);

// Plain entries here, unlike the ro() copies in kOutput, and the block is Ro::never.
constexpr Entry kSimulation[] = {
    {"parSimulation"}, {"parSimulationValueLevel"}, {"parSimulationValueVolume"}, {"parSimulationValueCurrent"}};
constexpr auto kSimulationBlocks = plain_block(kSimulation);

// The method entry comes first, followed by device_status and the six transmitter-specific status
// bytes, numbered 0 to 5.
constexpr Entry kDiagnosis[] = {method("__QPK__ResetCCFMethod"), {"device_status"},
                                {"xmtr_specific_status_0"},      {"xmtr_specific_status_1"},
                                {"xmtr_specific_status_2"},      {"xmtr_specific_status_3"},
                                {"xmtr_specific_status_4"},      {"xmtr_specific_status_5"}};
constexpr auto kDiagnosisBlocks = plain_block(kDiagnosis);

// Nine values: device identity, the main measurements, the current error and write_protect.
constexpr Entry kHeader[] = {{"device_type"},      {"software_revision"}, {"tag"},
                             {"parMeasuredValue"}, {"parCurrentOutput"},  {"parActualError"},
                             {"write_protect"},    {"metaDeviceType_local"}, {"parMeasuredDistance"}};
constexpr auto kHeaderBlocks = plain_block(kHeader);

// parReset is reachable offline only through this menu, since kOperatingParameter leaves it out.
constexpr Entry kReset[] = {{"parReset"}};
constexpr auto kResetBlocks = plain_block(kReset);
// parOperationCode is the unlock parameter whose access codes, such as ktv::kUserCode,
// device_codes.hpp defines.
constexpr Entry kLock[] = {{"parOperationCode"}};
constexpr auto kLockBlocks = plain_block(kLock);

// The unit, then the read and write methods, then 32 level points (0 to 31) and 32 volume points:
// the 32-point table that the parLinearisation selection ktv::kManualTableEntry stands for.
constexpr Entry kLinearisationTable[] = {
    {"parLocalCustomerUnit_StdLin"}, method("ReadTableFromDevice_StdLin"), method("WriteTableToDevice_StdLin"),
    {"LEInputLevelManual_1_0"}, {"LEInputLevelManual_1_1"}, {"LEInputLevelManual_1_2"},
    {"LEInputLevelManual_1_3"}, {"LEInputLevelManual_1_4"}, {"LEInputLevelManual_1_5"},
    {"LEInputLevelManual_1_6"}, {"LEInputLevelManual_1_7"}, {"LEInputLevelManual_1_8"},
    {"LEInputLevelManual_1_9"}, {"LEInputLevelManual_1_10"}, {"LEInputLevelManual_1_11"},
    {"LEInputLevelManual_1_12"}, {"LEInputLevelManual_1_13"}, {"LEInputLevelManual_1_14"},
    {"LEInputLevelManual_1_15"}, {"LEInputLevelManual_1_16"}, {"LEInputLevelManual_1_17"},
    {"LEInputLevelManual_1_18"}, {"LEInputLevelManual_1_19"}, {"LEInputLevelManual_1_20"},
    {"LEInputLevelManual_1_21"}, {"LEInputLevelManual_1_22"}, {"LEInputLevelManual_1_23"},
    {"LEInputLevelManual_1_24"}, {"LEInputLevelManual_1_25"}, {"LEInputLevelManual_1_26"},
    {"LEInputLevelManual_1_27"}, {"LEInputLevelManual_1_28"}, {"LEInputLevelManual_1_29"},
    {"LEInputLevelManual_1_30"}, {"LEInputLevelManual_1_31"}, {"LE_InputVolume_1_0"},
    {"LE_InputVolume_1_1"}, {"LE_InputVolume_1_2"}, {"LE_InputVolume_1_3"},
    {"LE_InputVolume_1_4"}, {"LE_InputVolume_1_5"}, {"LE_InputVolume_1_6"},
    {"LE_InputVolume_1_7"}, {"LE_InputVolume_1_8"}, {"LE_InputVolume_1_9"},
    {"LE_InputVolume_1_10"}, {"LE_InputVolume_1_11"}, {"LE_InputVolume_1_12"},
    {"LE_InputVolume_1_13"}, {"LE_InputVolume_1_14"}, {"LE_InputVolume_1_15"},
    {"LE_InputVolume_1_16"}, {"LE_InputVolume_1_17"}, {"LE_InputVolume_1_18"},
    {"LE_InputVolume_1_19"}, {"LE_InputVolume_1_20"}, {"LE_InputVolume_1_21"},
    {"LE_InputVolume_1_22"}, {"LE_InputVolume_1_23"}, {"LE_InputVolume_1_24"},
    {"LE_InputVolume_1_25"}, {"LE_InputVolume_1_26"}, {"LE_InputVolume_1_27"},
    {"LE_InputVolume_1_28"}, {"LE_InputVolume_1_29"}, {"LE_InputVolume_1_30"},
    {"LE_InputVolume_1_31"},
};
// Exposed as "LinMenu_00_00" at the end of kMenus.
constexpr auto kLinearisationTableBlocks = plain_block(kLinearisationTable);

// Each row gives a menu name, a label and its blocks. The label is a shared tagged label, a plain
// literal, or std::nullopt for the two print menus. Every submenu named in kMatrix and kService
// has a row here.
constexpr Menu kMenus[] = {
    {"offline_root_menu", "Offline", kRootBlocks},
    {"upload_variables", "Offline", kUploadVariablesBlocks},
    {"menuObserveTrend", "Observe", kTrendBlocks},
    {"UploadMenuDTM", "UPLOAD_MENU_DTM", kUploadBlocks},
    {"OfflineMenuDTM", kMatrixLabel, kMatrixBlocks},
    {"CALIBRATION_OFFLINE", kCalibrationLabel, kCalibrationBlocks},
    {"SAFETY_SETTINGS_OFFLINE", kSafetySettingsLabel, kSafetyBlocks},
    {"LINEARISATION_OFFLINE", kLinearisationLabel, kLinearisationBlocks},
    {"EXTENDED_CALIBRATION_OFFLINE", kExtendedCalibrationLabel, kExtendedCalibrationBlocks},
    {"OUTPUT_OFFLINE", kOutputLabel, kOutputBlocks},
    {"DISPLAY_OFFLINE", kDisplayLabel, kDisplayBlocks},
    {"SERVICE_MENU_OFFLINE", kServiceLabel, kServiceBlocks},
    {"service_lv_0_OFFLINE", kServiceLv0Label, kServiceLv0Blocks},
    {"service_lv_1_OFFLINE", kServiceLv1Label, kServiceLv1Blocks},
    {"service_lv_2_OFFLINE", kServiceLv2Label, kServiceLv2Blocks},
    {"service_lv_3_OFFLINE", kServiceLv3Label, kServiceLv3Blocks},
    {"service_lv_4_OFFLINE", kServiceLv4Label, kServiceLv4Blocks},
    {"service_lv_5_OFFLINE", kServiceLv5Label, kServiceLv5Blocks},
    {"service_lv_6_OFFLINE", kServiceLv6Label, kServiceLv6Blocks},
    {"service_lv_7_OFFLINE", kServiceLv7Label, kServiceLv7Blocks},
    {"service_lv_8_OFFLINE", kServiceLv8Label, kServiceLv8Blocks},
    {"service_lv_9_OFFLINE", kServiceLv9Label, kServiceLv9Blocks},
    {"service_lv_12_OFFLINE", kServiceLv12Label, kServiceLv12Blocks},
    {"service_lv_13_OFFLINE", kServiceLv13Label, kServiceLv13Blocks},
    {"service_lv_15_OFFLINE", kServiceLv15Label, kServiceLv15Blocks},
    {"OPERATING_PARAMETER_OFFLINE", kOperatingParameterLabel, kOperatingParameterBlocks},
    {"SYSTEM_PARAMETER_OFFLINE", kSystemParameterLabel, kSystemParameterBlocks},
    {"menu_Diagnosis", "Diagnosis", kDiagnosisBlocks},
    {"menu_Header", "Header", kHeaderBlocks},
    {"menu_Print_Online", std::nullopt, kPrintOnlineBlocks},
    {"menu_Print_Offline", std::nullopt, kPrintOfflineBlocks},
    {"menu_Reset", "Reset", kResetBlocks},
    {"menu_Lock", "|en|UN-/LOCKING|de|ENT/VERRIEGELUNG|fr|VER/DEVEROUIL.|it|BLOCCO/SBLOCCO", kLockBlocks},
    {"menu_Simulation", "Simulation", kSimulationBlocks},
    {"LinMenu_00_00", "LinMenu_00", kLinearisationTableBlocks},
};

}  // namespace

// kMenus has static storage duration, so the returned span stays valid for the life of the
// program.
std::span<const Menu> offline_menus() { return kMenus; }

}  // namespace dd::menus
