// The plant's inventory: every device on the plant's connections, found by polling (command 0 at
// each polling address, the tag with command 13) and recorded in the store, and the inventory as
// the list shows it, with each device's last backup and drift state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/plant/connections.hpp"
#include "host/store/store.hpp"

namespace host::plant {

struct ScanOptions {
    std::uint8_t last = 15;  // polls 0..last on each connection
    int jobs = 4;            // connections scanned at once
    std::function<void(const std::string& line)> note;  // progress and remarks, a line each
};

struct ScanReport {
    std::vector<store::DeviceRecord> found;  // in the order of the connections and addresses
    // Connections that could not be scanned, with the reason.
    std::vector<std::pair<std::string, std::string>> failed;
};

// Scans every connection and records each device found; `described` are the manufacturer and
// device type the component serves (others are recorded unmanaged). A connection that fails is
// reported and the others are scanned.
ScanReport scan_plant(store::Store& store, const std::vector<std::string>& connections, const Connector& connector,
                      std::pair<std::uint8_t, std::uint8_t> described, const ScanOptions& options = {});

// One device of the inventory with what the store holds on it.
struct InventoryRow {
    store::DeviceRecord device;
    std::optional<int> last_version;  // the newest stored version
    std::string last_time;            // its time
    std::optional<int> approved;      // the approved baseline
    std::string drift;                // the drift as last found (see drift.hpp); empty: not checked
    std::string drift_time;
};
std::vector<InventoryRow> inventory(store::Store& store);

// A device as the inventory lists it in JSON (with its display name after the tag when asked), and a
// row of the inventory: the device with its last backup, approved version and drift (null for none).
nlohmann::ordered_json device_json(const store::DeviceRecord& device, bool with_name);
nlohmann::ordered_json inventory_json(const InventoryRow& row, bool with_name);

// The managed devices the tags or unique ids name (every managed device for none); UsageError for
// a name the inventory does not have or a device that is not managed.
std::vector<store::DeviceRecord> managed_devices(store::Store& store, const std::vector<std::string>& names);

}  // namespace host::plant
