// Data set files: the device's identity, the component's version, when it was taken, and the
// values by variable name in upload order.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/model/model.hpp"

namespace host {

struct DataSet {
    nlohmann::ordered_json identity = nlohmann::ordered_json::object();
    std::string version;
    std::string timestamp;
    std::vector<std::pair<std::string, ddk::Value>> values;

    const ddk::Value* find(const std::string& name) const;
    void set(const std::string& name, ddk::Value value);
    nlohmann::ordered_json to_json() const;
};

// A data set of this device takes some kilobytes; a file beyond this is refused with its size.
inline constexpr std::uintmax_t kMaxDataSetBytes = 4u << 20;

// Reads a data set file; throws UsageError for a missing, oversized or malformed file.
DataSet load_dataset(const std::string& path);
// Reads a data set from a stream, in time linear in its size; `source` names it in errors.
DataSet read_dataset(std::istream& in, const std::string& source);
// Writes beside the file and renames over it, so the file is either the old or the new one.
void save_dataset(const DataSet& data, const std::string& path);
// Puts the data set's values into the model's value store (origin DataSet). Returns the names
// that are no variable of the component (skipped).
std::vector<std::string> apply_dataset(DeviceModel& model, const DataSet& data);

// Writes `text` beside the file (synced) and renames it over the file; a device or pipe
// (/dev/stdout) is written in place, a symbolic link is written through to its target, and the
// file keeps its permissions. Throws OutputError naming `what` with the system's reason.
void replace_file(const std::string& path, const std::string& text, const std::string& what);
// Refuses (UsageError) a path that cannot be written: a folder, a missing or read-only folder. For
// checking an output before long work begins.
void check_output_path(const std::string& path, const std::string& what);

// The device a data set was taken from, and the one a model describes.
struct DataSetDevice {
    long long manufacturer = -1, device_type = -1, device_revision = -1, device_id = -1;
    std::string tag;
};
// The identity a data set names; throws UsageError when manufacturer, type or revision is missing.
DataSetDevice dataset_device(const DataSet& data);
// Refuses (UsageError) a data set of another manufacturer, device type or device revision than
// the one given; `against` says what it was compared with ("the device is ...").
void check_dataset_type(const DataSet& data, long long manufacturer, long long device_type, long long device_revision,
                        const std::string& against);
// Refuses a data set that is not of the device type and revision the component describes.
void check_dataset_for_model(DeviceModel& model, const DataSet& data);

}  // namespace host
