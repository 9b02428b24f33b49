#include "host/plant/inventory.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/link/scan.hpp"
#include "host/plant/backup.hpp"
#include "host/plant/drift.hpp"
#include "host/plant/jobs.hpp"
#include "host/workflows/workflows.hpp"

namespace host::plant {

ScanReport scan_plant(store::Store& store, const std::vector<std::string>& connections, const Connector& connector,
                      std::pair<std::uint8_t, std::uint8_t> described, const ScanOptions& options) {
    std::vector<std::vector<FoundDevice>> found(connections.size());
    std::vector<std::string> failure(connections.size());
    std::mutex said;
    const auto note = [&](const std::string& line) {
        if (!options.note) return;
        const std::lock_guard lock(said);
        options.note(line);
    };
    parallel_for(connections.size(), options.jobs, [&](std::size_t i) {
        const auto& url = connections[i];
        try {
            auto transport = connector.open_transport(url);
            host::ScanOptions scan;
            scan.last = options.last;
            scan.retries = connector.retries;
            apply_link_framing(*transport, scan);
            scan.note = [&](const std::string& line) { note(url + ": " + line); };
            note(fmt::format("{}: scanning polling addresses 0 to {}", url, options.last));
            found[i] = host::scan(*transport, described, scan);
            transport->close();
            note(fmt::format("{}: {} device{} found", url, found[i].size(), found[i].size() == 1 ? "" : "s"));
        } catch (const std::exception& e) {
            failure[i] = e.what();
            note(url + ": failed: " + e.what());
        }
    });

    ScanReport report;
    const auto now = utc_now();
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (!failure[i].empty()) {
            report.failed.emplace_back(connections[i], failure[i]);
            continue;
        }
        for (const auto& f : found[i]) {
            store::DeviceRecord d;
            d.uid = device_uid(f.identity);
            d.tag = f.tag ? *f.tag : std::string();
            d.manufacturer = f.identity.manufacturer_number();
            d.device_type = f.identity.device_type_number();
            d.device_revision = f.identity.device_revision;
            d.device_id = f.identity.device_id;
            d.connection = location_text({connections[i], f.polling_address});
            d.managed = f.served;
            d.first_seen = d.last_seen = now;
            store.record_device(d);
            report.found.push_back(d);
        }
    }
    return report;
}

std::vector<InventoryRow> inventory(store::Store& store) {
    std::vector<InventoryRow> rows;
    for (auto& d : store.devices()) {
        InventoryRow row;
        row.device = d;
        if (d.managed) {
            const auto versions = store.versions(d.uid);
            if (!versions.empty()) {
                row.last_version = versions.back().number;
                row.last_time = versions.back().time;
            }
            row.approved = store.approved(d.uid);
            if (const auto found = last_drift(store, d.uid)) {
                row.drift = found->state;
                row.drift_time = found->time;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<store::DeviceRecord> managed_devices(store::Store& store, const std::vector<std::string>& names) {
    std::vector<store::DeviceRecord> out;
    if (names.empty()) {
        for (auto& d : store.devices())
            if (d.managed) out.push_back(std::move(d));
        return out;
    }
    for (const auto& n : names) {
        auto d = store.find_device(n);
        if (!d) throw UsageError("no device '" + n + "' in the inventory (ddhost plant list shows it)");
        if (!d->managed)
            throw UsageError("the device '" + n + "' (" + d->uid + ") is of another type: listed, not managed");
        if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.uid == d->uid; })) out.push_back(*d);
    }
    return out;
}

nlohmann::ordered_json device_json(const store::DeviceRecord& d, bool with_name) {
    nlohmann::ordered_json j{{"uid", d.uid}, {"tag", d.tag}};
    if (with_name) j["name"] = device_name(d);
    j["manufacturer"] = d.manufacturer;
    j["device_type"] = d.device_type;
    j["device_revision"] = d.device_revision;
    j["device_id"] = d.device_id;
    j["connection"] = d.connection;
    j["managed"] = d.managed;
    j["first_seen"] = d.first_seen;
    j["last_seen"] = d.last_seen;
    return j;
}

nlohmann::ordered_json inventory_json(const InventoryRow& r, bool with_name) {
    using Json = nlohmann::ordered_json;
    auto item = device_json(r.device, with_name);
    item["last_backup"] = r.last_version ? Json{{"version", *r.last_version}, {"time", r.last_time}} : Json(nullptr);
    item["approved"] = r.approved ? Json(*r.approved) : Json(nullptr);
    item["drift"] = r.drift.empty() ? Json(nullptr) : Json{{"state", r.drift}, {"time", r.drift_time}};
    return item;
}

}  // namespace host::plant
