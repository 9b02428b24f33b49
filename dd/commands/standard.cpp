// The 23 commands of the universal and common-practice command sets, with this device's choices:
// command 3 carries the loop current and the PV only, command 15 receives both range values into
// one scratch variable, command 48 returns six device-specific status bytes.
#include "commands/record.hpp"

namespace dd::cmds {

// Named, not anonymous: the file is compiled in one batch with others of its kind.
namespace standard {

using namespace codes;

constexpr Site univ(int line, int column) { return {kUniversalPath, line, column}; }
constexpr Site common(int line, int column) { return {kCommonPath, line, column}; }
constexpr Site device(int line, int column) { return {kDevicePath, line, column}; }

constexpr std::span<const Item> kNone{};

// Commands 0 and 11: the identity, with hardware revision and signalling code sharing one byte.
constexpr Item kIdentity[] = {
    constant(254),
    var("manufacturer_id"),
    var("device_type"),
    var("request_preambles"),
    var("universal_revision"),
    var("transmitter_revision"),
    var("software_revision"),
    var("hardware_revision", 0xF8),
    var("physical_signaling_code", 0x07),
    var("device_flags"),
    var("device_id"),
};
constexpr Transaction kReadUniqueIdentifier[] = {{0, kNone, kIdentity}};

constexpr Item kPv[] = {pv("DIGITAL_UNITS", univ(668, 94)), pv("DIGITAL_VALUE", univ(668, 132))};
constexpr Transaction kReadPv[] = {{0, kNone, kPv}};

constexpr Item kCurrentAndPercent[] = {pv("ANALOG_VALUE", univ(694, 94)), pv("PERCENT_RANGE", univ(694, 131))};
constexpr Transaction kReadCurrentAndPercent[] = {{0, kNone, kCurrentAndPercent}};

constexpr Item kDynamicVariables[] = {
    pv("ANALOG_VALUE", device(605, 44)),
    pv("DIGITAL_UNITS", device(606, 44)),
    pv("DIGITAL_VALUE", device(607, 44)),
};
constexpr Transaction kReadDynamicVariables[] = {{0, kNone, kDynamicVariables}};

constexpr Item kPollingAddress[] = {var("polling_address")};
constexpr Transaction kWritePollingAddress[] = {{0, kPollingAddress, kPollingAddress}};

constexpr Item kTag[] = {var("tag")};
constexpr Transaction kReadUniqueIdentifierWithTag[] = {{0, kTag, kIdentity}};

constexpr Item kMessage[] = {var("message")};
constexpr Transaction kReadMessage[] = {{0, kNone, kMessage}};
constexpr Transaction kWriteMessage[] = {{0, kMessage, kMessage}};

constexpr Item kTagDescriptorDate[] = {var("tag"), var("descriptor"), var("date")};
constexpr Transaction kReadTagDescriptorDate[] = {{0, kNone, kTagDescriptorDate}};
constexpr Transaction kWriteTagDescriptorDate[] = {{0, kTagDescriptorDate, kTagDescriptorDate}};

constexpr Item kSensorInfo[] = {
    pv("SENSOR_SERIAL_NUMBER", univ(928, 64)), pv("SENSOR_UNITS", univ(928, 109)),
    pv("UPPER_SENSOR_LIMIT", univ(929, 64)),   pv("LOWER_SENSOR_LIMIT", univ(929, 107)),
    pv("MINIMUM_SPAN", univ(930, 64)),
};
constexpr Transaction kReadSensorInfo[] = {{0, kNone, kSensorInfo}};

constexpr Item kOutputInfo[] = {
    pv("ALARM_CODE", univ(997, 64)),         pv("TRANSFER_FUNCTION", univ(997, 99)),
    pv("RANGE_UNITS", univ(998, 64)),        pv("UPPER_RANGE_VALUE", univ(998, 100)),
    pv("LOWER_RANGE_VALUE", univ(998, 142)), pv("DAMPING_VALUE", univ(999, 64)),
    var("write_protect"),                    var("private_label_distributor"),
};
constexpr Transaction kReadOutputInfo[] = {{0, kNone, kOutputInfo}};

constexpr Item kFinalAssemblyNumber[] = {var("final_assembly_number")};
constexpr Transaction kReadFinalAssemblyNumber[] = {{0, kNone, kFinalAssemblyNumber}};
constexpr Transaction kWriteFinalAssemblyNumber[] = {{0, kFinalAssemblyNumber, kFinalAssemblyNumber}};

constexpr Item kDampingRequest[] = {pv("DAMPING_VALUE", common(130, 48))};
constexpr Item kDampingReply[] = {pv("DAMPING_VALUE", common(135, 78))};
constexpr Transaction kWriteDamping[] = {{0, kDampingRequest, kDampingReply}};

constexpr Transaction kNoData[] = {{0, kNone, kNone}};

constexpr Item kFixedCurrentRequest[] = {pv("ANALOG_VALUE", common(331, 48))};
constexpr Item kFixedCurrentReply[] = {pv("ANALOG_VALUE", common(335, 78))};
constexpr Transaction kFixedCurrent[] = {{0, kFixedCurrentRequest, kFixedCurrentReply}};

constexpr Item kUnitsRequest[] = {pv("DIGITAL_UNITS", common(440, 48))};
constexpr Item kUnitsReply[] = {pv("DIGITAL_UNITS", common(445, 78))};
constexpr Transaction kWriteUnits[] = {{0, kUnitsRequest, kUnitsReply}};

constexpr Item kAdditionalStatus[] = {
    var("xmtr_specific_status_0"), var("xmtr_specific_status_1"), var("xmtr_specific_status_2"),
    var("xmtr_specific_status_3"), var("xmtr_specific_status_4"), var("xmtr_specific_status_5"),
};
constexpr Transaction kReadAdditionalStatus[] = {{0, kNone, kAdditionalStatus}};

constexpr Item kResponsePreambles[] = {var("response_preambles")};
constexpr Transaction kWriteResponsePreambles[] = {{0, kResponsePreambles, kResponsePreambles}};

constexpr Item kBurstCommand[] = {var("burst_command_number")};
constexpr Transaction kWriteBurstCommand[] = {{0, kBurstCommand, kBurstCommand}};

constexpr Item kBurstMode[] = {var("burst_mode_select")};
constexpr Transaction kBurstModeControl[] = {{0, kBurstMode, kBurstMode}};

// Response-code lists, in ascending code.
constexpr const ResponseCode* kReadCodes[] = {&kNoError, &kDeviceSpecificError, &kAccessRestricted};
constexpr const ResponseCode* kReadUpdatingCodes[] = {&kNoError, &kDeviceSpecificError, &kUpdateFailure,
                                                 &kAccessRestricted};
constexpr const ResponseCode* kReadWithTagCodes[] = {&kNoError, &kTooFewBytes, &kDeviceSpecificError,
                                                &kAccessRestricted};
constexpr const ResponseCode* kWriteSelectionCodes[] = {&kNoError,        &kInvalidSelection, &kTooFewBytes,
                                                   &kDeviceSpecificError, &kWriteProtected,   &kAccessRestricted};
constexpr const ResponseCode* kWriteCodes[] = {&kNoError, &kTooFewBytes, &kDeviceSpecificError, &kWriteProtected,
                                          &kAccessRestricted};
constexpr const ResponseCode* kWriteDampingCodes[] = {&kNoError,        &kTooHigh,       &kTooLow,
                                                      &kTooFewBytes,    &kDeviceSpecificError, &kWriteProtected,
                                                      &kSetToNearest,   &kAccessRestricted};
constexpr const ResponseCode* kResetFlagCodes[] = {&kNoError, &kDeviceSpecificError, &kWriteProtected,
                                              &kAccessRestricted};
constexpr const ResponseCode* kFixedCurrentCodes[] = {&kNoError,        &kTooHigh,        &kTooLow,
                                                      &kTooFewBytes,    &kDeviceSpecificError, &kWriteProtected,
                                                      &kMultidrop,      &kAccessRestricted};
constexpr const ResponseCode* kAdditionalStatusCodes[] = {&kNoError, &kDeviceSpecificError, &kUpdateInProgress,
                                                          &kAccessRestricted};
constexpr const ResponseCode* kWriteRangeCodes[] = {&kNoError,           &kTooHigh,        &kTooLow,          &kTooFewBytes,
                                               &kDeviceSpecificError, &kWriteProtected, &kAccessRestricted};

constexpr Command kCommands[] = {
    {"read_unique_identifier", 0, kRead, kReadUniqueIdentifier, kReadCodes},
    {"read_pv", 1, kRead, kReadPv, kReadUpdatingCodes},
    {"read_pv_current_and_percent_range", 2, kRead, kReadCurrentAndPercent, kReadUpdatingCodes},
    {"read_dynamic_variables_and_pv_current", 3, kRead, kReadDynamicVariables, kReadUpdatingCodes},
    {"write_polling_address", 6, kWrite, kWritePollingAddress, kWriteSelectionCodes},
    {"read_unique_identifier_with_tag", 11, kCommand, kReadUniqueIdentifierWithTag, kReadWithTagCodes},
    {"read_message", 12, kRead, kReadMessage, kReadCodes},
    {"read_tag_descriptor_date", 13, kRead, kReadTagDescriptorDate, kReadCodes},
    {"read_pv_sensor_info", 14, kRead, kReadSensorInfo, kReadCodes},
    {"read_pv_output_info", 15, kRead, kReadOutputInfo, kReadCodes},
    {"read_final_assembly_number", 16, kRead, kReadFinalAssemblyNumber, kReadCodes},
    {"write_message", 17, kWrite, kWriteMessage, kWriteCodes},
    {"write_tag_descriptor_date", 18, kWrite, kWriteTagDescriptorDate, kWriteCodes},
    {"write_final_assembly_number", 19, kWrite, kWriteFinalAssemblyNumber, kWriteCodes},
    {"write_pv_damping_value", 34, kWrite, kWriteDamping, kWriteDampingCodes},
    {"reset_configuration_change_flag", 38, kCommand, kNoData, kResetFlagCodes},
    {"enter_exit_fixed_pv_current_mode", 40, kCommand, kFixedCurrent, kFixedCurrentCodes},
    {"perform_master_reset", 42, kCommand, kNoData, kReadCodes},
    {"write_pv_units", 44, kWrite, kWriteUnits, kWriteSelectionCodes},
    {"read_additional_transmitter_status", 48, kRead, kReadAdditionalStatus, kAdditionalStatusCodes},
    {"write_number_of_response_preambles", 59, kWrite, kWriteResponsePreambles, kWriteRangeCodes},
    {"write_burst_command_number", 108, kWrite, kWriteBurstCommand, kWriteSelectionCodes},
    {"burst_mode_control", 109, kWrite, kBurstModeControl, kWriteSelectionCodes},
};

}  // namespace standard

std::span<const Command> standard_commands() { return standard::kCommands; }

}  // namespace dd::cmds
