// A device's stored configurations: the version a user names ("TAG@3", or "TAG" for the device as
// it is now), a version's data set, and what changed between two configurations, said with the
// comparison's rules (quantities with their units).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/store/store.hpp"
#include "host/workflows/dataset.hpp"
#include "host/workflows/download_plan.hpp"

namespace host::plant {

// "TAG@N" or "UID@N" names a stored version, "TAG" alone the device itself.
struct VersionRef {
    std::string device;
    std::optional<int> number;
    std::string text;  // as the user gave it
};
// UsageError for an empty name or a version number that is no positive number.
VersionRef parse_version_ref(const std::string& text);

// The device a name gives, from the inventory; UsageError when the inventory has no such device.
store::DeviceRecord find_device(store::Store& store, const std::string& tag_or_uid);
// The version a reference names (it must name one); UsageError when the device has no such version.
store::Version find_version(store::Store& store, const store::DeviceRecord& device, const VersionRef& ref);

// The data set a version holds; UsageError when the store's text is no data set.
DataSet version_dataset(const store::Version& version);

// What changed from `before` to `after`, a line per value ("parX (Label): 15 m -> 12 m"); for the
// first version (no `before`) the one line "first version, N values".
std::string version_changes(DeviceModel& model, const DataSet* before, const DataSet& after);
// Whether two data sets hold the same configuration (no value differs as the comparison judges it).
bool same_configuration(DeviceModel& model, const DataSet& a, const DataSet& b);

// The differences as lines "parX (Label): LEFT v, RIGHT w" (as `compare` prints them).
std::vector<std::string> difference_lines(const std::vector<ValueDifference>& diffs, const std::string& left,
                                          const std::string& right);

}  // namespace host::plant
