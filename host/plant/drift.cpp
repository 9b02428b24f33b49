/*
 * Checks each device against its approved version: the version's data set is compared with what
 * the device holds now. Each outcome is noted and appended to the audit trail as a "drift" action,
 * and last_drift reads back the newest such record. As in backups, jobs run in parallel and one
 * mutex serializes the store, component loading and notes. Results stay in the order of devices. A
 * device with no approved version is reported NoBaseline without being contacted; an exception
 * while reaching or reading one makes it NotReached with its message.
 */
#include "host/plant/drift.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/link/interrupt.hpp"
#include "host/plant/backup.hpp"
#include "host/plant/jobs.hpp"
#include "host/plant/versions.hpp"
#include "host/workflows/workflows.hpp"

namespace host::plant {

namespace {

// check_drift writes this action and last_drift searches for it, so the two stay in step.
constexpr const char* kDriftAction = "drift";

// Unlike drift_state_name, this adds the drifted names or the error; it feeds both the note and
// the audit record.
std::string state_text(const DriftResult& r) {
    switch (r.state) {
        case DriftState::None: return "no drift";
        case DriftState::Drifted: {
            std::vector<std::string> names;
            for (const auto& d : r.differences) names.push_back(d.name);
            // Two differences give, for example, "drift: A, B".
            return fmt::format("drift: {}", fmt::join(names, ", "));
        }
        case DriftState::NoBaseline: return "no baseline";
        case DriftState::NotReached: return "not reached: " + r.error;
    }
    return {};
}

}  // namespace

const char* drift_state_name(DriftState s) {
    switch (s) {
        case DriftState::None: return "no drift";
        case DriftState::Drifted: return "drift";
        case DriftState::NoBaseline: return "no baseline";
        case DriftState::NotReached: return "not reached";
    }
    return "not reached";
}

std::vector<DriftResult> check_drift(store::Store& store, const std::vector<store::DeviceRecord>& devices,
                                     const Connector& connector, const DriftOptions& options) {
    std::vector<DriftResult> results(devices.size());
    std::map<std::string, std::size_t> slot;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        slot[devices[i].uid] = i;
        // Filled before the jobs start, so each result carries its device, whatever its outcome.
        results[i].device = devices[i];
    }
    std::mutex lock;  // the store, the component's loading and the notes
    const auto note = [&](const std::string& line) {
        if (options.note) options.note(line);
    };
    for_each_device(devices, options.jobs, [&](const store::DeviceRecord& device) {
        auto& result = results[slot.at(device.uid)];
        const auto name = device_name(device);
        std::optional<store::Version> baseline;
        std::unique_ptr<DeviceModel> model;
        try {
            {
                const std::lock_guard guard(lock);
                // An approved number whose version the store does not return leaves baseline
                // empty: the state is NoBaseline, though result.baseline keeps the number.
                if (const auto n = store.approved(device.uid)) {
                    result.baseline = n;
                    baseline = store.version(device.uid, *n);
                }
                if (baseline) {
                    // The component is loaded only for devices that have a baseline to be read
                    // against.
                    model = connector.load_model();
                    note(fmt::format("{}: reading the device against version {}", name, *result.baseline));
                }
            }
            if (!baseline) {
                result.state = DriftState::NoBaseline;
            } else {
                if (interrupt_requested()) throw Interrupted("stopped before it began");
                const auto data = version_dataset(*baseline);
                auto session = open_device(connector, *model, device.uid, device.connection);
                session->engine().keep_computations(false);  // hundreds of devices at once: memory first
                const CommandIndex index(*model);
                auto diffs = compare_with_device(*model, *session, index, data, options.language);
                session->close();
                // The comparison gives the device on the left.
                for (auto& d : diffs) std::swap(d.left, d.right);
                result.differences = std::move(diffs);
                // No differences means no drift; after the swap, right holds the device's value.
                result.state = result.differences.empty() ? DriftState::None : DriftState::Drifted;
            }
        } catch (const std::exception& e) {
            result.state = DriftState::NotReached;
            result.error = e.what();
        }
        // Held for the note and the audit record, which are written for every device, including
        // NoBaseline and NotReached.
        const std::lock_guard guard(lock);
        note(fmt::format("{}: {}", name, state_text(result)));
        try {
            store::AuditRecord record;
            record.time = utc_now();
            record.user = options.user;
            record.host = options.host;
            record.uid = device.uid;
            record.tag = device.tag;
            record.action = kDriftAction;
            record.before = result.baseline ? fmt::format("version {}", *result.baseline) : std::string();
            record.read_back = state_text(result);
            // Only NotReached counts as failed; a missing baseline is recorded as done.
            record.outcome = result.state == DriftState::NotReached ? "failed" : "done";
            store.append_audit(record);
        } catch (const std::exception& e) {
            note(fmt::format("{}: the check could not be recorded: {}", name, e.what()));
        }
    });
    return results;
}

std::optional<DriftFound> last_drift(store::Store& store, const std::string& uid) {
    store::AuditFilter filter;
    filter.tag_or_uid = uid;
    const auto records = store.audit(filter);
    // The uid is checked again whatever else the filter matched; the first hit from the end of the
    // store's listing is returned.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->action == kDriftAction && it->uid == uid) return DriftFound{it->read_back, it->time};
    return std::nullopt;
}

}  // namespace host::plant
