// Drift: each managed device's configuration read now and compared with its approved baseline. The
// outcome of each check is recorded in the store's audit trail (action "drift"), so the inventory
// shows the drift as last found.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/plant/connections.hpp"
#include "host/store/store.hpp"
#include "host/workflows/download_plan.hpp"

namespace host::plant {

enum class DriftState { None, Drifted, NoBaseline, NotReached };
const char* drift_state_name(DriftState s);  // "no drift", "drift", "no baseline", "not reached"

struct DriftResult {
    store::DeviceRecord device;
    DriftState state = DriftState::NotReached;
    std::optional<int> baseline;               // the approved version
    std::vector<ValueDifference> differences;  // left: the baseline, right: the device
    std::string error;                         // why the device was not reached or read
};

struct DriftOptions {
    int jobs = 4;
    std::string user, host;  // recorded with each check
    std::string language = "en";
    std::function<void(const std::string& line)> note;  // progress, a line each, one at a time
};

// Checks the devices; results are in the order of `devices`.
std::vector<DriftResult> check_drift(store::Store& store, const std::vector<store::DeviceRecord>& devices,
                                     const Connector& connector, const DriftOptions& options);

// The drift as last found for a device: the state's text ("no drift", "drift: parX, parY",
// "no baseline", "not reached: ...") and when.
struct DriftFound {
    std::string state;
    std::string time;
};
std::optional<DriftFound> last_drift(store::Store& store, const std::string& uid);

}  // namespace host::plant
