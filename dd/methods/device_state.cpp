// Methods about the device as a whole: the upload and download hooks, the reset of the
// configuration-changed flag, the restart, and the copy of the offline unlock parameter.
#include <memory>
#include <vector>

#include "device_codes.hpp"
#include "methods/run.hpp"
#include "variables/record.hpp"

namespace dd::methods {

namespace {

constexpr std::int32_t kWhgMode = 1;                   // german WHG mode, no download

// Status bits of the device and every response code go on without aborting.
void ignore_device_status_and_response_codes(ddk::MethodRuntime& rt) {
    rt.SetDeviceStatusHandling(255, ddk::kActionContinue);
    rt.SetAllResponseCodesHandling(ddk::kActionContinue);
    rt.SetXmtrAllResponseCodesHandling(ddk::kActionContinue);
    rt.SetXmtrDeviceStatusHandling(255, ddk::kActionContinue);
}

void ignore_device_status(ddk::MethodRuntime& rt) {
    rt.SetDeviceStatusHandling(255, ddk::kActionContinue);
    rt.SetXmtrAllResponseCodesHandling(ddk::kActionContinue);
}

void report_status(ddk::MethodRuntime& rt, std::int32_t status) {
    rt.AssignLong(kStatusCallback, status);
    rt.SaveValues();
}

// The table moves only in the level/ullage modes in the customer unit (0 and 2).
bool table_in_customer_unit(ddk::MethodRuntime& rt) {
    return rt.IntValue("parLevelUllageMode") == 0 || rt.IntValue("parLevelUllageMode") == 2;
}

// Reads the device's address parameter.
bool read_comm_address(MethodRun& r) {
    r.rt.AssignInt(kVariableArrayIndex, vars::parameter_number("parCommAddress"));
    return r.send_command_trans(174, 1);
}

void init_upload(MethodRun& r) {
    ignore_device_status(r.rt);
    if (!read_comm_address(r)) return;
    r.rt.SaveValues();
}

// Reads the table along with the configuration.
void pre_upload(MethodRun& r) {
    ignore_device_status_and_response_codes(r.rt);
    r.rt.AssignLong(kStatusCallback, ktv::callback::kEntryPreUpload);
    r.rt.AssignLong(kProgressCallback, 0);
    r.rt.SaveValues();
    if (table_in_customer_unit(r.rt) &&
        !run_table_pass(r, {.command = 174, .index_width = Width::Long, .save_index = true,
                            .progress_width = Width::Long, .progress_base = 212}))
        return;
    r.rt.AssignLong(kStatusCallback, ktv::callback::kExitPreUpload);
    r.rt.AssignLong(kProgressCallback, 0);
    r.rt.SaveValues();
}

void post_upload(MethodRun& r) {
    report_status(r.rt, ktv::callback::kEntryPostUpload);
    report_status(r.rt, ktv::callback::kExitPostUpload);
}

// Vetoes a download to a device in WHG mode or marked with the no-download code; the host
// decides what to do with the veto.
void init_download(MethodRun& r) {
    ignore_device_status(r.rt);
    if (!r.send_command_trans(174, 4)) return;
    const std::int32_t code = r.rt.LongValue("parOperationCode_DIAGNOSTIC");
    if (!r.send_command_trans(174, 3)) return;
    const std::int32_t mode = r.rt.LongValue("parOperationMode_DIAGNOSTIC");
    if (code == ktv::kNoDownloadCode || mode == kWhgMode) {
        r.rt.AssignInt("__QPK__abort_process", 1);
        r.rt.SaveValues();
    }
}

// Keeps the device's unlock parameter and unlocks the device for the download.
void pre_download(MethodRun& r) {
    r.rt.AssignInt("DownloadActive", 1);
    ignore_device_status(r.rt);
    if (!read_comm_address(r)) return;
    r.rt.SaveValues();
    if (!r.send_command_trans(174, 4)) return;
    r.rt.AssignLong("parOperationCode_BACKUP", r.rt.LongValue("parOperationCode_DIAGNOSTIC"));
    r.rt.AssignInt(kVariableArrayIndex, vars::parameter_number("parOperationMode"));
    if (!r.send_command_trans(174, 1)) return;
    r.rt.AssignLong("parOperationCode_DIAGNOSTIC", ktv::kUserCode);
    if (!r.send_command_trans(175, 4)) return;
    r.rt.SaveValues();
}

// Writes the linearisation mode to the device.
bool write_linearisation(MethodRun& r, std::int16_t mode) {
    r.rt.AssignInt("parLinearisation", mode);
    r.rt.AssignLong(kVariableArrayIndex, vars::parameter_number("parLinearisation"));
    r.rt.SaveValues();
    return r.send_command_trans(175, 1);
}

// Writes the table in manual entry mode and restores the device's linearisation mode, then
// restores the unlock parameter kept by the pre-download hook.
void post_download(MethodRun& r) {
    ignore_device_status_and_response_codes(r.rt);
    r.rt.AssignLong(kStatusCallback, ktv::callback::kEntryPreDownload);
    r.rt.AssignLong(kProgressCallback, 0);
    r.rt.SaveValues();
    report_status(r.rt, ktv::callback::kExitPreDownload);
    report_status(r.rt, ktv::callback::kEntryPostDownload);
    if (table_in_customer_unit(r.rt)) {
        const std::int16_t saved = r.rt.IntValue("parLinearisation");
        if (!write_linearisation(r, ktv::kManualTableEntry)) return;
        if (!run_table_pass(r, {.command = 175, .index_width = Width::Int, .save_index = true,
                                .progress_width = Width::Long, .progress_base = 212}))
            return;
        if (!write_linearisation(r, saved)) return;
    }
    report_status(r.rt, ktv::callback::kPreActivate);
    report_status(r.rt, ktv::callback::kPostActivate);
    r.rt.AssignLong(kStatusCallback, ktv::callback::kExitPostDownload);
    r.rt.AssignLong(kProgressCallback, 0);
    r.rt.SaveValues();
    r.rt.AssignLong("parOperationCode_DIAGNOSTIC", r.rt.LongValue("parOperationCode_BACKUP"));
    if (!r.send_command_trans(175, 4)) return;
    r.rt.AssignLong(kVariableArrayIndex, vars::parameter_number("parOperationCode"));
    r.rt.SaveValues();
    if (!r.send_command_trans(174, 1)) return;
    r.rt.AssignInt("DownloadActive", 0);
}

void reset_config_changed_flag(MethodRun& r) {
    r.rt.SetPromptValues(std::make_shared<std::vector<std::string>>());
    if (!r.acknowledge("Do you want to reset the 'Config Changed Flag' ?")) return;
    r.send_command(38);
}

void restart_device(MethodRun& r) {
    r.rt.SetPromptValues(std::make_shared<std::vector<std::string>>());
    if (!r.acknowledge("Attention !   Device will be restarted !\r\n \r\n \r\n Loss of information possible !")) return;
    r.send_command(42);
}

// Resets the flag whatever the device answers, and shows a response code other than 0.
void reset_ccf(MethodRun& r) {
    ddk::StatusBytes status;
    status.Size(3);
    r.rt.SetAllResponseCodesHandling(ddk::kActionContinue);
    r.rt.SetXmtrAllResponseCodesHandling(ddk::kActionContinue);
    r.rt.SetDeviceStatusHandling(255, ddk::kActionContinue);
    r.rt.SetXmtrDeviceStatusHandling(255, ddk::kActionContinue);
    if (!r.send_with_status(38, status)) return;
    if (status.Element(0) != 0) r.display_response_status(38, status.Element(0));
}

void post_edit_operation_code_offline(MethodRun& r) {
    r.rt.SetDeviceStatusHandling(255, ddk::kActionContinue);
    r.rt.SetXmtrAllResponseCodesHandling(ddk::kActionContinue);
    r.rt.AssignVariable("parOperationCode", "parOperationCodeOffP");
    r.rt.SaveValues();
}

constexpr Body kDeviceStateBodies[] = {
    {"Reset_Config_changed_Flag", reset_config_changed_flag},
    {"Restart_Device", restart_device},
    {"__QPK__ResetCCFMethod", reset_ccf},
    {"post_edit_parOperationCodeOffP", post_edit_operation_code_offline},
    {"__QPK__init_download", init_download},
    {"__QPK__init_upload", init_upload},
    {"__QPK__pre_download", pre_download},
    {"__QPK__post_download", post_download},
    {"__QPK__pre_upload", pre_upload},
    {"__QPK__post_upload", post_upload},
};

}  // namespace

std::span<const Body> device_state_bodies() { return kDeviceStateBodies; }

}  // namespace dd::methods
