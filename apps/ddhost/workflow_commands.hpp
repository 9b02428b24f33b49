// What the commands on variables, data sets and the table share (cmd_workflows, cmd_lin,
// cmd_watch): their arguments and the few helpers more than one of them uses.
#pragma once

#include <string>
#include <vector>

#include "apps/ddhost/commands.hpp"
#include "host/workflows/dataset.hpp"

namespace ddhost {

struct WorkflowArgs {
    std::vector<std::string> items;  // names, or NAME=VALUE
    std::string dataset;
    std::string output;
    bool json = false;
    bool yes = false;
    std::vector<std::string> faults;
};

// --fault (simulator fault rules) and --yes (confirm the methods' prompts).
void add_fault_and_yes_flags(CLI::App* cmd, WorkflowArgs& args);
// A variable as a user knows it: its label (in English), else its name.
std::string shown_label(host::DeviceModel& model, const std::string& name);
// Loads a data set for a command that works on it, refusing one of another device type or revision
// and noting the names the component does not have.
host::DataSet load_dataset_for(host::DeviceModel& model, const std::string& path);

void add_lin_command(CLI::App& app, const Options& options, Subcommands& out);    // lin
void add_watch_command(CLI::App& app, const Options& options, Subcommands& out);  // watch

}  // namespace ddhost
