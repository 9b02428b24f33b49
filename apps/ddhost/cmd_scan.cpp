// scan: the devices on a line, by polling address.
#include <unistd.h>

#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/sim/connect.hpp"
#include "host/link/scan.hpp"

namespace ddhost {

namespace {

struct ScanArgs {
    int to = 15;
    bool json = false;
};

int run_scan(const Options& options, const ScanArgs& args) {
    if (!options.tag.empty()) throw host::UsageError("scan polls every address; --tag does not go with it");
    auto model = host::load_model(options.component);
    const auto described = host::described_device(*model);
    auto transport = host::parse_device_url(device_url(options))->open(connect_options(options));
    host::ScanOptions scan;
    scan.last = static_cast<std::uint8_t>(args.to);
    scan.retries = options.retries;
    host::apply_link_framing(*transport, scan);
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    scan.note = [](const std::string& line) { std::cerr << "ddhost: scan: " << line << '\n'; };
    std::vector<host::FoundDevice> found;
    scan.progress = [&](std::uint8_t address, std::size_t done, std::size_t total) {
        if (done == total) {
            if (terminal) std::cerr << '\r' << std::string(60, ' ') << '\r';
            return;
        }
        const auto line = fmt::format("scanning polling address {} ({} of {})", address, done + 1, total);
        if (terminal)
            std::cerr << '\r' << line << std::flush;
        else if (address % 8 == 0)
            std::cerr << "ddhost: " << line << '\n';
    };
    found = host::scan(*transport, described, scan);
    transport->close();
    if (args.json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& d : found)
            list.push_back({{"polling_address", d.polling_address},
                            {"manufacturer", d.identity.universal_revision >= 6 ? d.identity.manufacturer_code
                                                                               : d.identity.manufacturer},
                            {"device_type", d.identity.universal_revision >= 6 ? d.identity.expanded_device_type
                                                                              : d.identity.device_type},
                            {"device_id", d.identity.device_id},
                            {"universal_revision", d.identity.universal_revision},
                            {"device_revision", d.identity.device_revision},
                            {"tag", d.tag ? nlohmann::ordered_json(*d.tag) : nlohmann::ordered_json(nullptr)},
                            {"served", d.served}});
        std::cout << list.dump(2) << '\n';
        return 0;
    }
    if (found.empty()) {
        std::cout << fmt::format("no device answers at polling addresses 0 to {}\n", args.to);
        return 0;
    }
    std::cout << "addr  manufacturer  type    device id  HART  rev  tag       served\n";
    for (const auto& d : found) {
        const auto& i = d.identity;
        std::cout << fmt::format("{:>4}  0x{:<10X}  0x{:<4X}  0x{:06X}   {:>4}  {:>3}  {:<8}  {}\n", d.polling_address,
                                 i.universal_revision >= 6 ? i.manufacturer_code : i.manufacturer,
                                 i.universal_revision >= 6 ? i.expanded_device_type : i.device_type, i.device_id,
                                 i.universal_revision, i.device_revision, d.tag ? *d.tag : std::string("?"),
                                 d.served ? "yes" : "no");
    }
    return 0;
}

}  // namespace

void add_scan_commands(CLI::App& app, const Options& options, Subcommands& out) {
    auto args = std::make_shared<ScanArgs>();
    auto* scan = app.add_subcommand("scan", "poll the line's addresses with command 0 and list the devices that answer");
    scan->add_option("--to", args->to, "the last polling address: 15 (default) or 63")->check(CLI::IsMember({15, 63}));
    scan->add_flag("--json", args->json, "print the devices as a JSON list");
    out.push_back({scan, [&options, args] { return run_scan(options, *args); }});
}

}  // namespace ddhost
