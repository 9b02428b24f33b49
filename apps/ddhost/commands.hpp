// The subcommands of ddhost. Each module adds its subcommands to the application and says
// what runs when one is chosen; main() parses, runs the chosen one and maps errors to exit codes.
// The files that build options include CLI11 themselves; the others need only the declarations.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/model/model.hpp"
#include "host/sim/connect.hpp"
#include "host/link/raw_frame.hpp"
#include "host/link/session.hpp"
#include "host/plant/connections.hpp"
#include "host/store/store.hpp"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace ddhost {

inline constexpr int kUsageError = 2;
// Done, but what it prints or saves could not be written (a full disk, /dev/full).
inline constexpr int kOutputError = 3;

struct Options {
    std::string component;  // the component library; empty for the default
    std::string device = "sim";  // where commands go: sim, sim:STATEFILE, hartip://HOST[:PORT], hartip+udp://...
    int address = 0;             // the polling address command 0 identifies the device at
    int retries = 2;             // further attempts at a transaction whose reply is lost or garbled
    std::string tag;             // find the device by its tag (command 11) instead of --address
    bool line_trace = false;     // report what a serial line hears besides the replies
    // Serial line settings given as options (KEY=VALUE, as in serial:PATH,KEY=VALUE); they follow
    // the device's own, so they win.
    std::vector<std::string> serial;
    // Secured HART-IP settings given as options (KEY=VALUE: identity, key-file, psk-form).
    std::vector<std::string> secure;
    std::string db;  // the plant store (--db): a file or a postgresql:// URL; empty for the default
};

// The device URL with the serial settings of the options added; a usage error when they are
// given for a device that is no serial line.
std::string device_url(const Options& options);
// The connection options the flags ask for (the line trace).
host::ConnectOptions connect_options(const Options& options);

// Opens the device that --device names and identifies it (command 0 at --address), with --fault
// rules for the simulated transmitter; throws host::UsageError, host::TransportError or
// host::SessionError with the reason.
std::unique_ptr<host::Session> open_session(host::DeviceModel& model, const Options& options,
                                           const std::vector<std::string>& faults = {});

// The plant store --db names, else $DDHOST_DB, else the default file; throws
// host::store::StoreError. `existing`: a store file that is not there is refused, not created.
std::unique_ptr<host::store::Store> open_plant_store(const Options& options, bool existing = false);

// host::send_raw with its command recorded in the audit trail of --db first (unless `record` is
// false): a record that cannot be stored keeps the command unsent; the record is completed with the
// reply, or as failed or interrupted. `action` names the work, `what` what the record names instead
// of the command's data (empty: the data). `announced` gets the record's number (0: none).
std::vector<host::RawExchange> send_raw_audited(const Options& options, host::Transport& transport,
                                                const host::SessionOptions& link, std::uint8_t command,
                                                const hart::Bytes& data, bool record, const std::string& action,
                                                const std::string& what, std::int64_t& announced);

// How the plant's devices are reached: each at the connection the inventory recorded, with the
// options' retries and line trace.
host::plant::Connector plant_connector(const Options& options);

// A file name option: an empty name is an error, not "no file".
CLI::Validator file_name();

// Ends a progress bar's open line on the terminal, so that what follows starts on its own line.
void close_progress_line();

struct Subcommand {
    CLI::App* app;
    std::function<int()> run;
};
using Subcommands = std::vector<Subcommand>;

// `--set NAME=VALUE` and `--set-text NAME=VALUE` options of a subcommand.
struct Settings {
    std::vector<std::string> set;
    std::vector<std::string> set_text;
    void add_to(CLI::App* app);
    // Applies the settings to the model; throws host::UsageError for malformed or unknown ones.
    void apply(host::DeviceModel& model) const;
};

void add_model_commands(CLI::App& app, const Options& options, Subcommands& out);  // info, components, dump, describe
void add_frame_commands(CLI::App& app, const Options& options, Subcommands& out);  // frame
void add_menu_commands(CLI::App& app, const Options& options, Subcommands& out);   // menu
void add_run_commands(CLI::App& app, const Options& options, Subcommands& out);    // run
void add_workflow_commands(CLI::App& app, const Options& options, Subcommands& out);  // get, set, upload, download, status, lin, watch
void add_scan_commands(CLI::App& app, const Options& options, Subcommands& out);  // scan
void add_ui_commands(CLI::App& app, const Options& options, Subcommands& out);        // ui
void add_compare_commands(CLI::App& app, const Options& options, Subcommands& out);   // compare, plan
void add_security_commands(CLI::App& app, const Options& options, Subcommands& out);  // audit-log, security
void add_audit_commands(CLI::App& app, const Options& options, Subcommands& out);     // audit verify, audit list
void add_plant_commands(CLI::App& app, const Options& options, Subcommands& out);  // plant, history, diff, restore, approve

}  // namespace ddhost
