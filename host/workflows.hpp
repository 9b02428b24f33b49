// The host's workflows on variables: finding the command that reads or writes a variable, reading
// and setting variables online (with their action lists and refresh relations) or in a stored data
// set, uploading the device's configuration into a data set and downloading one to the device.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/method_runtime.hpp"
#include "host/session.hpp"

namespace host {

// A workflow that could not complete: no answer, a communication error, a malformed reply, a
// refused step. The text is one line.
class WorkflowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command and transaction that carry a variable; `index` is the parameter number for the
// indexed-parameter channel (set into `variable_array_index` before the command is computed).
struct CommandRoute {
    std::string command;
    std::int32_t transaction = 0;
    std::optional<std::int32_t> index;
    bool operator<(const CommandRoute& o) const {
        return std::tie(command, transaction, index) < std::tie(o.command, o.transaction, o.index);
    }
    bool operator==(const CommandRoute& o) const = default;
};

// Which command reads and which writes each device variable: the reply items of read commands,
// the request items of write commands, and the parameter channel's variables by their numbers.
class CommandIndex {
public:
    explicit CommandIndex(DeviceModel& model);
    std::optional<CommandRoute> read_route(const std::string& variable) const;
    std::optional<CommandRoute> write_route(const std::string& variable) const;

private:
    std::map<std::string, CommandRoute> reads_;
    std::map<std::string, CommandRoute> writes_;
};

// Local variables (class 12) live in the host only.
bool is_local(const ddk::VariableDef& def);

// Parses a user's text for a variable and checks it against the variable as computed now: valid,
// writable, type, limits, enumeration, packed-ASCII characters. Throws UsageError with the reason.
ddk::Value check_new_value(DeviceModel& model, const std::string& variable, const std::string& text);

// A variable's value as a user reads it: formatted value and unit.
std::string formatted_value(DeviceModel& model, const std::string& variable);

// A stored data set: the device's identity, the component's version, when it was taken, and the
// values by variable name in upload order.
struct DataSet {
    nlohmann::ordered_json identity = nlohmann::ordered_json::object();
    std::string version;
    std::string timestamp;
    std::vector<std::pair<std::string, ddk::Value>> values;

    const ddk::Value* find(const std::string& name) const;
    void set(const std::string& name, ddk::Value value);
    nlohmann::ordered_json to_json() const;
    static DataSet from_json(const nlohmann::ordered_json& j);
};

// Reads a data set file; throws UsageError for a missing or malformed file.
DataSet load_dataset(const std::string& path);
// Reads a data set from a stream; `source` names it in errors.
DataSet read_dataset(std::istream& in, const std::string& source);
// Writes beside the file and renames over it, so the file is either the old or the new one.
void save_dataset(const DataSet& data, const std::string& path);
// Puts the data set's values into the model's value store.
void apply_dataset(DeviceModel& model, const DataSet& data);

// What a workflow tells its user while it runs.
struct WorkflowCallbacks {
    MethodCallbacks method;                                  // prompts and texts of the methods it runs
    std::function<void(std::size_t done, std::size_t total, const std::string& what)> progress;
    std::function<void(const std::string& line)> note;       // refused writes and other remarks
};

// Reads the device variables through the fewest commands (variables sharing one reply are read
// with one command), each with its pre-read and post-read actions. Local variables are left as
// they are. Throws WorkflowError for a transfer that fails, UsageError for an unknown variable.
void read_variables(DeviceModel& model, Session& session, const CommandIndex& index,
                    const std::vector<std::string>& names, const WorkflowCallbacks& callbacks = {});

// Sets a checked value online: pre-edit, assignment, post-edit, then (device variables) the write
// with its command, post-write actions and a re-read of the update items of the refresh relations
// watching the variable. A refused write throws WorkflowError with the response text, and the host
// keeps the device's value.
void set_online(DeviceModel& model, Session& session, const CommandIndex& index, const std::string& variable,
                const ddk::Value& value, const WorkflowCallbacks& callbacks = {});

// Sets a checked value in the model without a device (the edit actions run, sends answer "no device").
void set_offline(DeviceModel& model, const std::string& variable, const ddk::Value& value,
                 const WorkflowCallbacks& callbacks = {});

// The variables of a menu, each once, in order; `writable_only` leaves out READ_ONLY entries.
std::vector<std::string> menu_variables(DeviceModel& model, const std::string& menu, bool writable_only = false);

// The hooks around an upload and the reads of every device variable of UploadMenuDTM. Returns the
// data set (values of every variable in the menu, identity, version, time).
DataSet upload(DeviceModel& model, Session& session, const CommandIndex& index, const WorkflowCallbacks& callbacks = {});

struct DownloadSummary {
    std::size_t written = 0;
    std::size_t unchanged = 0;
    std::size_t refused = 0;
    double wire_seconds = 0;  // filled by the caller that knows the link
};

// Downloads a data set: checks device type and revision, runs the hooks (stopping at the veto
// with its text), writes each writable variable in UploadMenuDTM order. Throws WorkflowError for a
// refused download.
DownloadSummary download(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                         const WorkflowCallbacks& callbacks = {});

// Reads the device status and the six transmitter-specific status bytes (command 48) and returns
// the names of the variables of the diagnosis menu, in order (device_status first).
std::vector<std::string> read_status(DeviceModel& model, Session& session);

// Resets the configuration-changed flag through the component's method.
void clear_config_changed(DeviceModel& model, Session& session, const WorkflowCallbacks& callbacks = {});

// The linearisation table: 32 points (level LEInputLevelManual_1_k, volume LE_InputVolume_1_k).
struct LinPoint {
    double level = 0;
    double volume = 0;
};
inline constexpr int kLinPoints = 32;
std::vector<LinPoint> lin_table(DeviceModel& model);
void set_lin_point(DeviceModel& model, int k, const LinPoint& point);
// Levels must rise from row to row; throws UsageError naming the first row (from 1) that does not.
void check_lin_table(const std::vector<LinPoint>& table);
// "level,volume" rows (a first line that is no pair of numbers is a header), at most 32.
std::vector<LinPoint> read_lin_csv(const std::string& path);
std::vector<LinPoint> parse_lin_csv(std::istream& in, const std::string& source);
void write_lin_csv(const std::string& path, const std::vector<LinPoint>& table);
// Moves the table with ReadTableFromDevice_StdLin or WriteTableToDevice_StdLin, reporting the
// progress (ProgressCallback_StdLin) to callbacks.progress. Returns the text of the state
// StatusCallback_StdLin ends in; throws WorkflowError when the method aborts.
std::string lin_transfer(DeviceModel& model, Session& session, bool write, const WorkflowCallbacks& callbacks = {});

}  // namespace host
