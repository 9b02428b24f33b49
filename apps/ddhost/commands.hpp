// The subcommands of ddhost. Each module adds its subcommands to the application and says
// what runs when one is chosen; main() parses, runs the chosen one and maps errors to exit codes.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "host/model.hpp"

namespace ddhost {

inline constexpr int kUsageError = 2;

struct Options {
    std::string component;  // the component library; empty for the default
};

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

}  // namespace ddhost
