// The command record as data: one `Command` per HART command with its transactions and response
// codes, and the one procedure that fills a `CommandDef` from it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ddk/services.hpp"
#include "model/references.hpp"

namespace dd::cmds {

// How a data item finds its variable.
enum class Form : std::uint8_t {
    Variable,       // a plain variable reference, set without look-up (with a mask when it shares a byte)
    Constant,       // a one-byte constant
    IndexVariable,  // the index variable of an indexed request: a plain reference with INFO and INDEX
    Member,         // dynamic_variables[1].MEMBER, resolved through the kernel
    Element,        // array[index_variable], resolved through the kernel with the index's current value
};

struct Item {
    Form form = Form::Variable;
    std::string_view name = {};   // the variable; the member name for Member; the array for Element
    std::int32_t mask = 0;        // Variable only: the bits the variable occupies in a shared byte
    std::int16_t constant = 0;    // Constant only
    std::string_view index = {};  // Element only: the variable whose current value selects the element
    Site site = {};               // Member and Element: where the reference stands
};

constexpr Item var(std::string_view name, std::int32_t mask = 0) {
    return {.form = Form::Variable, .name = name, .mask = mask};
}
constexpr Item constant(std::int16_t value) { return {.form = Form::Constant, .constant = value}; }
constexpr Item index_variable(std::string_view name) { return {.form = Form::IndexVariable, .name = name}; }
// A member of the primary-variable collection, element 1 of `dynamic_variables`.
constexpr Item pv(std::string_view member, Site site) { return {.form = Form::Member, .name = member, .site = site}; }
constexpr Item element(std::string_view array, std::string_view index, Site site) {
    return {.form = Form::Element, .name = array, .index = index, .site = site};
}

struct Transaction {
    std::int32_t number;
    std::span<const Item> request;
    // The reply after `response_code` and `device_status`, which every reply starts with.
    std::span<const Item> reply;
};

// Response-code kinds.
enum ResponseKind : std::int32_t {
    kSuccess = 0,
    kDataEntryWarning = 1,
    kMiscWarning = 2,
    kDataEntryError = 3,
    kModeError = 4,
    kProcessError = 5,
    kMiscError = 6,
};

struct ResponseCode {
    std::int32_t code;
    std::int32_t kind;
    // English first (untagged), then the tagged French, German and "kt" segments; empty ones unused.
    std::array<std::string_view, 4> segments;
};

enum Operation : std::int32_t { kRead = 0, kWrite = 1, kCommand = 2 };

struct Command {
    std::string_view name;
    std::int32_t number;
    std::int32_t operation;
    std::span<const Transaction> transactions;    // in ascending number
    std::span<const ResponseCode* const> codes;   // in ascending code
};

// Fills `obj` from `command` and returns it.
ddk::CommandDefPtr compute(const Command& command, ddk::IKernel& kernel, ddk::IComponentModel& model,
                           ddk::CommandDefPtr obj);

// The commands of the standard command sets, and the device's own.
std::span<const Command> standard_commands();
std::span<const Command> device_commands();

// The response-code entries all commands share.
namespace codes {
extern const ResponseCode kNoError, kInvalidSelection, kTooHigh, kTooLow, kTooFewBytes, kDeviceSpecificError,
    kWriteProtected, kUpdateFailure, kUpdateInProgress, kSetToNearest, kSetToNearestEnglish, kInvalidValueSelection,
    kMultidrop, kAccessRestricted;
}

// Source paths of the reference sites.
inline constexpr std::string_view kUniversalPath = "00\\\\02\\\\0501\\\\UNIV5.DDL";
inline constexpr std::string_view kCommonPath = "00\\\\03\\\\0701\\\\COMMON7.DDL";
inline constexpr std::string_view kDevicePath = "5A\\\\3C\\\\0401\\\\Ktv7x010400.ddl";
inline constexpr std::string_view kDeviceCommandsPath = "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK";

}  // namespace dd::cmds
