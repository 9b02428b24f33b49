// get, set, upload, download: reading and writing variables online or in a data set, and moving a
// whole configuration between the device and a data set file.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/views/json_view.hpp"
#include "host/views/menu_view.hpp"
#include "host/model/values.hpp"
#include "host/workflows/tasks.hpp"
#include "host/workflows/workflows.hpp"

namespace ddhost {

namespace {

struct WorkflowArgs {
    std::vector<std::string> items;  // names, or NAME=VALUE
    std::string dataset;
    std::string output;
    bool json = false;
    bool yes = false;
    std::vector<std::string> faults;
};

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

// Whether a progress bar line is open on the terminal (no newline after it yet).
bool g_progress_open = false;
// Where progress, notes and the methods' texts go: standard output, or standard error while
// standard output carries a data set.
std::ostream* g_status = &std::cout;
int g_status_fd = STDOUT_FILENO;

void status_to_stderr() {
    g_status = &std::cerr;
    g_status_fd = STDERR_FILENO;
}

host::WorkflowCallbacks callbacks_for(bool yes, bool progress = false) {
    host::WorkflowCallbacks cb;
    cb.method.acknowledge = [yes](const std::string& prompt) {
        *g_status << prompt << "\n  " << (yes ? "confirmed (--yes)" : "cancelled (no --yes)") << '\n';
        return yes;
    };
    cb.method.display = [](const std::string& text) { *g_status << text << '\n'; };
    cb.note = [](const std::string& line) {
        close_progress_line();
        *g_status << line << '\n';
    };
    if (!progress) return cb;
    const bool terminal = ::isatty(g_status_fd) != 0;
    cb.progress = [terminal](std::size_t done, std::size_t total, const std::string& what) {
        auto& out = *g_status;
        if (terminal) {
            // The bar fits the terminal's width (the counts and the name shortened first).
            struct winsize ws {};
            const std::size_t columns = ::ioctl(g_status_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
            const std::string count = " " + std::to_string(done) + "/" + std::to_string(total) + " ";
            const std::size_t room = columns > count.size() + 12 ? columns - count.size() - 3 : 10;
            const std::size_t width = std::min<std::size_t>(30, room / 2), filled = total ? done * width / total : width;
            const std::size_t name = room > width ? std::min<std::size_t>(32, room - width) : 0;
            out << '\r' << '[' << std::string(filled, '#') << std::string(width - filled, '.') << ']' << count
                << fmt::format("{:<{}}", what.substr(0, name), name) << std::flush;
            g_progress_open = done != total;
            if (done == total) out << '\n';
        } else {
            out << done << '/' << total << ' ' << what << '\n';
        }
    };
    return cb;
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

// A variable as a user knows it: its label (in English), else its name.
std::string shown_label(host::DeviceModel& model, const std::string& name) {
    const auto def = model.compute_variable(name);
    if (def && def->Label) {
        auto label = host::trim_blanks(host::localized(*def->Label, "en"));
        if (!label.empty()) return label;
    }
    return name;
}

// Says a note on a data set's names (those the component does not have are skipped).
void report_unknown(const std::string& note) {
    if (!note.empty()) std::cerr << "ddhost: note: " << note << '\n';
}

// Loads a data set for a command that works on it, refusing one of another device type or revision.
host::DataSet load_dataset_for(host::DeviceModel& model, const std::string& path) {
    auto data = host::load_dataset(path);
    report_unknown(host::take_dataset(model, data));
    return data;
}

int run_get(const Options& options, const WorkflowArgs& args) {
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
        host::read_for_display(*model, session.get(), index, args.items, callbacks_for(args.yes));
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
    auto model = host::load_model(options.component);
    host::Assignments assignments;
    for (const auto& item : args.items) assignments.push_back(split_assignment(item));
    std::vector<std::string> names;
    for (const auto& [n, _] : assignments)
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    const auto cb = callbacks_for(args.yes);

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
    if (to_stdout) status_to_stderr();
    const std::string where = args.output == "-" ? std::string("standard output") : args.output;
    if (!to_stdout) host::check_output_path(args.output, "the data set '" + args.output + "'");  // before the first transaction
    auto model = host::load_model(options.component);
    auto session = open_session(*model, options, args.faults);
    const auto start = wire_seconds(*session);
    host::CommandIndex index(*model);
    auto data = host::upload(*model, *session, index, callbacks_for(args.yes, true));
    session->close();
    if (to_stdout) {
        close_progress_line();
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
    auto& out = *g_status;
    out << "uploaded " << data.values.size() << " values to " << where;
    if (auto end = wire_seconds(*session)) out << fmt::format(" (wire time {:.1f} s at 1200 bit/s)", *end - *start);
    out << retries_note(*session) << '\n';
    return 0;
}

int run_download(const Options& options, const WorkflowArgs& args) {
    auto model = host::load_model(options.component);
    const auto data = host::load_dataset(args.dataset);
    report_unknown(host::unknown_names_note(host::unknown_names(*model, data)));
    auto session = open_session(*model, options, args.faults);
    const auto start = wire_seconds(*session);
    host::CommandIndex index(*model);
    auto summary = host::download(*model, *session, index, data, callbacks_for(args.yes, true));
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
    auto model = host::load_model(options.component);
    auto session = open_session(*model, options, args.faults);
    if (clear) {
        host::clear_config_changed(*model, *session, callbacks_for(args.yes));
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

// The trend: the variables of menuObserveTrend, read every `interval` seconds (on the simulated
// transmitter's virtual clock, which is moved on instead of waiting).
int run_watch(const Options& options, const WorkflowArgs& args, double interval, int count, bool csv) {
    if (!(interval > 0) || interval > 86400) throw host::UsageError("--interval must be more than 0 and at most 86400 seconds");
    auto model = host::load_model(options.component);
    auto session = open_session(*model, options, args.faults);
    host::CommandIndex index(*model);
    const auto names = host::trend_variables(*model);
    if (csv) {
        std::cout << "time";
        for (const auto& n : names) std::cout << ',' << n;
        std::cout << '\n';
    }
    // Each sample is stamped with the time it was taken: seconds since the first, on the device's
    // clock. Samples are due at whole intervals from the first (not an interval after the last read,
    // which would drift by the time the reads take).
    const auto start = std::chrono::steady_clock::now();
    const auto step = std::chrono::milliseconds(static_cast<long long>(interval * 1000));
    bool virtual_clock = false;
    for (int i = 0; count <= 0 || i < count; ++i) {
        if (i > 0) {
            // A trend of a given length against the simulated transmitter moves its clock on instead of
            // waiting; one without end follows real time, as against a device.
            if (count > 0 && session->transport().skip(step)) {
                virtual_clock = true;
            } else {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    start + i * step - std::chrono::steady_clock::now());
                if (wait.count() > 0) session->transport().idle(wait);
            }
        }
        const double t = virtual_clock ? i * interval
                                       : std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                                                        .count() * 1000) / 1000;
        if (i == 0) host::read_for_display(*model, session.get(), index, names);
        else host::read_variables(*model, *session, index, names);
        if (csv) {
            std::cout << fmt::format("{:g}", t);
            for (const auto& n : names) {
                const auto& v = model->values().get(n);
                std::cout << ',' << (v.is_number() ? fmt::format("{:g}", v.number()) : std::string());
            }
            std::cout << '\n';
        } else {
            std::cout << fmt::format("t={:g}s", t);
            for (const auto& n : names) std::cout << "  " << shown_label(*model, n) << ": " << host::trim_blanks(host::formatted_value(*model, n));
            std::cout << '\n';
        }
        std::cout.flush();
        if (!std::cout || std::ferror(stdout)) throw host::OutputError("cannot write the output");
    }
    session->close();
    return 0;
}

// lin: the linearisation table lives in the data set given with --dataset, else in the device (read
// first, written back after a change).
struct LinArgs {
    WorkflowArgs common;
    std::string action;
    std::vector<std::string> operands;
};

void print_lin(const std::vector<host::LinPoint>& table) {
    std::cout << " k      level     volume\n";
    for (std::size_t k = 0; k < table.size(); ++k)
        std::cout << fmt::format("{:2} {:10.3f} {:10.3f}\n", k, table[k].level, table[k].volume);
}

int run_lin(const Options& options, const LinArgs& args) {
    const auto& a = args.action;
    const std::size_t operands = a == "set" ? 3 : (a == "import" || a == "export") ? 1 : 0;
    if (args.operands.size() != operands)
        throw host::UsageError("lin " + a + " takes " + std::to_string(operands) + " operand(s)");
    if (a == "write" && args.common.dataset.empty()) throw host::UsageError("lin write needs --dataset FILE");
    if (a == "export") host::check_output_path(args.operands[0], "'" + args.operands[0] + "'");
    auto model = host::load_model(options.component);
    std::optional<host::DataSet> data;
    if (!args.common.dataset.empty()) data = load_dataset_for(*model, args.common.dataset);
    // The operands are read before anything is sent.
    int point = 0;
    host::LinPoint value;
    host::LinCsv csv;
    if (a == "set") {
        point = host::parse_lin_point(args.operands[0]);
        const auto level = host::parse_value(args.operands[1]), volume = host::parse_value(args.operands[2]);
        if (!level.is_number() || !volume.is_number())
            throw host::UsageError("lin set K LEVEL VOLUME: K an integer 0 to " + std::to_string(host::kLinPoints - 1) +
                                   ", LEVEL and VOLUME numbers");
        value = {level.number(), volume.number()};
    } else if (a == "import") {
        csv = host::read_lin_csv(args.operands[0]);
        if (csv.rows.empty()) throw host::UsageError(args.operands[0] + ": the table has no rows");
    }
    const auto cb = callbacks_for(args.common.yes, true);
    std::unique_ptr<host::Session> session;
    std::optional<host::CommandIndex> index;
    if (!data || a == "read" || a == "write") {
        session = open_session(*model, options, args.common.faults);
        index.emplace(*model);
        if (!data || a == "read") {
            const auto state = host::lin_state_words(host::lin_transfer(*model, *session, false, cb));
            std::cout << "read: " << state << '\n';
        }
    }
    // The table goes to the data set (saved to its file), else to the device.
    host::TableTarget target{session.get(), index ? &*index : nullptr, data ? &*data : nullptr, args.common.dataset};
    if (a == "set" || a == "import") {
        const auto stored = host::edit_and_store_table(*model, target, [&] {
            if (a == "set") return host::lin_edit_point(*model, point, value);
            // The file's units are the table's, or it is refused.
            host::check_lin_units(csv, host::lin_units(*model), args.operands[0]);
            return host::lin_edit_import(*model, csv.rows);
        }, cb);
        if (!data) std::cout << "write: " << host::lin_state_words(stored.state) << '\n';
    } else if (a == "write") {
        host::checked_table_edit(*model, target, [&] {
            host::check_lin_points(*model, host::lin_table(*model));
            host::check_lin_order(host::lin_table(*model));
            return std::vector<host::LinPoint>{};
        });
        const auto state = host::lin_state_words(host::lin_transfer(*model, *session, true, cb));
        std::cout << "write: " << state << '\n';
    } else if (a == "export") {
        // The header names the units the table is in (read first where the device holds them).
        host::LinUnits units;
        host::settle(*model, session.get(), index ? &*index : nullptr, "the table's units",
                     [&] { units = host::lin_units(*model); });
        host::write_lin_csv(args.operands[0], host::lin_table(*model), units);
    }
    if (a == "show" || a == "read" || a == "set") print_lin(host::lin_table(*model));
    if (session) session->close();
    return 0;
}

void add_faults(CLI::App* cmd, WorkflowArgs& args) {
    cmd->add_option("--fault", args.faults,
                    "simulator fault: CMD[.T][#PARAM][@N[+K|*]]=silent|comm[:BITS]|rc:CODE|delay:MS|garbled");
    cmd->add_flag("--yes", args.yes, "confirm prompts of the methods that run");
}

}  // namespace

void close_progress_line() {
    if (!g_progress_open) return;
    *g_status << '\n' << std::flush;
    g_progress_open = false;
}

void add_workflow_commands(CLI::App& app, const Options& options, Subcommands& out) {
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("get", "read variables from the device (or a data set) and print them");
        cmd->add_option("VARIABLE", args->items, "variable names")->required();
        cmd->add_flag("--json", args->json, "print JSON");
        cmd->add_option("--dataset", args->dataset, "read the values from this data set file instead")->check(file_name());
        add_faults(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_get(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("set", "check and write variables to the device (or a data set)");
        cmd->add_option("ASSIGNMENT", args->items, "NAME=VALUE ...")->required();
        cmd->add_flag("--json", args->json, "print JSON");
        cmd->add_option("--dataset", args->dataset, "change this data set file instead of the device")->check(file_name());
        add_faults(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_set(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("upload", "read the device's configuration into a data set file");
        cmd->add_option("-o,--output", args->output, "the data set file to write ('-': standard output)")
            ->required()
            ->check(file_name());
        add_faults(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_upload(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("download", "write a data set file's configuration to the device");
        cmd->add_option("FILE", args->dataset, "the data set file")->required()->check(file_name());
        add_faults(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_download(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto clear = std::make_shared<bool>(false);
        auto* cmd = app.add_subcommand("status", "the device status and the transmitter-specific status bytes");
        cmd->add_flag("--clear-changed", *clear, "reset the configuration-changed flag first");
        cmd->add_flag("--json", args->json, "print JSON");
        add_faults(cmd, *args);
        out.push_back({cmd, [&options, args, clear] { return run_status(options, *args, *clear); }});
    }
    {
        auto args = std::make_shared<LinArgs>();
        auto* cmd = app.add_subcommand("lin", "the linearisation table: show|read|write|set K LEVEL VOLUME|import CSV|export CSV");
        cmd->add_option("ACTION", args->action, "show, read, write, set, import or export")
            ->required()
            ->check(CLI::IsMember({"show", "read", "write", "set", "import", "export"}));
        cmd->add_option("OPERANDS", args->operands, "K LEVEL VOLUME for set, the CSV file for import and export");
        cmd->add_option("--dataset", args->common.dataset, "the table of this data set file instead of the device's")->check(file_name());
        add_faults(cmd, args->common);
        out.push_back({cmd, [&options, args] { return run_lin(options, *args); }});
    }
    {
        struct WatchArgs {
            WorkflowArgs common;
            double interval = 1.0;
            std::string count = "10";  // read here: an empty or negative count is an error, not 0
            bool csv = false;
        };
        auto args = std::make_shared<WatchArgs>();
        auto* cmd = app.add_subcommand("watch", "read the trend variables periodically");
        cmd->add_option("--interval", args->interval, "seconds between samples (default 1)");
        cmd->add_option("--count", args->count, "samples to take (default 10; 0 for no end)");
        cmd->add_flag("--csv", args->csv, "print comma-separated values with a header line");
        add_faults(cmd, args->common);
        out.push_back({cmd, [&options, args] {
                           const auto count = host::parse_value(args->count);
                           if (!count.is_int() || count.as_int() < 0 || count.as_int() > 1000000000)
                               throw host::UsageError("--count '" + args->count +
                                                      "': give a number of samples, or 0 for no end");
                           return run_watch(options, args->common, args->interval, static_cast<int>(count.as_int()),
                                            args->csv);
                       }});
    }
}

}  // namespace ddhost
