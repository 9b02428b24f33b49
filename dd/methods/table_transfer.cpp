// Transfer of the 32-point linearisation table between the host's linearisation tool and the
// device, the abort methods that mark a failed transfer, and the tool's copy of the customer unit.
#include "device_codes.hpp"
#include "methods/run.hpp"
#include "variables/record.hpp"

namespace dd::methods {

namespace {

constexpr std::int16_t kTableOn = 4;
// States reported to the tool.
using namespace ktv::callback;

// Communication errors and a silent device abort a transfer; device status bits never do.
void transfer_handling(ddk::MethodRuntime& rt, std::int32_t response_code_action) {
    rt.SetCommStatusHandling(127, ddk::kActionAbort);
    rt.SetNoDeviceHandling(ddk::kActionAbort);
    rt.SetAllResponseCodesHandling(response_code_action);
    rt.SetDeviceStatusHandling(255, ddk::kActionContinue);
}

void read_table(MethodRun& r) {
    r.rt.AssignInt(kLin2index, 212);
    transfer_handling(r.rt, ddk::kActionContinue);
    r.rt.AssignLong(kProgressCallback, 0);
    r.rt.AssignLong(kStatusCallback, kIdle);
    r.rt.SaveValues();
    r.rt.AssignLong(kStatusCallback, kEntryReadTable);
    r.rt.SaveValues();
    r.rt.AddAbortMethod("abort_ReadTableFromDevice_StdLin");
    r.rt.AssignInt(kVariableArrayIndex, vars::parameter_number("parCustomerUnit"));
    if (!r.send_command_trans(174, 1)) return;
    r.rt.SaveValues();
    if (!run_table_pass(r, {.command = 174, .index_width = Width::Int, .save_index = false,
                            .progress_width = Width::Long, .progress_base = 211}))
        return;
    r.rt.AssignLong(kStatusCallback, kExitReadTable);
    r.rt.AssignLong(kProgressCallback, 0);
    r.rt.SaveValues();
}

// Sends transaction 1 of `command` for the parameter `variable` holds, after saving.
bool transfer_parameter(MethodRun& r, std::int32_t command, std::string_view variable) {
    r.rt.AssignInt(kVariableArrayIndex, vars::parameter_number(variable));
    r.rt.SaveValues();
    return r.send_command_trans(command, 1);
}

// Writes the table in manual entry mode, the customer unit the tool held at the start first,
// and switches the table on. A mode in the distance unit becomes the same mode in the customer
// unit first.
void write_table(MethodRun& r) {
    r.rt.AssignInt(kLin2index, 212);
    transfer_handling(r.rt, ddk::kActionAbort);
    r.rt.AssignVariable("parCustomerUnit_BUFFER", "parCustomerUnit");
    r.rt.AssignInt(kStatusCallback, kIdle);
    r.rt.AssignInt(kProgressCallback, 0);
    r.rt.SaveValues();
    r.rt.AssignInt(kStatusCallback, kEntryWriteTable);
    r.rt.SaveValues();
    r.rt.AddAbortMethod("abort_WriteTableToDevice_StdLin");

    if (!transfer_parameter(r, 174, "parLevelUllageMode")) return;
    const std::int16_t mode = r.rt.IntValue("parLevelUllageMode");
    if (mode == 1)
        r.rt.AssignInt("parLevelUllageMode", 0);
    else if (mode == 3)
        r.rt.AssignInt("parLevelUllageMode", 2);
    if (!transfer_parameter(r, 175, "parLevelUllageMode")) return;

    r.rt.AssignInt("parLinearisation", ktv::kManualTableEntry);
    if (!transfer_parameter(r, 175, "parLinearisation")) return;
    if (!r.send_command_trans(174, 1)) return;  // reads the linearisation mode back

    if (r.rt.IntValue("parLinearisation") != ktv::kManualTableEntry) {
        r.rt.AssignLong(kStatusCallback, kInvalid);
        r.rt.SaveValues();
        return;
    }
    r.rt.AssignVariable("parCustomerUnit", "parCustomerUnit_BUFFER");
    if (!transfer_parameter(r, 175, "parCustomerUnit")) return;
    if (!run_table_pass(r, {.command = 175, .index_width = Width::Int, .save_index = false,
                            .progress_width = Width::Int, .progress_base = 211}))
        return;
    r.rt.AssignLong(kStatusCallback, kPreActivate);
    r.rt.SaveValues();
    r.rt.AssignInt("parLinearisation", kTableOn);
    if (!transfer_parameter(r, 175, "parLinearisation")) return;
    r.rt.AssignLong(kStatusCallback, kPostActivate);
    r.rt.SaveValues();
    r.rt.AssignLong(kStatusCallback, kExitWriteTable);
    r.rt.SaveValues();
    r.rt.AssignLong(kProgressCallback, 0);
    r.rt.SaveValues();
}

void abort_read_table(MethodRun& r) {
    r.rt.AssignLong(kStatusCallback, kInvalid);
    r.rt.AssignLong(kProgressCallback, 0);
    r.rt.SaveValues();
}

void abort_write_table(MethodRun& r) {
    r.rt.AssignInt(kStatusCallback, kInvalid);
    r.rt.AssignInt(kProgressCallback, 0);
    r.rt.SaveValues();
}

void copy_local_to_device_customer_unit(MethodRun& r) {
    r.rt.AssignVariable("parCustomerUnit", "parLocalCustomerUnit_StdLin");
    r.rt.SaveValues();
}

void copy_device_to_local_customer_unit(MethodRun& r) {
    r.rt.AssignVariable("parLocalCustomerUnit_StdLin", "parCustomerUnit");
    r.rt.SaveValues();
}

constexpr Body kTableTransferBodies[] = {
    {"m_CopyLocalToDevice_CustomerUnit", copy_local_to_device_customer_unit},
    {"m_CustomerUnit_CopyLocalToDevice", copy_device_to_local_customer_unit},
    {"abort_ReadTableFromDevice_StdLin", abort_read_table},
    {"ReadTableFromDevice_StdLin", read_table},
    {"abort_WriteTableToDevice_StdLin", abort_write_table},
    {"WriteTableToDevice_StdLin", write_table},
};

}  // namespace

std::span<const Body> table_transfer_bodies() { return kTableTransferBodies; }

}  // namespace dd::methods
