// run: one method of the device description against the device.
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/workflows/workflows.hpp"
#include "device/faults.hpp"
#include "host/views/menu_view.hpp"
#include "host/methods/method_runtime.hpp"
#include "host/model/values.hpp"
#include "host/methods/session_sender.hpp"

namespace ddhost {

namespace {

struct RunArgs {
    std::string method;
    bool yes = false;
    bool no = false;
    std::string trace_file;
    std::vector<std::string> faults;
    Settings settings;
};

// Asks on the terminal; answers only "y"/"yes" as a confirmation.
bool ask(const std::string& prompt) {
    std::cout << prompt << "\n  confirm? [y/N] " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    return line == "y" || line == "Y" || line == "yes";
}

int run(const Options& options, const RunArgs& args) {
    if (args.yes && args.no) throw host::UsageError("--yes and --no exclude each other");
    auto model = host::load_model(options.component);
    args.settings.apply(*model);
    if (args.method.empty()) {
        // The methods by name and label, for the user to choose from.
        for (const auto& item : model->registry().items()) {
            if (!item->Ref || item->Ref->Kind != ddk::kMethod) continue;
            const auto def = model->compute_method(item->Ref->Name);
            const auto label = def && def->Label ? host::trim_blanks(host::localized(*def->Label, "en")) : std::string();
            std::cout << "  " << item->Ref->Name << (label.empty() ? "" : "  (" + label + ")") << '\n';
        }
        throw host::UsageError("run needs the name of a method (the methods are listed above)");
    }
    if (!model->registry().find(args.method, ddk::kMethod))
        throw host::UsageError("no method named '" + args.method + "' (ddhost run lists the methods)");

    std::ofstream trace;
    if (!args.trace_file.empty()) {
        trace.open(args.trace_file, std::ios::trunc);
        if (!trace) throw host::UsageError("cannot write the trace file '" + args.trace_file + "'");
    }
    auto session = open_session(*model, options, args.faults);

    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    host::MethodCallbacks callbacks;
    callbacks.acknowledge = [&](const std::string& prompt) {
        if (args.yes || args.no) {
            std::cout << prompt << "\n  " << (args.yes ? "confirmed (--yes)" : "cancelled (--no)") << '\n';
            return args.yes;
        }
        if (!terminal) {
            std::cout << prompt << "\n  cancelled: no terminal to ask on (use --yes or --no)\n";
            return false;
        }
        return ask(prompt);
    };
    callbacks.display = [](const std::string& text) { std::cout << text << '\n'; };
    if (trace) callbacks.trace = [&trace](const nlohmann::ordered_json& r) { trace << r.dump() << '\n'; };

    const host::CommandIndex index(*model);
    auto outcome = host::run_method_online(*model, *session, index, args.method, callbacks);
    session->close();
    if (trace.is_open() && !trace.flush())
        throw host::OutputError("cannot write the trace file '" + args.trace_file + "'");
    if (outcome.completed) {
        std::cout << args.method << ": completed\n";
        return 0;
    }
    std::cout << args.method << ": aborted (" << outcome.reason << ")\n";
    return 1;
}

}  // namespace

void add_run_commands(CLI::App& app, const Options& options, Subcommands& out) {
    auto args = std::make_shared<RunArgs>();
    auto* cmd = app.add_subcommand("run", "run one method of the device description against the device");
    cmd->add_option("METHOD", args->method, "method name, e.g. Reset_Config_changed_Flag (without: the methods are listed)");
    cmd->add_flag("--yes", args->yes, "confirm every prompt");
    cmd->add_flag("--no", args->no, "cancel at the first prompt");
    cmd->add_option("--trace", args->trace_file, "write every runtime call and send as JSON lines to this file");
    cmd->add_option("--fault", args->faults,
                    "simulator fault: CMD[.T][#PARAM][@N[+K|*]]=silent|comm[:BITS]|rc:CODE|delay:MS|garbled");
    args->settings.add_to(cmd);
    out.push_back({cmd, [&options, args] { return run(options, *args); }});
}

}  // namespace ddhost
