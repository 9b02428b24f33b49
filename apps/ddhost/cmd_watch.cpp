// watch: the trend variables read periodically, as text or CSV.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "apps/ddhost/workflow_commands.hpp"
#include "host/model/values.hpp"
#include "host/workflows/tasks.hpp"

namespace ddhost {

namespace {

// The trend: the variables of menuObserveTrend, read every `interval` seconds (on the simulated
// transmitter's virtual clock, which is moved on instead of waiting).
int run_watch(const Options& options, const WorkflowArgs& args, double interval, int count, bool csv) {
    if (!(interval > 0) || interval > 86400) throw host::UsageError("--interval must be more than 0 and at most 86400 seconds");
    auto model = host::load_model(options.component);
    auto session = open_session(*model, options, args.faults);
    const auto names = host::trend_variables(*model);
    // The values one reply carries together are read with it.
    const auto index = host::CommandIndex(*model).reading_together(names);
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

}  // namespace

void add_watch_command(CLI::App& app, const Options& options, Subcommands& out) {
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
    add_fault_and_yes_flags(cmd, args->common);
    out.push_back({cmd, [&options, args] {
                       const auto count = host::parse_value(args->count);
                       if (!count.is_int() || count.as_int() < 0 || count.as_int() > 1000000000)
                           throw host::UsageError("--count '" + args->count +
                                                  "': give a number of samples, or 0 for no end");
                       return run_watch(options, args->common, args->interval, static_cast<int>(count.as_int()),
                                        args->csv);
                   }});
}

}  // namespace ddhost
