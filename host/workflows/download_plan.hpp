// What a download would do before it is started, and how the device and a data set (or two data
// sets) differ: for a user to see before anything is written.
#pragma once

#include <string>
#include <vector>

#include "host/views/json_view.hpp"
#include "host/workflows/dataset.hpp"
#include "host/link/session.hpp"
#include "host/workflows/workflows.hpp"

namespace host {

// One variable whose values differ, each side as a user reads it (formatted, with the unit that
// side's own values give it).
struct ValueDifference {
    std::string name;
    std::string label;  // in the chosen language
    std::string left;   // the device's, or the first data set's
    std::string right;  // the data set's, or the second data set's
};

// The device against a data set: every variable of the data set that a command reads is read from
// the device now (local variables, unknown names and measured values are left out: dynamic
// variables that are no writable entry of the upload menu). Throws UsageError for a data set
// of another device type, WorkflowError when a read fails.
std::vector<ValueDifference> compare_with_device(DeviceModel& model, Session& session, const CommandIndex& index,
                                                 const DataSet& data, const std::string& language);
// Two data sets, variable by variable (a variable only one of them holds is a difference too).
std::vector<ValueDifference> compare_datasets(DeviceModel& model, const DataSet& first, const DataSet& second,
                                              const std::string& language);

// One variable of the data set as a download would treat it.
struct PlanEntry {
    enum class Action { Write, Unchanged, LeftOut } action = Action::LeftOut;
    std::string name;
    std::string label;
    std::string device;  // the device's value, read now (writes and unchanged ones)
    std::string wanted;  // the data set's value
    std::string reason;  // why it is left out
};
struct DownloadPlan {
    std::vector<PlanEntry> entries;     // in upload-menu order, then the other names of the data set
    std::vector<std::string> faults;    // bad values: the download would refuse the data set
    std::vector<std::string> warnings;  // another device id or tag than the device's
};
const char* plan_action_name(PlanEntry::Action a);

// The JSON forms `compare --json`, `plan --json` and the browser's API give.
Json differences_json(const std::string& left, const std::string& right, const std::vector<ValueDifference>& diffs);
Json plan_json(const DownloadPlan& plan);

// The download's plan, judged as the download judges it (under the data set's values, the device
// unlocked) against the device's values read now. Nothing is written. Throws UsageError for a data
// set of another device type.
DownloadPlan plan_download(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                           const std::string& language);

}  // namespace host
