// The tasks both front ends offer (the command line and the browser), each in one place: what is
// checked, in which order the host acts and what it says. The front ends ask and show; what the
// device's description names (the trend menu, the tag, the user's methods, the polling address)
// they learn from here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/workflows/workflows.hpp"

namespace host {

// The variables of the trend, in the order the description gives them.
std::vector<std::string> trend_variables(DeviceModel& model);
// The methods for the user that no menu offers, those the component has.
std::vector<std::string> user_methods(DeviceModel& model);
// Reads the device's tag now; its text without the outer blanks, nothing when the component has no
// tag or the device gives no text.
std::optional<std::string> read_device_tag(DeviceModel& model, Session& session, const CommandIndex& index,
                                           const WorkflowCallbacks& callbacks = {});
// The polling address the device answers at after `written` were written, when it is no longer
// `before`: the first polling address among them (by either of its names) whose value, as the store
// holds it now, is another one.
std::optional<long long> moved_polling_address(DeviceModel& model, const std::vector<std::string>& written,
                                               long long before);

// The names of a data set the component has no variable of.
std::vector<std::string> unknown_names(DeviceModel& model, const DataSet& data);
// What a user is told of those names (they are skipped); empty when there are none.
std::string unknown_names_note(const std::vector<std::string>& unknown);
// Takes a data set into a model for work on it: refuses one of another device type or revision,
// puts its values into the store and returns the note on the names it skipped (empty for none).
std::string take_dataset(DeviceModel& model, const DataSet& data);

// Sets assignments on the device as both front ends do: the warnings the values deserve (a polling
// address that puts the device in multidrop mode) are said first, through `warn` or else as notes
// ("warning: ..."), then set_assignments_online.
SetReport set_with_warnings(DeviceModel& model, Session& session, const CommandIndex& index,
                            const Assignments& assignments, const WorkflowCallbacks& callbacks = {},
                            const std::function<void(const std::string&)>& warn = {});

// Where an edited table goes: the device (written with the component's table method) or a data set
// (kept in it, and saved to `file` unless that is empty).
struct TableTarget {
    Session* session = nullptr;
    const CommandIndex* index = nullptr;
    DataSet* data = nullptr;
    std::string file;
};
// A table edit checked against the table's variables as computed now: what they consult is read
// first from the target's device, or taken from the data set (a value it lacks is a UsageError).
std::vector<LinPoint> checked_table_edit(DeviceModel& model, const TableTarget& target,
                                         const std::function<std::vector<LinPoint>()>& edit);
// The table edit-and-transfer: the edit checked as above, nothing sent or saved before; then the
// table put into the store and into the target. Returns the table and the state a device's table
// write ended in (empty for a data set).
struct TableStored {
    std::vector<LinPoint> table;
    std::string state;
};
TableStored edit_and_store_table(DeviceModel& model, const TableTarget& target,
                                 const std::function<std::vector<LinPoint>()>& edit,
                                 const WorkflowCallbacks& callbacks = {});

}  // namespace host
