// The online tree: the root, the parameter matrix with its groups and service levels, the HART
// device data and output menus, and the communication menu.
#include "menus/groups.hpp"

namespace dd::menus {

// Named, not anonymous: the file is compiled in one batch with others of its kind.
namespace online_tree {

// ---- root and matrix -------------------------------------------------------------------------

constexpr Entry kRoot[] = {submenu("matrix_parameters"), submenu("device_data")};
constexpr auto kRootBlocks = plain_block(kRoot);

constexpr Entry kMatrix[] = {submenu("CALIBRATION"),          submenu("SAFETY_SETTINGS"),
                             submenu("LINEARISATION"),        submenu("EXTENDED_CALIBRATION"),
                             submenu("OUTPUT"),               submenu("DISPLAY"),
                             submenu("OPERATING_PARAMETER"),  submenu("SYSTEM_PARAMETER")};
constexpr Entry kMatrixService[] = {submenu("SERVICE_MENU")};
constexpr Block kMatrixBlocks[] = {{.entries = kMatrix},
                                   {.guard = Guard::service_access, .entries = kMatrixService}};

// ---- parameter groups ------------------------------------------------------------------------

constexpr Entry kMeasuredValue[] = {{"parMeasuredValue"}};
constexpr Entry kCalibration[] = {
    {"parProtSoftVersionString"}, {"parTagNumber"},        {"parDeviceName"},
    {"parOrderCode"},             {"parTankShape"},        {"parMediaType"},
    {"parVesselSilo"},            {"parDielectricConstant"}, {"parProcessCondition"},
    {"parDielectricConstantSolid"}, {"parProcessConditionSolid"}, {"parEmptyCalibration"},
    {"parFullCalibration"},       {"parTubeDiameter"},     {"parCheckDistance"},
    {"parSuppressionDistance"},   {"parStartMappingRecord"}};
constexpr Block kCalibrationBlocks[] = {
    {.guard = Guard::print_detail, .ro = Ro::always, .entries = kMeasuredValue},
    {.guard = Guard::overspill, .ro = Ro::when_held, .entries = kCalibration, .otherwise = kCalibration}};

constexpr Entry kOperationMode[] = {{"parOperationMode"}};
constexpr Block kSafetyBlocks[] = {
    {.guard = Guard::overspill, .ro = Ro::when_held, .entries = kSafetySettings, .otherwise = kSafetySettings},
    {.entries = kOperationMode}};

constexpr Entry kLinearisation[] = {{"parLevelUllageMode"},  {"parLinearisation"},      {"parCustomerUnit"},
                                    {"parTableNumber"},      {"parInputLevelManual"},   {"parInputLevelHalfAuto"},
                                    {"parInputVolume"},      {"parMaxVolume"},          {"parCylinderVessel"}};

constexpr Entry kOutput[] = {{"parCommAddress"},          {"parPreambles"},
                             {"parThresholdMainValue"},   {"parCurrentOutputMode"},
                             {"parFixedCurrentValue"},    {"parCurrentOutput"},
                             {"par4mAValue"},             {"par20mAValue"},
                             {"parSimulation"},           {"parSimulationValueLevel"},
                             {"parSimulationValueVolume"}, {"parSimulationValueCurrent"}};

constexpr Entry kOperatingParameter[] = {{"parActualError"},     {"parLastError"},     {"parClearLastError"},
                                         {"parReset"},           {"parOperationCode"}, {"parMeasuredDistance"},
                                         {"parMeasuredLevel"},   {"parApplicationParameter"},
                                         {"parDetectionWindow"}};

constexpr Entry kSystemParameter[] = {
    {"parTagNumber"}, {"parProtSoftVersionString"}, {"parSerialNumber"}, {"parDistanceUnit"}};

constexpr auto kLinearisationBlocks = overspill_block(kLinearisation);
constexpr auto kExtendedCalibrationBlocks = overspill_block(kExtendedCalibration);
constexpr auto kOutputBlocks = overspill_block(kOutput);
constexpr auto kDisplayBlocks = overspill_block(kDisplay);
constexpr auto kOperatingParameterBlocks = overspill_block(kOperatingParameter);
constexpr auto kSystemParameterBlocks = overspill_block(kSystemParameter);
constexpr auto kServiceLv0Blocks = overspill_block(kServiceLv0);
constexpr auto kServiceLv1Blocks = overspill_block(kServiceLv1);
constexpr auto kServiceLv2Blocks = overspill_block(kServiceLv2);
constexpr auto kServiceLv3Blocks = overspill_block(kServiceLv3);
constexpr auto kServiceLv4Blocks = overspill_block(kServiceLv4);
constexpr auto kServiceLv5Blocks = overspill_block(kServiceLv5);
constexpr auto kServiceLv6Blocks = overspill_block(kServiceLv6);
constexpr auto kServiceLv7Blocks = overspill_block(kServiceLv7);
constexpr auto kServiceLv8Blocks = overspill_block(kServiceLv8);
constexpr auto kServiceLv9Blocks = overspill_block(kServiceLv9);
constexpr auto kServiceLv12Blocks = overspill_block(kServiceLv12);
constexpr auto kServiceLv13Blocks = overspill_block(kServiceLv13);
constexpr auto kServiceLv15Blocks = overspill_block(kServiceLv15);

constexpr Entry kService[] = {submenu("service_lv_0"),  submenu("service_lv_1"),  submenu("service_lv_2"),
                              submenu("service_lv_3"),  submenu("service_lv_4"),  submenu("service_lv_5"),
                              submenu("service_lv_6"),  submenu("service_lv_7"),  submenu("service_lv_8"),
                              submenu("service_lv_9"),  submenu("service_lv_12"), submenu("service_lv_13"),
                              submenu("service_lv_15")};
constexpr auto kServiceBlocks = plain_block(kService);

// ---- HART menus --------------------------------------------------------------------------------

// The device identifier is element 1 of `hart_var`; its reference site differs between the
// READ_ONLY block and the editable one.
constexpr Entry kDeviceDataReadOnly[] = {{"descriptor"},         {"message"},          {"date"},
                                         element("hart_var", 1, 727, 18),
                                         {"write_protect"},      {"universal_revision"},
                                         {"transmitter_revision"}, {"software_revision"},
                                         {"hardware_revision"}};
constexpr Entry kDeviceDataEditable[] = {{"descriptor"},         {"message"},          {"date"},
                                         element("hart_var", 1, 741, 18),
                                         {"write_protect"},      {"universal_revision"},
                                         {"transmitter_revision"}, {"software_revision"},
                                         {"hardware_revision"}};
constexpr Block kDeviceDataBlocks[] = {
    {.guard = Guard::overspill, .ro = Ro::when_held, .entries = kDeviceDataReadOnly, .otherwise = kDeviceDataEditable}};

constexpr Entry kHartSpecific[] = {
    {"polling_address"}, {"response_preambles"}, {"burst_mode_select"}, {"burst_command_number"}};
constexpr auto kHartSpecificBlocks = overspill_block(kHartSpecific);

constexpr Entry kConnection[] = {member("DTMData", "TAG"), member("DTMData", "ADDRESSNr", Ro::always),
                                 {"__QPK__DynAvailTime"}, {"__QPK__StaticAvailTime"}, {"__QPK__RefreshOnConnect"}};
constexpr auto kConnectionBlocks = plain_block(kConnection);

constexpr Menu kMenus[] = {
    {"__QPK__connection_menu", "Communication|de|Kommunikation", kConnectionBlocks},
    {"CALIBRATION", kCalibrationLabel, kCalibrationBlocks},
    {"SAFETY_SETTINGS", kSafetySettingsLabel, kSafetyBlocks},
    {"LINEARISATION", kLinearisationLabel, kLinearisationBlocks},
    {"EXTENDED_CALIBRATION", kExtendedCalibrationLabel, kExtendedCalibrationBlocks},
    {"OUTPUT", kOutputLabel, kOutputBlocks},
    {"DISPLAY", kDisplayLabel, kDisplayBlocks},
    {"SERVICE_MENU", kServiceLabel, kServiceBlocks},
    {"service_lv_0", kServiceLv0Label, kServiceLv0Blocks},
    {"service_lv_1", kServiceLv1Label, kServiceLv1Blocks},
    {"service_lv_2", kServiceLv2Label, kServiceLv2Blocks},
    {"service_lv_3", kServiceLv3Label, kServiceLv3Blocks},
    {"service_lv_4", kServiceLv4Label, kServiceLv4Blocks},
    {"service_lv_5", kServiceLv5Label, kServiceLv5Blocks},
    {"service_lv_6", kServiceLv6Label, kServiceLv6Blocks},
    {"service_lv_7", kServiceLv7Label, kServiceLv7Blocks},
    {"service_lv_8", kServiceLv8Label, kServiceLv8Blocks},
    {"service_lv_9", kServiceLv9Label, kServiceLv9Blocks},
    {"service_lv_12", kServiceLv12Label, kServiceLv12Blocks},
    {"service_lv_13", kServiceLv13Label, kServiceLv13Blocks},
    {"service_lv_15", kServiceLv15Label, kServiceLv15Blocks},
    {"OPERATING_PARAMETER", kOperatingParameterLabel, kOperatingParameterBlocks},
    {"SYSTEM_PARAMETER", kSystemParameterLabel, kSystemParameterBlocks},
    {"matrix_parameters", kMatrixLabel, kMatrixBlocks},
    {"device_data", kDeviceDataLabel, kDeviceDataBlocks},
    {"hart_specific", "|en|HART OUTPUT   |de|HART AUSGANG         ", kHartSpecificBlocks},
    {"root_menu", "Online", kRootBlocks},
};

}  // namespace online_tree

std::span<const Menu> online_menus() { return online_tree::kMenus; }

}  // namespace dd::menus
