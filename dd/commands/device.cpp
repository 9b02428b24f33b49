// The device's own commands: 142 reads one entry of the display format table; 174 and 175 are the
// parameter channel, reading and writing a parameter by its 16-bit parameter number. The number
// always takes the first two request bytes: as the index variable in transactions 1 and 2, as two
// one-byte constants in transactions 3 (parameter 46, the operation mode) and 4 (parameter 0, the
// unlock parameter).
#include "commands/record.hpp"

namespace dd::cmds {

namespace {

using namespace codes;

constexpr Site sdk(int line, int column) { return {kDeviceCommandsPath, line, column}; }

constexpr Item kFormatRequest[] = {index_variable("format_table_index")};
constexpr Item kFormatReply[] = {
    var("format_table_index"),
    element("format_table", "format_table_index", {kDevicePath, 6949, 39}),
};
constexpr Transaction kReadDisplayFormat[] = {{0, kFormatRequest, kFormatReply}};

constexpr Item kParameterNumber[] = {index_variable("variable_array_index")};
constexpr Item kPointNumber[] = {index_variable("Lin2index")};
constexpr Item kOperationModeNumber[] = {constant(0), constant(46)};
constexpr Item kUnlockNumber[] = {constant(0), constant(0)};
constexpr Item kOperationMode[] = {var("parOperationMode_DIAGNOSTIC")};
constexpr Item kUnlock[] = {var("parOperationCode_DIAGNOSTIC")};

constexpr Item kReadParameterReply[] = {element("variable_array_val", "variable_array_index", sdk(135, 45))};
constexpr Item kReadPointReply[] = {
    element("XValue_00_00_com", "Lin2index", sdk(148, 44)),
    element("YValue_00_00_com", "Lin2index", sdk(148, 73)),
};
constexpr Transaction kReadIndexParameter[] = {
    {1, kParameterNumber, kReadParameterReply},
    {2, kPointNumber, kReadPointReply},
    {3, kOperationModeNumber, kOperationMode},
    {4, kUnlockNumber, kUnlock},
};

constexpr Item kWriteParameterRequest[] = {
    index_variable("variable_array_index"),
    element("variable_array_val", "variable_array_index", sdk(197, 53)),
};
constexpr Item kWriteParameterReply[] = {element("variable_array_val", "variable_array_index", sdk(205, 53))};
constexpr Item kWritePointRequest[] = {
    index_variable("Lin2index"),
    element("XValue_00_00_com", "Lin2index", sdk(213, 44)),
    element("YValue_00_00_com", "Lin2index", sdk(213, 73)),
};
constexpr Item kWritePointReply[] = {
    element("XValue_00_00_com", "Lin2index", sdk(219, 44)),
    element("YValue_00_00_com", "Lin2index", sdk(219, 73)),
};
constexpr Item kWriteOperationMode[] = {constant(0), constant(46), var("parOperationMode_DIAGNOSTIC")};
constexpr Item kWriteUnlock[] = {constant(0), constant(0), var("parOperationCode_DIAGNOSTIC")};
constexpr Transaction kWriteIndexParameter[] = {
    {1, kWriteParameterRequest, kWriteParameterReply},
    {2, kWritePointRequest, kWritePointReply},
    {3, kWriteOperationMode, kOperationMode},
    {4, kWriteUnlock, kUnlock},
};

constexpr const ResponseCode* kReadCodes[] = {&kNoError, &kInvalidSelection, &kTooFewBytes};
constexpr const ResponseCode* kWriteCodes[] = {
    &kNoError,        &kInvalidSelection,    &kTooHigh,
    &kTooLow,         &kTooFewBytes,         &kWriteProtected,
    &kSetToNearestEnglish, &kInvalidValueSelection, &kAccessRestricted,
};

constexpr Command kCommands[] = {
    {"read_display_format", 142, kRead, kReadDisplayFormat, kReadCodes},
    {"read_index_parameter", 174, kRead, kReadIndexParameter, kReadCodes},
    {"write_index_parameter", 175, kWrite, kWriteIndexParameter, kWriteCodes},
};

}  // namespace

std::span<const Command> device_commands() { return kCommands; }

}  // namespace dd::cmds
