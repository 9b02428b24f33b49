// compare and plan: how the device and a data set (or two data sets) differ, and what a download
// of a data set would write, before anything is written.
#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/workflows/download_plan.hpp"
#include "host/views/json_view.hpp"

namespace ddhost {

namespace {

struct CompareArgs {
    std::vector<std::string> files;
    std::string language = "en";
    bool json = false;
    std::vector<std::string> faults;
};

host::DataSet compare_load(host::DeviceModel& model, const std::string& path) {
    auto data = host::load_dataset(path);
    host::check_dataset_for_model(model, data);
    return data;
}

int run_compare(const Options& options, const CompareArgs& args) {
    if (args.files.empty() || args.files.size() > 2) throw host::UsageError("compare takes one or two data set files");
    auto model = host::load_model(options.component);
    const auto first = compare_load(*model, args.files[0]);
    std::vector<host::ValueDifference> diffs;
    std::string left = "device", right = args.files[0];
    if (args.files.size() == 2) {
        const auto second = compare_load(*model, args.files[1]);
        diffs = host::compare_datasets(*model, first, second, args.language);
        left = args.files[0];
        right = args.files[1];
    } else {
        auto session = open_session(*model, options, args.faults);
        const host::CommandIndex index(*model);
        diffs = host::compare_with_device(*model, *session, index, first, args.language);
        session->close();
    }
    if (args.json) {
        std::cout << host::differences_json(left, right, diffs).dump(2, ' ', false, host::Json::error_handler_t::replace) << '\n';
        return 0;
    }
    for (const auto& d : diffs)
        std::cout << d.name << " (" << d.label << "): " << left << ' ' << d.left << ", " << right << ' ' << d.right << '\n';
    std::cout << diffs.size() << " difference" << (diffs.size() == 1 ? "" : "s") << '\n';
    return 0;
}

int run_plan(const Options& options, const CompareArgs& args) {
    if (args.files.size() != 1) throw host::UsageError("plan takes one data set file");
    auto model = host::load_model(options.component);
    const auto data = host::load_dataset(args.files[0]);
    auto session = open_session(*model, options, args.faults);
    const host::CommandIndex index(*model);
    const auto plan = host::plan_download(*model, *session, index, data, args.language);
    session->close();
    if (args.json) {
        std::cout << host::plan_json(plan).dump(2, ' ', false, host::Json::error_handler_t::replace) << '\n';
        return 0;
    }
    std::size_t writes = 0, unchanged = 0, left_out = 0;
    // What is left out, grouped by the reason, in the order the reasons first come.
    std::vector<std::pair<std::string, std::vector<std::string>>> reasons;
    for (const auto& e : plan.entries) {
        switch (e.action) {
            case host::PlanEntry::Action::Write:
                ++writes;
                std::cout << "write: " << e.name << ": " << e.device << " -> " << e.wanted << '\n';
                break;
            case host::PlanEntry::Action::Unchanged: ++unchanged; break;
            case host::PlanEntry::Action::LeftOut: {
                ++left_out;
                auto it = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == e.reason; });
                if (it == reasons.end()) reasons.push_back({e.reason, {e.name}});
                else it->second.push_back(e.name);
                break;
            }
        }
    }
    for (const auto& [why, names] : reasons) {
        std::cout << "left out (" << why << "): " << names.size() << ':';
        for (std::size_t i = 0; i < names.size() && i < 6; ++i) std::cout << (i ? ", " : " ") << names[i];
        std::cout << (names.size() > 6 ? ", ..." : "") << '\n';
    }
    for (const auto& w : plan.warnings) std::cout << "warning: " << w << '\n';
    for (const auto& f : plan.faults) std::cout << "bad value: " << f << '\n';
    std::cout << "plan: " << writes << " to write, " << unchanged << " unchanged, " << left_out << " left out"
              << (plan.faults.empty() ? "" : "; the download would refuse the data set (bad values)") << '\n';
    return plan.faults.empty() ? 0 : kUsageError;
}

void add_compare_options(CLI::App* cmd, CompareArgs& args) {
    cmd->add_option("--lang", args.language, "language of the labels (default en)");
    cmd->add_flag("--json", args.json, "print JSON");
    cmd->add_option("--fault", args.faults,
                    "simulator fault: CMD[.T][#PARAM][@N[+K|*]]=silent|comm[:BITS]|rc:CODE|delay:MS|garbled");
}

}  // namespace

void add_compare_commands(CLI::App& app, const Options& options, Subcommands& out) {
    {
        auto args = std::make_shared<CompareArgs>();
        auto* cmd = app.add_subcommand("compare", "the device (read now) against a data set, or two data sets");
        cmd->add_option("FILE", args->files, "one data set (against the device) or two")->required()->check(file_name());
        add_compare_options(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_compare(options, *args); }});
    }
    {
        auto args = std::make_shared<CompareArgs>();
        auto* cmd = app.add_subcommand("plan", "what a download of a data set would write, leave unchanged and leave out");
        cmd->add_option("FILE", args->files, "the data set file")->required()->check(file_name());
        add_compare_options(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_plan(options, *args); }});
    }
}

}  // namespace ddhost
