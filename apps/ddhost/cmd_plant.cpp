// plant scan|list|backup|drift, history, diff, restore, approve: the plant's devices, their stored
// configurations and the approved baselines, kept in the store that --db names.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "apps/ddhost/commands.hpp"
#include "apps/ddhost/progress.hpp"
#include "hart/net.hpp"
#include "host/plant/backup.hpp"
#include "host/plant/drift.hpp"
#include "host/plant/inventory.hpp"
#include "host/plant/restore.hpp"
#include "host/plant/versions.hpp"
#include "host/sim/connect.hpp"
#include "host/store/store.hpp"
#include "host/workflows/audit.hpp"
#include "host/workflows/tasks.hpp"
#include "host/workflows/workflows.hpp"

namespace ddhost {

namespace {

// Exit status of `plant drift` when no device drifted but one could not be checked.
constexpr int kNotChecked = 4;
// Devices worked at once at most: a thread and a connection each (a plant's gateways serve
// every device on its own loop at the same time).
constexpr int kMaxJobs = 1024;

// Each job holds a connection open: the process's limit of open files is raised to what `jobs`
// need when it is lower, as far as the system lets it; a warning says when it stays too low
// (those jobs then fail to connect, named in the summary).
void fit_open_files(int jobs) {
    const std::size_t needed = static_cast<std::size_t>(jobs) + 64;
    if (const auto limit = hart::net::raise_open_files(needed); limit < needed)
        std::cerr << "ddhost: warning: the system lets this process open " << limit << " files, too few for " << jobs
                  << " jobs; use fewer --jobs\n";
}

struct PlantArgs {
    std::vector<std::string> items;  // connections, tags or version references
    std::string plant_file;
    int to = 15;
    int jobs = 4;
    bool json = false;
    bool yes = false;
    std::string language = "en";
};

// Lines said while several jobs work: whole lines, one at a time.
void say(const std::string& line) {
    static std::mutex m;
    const std::lock_guard lock(m);
    close_progress_line();
    std::cerr << "ddhost: " << line << '\n';
}

host::plant::Connector connector(const Options& options) {
    if (!options.serial.empty())
        throw host::UsageError("the plant's connections carry their own serial settings (serial:PATH,baud=...)");
    return plant_connector(options);
}

void refuse_device_options(const Options& options, const char* command) {
    if (!options.tag.empty() || options.address != 0 || options.device != "sim")
        throw host::UsageError(std::string(command) +
                               " reaches each device where the inventory found it: --device, --address and --tag do not go with it");
}

}  // namespace

host::plant::Connector plant_connector(const Options& options) {
    host::plant::Connector c;
    // One load of the component for all the devices; each device gets its own model on it.
    c.load_model = host::shared_model_loader(options.component);
    c.open_transport = [&options](const std::string& url) {
        return host::parse_device_url(url)->open(connect_options(options));
    };
    c.open_session = [&options](host::DeviceModel& model, const std::string& url, const host::SessionOptions& given) {
        auto session = given;
        session.on_retry = [url, address = int{given.polling_address}](const std::string& line) {
            say(fmt::format("retry: {}#{}: {}", url, address, line));
        };
        return host::open_session(model, url, session, {}, connect_options(options));
    };
    c.retries = options.retries;
    return c;
}

namespace {

std::vector<std::string> plant_connections(const PlantArgs& args) {
    if (!args.items.empty()) {
        if (!args.plant_file.empty()) throw host::UsageError("give the connections or --plant FILE, not both");
        return args.items;
    }
    if (!args.plant_file.empty()) return host::plant::read_plant_file(args.plant_file);
    if (std::filesystem::exists("plant.json")) return host::plant::read_plant_file("plant.json");
    throw host::UsageError("no connections to scan: give them (hartip://HOST:PORT, serial:PATH, ...), or a plant file "
                           "(--plant FILE, or plant.json in this folder)");
}

int run_plant_scan(const Options& options, const PlantArgs& args) {
    refuse_device_options(options, "plant scan");
    // Each connection once (a serial port is opened by one scan at a time), and all of them well
    // formed before any is scanned.
    std::vector<std::string> connections;
    for (const auto& c : plant_connections(args)) {
        host::parse_device_url(c);
        if (std::find(connections.begin(), connections.end(), c) == connections.end()) connections.push_back(c);
    }
    auto store = open_plant_store(options);
    auto model = host::load_model(options.component);
    host::plant::ScanOptions scan;
    scan.last = static_cast<std::uint8_t>(args.to);
    scan.jobs = args.jobs;
    fit_open_files(args.jobs);
    scan.note = [](const std::string& line) { say("scan: " + line); };
    const auto report = host::plant::scan_plant(*store, connections, connector(options), host::described_device(*model), scan);
    std::cout << fmt::format("{:<8}  {:<16}  {:<8}  {}\n", "tag", "unique id", "managed", "connection");
    std::size_t managed = 0;
    for (const auto& d : report.found) {
        managed += d.managed;
        std::cout << fmt::format("{:<8}  {:<16}  {:<8}  {}\n", d.tag.empty() ? "?" : d.tag, d.uid,
                                 d.managed ? "yes" : "no", d.connection);
    }
    std::cout << fmt::format("{} device{} found ({} managed) on {} connection{}, recorded in {}\n", report.found.size(),
                             report.found.size() == 1 ? "" : "s", managed, connections.size() - report.failed.size(),
                             connections.size() - report.failed.size() == 1 ? "" : "s", store->describe());
    for (const auto& [url, why] : report.failed) std::cerr << "ddhost: " << url << " could not be scanned: " << why << '\n';
    return report.failed.empty() ? 0 : 1;
}

std::string backup_text(const host::plant::InventoryRow& row) {
    if (!row.last_version) return "none";
    return fmt::format("version {} at {}", *row.last_version, row.last_time);
}

int run_plant_list(const Options& options, const PlantArgs& args) {
    auto store = open_plant_store(options, true);
    const auto rows = host::plant::inventory(*store);
    if (args.json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& r : rows) list.push_back(host::plant::inventory_json(r, false));
        std::cout << list.dump(2) << '\n';
        return 0;
    }
    if (rows.empty()) {
        std::cout << "the inventory is empty (ddhost plant scan finds the devices)\n";
        return 0;
    }
    for (const auto& r : rows) {
        const auto& d = r.device;
        std::cout << (d.tag.empty() ? "?" : d.tag) << "  " << d.uid << "  " << d.connection << '\n';
        if (!d.managed) {
            std::cout << "  unmanaged: another device type (listed, not backed up)\n";
            continue;
        }
        std::cout << "  last backup: " << backup_text(r) << '\n';
        std::cout << "  approved: " << (r.approved ? fmt::format("version {}", *r.approved) : std::string("not approved"))
                  << '\n';
        std::cout << "  drift: " << (r.drift.empty() ? std::string("not checked") : r.drift + " (" + r.drift_time + ")")
                  << '\n';
    }
    return 0;
}

int run_plant_backup(const Options& options, const PlantArgs& args) {
    refuse_device_options(options, "plant backup");
    auto store = open_plant_store(options, true);
    const auto devices = host::plant::managed_devices(*store, args.items);
    if (devices.empty()) {
        std::cout << "no managed device in the inventory (ddhost plant scan finds them)\n";
        return 0;
    }
    host::plant::BackupOptions backup;
    backup.jobs = args.jobs;
    fit_open_files(args.jobs);
    backup.user = host::plant::current_user();
    backup.host = host::plant::current_host();
    backup.note = [](const std::string& line) { say("backup: " + line); };
    const auto results = host::plant::backup_devices(*store, devices, connector(options), backup);
    std::size_t stored = 0, unchanged = 0;
    std::vector<std::string> failed;
    for (const auto& r : results) {
        const auto name = host::plant::device_name(r.device);
        if (!r.ok) {
            failed.push_back(name);
            std::cout << name << ": failed: " << r.error << '\n';
        } else if (r.stored) {
            ++stored;
            std::cout << name << ": stored as version " << r.version << '\n';
        } else {
            ++unchanged;
            std::cout << name << ": unchanged since version " << r.version << '\n';
        }
    }
    std::cout << fmt::format("backup: {} device{}: {} stored as a new version, {} unchanged, {} failed", results.size(),
                             results.size() == 1 ? "" : "s", stored, unchanged, failed.size());
    if (!failed.empty()) std::cout << " (" << fmt::format("{}", fmt::join(failed, ", ")) << ')';
    std::cout << '\n';
    if (host::interrupt_requested()) throw host::Interrupted("backup stopped; the devices above were backed up as said");
    if (!failed.empty()) {
        std::cerr << "ddhost: not backed up: " << fmt::format("{}", fmt::join(failed, ", ")) << '\n';
        return 1;
    }
    return 0;
}

int run_plant_drift(const Options& options, const PlantArgs& args) {
    refuse_device_options(options, "plant drift");
    auto store = open_plant_store(options, true);
    const auto devices = host::plant::managed_devices(*store, args.items);
    host::plant::DriftOptions drift;
    drift.jobs = args.jobs;
    fit_open_files(args.jobs);
    drift.language = args.language;
    drift.user = host::plant::current_user();
    drift.host = host::plant::current_host();
    drift.note = [](const std::string& line) { say("drift: " + line); };
    const auto results = host::plant::check_drift(*store, devices, connector(options), drift);
    bool drifted = false, unchecked = false;
    for (const auto& r : results) {
        drifted = drifted || r.state == host::plant::DriftState::Drifted;
        unchecked = unchecked || r.state == host::plant::DriftState::NotReached;
    }
    if (args.json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& r : results) {
            nlohmann::ordered_json item{{"uid", r.device.uid}, {"tag", r.device.tag},
                                        {"state", host::plant::drift_state_name(r.state)},
                                        {"baseline", r.baseline ? nlohmann::ordered_json(*r.baseline) : nlohmann::ordered_json(nullptr)}};
            auto diffs = nlohmann::ordered_json::array();
            for (const auto& d : r.differences)
                diffs.push_back({{"name", d.name}, {"label", d.label}, {"approved", d.left}, {"device", d.right}});
            item["differences"] = std::move(diffs);
            item["error"] = r.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.error);
            list.push_back(std::move(item));
        }
        std::cout << list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    } else {
        for (const auto& r : results) {
            const auto name = host::plant::device_name(r.device);
            switch (r.state) {
                case host::plant::DriftState::None:
                    std::cout << name << ": no drift from the approved version " << *r.baseline << '\n';
                    break;
                case host::plant::DriftState::Drifted:
                    std::cout << name << ": drift from the approved version " << *r.baseline << " ("
                              << r.differences.size() << " value" << (r.differences.size() == 1 ? "" : "s") << "):\n";
                    for (const auto& line : host::plant::difference_lines(r.differences, "approved", "device"))
                        std::cout << "  " << line << '\n';
                    break;
                case host::plant::DriftState::NoBaseline:
                    std::cout << name << ": no approved baseline (ddhost approve " << name << "@N sets one)\n";
                    break;
                case host::plant::DriftState::NotReached:
                    std::cout << name << ": not checked: " << r.error << '\n';
                    break;
            }
        }
    }
    if (host::interrupt_requested()) throw host::Interrupted("drift check stopped");
    if (drifted) return 1;
    return unchecked ? kNotChecked : 0;
}

int run_history(const Options& options, const PlantArgs& args) {
    auto store = open_plant_store(options, true);
    const auto device = host::plant::find_device(*store, args.items.at(0));
    const auto versions = store->versions(device.uid);
    const auto approved = store->approved(device.uid);
    if (args.json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& v : versions)
            list.push_back({{"version", v.number}, {"time", v.time}, {"user", v.user}, {"host", v.host},
                            {"approved", approved == v.number}, {"changes", v.changes}});
        std::cout << list.dump(2) << '\n';
        return 0;
    }
    if (versions.empty()) {
        std::cout << host::plant::device_name(device) << " (" << device.uid << ") has no stored version\n";
        return 0;
    }
    for (const auto& v : versions) {
        std::cout << "version " << v.number << "  " << v.time << "  " << v.user << '@' << v.host
                  << (approved == v.number ? "  (approved)" : "") << '\n';
        std::size_t at = 0;
        while (at < v.changes.size()) {
            const auto end = v.changes.find('\n', at);
            std::cout << "  " << v.changes.substr(at, end == std::string::npos ? std::string::npos : end - at) << '\n';
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (v.changes.empty()) std::cout << "  (no value changed)\n";
    }
    return 0;
}

int run_diff(const Options& options, const PlantArgs& args) {
    if (args.items.size() != 2) throw host::UsageError("diff takes two versions: TAG@N TAG@M, or TAG@N TAG (the device now)");
    const auto a = host::plant::parse_version_ref(args.items[0]);
    const auto b = host::plant::parse_version_ref(args.items[1]);
    if (!a.number && !b.number)
        throw host::UsageError("diff compares a stored version with another or with the device: name one as TAG@N");
    auto store = open_plant_store(options, true);
    auto model = host::load_model(options.component);
    const auto da = host::plant::find_device(*store, a.device);
    const auto db = host::plant::find_device(*store, b.device);
    std::vector<host::ValueDifference> diffs;
    if (a.number && b.number) {
        const auto first = host::plant::version_dataset(host::plant::find_version(*store, da, a));
        const auto second = host::plant::version_dataset(host::plant::find_version(*store, db, b));
        diffs = host::compare_datasets(*model, first, second, args.language);
    } else {
        const auto& stored_ref = a.number ? a : b;
        const auto& live = a.number ? db : da;
        const auto data = host::plant::version_dataset(host::plant::find_version(*store, a.number ? da : db, stored_ref));
        auto session = host::plant::open_device(connector(options), *model, live.uid, live.connection);
        const host::CommandIndex index(*model);
        diffs = host::compare_with_device(*model, *session, index, data, args.language);
        session->close();
        // The comparison gives the device first.
        if (a.number)
            for (auto& d : diffs) std::swap(d.left, d.right);
    }
    if (args.json) {
        std::cout << host::differences_json(a.text, b.text, diffs).dump(2, ' ', false, host::Json::error_handler_t::replace)
                  << '\n';
        return 0;
    }
    for (const auto& line : host::plant::difference_lines(diffs, a.text, b.text)) std::cout << line << '\n';
    std::cout << diffs.size() << " difference" << (diffs.size() == 1 ? "" : "s") << '\n';
    return 0;
}

int run_restore(const Options& options, const PlantArgs& args) {
    refuse_device_options(options, "restore");
    const auto ref = host::plant::parse_version_ref(args.items.at(0));
    auto store = open_plant_store(options, true);
    const auto device = host::plant::find_device(*store, ref.device);
    const auto version = host::plant::find_version(*store, device, ref);
    const auto data = host::plant::version_dataset(version);
    StatusOutput status;
    auto model = host::load_model(options.component);
    if (const auto note = host::unknown_names_note(host::unknown_names(*model, data)); !note.empty())
        std::cerr << "ddhost: note: " << note << '\n';
    auto session = host::plant::open_device(connector(options), *model, device.uid, device.connection);
    // Its writes are recorded in the plant's audit trail, as every command's are.
    host::AuditRecorder::attach(*model, *session, [&store]() -> host::store::Store& { return *store; }, host::audit_context())
        ->on_problem([](const std::string& line) {
            close_progress_line();
            std::cerr << "ddhost: warning: " << line << '\n';
        });
    const host::CommandIndex index(*model);
    auto callbacks = status.callbacks(args.yes, true);
    const auto restored = host::plant::restore_version(*model, *session, index, version, callbacks);
    const auto& summary = restored.summary;
    session->close();
    std::cout << "restore of version " << version.number << " to " << host::plant::device_name(device) << ": "
              << summary.written << " written, " << summary.unchanged << " unchanged, " << summary.refused << " refused";
    if (summary.table_written)
        std::cout << "; table: " << host::kLinPoints << " points written, " << summary.table_points_changed << " changed";
    std::cout << '\n';
    // Verified is said only of a version the device took whole: a refused value keeps the device's own.
    if (summary.refused)
        std::cerr << "ddhost: the device refused " << summary.refused << " value" << (summary.refused == 1 ? "" : "s")
                  << " of version " << version.number << " (named above) and holds its own value"
                  << (summary.refused == 1 ? "" : "s") << " there; the others were read back\n";
    if (!summary.mismatches.empty()) {
        std::cerr << "ddhost: the device does not hold version " << version.number << "'s values after the restore ("
                  << summary.mismatches.size() << " differ):\n";
        for (const auto& m : summary.mismatches) std::cerr << "  " << m << '\n';
    } else if (!summary.refused) {
        std::cout << "verified: the device holds version " << version.number << "'s values (read back)\n";
    }
    return summary.refused || !summary.mismatches.empty() ? 1 : 0;
}

int run_approve(const Options& options, const PlantArgs& args) {
    const auto ref = host::plant::parse_version_ref(args.items.at(0));
    auto store = open_plant_store(options, true);
    const auto device = host::plant::find_device(*store, ref.device);
    const auto version = host::plant::find_version(*store, device, ref);
    store->approve(device.uid, version.number);
    std::cout << host::plant::device_name(device) << ": version " << version.number << " (" << version.time
              << ") is the approved baseline\n";
    return 0;
}

void add_jobs(CLI::App* cmd, PlantArgs& args) {
    cmd->add_option("--jobs", args.jobs,
                    "devices worked at once, 1 to 1024 (default 4; a serial line's devices one after the other)")
        ->check(CLI::Range(1, kMaxJobs));
}

}  // namespace

void add_plant_commands(CLI::App& app, const Options& options, Subcommands& out) {
    auto* plant = app.add_subcommand("plant", "the plant's devices: scan, list, backup, drift");
    plant->require_subcommand(1);
    plant->fallthrough();
    {
        auto args = std::make_shared<PlantArgs>();
        auto* cmd = plant->add_subcommand("scan", "find the devices on the plant's connections and record them");
        cmd->add_option("CONNECTION", args->items, "device addresses: hartip://HOST:PORT, serial:PATH, ...");
        cmd->add_option("--plant", args->plant_file, "the plant file listing the connections (default ./plant.json)")
            ->check(file_name());
        cmd->add_option("--to", args->to, "the last polling address: 15 (default) or 63")->check(CLI::IsMember({15, 63}));
        add_jobs(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_plant_scan(options, *args); }});
    }
    {
        auto args = std::make_shared<PlantArgs>();
        auto* cmd = plant->add_subcommand("list", "the inventory with each device's last backup and drift");
        cmd->add_flag("--json", args->json, "print JSON");
        out.push_back({cmd, [&options, args] { return run_plant_list(options, *args); }});
    }
    {
        auto args = std::make_shared<PlantArgs>();
        auto* cmd = plant->add_subcommand("backup", "upload every managed device (or those named) and store what changed");
        cmd->add_option("TAG", args->items, "tags or unique ids (default: every managed device)");
        add_jobs(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_plant_backup(options, *args); }});
    }
    {
        auto args = std::make_shared<PlantArgs>();
        auto* cmd = plant->add_subcommand("drift", "compare every managed device (read now) with its approved baseline");
        cmd->add_option("TAG", args->items, "tags or unique ids (default: every managed device)");
        cmd->add_flag("--json", args->json, "print JSON");
        cmd->add_option("--lang", args->language, "language of the labels (default en)");
        add_jobs(cmd, *args);
        out.push_back({cmd, [&options, args] { return run_plant_drift(options, *args); }});
    }
    {
        auto args = std::make_shared<PlantArgs>();
        auto* cmd = app.add_subcommand("history", "a device's stored versions and what changed in each");
        cmd->add_option("TAG", args->items, "the device's tag or unique id")->required()->expected(1);
        cmd->add_flag("--json", args->json, "print JSON");
        out.push_back({cmd, [&options, args] { return run_history(options, *args); }});
    }
    {
        auto args = std::make_shared<PlantArgs>();
        auto* cmd = app.add_subcommand("diff", "two stored versions, or a stored version and the device now");
        cmd->add_option("VERSION", args->items, "TAG@N TAG@M, or TAG@N TAG (the device read now)")->required();
        cmd->add_option("--lang", args->language, "language of the labels (default en)");
        cmd->add_flag("--json", args->json, "print JSON");
        out.push_back({cmd, [&options, args] { return run_diff(options, *args); }});
    }
    {
        auto args = std::make_shared<PlantArgs>();
        auto* cmd = app.add_subcommand("restore", "download a stored version to its device, verified by reading back");
        cmd->add_option("VERSION", args->items, "TAG@N")->required()->expected(1);
        cmd->add_flag("--yes", args->yes, "confirm prompts of the methods that run");
        out.push_back({cmd, [&options, args] { return run_restore(options, *args); }});
    }
    {
        auto args = std::make_shared<PlantArgs>();
        auto* cmd = app.add_subcommand("approve", "mark a stored version as the device's approved baseline");
        cmd->add_option("VERSION", args->items, "TAG@N")->required()->expected(1);
        out.push_back({cmd, [&options, args] { return run_approve(options, *args); }});
    }
}

}  // namespace ddhost
