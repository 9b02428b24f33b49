// The plant in the browser: the inventory, a device's versions (their differences, the approved
// one) and its audit trail, each request on a connection of its own to the plant store; opening a
// device of the inventory in the window; restoring a version to the window's device. Everything
// through the host's plant functions, as the command line does it. Errors are UiRefusal: 404 for
// a device or version the store does not have, 409 for one the request cannot be done on, 502 for
// a device that did not answer, 503 without a plant store.
#pragma once

#include <string>

#include "host/plant/restore.hpp"
#include "host/ui/ui_state.hpp"

namespace host {

// The inventory as `ddhost plant list --json` gives it, each device marked when it is the window's.
Json plant_inventory_view(UiApi::State& ui);
// A device's versions, newest last, and its approved one.
Json plant_history_view(UiApi::State& ui, const std::string& device);
// The differences between two versions of a device.
Json plant_versions_diff(UiApi::State& ui, const std::string& device, const std::string& from, const std::string& to,
                         const std::string& lang);
// The differences between a version and the window's device read now (under the device's lock;
// 409 when the window is not on that device).
Json plant_live_diff(UiApi::State& ui, const std::string& device, const std::string& from, const std::string& lang);
// Makes a version the device's approved baseline.
Json plant_approve(UiApi::State& ui, const std::string& device, const std::string& version);
// A device's audit records, newest first, and the state of the store's whole chain.
Json plant_audit_view(UiApi::State& ui, const std::string& device);
// Opens the device where the inventory found it, checks that it is that device, and makes it the
// window's device (under the device's lock, no job running). A device that cannot be opened leaves
// the window on the device it was on (502 with the reason).
Json plant_open(UiApi::State& ui, const std::string& device);

// A restore asked for: the device and its version, checked before the job starts (the version is
// a data set, the device is the window's).
struct PlantRestore {
    store::DeviceRecord device;
    store::Version version;
};
PlantRestore plant_restore_check(UiApi::State& ui, const std::string& device, const std::string& version);
// The restore, on the window's session (under the device's lock): the result says what the
// device holds, from its read-back.
Json plant_restore(UiApi::State& ui, const PlantRestore& restore, WorkflowCallbacks& callbacks);

// Notes which device of the inventory the window's session is open to (from its identity).
void plant_note_window(UiApi::State& ui);

}  // namespace host
