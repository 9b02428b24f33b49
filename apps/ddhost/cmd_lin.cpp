// lin: the linearisation table, shown, read, written, edited, imported and exported, in the device
// or in a data set.
#include <iostream>

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "apps/ddhost/progress.hpp"
#include "apps/ddhost/workflow_commands.hpp"
#include "host/model/values.hpp"
#include "host/workflows/tasks.hpp"

namespace ddhost {

namespace {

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
    StatusOutput status;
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
    const auto cb = status.callbacks(args.common.yes, true);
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

}  // namespace

void add_lin_command(CLI::App& app, const Options& options, Subcommands& out) {
    auto args = std::make_shared<LinArgs>();
    auto* cmd = app.add_subcommand("lin", "the linearisation table: show|read|write|set K LEVEL VOLUME|import CSV|export CSV");
    cmd->add_option("ACTION", args->action, "show, read, write, set, import or export")
        ->required()
        ->check(CLI::IsMember({"show", "read", "write", "set", "import", "export"}));
    cmd->add_option("OPERANDS", args->operands, "K LEVEL VOLUME for set, the CSV file for import and export");
    cmd->add_option("--dataset", args->common.dataset, "the table of this data set file instead of the device's")->check(file_name());
    add_fault_and_yes_flags(cmd, args->common);
    out.push_back({cmd, [&options, args] { return run_lin(options, *args); }});
}

}  // namespace ddhost
