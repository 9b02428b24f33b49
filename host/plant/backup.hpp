// Backups of a plant: every managed device's configuration uploaded (the upload workflow, each
// device on its own session, several at once) and stored as the device's next version when it
// differs from the last one stored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/plant/connections.hpp"
#include "host/store/store.hpp"

namespace host::plant {

struct BackupOptions {
    int jobs = 4;
    std::string user, host;  // recorded with each version
    // Progress and outcome per device, a line each ("LT-101: ..."); called from the jobs, one at a time.
    std::function<void(const std::string& line)> note;
};

struct BackupResult {
    store::DeviceRecord device;
    bool ok = false;
    int version = 0;       // the version that holds the device's configuration now
    bool stored = false;   // a new version (the configuration differed from the last one)
    std::string changes;   // what changed, as the version records it
    std::string error;     // why it failed
};

// Backs up the devices; one that fails is reported in its result and the others go on. Results
// are in the order of `devices`.
std::vector<BackupResult> backup_devices(store::Store& store, const std::vector<store::DeviceRecord>& devices,
                                         const Connector& connector, const BackupOptions& options);

// A device as a line names it: its tag, else its unique id.
std::string device_name(const store::DeviceRecord& device);

}  // namespace host::plant
