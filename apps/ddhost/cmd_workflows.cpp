// get, set, upload, download: reading and writing variables online or in a data set, and moving a
// whole configuration between the device and a data set file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "apps/ddhost/commands.hpp"
#include "device/faults.hpp"
#include "device/inprocess.hpp"
#include "host/values.hpp"
#include "host/workflows.hpp"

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

// Opens the device and adds the faults to the simulated transmitter.
std::unique_ptr<host::Session> open_with_faults(host::DeviceModel& model, const Options& options,
                                                const std::vector<std::string>& specs) {
    std::vector<device::Fault> faults;
    for (const auto& f : specs) {
        try {
            faults.push_back(device::parse_fault(f));
        } catch (const std::invalid_argument& e) {
            throw host::UsageError("--fault '" + f + "': " + e.what());
        }
    }
    auto session = open_session(model, options);
    if (!faults.empty()) {
        auto* sim = dynamic_cast<device::InProcessTransport*>(&session->transport());
        if (!sim) throw host::UsageError("--fault works with the simulated transmitter (--device sim) only");
        for (const auto& f : faults) sim->device().faults().add(f);
    }
    return session;
}

// The simulated link time so far, when the device is the simulated transmitter.
std::optional<double> wire_seconds(host::Session& session) {
    auto* sim = dynamic_cast<device::InProcessTransport*>(&session.transport());
    if (!sim) return std::nullopt;
    return std::chrono::duration<double>(sim->device().wire_total()).count();
}

host::WorkflowCallbacks callbacks_for(bool yes, bool progress = false) {
    host::WorkflowCallbacks cb;
    cb.method.acknowledge = [yes](const std::string& prompt) {
        std::cout << prompt << "\n  " << (yes ? "confirmed (--yes)" : "cancelled (no --yes)") << '\n';
        return yes;
    };
    cb.method.display = [](const std::string& text) { std::cout << text << '\n'; };
    cb.note = [](const std::string& line) { std::cout << line << '\n'; };
    if (!progress) return cb;
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    cb.progress = [terminal](std::size_t done, std::size_t total, const std::string& what) {
        if (terminal) {
            const std::size_t width = 30, filled = total ? done * width / total : width;
            std::cout << '\r' << '[' << std::string(filled, '#') << std::string(width - filled, '.') << "] "
                      << done << '/' << total << ' ' << fmt::format("{:<32}", what.substr(0, 32)) << std::flush;
            if (done == total) std::cout << '\n';
        } else {
            std::cout << done << '/' << total << ' ' << what << '\n';
        }
    };
    return cb;
}

std::pair<std::string, std::string> split_assignment(const std::string& item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) throw host::UsageError("'" + item + "' is no assignment NAME=VALUE");
    return {item.substr(0, eq), item.substr(eq + 1)};
}

void print_values(host::DeviceModel& model, const std::vector<std::string>& names, bool json) {
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& n : names) {
            const auto& v = model.values().get(n);
            nlohmann::ordered_json raw = nullptr;
            if (v.is_int()) raw = v.as_int();
            else if (v.is_real()) raw = v.as_real();
            else if (v.is_text()) raw = v.as_text();
            out[n] = {{"value", raw}, {"text", host::formatted_value(model, n)}};
        }
        std::cout << out.dump(2) << '\n';
        return;
    }
    for (const auto& n : names) std::cout << n << " = " << host::formatted_value(model, n) << '\n';
}

int run_get(const Options& options, const WorkflowArgs& args) {
    auto model = host::load_model(options.component);
    for (const auto& n : args.items)
        if (!model->registry().find(n, ddk::kVariable)) throw host::UsageError("no variable named '" + n + "'");
    if (!args.dataset.empty()) {
        host::apply_dataset(*model, host::load_dataset(args.dataset));
    } else {
        auto session = open_with_faults(*model, options, args.faults);
        host::CommandIndex index(*model);
        host::read_variables(*model, *session, index, args.items, callbacks_for(args.yes));
        session->close();
    }
    print_values(*model, args.items, args.json);
    return 0;
}

int run_set(const Options& options, const WorkflowArgs& args) {
    auto model = host::load_model(options.component);
    std::optional<host::DataSet> data;
    if (!args.dataset.empty()) {
        data = host::load_dataset(args.dataset);
        host::apply_dataset(*model, *data);
    }
    // Every assignment is checked before anything is sent or saved; each sees the ones before it.
    std::vector<std::pair<std::string, std::string>> assignments;
    {
        const auto saved = model->values();
        for (const auto& item : args.items) {
            assignments.push_back(split_assignment(item));
            model->values().set(assignments.back().first,
                                host::check_new_value(*model, assignments.back().first, assignments.back().second));
        }
        model->values() = saved;
    }
    const auto cb = callbacks_for(args.yes);
    std::vector<std::string> names;
    for (const auto& [n, _] : assignments)
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);

    if (data) {
        for (const auto& [name, text] : assignments)
            host::set_offline(*model, name, host::check_new_value(*model, name, text), cb);
        for (auto& [n, v] : data->values) v = model->values().get(n);
        for (const auto& n : names) data->set(n, model->values().get(n));
        host::save_dataset(*data, args.dataset);
    } else {
        auto session = open_with_faults(*model, options, args.faults);
        host::CommandIndex index(*model);
        for (const auto& [name, text] : assignments)
            host::set_online(*model, *session, index, name, host::check_new_value(*model, name, text), cb);
        session->close();
    }
    print_values(*model, names, args.json);
    return 0;
}

int run_upload(const Options& options, const WorkflowArgs& args) {
    auto model = host::load_model(options.component);
    auto session = open_with_faults(*model, options, args.faults);
    const auto start = wire_seconds(*session);
    host::CommandIndex index(*model);
    auto data = host::upload(*model, *session, index, callbacks_for(args.yes, true));
    host::save_dataset(data, args.output);
    session->close();
    std::cout << "uploaded " << data.values.size() << " values to " << args.output;
    if (auto end = wire_seconds(*session)) std::cout << fmt::format(" (wire time {:.1f} s at 1200 bit/s)", *end - *start);
    std::cout << '\n';
    return 0;
}

int run_download(const Options& options, const WorkflowArgs& args) {
    auto model = host::load_model(options.component);
    const auto data = host::load_dataset(args.dataset);
    auto session = open_with_faults(*model, options, args.faults);
    const auto start = wire_seconds(*session);
    host::CommandIndex index(*model);
    auto summary = host::download(*model, *session, index, data, callbacks_for(args.yes, true));
    session->close();
    std::cout << "download: " << summary.written << " written, " << summary.unchanged << " unchanged, "
              << summary.refused << " refused";
    if (auto end = wire_seconds(*session)) std::cout << fmt::format("; wire time {:.1f} s at 1200 bit/s", *end - *start);
    std::cout << '\n';
    return summary.refused ? 1 : 0;
}

int run_status(const Options& options, const WorkflowArgs& args, bool clear) {
    auto model = host::load_model(options.component);
    auto session = open_with_faults(*model, options, args.faults);
    if (clear) {
        host::clear_config_changed(*model, *session, callbacks_for(args.yes));
        std::cout << "configuration-changed flag reset\n";
    }
    const auto names = host::read_status(*model, *session);
    session->close();
    print_values(*model, names, args.json);
    return 0;
}

// The trend: the variables of menuObserveTrend, read every `interval` seconds (on the simulated
// transmitter's virtual clock, which is moved on instead of waiting).
int run_watch(const Options& options, const WorkflowArgs& args, double interval, int count, bool csv) {
    if (interval <= 0) throw host::UsageError("--interval must be positive");
    auto model = host::load_model(options.component);
    auto session = open_with_faults(*model, options, args.faults);
    host::CommandIndex index(*model);
    const auto names = host::menu_variables(*model, "menuObserveTrend");
    auto* sim = dynamic_cast<device::InProcessTransport*>(&session->transport());
    if (csv) {
        std::cout << "time";
        for (const auto& n : names) std::cout << ',' << n;
        std::cout << '\n';
    }
    for (int i = 0; count <= 0 || i < count; ++i) {
        if (i > 0) {
            const auto step = std::chrono::microseconds(static_cast<long long>(interval * 1e6));
            if (sim) sim->device().clock().advance(step);
            else ::usleep(static_cast<useconds_t>(step.count()));
        }
        host::read_variables(*model, *session, index, names);
        const double t = i * interval;
        if (csv) {
            std::cout << fmt::format("{:g}", t);
            for (const auto& n : names) {
                const auto& v = model->values().get(n);
                std::cout << ',' << (v.is_number() ? fmt::format("{:g}", v.number()) : std::string());
            }
            std::cout << '\n';
        } else {
            std::cout << fmt::format("t={:g}s", t);
            for (const auto& n : names) std::cout << "  " << n << '=' << host::formatted_value(*model, n);
            std::cout << '\n';
        }
        std::cout.flush();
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
    auto model = host::load_model(options.component);
    std::optional<host::DataSet> data;
    if (!args.common.dataset.empty()) {
        data = host::load_dataset(args.common.dataset);
        host::apply_dataset(*model, *data);
    }
    // The new table, checked before anything is sent or saved.
    std::optional<std::vector<host::LinPoint>> change;
    if (a == "set") {
        const auto k = host::parse_value(args.operands[0]);
        const auto level = host::parse_value(args.operands[1]), volume = host::parse_value(args.operands[2]);
        if (!k.is_int() || !level.is_number() || !volume.is_number())
            throw host::UsageError("lin set K LEVEL VOLUME: K an integer 0 to 31, LEVEL and VOLUME numbers");
        host::set_lin_point(*model, static_cast<int>(k.as_int()), {level.number(), volume.number()});
    } else if (a == "import") {
        auto rows = host::read_lin_csv(args.operands[0]);
        host::check_lin_table(rows);
        change = rows;
    }
    const auto cb = callbacks_for(args.common.yes, true);
    std::unique_ptr<host::Session> session;
    if (!data || a == "read" || a == "write") {
        session = open_with_faults(*model, options, args.common.faults);
        if (!data || a == "read") {
            std::vector<std::pair<std::string, ddk::Value>> edits;
            for (const auto& name : {std::string("LEInputLevelManual_1_"), std::string("LE_InputVolume_1_")})
                for (int k = 0; k < host::kLinPoints; ++k)
                    edits.emplace_back(name + std::to_string(k), model->values().get(name + std::to_string(k)));
            const auto state = host::lin_transfer(*model, *session, false, cb);
            std::cout << "read: " << state << '\n';
            if (a == "set")  // the point set above goes over the table read
                for (const auto& [n, v] : edits)
                    if (n.ends_with("_" + args.operands[0])) model->values().set(n, v);
        }
    }
    if (change)
        for (std::size_t k = 0; k < change->size(); ++k) host::set_lin_point(*model, static_cast<int>(k), (*change)[k]);
    if (a == "set" || a == "import") {
        if (data) {
            for (auto& [n, v] : data->values) v = model->values().get(n);
            for (int k = 0; k < host::kLinPoints; ++k)
                for (const auto& name : {std::string("LEInputLevelManual_1_"), std::string("LE_InputVolume_1_")})
                    data->set(name + std::to_string(k), model->values().get(name + std::to_string(k)));
            host::save_dataset(*data, args.common.dataset);
        } else {
            const auto state = host::lin_transfer(*model, *session, true, cb);
            std::cout << "write: " << state << '\n';
        }
    } else if (a == "write") {
        const auto state = host::lin_transfer(*model, *session, true, cb);
            std::cout << "write: " << state << '\n';
    } else if (a == "export") {
        host::write_lin_csv(args.operands[0], host::lin_table(*model));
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

void add_workflow_commands(CLI::App& app, const Options& options, Subcommands& out) {
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("get", "read variables from the device (or a data set) and print them");
        cmd->add_option("VARIABLE", args->items, "variable names")->required();
        cmd->add_flag("--json", args->json, "print JSON");
        cmd->add_option("--dataset", args->dataset, "read the values from this data set file instead");
        add_faults(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_get(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("set", "check and write variables to the device (or a data set)");
        cmd->add_option("ASSIGNMENT", args->items, "NAME=VALUE ...")->required();
        cmd->add_flag("--json", args->json, "print JSON");
        cmd->add_option("--dataset", args->dataset, "change this data set file instead of the device");
        add_faults(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_set(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("upload", "read the device's configuration into a data set file");
        cmd->add_option("-o,--output", args->output, "the data set file to write")->required();
        add_faults(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_upload(options, *args); }});
    }
    {
        auto args = std::make_shared<WorkflowArgs>();
        auto* cmd = app.add_subcommand("download", "write a data set file's configuration to the device");
        cmd->add_option("FILE", args->dataset, "the data set file")->required();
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
        cmd->add_option("--dataset", args->common.dataset, "the table of this data set file instead of the device's");
        add_faults(cmd, args->common);
        out.push_back({cmd, [&options, args] { return run_lin(options, *args); }});
    }
    {
        struct WatchArgs {
            WorkflowArgs common;
            double interval = 1.0;
            int count = 10;
            bool csv = false;
        };
        auto args = std::make_shared<WatchArgs>();
        auto* cmd = app.add_subcommand("watch", "read the trend variables periodically");
        cmd->add_option("--interval", args->interval, "seconds between samples (default 1)");
        cmd->add_option("--count", args->count, "samples to take (default 10; 0 for no end)");
        cmd->add_flag("--csv", args->csv, "print comma-separated values with a header line");
        add_faults(cmd, args->common);
        out.push_back({cmd, [&options, args] {
                           return run_watch(options, args->common, args->interval, args->count, args->csv);
                       }});
    }
}

}  // namespace ddhost
