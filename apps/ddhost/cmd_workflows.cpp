// get, set, upload, download, status: reading and writing variables online or in a data set, and
// moving a whole configuration between the device and a data set file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "apps/ddhost/progress.hpp"
#include "apps/ddhost/workflow_commands.hpp"
#include "host/views/json_view.hpp"
#include "host/views/menu_view.hpp"
#include "host/model/values.hpp"
#include "host/workflows/tasks.hpp"
#include "host/workflows/workflows.hpp"

namespace ddhost {

namespace {

// The simulated link time so far, when the device is the simulated transmitter.
std::optional<double> wire_seconds(host::Session& session) {
    const auto t = session.transport().wire_time();
    if (!t) return std::nullopt;
    return t->count();
}

// "; 2 retries" when transactions had to be sent again, "; session re-opened 1 time" when a lost
// session was opened again.
std::string retries_note(const host::Session& session) {
    const int n = session.retries();
    const int r = session.reopens();
    std::string note = n == 0 ? std::string() : fmt::format("; {} retr{}", n, n == 1 ? "y" : "ies");
    if (r > 0) note += fmt::format("; session re-opened {} time{}", r, r == 1 ? "" : "s");
    return note;
}

std::pair<std::string, std::string> split_assignment(const std::string& item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) throw host::UsageError("'" + item + "' is no assignment NAME=VALUE");
    return {item.substr(0, eq), item.substr(eq + 1)};
}

// A value as get prints it; a variable the host holds no value of is said to be unknown.
std::string shown_value(host::DeviceModel& model, const std::string& name, bool offline) {
    if (model.values().origin(name) == host::Origin::Unknown)
        return offline ? "(unknown: not in the data set)" : "(unknown: not read)";
    return host::formatted_value(model, name);
}

void print_values(host::DeviceModel& model, const std::vector<std::string>& names, bool json, bool offline = false) {
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& n : names) {
            const auto& v = model.values().get(n);
            const auto raw = host::value_json(v);
            const auto unit = host::unit_text(model, n);
            out[n] = {{"value", raw},
                      {"text", shown_value(model, n, offline)},
                      {"unit", unit.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(unit)}};
        }
        std::cout << out.dump(2) << '\n';
        return;
    }
    for (const auto& n : names) std::cout << n << " = " << shown_value(model, n, offline) << '\n';
}

// Says a note on a data set's names (those the component does not have are skipped).
void report_unknown(const std::string& note) {
    if (!note.empty()) std::cerr << "ddhost: note: " << note << '\n';
}

int run_get(const Options& options, const WorkflowArgs& args) {
    StatusOutput status;
    auto model = host::load_model(options.component);
    for (const auto& n : args.items)
        if (!model->registry().find(n, ddk::kVariable)) throw host::UsageError("no variable named '" + n + "'");
    const bool offline = !args.dataset.empty();
    if (offline) {
        load_dataset_for(*model, args.dataset);
        // A unit or format that depends on a value the data set lacks is said, not guessed.
        for (const auto& n : args.items)
            if (model->values().origin(n) != host::Origin::Unknown)
                host::settle(*model, nullptr, nullptr, n, [&] { host::formatted_value(*model, n); });
    } else {
        auto session = open_session(*model, options, args.faults);
        host::CommandIndex index(*model);
        host::read_for_display(*model, session.get(), index, args.items, status.callbacks(args.yes));
        session->close();
    }
    print_values(*model, args.items, args.json, offline);
    return 0;
}

// After a new polling address was written: how to reach the device next time.
void tell_new_address(host::DeviceModel& model, const Options& options, const std::vector<std::string>& written) {
    if (!options.tag.empty()) return;
    if (const auto a = host::moved_polling_address(model, written, options.address))
        std::cerr << "ddhost: note: the device now answers at polling address " << *a
                  << " (its unique address is unchanged): reach it with --address " << *a
                  << ", or by its tag with --tag TAG; 'ddhost scan' lists the devices that answer\n";
}

int run_set(const Options& options, const WorkflowArgs& args) {
    StatusOutput status;
    auto model = host::load_model(options.component);
    host::Assignments assignments;
    for (const auto& item : args.items) assignments.push_back(split_assignment(item));
    std::vector<std::string> names;
    for (const auto& [n, _] : assignments)
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    const auto cb = status.callbacks(args.yes);

    if (!args.dataset.empty()) {
        auto data = load_dataset_for(*model, args.dataset);
        host::set_assignments_offline(*model, data, assignments, cb);
        host::save_dataset(data, args.dataset);
        print_values(*model, names, args.json, true);
        return 0;
    }
    auto session = open_session(*model, options, args.faults);
    host::CommandIndex index(*model);
    // A polling address other than 0 puts the device in multidrop mode, said before it is written.
    const auto report = host::set_with_warnings(*model, *session, index, assignments, cb,
                                                [](const std::string& w) { std::cerr << "ddhost: warning: " << w << '\n'; });
    session->close();
    tell_new_address(*model, options, report.written);
    if (!report.error.empty()) {
        std::cerr << "ddhost: " << report.error << '\n';
        std::cerr << "ddhost: written: " << (report.written.empty() ? "none" : fmt::format("{}", fmt::join(report.written, ", ")))
                  << "; not written: " << fmt::format("{}", fmt::join(report.not_written, ", ")) << '\n';
        print_values(*model, report.written, args.json);
        return 1;
    }
    print_values(*model, names, args.json);
    return 0;
}

// Whether an output path is the standard output: "-", or another name of what it is open on
// (/dev/stdout, /proc/self/fd/1).
bool is_standard_output(const std::string& path) {
    if (path == "-") return true;
    struct stat named {}, out {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino;
}

int run_upload(const Options& options, const WorkflowArgs& args) {
    // A data set on standard output is all that goes there: progress and the summary go to
    // standard error.
    const bool to_stdout = is_standard_output(args.output);
    StatusOutput status(to_stdout);
    const std::string where = args.output == "-" ? std::string("standard output") : args.output;
    if (!to_stdout) host::check_output_path(args.output, "the data set '" + args.output + "'");  // before the first transaction
    auto model = host::load_model(options.component);
    auto session = open_session(*model, options, args.faults);
    const auto start = wire_seconds(*session);
    host::CommandIndex index(*model);
    auto data = host::upload(*model, *session, index, status.callbacks(args.yes, true));
    session->close();
    if (to_stdout) {
        status.close_line();
        errno = 0;
        std::cout << data.to_json().dump(2) << '\n' << std::flush;
        if (!std::cout || std::ferror(stdout))
            throw host::OutputError("cannot write the data set to " + where + ": " + std::strerror(errno ? errno : EIO) +
                                    " (the device was read, nothing was changed)");
    } else {
        try {
            host::save_dataset(data, args.output);
        } catch (const host::OutputError& e) {
            throw host::OutputError(std::string(e.what()) + " (the device was read, nothing was changed)");
        }
    }
    auto& out = status.out();
    out << "uploaded " << data.values.size() << " values to " << where;
    if (auto end = wire_seconds(*session)) out << fmt::format(" (wire time {:.1f} s at 1200 bit/s)", *end - *start);
    out << retries_note(*session) << '\n';
    return 0;
}

int run_download(const Options& options, const WorkflowArgs& args) {
    StatusOutput status;
    auto model = host::load_model(options.component);
    const auto data = host::load_dataset(args.dataset);
    report_unknown(host::unknown_names_note(host::unknown_names(*model, data)));
    auto session = open_session(*model, options, args.faults);
    const auto start = wire_seconds(*session);
    host::CommandIndex index(*model);
    auto summary = host::download(*model, *session, index, data, status.callbacks(args.yes, true));
    session->close();
    std::cout << "download: " << summary.written << " written, " << summary.unchanged << " unchanged, "
              << summary.refused << " refused";
    if (auto end = wire_seconds(*session)) std::cout << fmt::format("; wire time {:.1f} s at 1200 bit/s", *end - *start);
    std::cout << retries_note(*session);
    if (summary.table_written)
        std::cout << "; table: " << host::kLinPoints << " points written, " << summary.table_points_changed << " changed";
    std::cout << '\n';
    if (!summary.mismatches.empty()) {
        std::cerr << "ddhost: the device does not hold the data set's values after the download ("
                  << summary.mismatches.size() << " differ):\n";
        for (const auto& m : summary.mismatches) std::cerr << "  " << m << '\n';
    } else {
        std::cout << "verified: the device holds the data set's values (read back)\n";
    }
    return summary.refused || !summary.mismatches.empty() ? 1 : 0;
}

int run_status(const Options& options, const WorkflowArgs& args, bool clear) {
    StatusOutput status;
    auto model = host::load_model(options.component);
    auto session = open_session(*model, options, args.faults);
    if (clear) {
        host::clear_config_changed(*model, *session, status.callbacks(args.yes));
        std::cout << "configuration-changed flag reset\n";
    }
    const auto names = host::read_status(*model, *session);
    session->close();
    if (args.json) {
        print_values(*model, names, true);
        return 0;
    }
    // Shown by label; the JSON keeps the names.
    for (const auto& n : names) std::cout << shown_label(*model, n) << ": " << shown_value(*model, n, false) << '\n';
    return 0;
}

}  // namespace

void add_fault_and_yes_flags(CLI::App* cmd, WorkflowArgs& args) {
    cmd->add_option("--fault", args.faults,
                    "simulator fault: CMD[.T][#PARAM][@N[+K|*]]=silent|comm[:BITS]|rc:CODE|delay:MS|garbled");
    cmd->add_flag("--yes", args.yes, "confirm prompts of the methods that run");
}

std::string shown_label(host::DeviceModel& model, const std::string& name) {
    const auto def = model.compute_variable(name);
    if (def && def->Label) {
        auto label = host::trim_blanks(host::localized(*def->Label, "en"));
        if (!label.empty()) return label;
    }
    return name;
}

host::DataSet load_dataset_for(host::DeviceModel& model, const std::string& path) {
    auto data = host::load_dataset(path);
    report_unknown(host::take_dataset(model, data));
    return data;
}

void add_workflow_commands(CLI::App& app, const Options& options, Subcommands& out) {
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("get", "read variables from the device (or a data set) and print them");
        cmd->add_option("VARIABLE", args->items, "variable names")->required();
        cmd->add_flag("--json", args->json, "print JSON");
        cmd->add_option("--dataset", args->dataset, "read the values from this data set file instead")->check(file_name());
        add_fault_and_yes_flags(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_get(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("set", "check and write variables to the device (or a data set)");
        cmd->add_option("ASSIGNMENT", args->items, "NAME=VALUE ...")->required();
        cmd->add_flag("--json", args->json, "print JSON");
        cmd->add_option("--dataset", args->dataset, "change this data set file instead of the device")->check(file_name());
        add_fault_and_yes_flags(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_set(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("upload", "read the device's configuration into a data set file");
        cmd->add_option("-o,--output", args->output, "the data set file to write ('-': standard output)")
            ->required()
            ->check(file_name());
        add_fault_and_yes_flags(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_upload(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("download", "write a data set file's configuration to the device");
        cmd->add_option("FILE", args->dataset, "the data set file")->required()->check(file_name());
        add_fault_and_yes_flags(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_download(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto clear = std::make_shared<bool>(false);
        auto* cmd = app.add_subcommand("status", "the device status and the transmitter-specific status bytes");
        cmd->add_flag("--clear-changed", *clear, "reset the configuration-changed flag first");
        cmd->add_flag("--json", args->json, "print JSON");
        add_fault_and_yes_flags(cmd, *args);
        out.push_back({cmd, [&options, args, clear] { return run_status(options, *args, *clear); }});
    }
    add_lin_command(app, options, out);
    add_watch_command(app, options, out);
}

}  // namespace ddhost
