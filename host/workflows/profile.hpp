// What the host must know about this device's description beyond the generic item model: the
// hooks it runs around an upload and a download, the menus it walks, the parameter channel, the
// linearisation table and the unlock parameter with its access codes. Everything else in host/
// takes what it needs from the component's items.
#pragma once

#include <cstdint>

#include "dd/device_codes.hpp"

namespace host {

struct DeviceProfile {
    // Upload and download.
    const char* upload_menu = "UploadMenuDTM";
    const char* init_upload = "__QPK__init_upload";
    const char* pre_upload = "__QPK__pre_upload";
    const char* post_upload = "__QPK__post_upload";
    const char* init_download = "__QPK__init_download";
    const char* pre_download = "__QPK__pre_download";
    const char* post_download = "__QPK__post_download";
    const char* download_veto = "__QPK__abort_process";
    const char* reset_changed_flag = "__QPK__ResetCCFMethod";
    const char* diagnosis_menu = "menu_Diagnosis";
    const char* trend_menu = "menuObserveTrend";
    const char* tag = "tag";  // the device's tag, kept in a data set's identity
    // The polling address, by its universal name and as the device's parameter: other than 0 it puts
    // the device in multidrop mode (the loop current stays at 4 mA).
    const char* polling_address[2] = {"polling_address", "parCommAddress"};
    // Every reply carries the device status: its post-read actions (the description's note that it is
    // online) run before an online edit, so that the edit actions meant for a data set do not run.
    const char* device_status = "device_status";

    // The parameter channel: one read and one write command whose transaction 1 carries the
    // parameter that the index variable selects through the parameter array.
    const char* parameter_read = "read_index_parameter";
    const char* parameter_write = "write_index_parameter";
    const char* parameter_array = "variable_array_val";
    const char* parameter_index = "variable_array_index";

    // The unlock parameter and the device's copy the download hooks use; the access code that
    // unlocks the device for writing (the pre-download hook writes it), the one that leaves WHG
    // mode, and the one that marks a device a download must not touch.
    const char* unlock_parameter = "parOperationCode";
    const char* unlock_diagnostic = "parOperationCode_DIAGNOSTIC";
    // The unlock parameter the pre-download hook saves, and the flag it raises for the download.
    const char* unlock_backup = "parOperationCode_BACKUP";
    const char* download_active = "DownloadActive";
    // The unlock parameter as edited offline: the device gives no value for it.
    const char* unlock_offline = "parOperationCodeOffP";
    std::int32_t access_write = ktv::kUserCode;
    std::int32_t access_whg = ktv::kWhgServiceCode;
    std::int32_t access_no_download = ktv::kNoDownloadCode;
    // The access code under which the description states the limits the device itself applies to
    // the table's levels (they follow the distance unit and the measuring range); a table is checked
    // against those before it is written.
    std::int32_t access_device_limits = ktv::kServiceViewCode;
    // Variables that are the device's copies of others (the same parameter read by another
    // transaction): a data set holds the main variable only, and a write of one changes both.
    struct Alias {
        const char* copy;
        const char* main;
    };
    Alias aliases[2] = {{"parOperationCode_DIAGNOSTIC", "parOperationCode"},
                        {"parOperationMode_DIAGNOSTIC", "parOperationMode"}};

    // The linearisation table: point k is level `table_level`k and volume `table_volume`k.
    const char* table_level = "LEInputLevelManual_1_";
    const char* table_volume = "LE_InputVolume_1_";
    int table_points = 32;
    const char* table_index = "Lin2index";  // selects point k as table_index_base + k
    std::int32_t table_index_base = 212;
    const char* table_read = "ReadTableFromDevice_StdLin";
    const char* table_write = "WriteTableToDevice_StdLin";
    const char* table_status = "StatusCallback_StdLin";
    const char* table_progress = "ProgressCallback_StdLin";
    std::int32_t table_written_state = 10;  // the status a write ends in when the table was written and switched on
    const char* table_mode = "parLinearisation";  // the write leaves it in manual entry until the end
    // The settings a table write changes on its way (the level/ullage mode, the customer unit, the
    // linearisation mode), in the order they are put back: a new level/ullage mode resets the other
    // two on the device.
    const char* table_settings[3] = {"parLevelUllageMode", "parCustomerUnit", "parLinearisation"};
    // The level/ullage modes in which the download's hook moves the table (the modes in customer units).
    const char* level_ullage_mode = "parLevelUllageMode";
    // The calibration: the distance to the empty tank and the span above it (in the distance unit);
    // a span beyond the empty distance puts the full level above the antenna.
    const char* empty_distance = "parEmptyCalibration";
    const char* span = "parFullCalibration";
    // The unit of lengths, the table's levels among them (on the wire and in a data set).
    const char* distance_unit = "parDistanceUnit";
    std::int32_t table_modes[2] = {0, 2};
    // The same modes in the distance unit (level, ullage), in which the hook leaves the table alone.
    std::int32_t table_modes_in_distance[2] = {1, 3};
    // The parameters whose writes move the table's points on the device: the entry of the point the
    // table number selects, the linearisation mode (its value that clears the table) and the reset.
    const char* table_movers[4] = {"parInputLevelManual", "parInputVolume", "parLinearisation", "parReset"};
    // The table's levels and volumes are in the units these measured values are shown in.
    const char* table_level_unit_of = "parMeasuredLevel";
    const char* table_volume_unit_of = "parMeasuredValue";

    // Methods for the user that no menu offers: a device window offers them by name.
    const char* user_methods[2] = {"Reset_Config_changed_Flag", "Restart_Device"};

    // The class bit of variables that live in the host only.
    std::int32_t local_class = 12;
    // The class bit of the device's dynamic variables (measured values among them).
    std::int32_t dynamic_class = 9;
};

inline constexpr DeviceProfile kProfile{};

}  // namespace host
