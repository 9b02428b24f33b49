// The host's workflows on variables: reading and setting variables online (with their action
// lists and refresh relations) or in a stored data set, uploading the device's configuration into
// a data set and downloading one to the device.
//
// The device image: every value in the store knows where it came from (see Origin). Before the
// host acts on a computed item, every device variable the computation consulted through the kernel
// must be known: online the unknown ones are read from the device and the item is computed again;
// offline a variable the data set lacks is reported, never taken as 0 or empty.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/workflows/command_index.hpp"
#include "host/workflows/dataset.hpp"
#include "host/workflows/lin_table.hpp"
#include "host/methods/method_runtime.hpp"
#include "host/link/session.hpp"
#include "host/workflows/value_check.hpp"
#include "host/workflows/workflow_types.hpp"

namespace host {

// The device variables among `names` whose value is not known: registered, not local, Unknown.
std::vector<std::string> unknown_device_variables(DeviceModel& model, const std::set<std::string>& names);

// Runs `compute` until every device variable it consulted through the kernel is known. With a
// session (and its command index) the unknown ones are read (grouped into few commands) and `compute` runs again, at most
// a few rounds; a variable that stays unknown, or that no command reads, is a WorkflowError naming
// it. Without a session an unknown one is a UsageError naming it ("not in the data set").
// `what` names the item in errors.
void settle(DeviceModel& model, Session* session, const CommandIndex* index, const std::string& what,
            const std::function<void()>& compute, const WorkflowCallbacks& callbacks = {});

// Reads the device variables through the fewest commands (variables sharing one reply are read
// with one command), each with its pre-read and post-read actions. Local variables are left as
// they are. Throws WorkflowError for a transfer that fails, UsageError for an unknown variable.
void read_variables(DeviceModel& model, Session& session, const CommandIndex& index,
                    const std::vector<std::string>& names, const WorkflowCallbacks& callbacks = {});

// Reads the named variables and whatever their units and formats depend on (online), or checks
// that the data set holds them (offline); then the values can be shown.
void read_for_display(DeviceModel& model, Session* session, const CommandIndex& index,
                      const std::vector<std::string>& names, const WorkflowCallbacks& callbacks = {});

// Sets a checked value online: the values the write command also carries are read first when
// unknown; pre-edit, assignment, post-edit, then (device variables) the write with its command,
// post-write actions and a re-read of the update items of the refresh relations watching the
// variable. A refused write throws WorkflowError with the response text, and the host keeps the
// device's value.
void set_online(DeviceModel& model, Session& session, const CommandIndex& index, const std::string& variable,
                const ddk::Value& value, const WorkflowCallbacks& callbacks = {});

// Sets a checked value in the model without a device (the edit actions run, sends answer "no device").
void set_offline(DeviceModel& model, const std::string& variable, const ddk::Value& value,
                 const WorkflowCallbacks& callbacks = {});

// NAME=TEXT assignments as a user gives them.
using Assignments = std::vector<std::pair<std::string, std::string>>;
// What became of a set of assignments.
struct SetReport {
    std::vector<std::string> written;      // in order, each once
    std::vector<std::string> not_written;  // the one that failed and those after it
    std::string error;                     // why it stopped; empty when all were written
};
// The warning a polling address other than 0 deserves (multidrop mode: the loop current stays at
// 4 mA, a control system reading it sees 0 %); empty for none.
std::string multidrop_warning(const ddk::Value& address);
// The same for a set of assignments: the first polling address among them other than 0.
std::string multidrop_warning(const Assignments& assignments);

// Checks every assignment (each seeing the ones before it, with what it consults read first),
// then sets them online one by one. A bad value is a UsageError before anything is sent; a write
// that fails stops there and the report says what was written and what was not.
SetReport set_assignments_online(DeviceModel& model, Session& session, const CommandIndex& index,
                                 const Assignments& assignments, const WorkflowCallbacks& callbacks = {});
// The same on a data set (already applied to the model): writability is judged as a download
// will judge it (the device unlocked); the data set's values are updated. UsageError for a bad value.
void set_assignments_offline(DeviceModel& model, DataSet& data, const Assignments& assignments,
                             const WorkflowCallbacks& callbacks = {});

// The variables of a menu, each once, in order; `writable_only` leaves out READ_ONLY entries.
std::vector<std::string> menu_variables(DeviceModel& model, const std::string& menu, bool writable_only = false);

// The hooks around an upload and the reads of every device variable of the upload menu. Returns
// the data set (values of every variable in the menu, identity, version, time).
DataSet upload(DeviceModel& model, Session& session, const CommandIndex& index, const WorkflowCallbacks& callbacks = {});

// Every fault of a data set against the component, a line each ("parX: 'v' is out of range ...").
// Each value must be of its variable's kind; the variables a download would write (download_entries
// without a reason, judged under the data set's own values with the device unlocked) must also fit
// their limits, enumerations and character sets; a table is whole or absent. Unknown names are not
// faults.
std::vector<std::string> dataset_faults(DeviceModel& model, const DataSet& data, const CommandIndex& index);
// The time now in UTC, written by strftime's `format` (a data set's timestamp by default).
std::string utc_now(const char* format = "%Y-%m-%dT%H:%M:%SZ");

// Whether a download would call the device's value and the data set's the same: integers exactly,
// reals as the 4-byte floats the device holds, texts without their outer blanks.
bool same_value(const ddk::Value& a, const ddk::Value& b);

// One variable of a data set as a download treats it: written where the device's value differs, or
// left out for `reason`.
struct DownloadEntry {
    std::string name;
    std::string reason;  // empty: written where it differs
};
// The one rule of what a download writes: every variable of the data set the component knows, in
// upload-menu order and then the data set's own, judged under the values the store holds now (the
// download and its plan judge with the data set's values applied and the device unlocked). Written:
// the entries of the upload menu that are not read-only there and not the unlock parameter (the hooks
// set and put it back) or the table (the hooks move it), that are valid, writable and not local under
// those values, with a command that writes and one that reads them.
std::vector<DownloadEntry> download_entries(DeviceModel& model, const DataSet& data, const CommandIndex& index);

struct DownloadSummary {
    std::size_t written = 0;
    std::size_t unchanged = 0;
    std::size_t refused = 0;
    std::vector<std::string> mismatches;  // "parX: device 1.5, data set 2" after the read-back
    std::vector<std::string> warnings;    // another device id or tag, said before the writes
    // The linearisation table: whether the post-download hook wrote it, and how many of its points
    // it changed (read back and compared either way).
    bool table_written = false;
    std::size_t table_points_changed = 0;
    double wire_seconds = 0;              // filled by the caller that knows the link
};

// The device's linearisation table and the settings a table write changes on its way, as read
// from the device.
struct TableImage {
    std::vector<LinPoint> points;
    std::vector<std::pair<std::string, ddk::Value>> settings;
    ddk::Value level_unit;  // the distance unit the levels are given in
};
// A table's levels given in one distance unit expressed in another (unchanged when either unit is
// not known or the two are the same).
std::vector<LinPoint> levels_in_unit(std::vector<LinPoint> table, const ddk::Value& from, const ddk::Value& to);
// Reads the table point by point with the parameter channel (each reply checked: a point the device
// refuses or does not answer is a WorkflowError naming it) and the table's settings. The store then
// holds the device's table.
TableImage read_device_table(DeviceModel& model, Session& session, const CommandIndex& index,
                             const WorkflowCallbacks& callbacks = {});
// Whether two points are the same as the device holds them (4-byte floats).
bool same_point(const LinPoint& a, const LinPoint& b);
// The points of `table` at which `other` differs, as "3, 7 to 9"; empty when none.
std::string differing_points(const std::vector<LinPoint>& table, const std::vector<LinPoint>& other);
// Puts a table and its settings back on the device after a table write that did not end as asked
// (also when the user asks to stop: the work runs to its end). Only what differs is written; the
// device is read back afterwards. Returns what the device holds now, as a clause for a message.
std::string put_table_back(DeviceModel& model, Session& session, const CommandIndex& index, const TableImage& before,
                           const std::vector<LinPoint>& attempted, const WorkflowCallbacks& callbacks = {});

// The warnings a download says before it writes: a data set taken from another device id, or from
// a device with another tag (the device's tag is read now).
std::vector<std::string> download_warnings(DeviceModel& model, Session& session, const CommandIndex& index,
                                           const DataSet& data, const WorkflowCallbacks& callbacks = {});

// Downloads a data set: checks it whole and its device type and revision (UsageError, nothing
// sent), runs the hooks (stopping at the veto with its text), then for each writable variable in
// upload-menu order compares the device's current value (read when unknown, and again after a
// write its refresh relations name) with the data set and writes what differs; after the
// post-download hook reads back every variable it wrote or called unchanged. Throws
// WorkflowError for a refused or broken download.
DownloadSummary download(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                         const WorkflowCallbacks& callbacks = {});

// Runs a method against the device: a value the method decides on that the host does not know
// yet is read from the device first.
MethodOutcome run_method_online(DeviceModel& model, Session& session, const CommandIndex& index,
                                const std::string& method, const MethodCallbacks& callbacks);

// Reads the device status and the six transmitter-specific status bytes (command 48) and returns
// the names of the variables of the diagnosis menu, in order (device_status first).
std::vector<std::string> read_status(DeviceModel& model, Session& session);

// Resets the configuration-changed flag through the component's method.
void clear_config_changed(DeviceModel& model, Session& session, const WorkflowCallbacks& callbacks = {});

}  // namespace host
