/*
 * Backs up each device: a fresh model is loaded, a session is opened on the device and checked
 * against its uid, the upload workflow runs, and the data is compared with the last stored
 * version. for_each_device runs the per-device lambda on up to options.jobs jobs. One mutex
 * serializes loading the component, the store and the notes, while the session and the upload run
 * unlocked. Each result is written into the slot of its uid, so results keep the order of devices
 * whatever order the jobs finish in. An exception is caught per device and recorded in its result.
 */
#include "host/plant/backup.hpp"

#include <memory>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "host/link/interrupt.hpp"
#include "host/plant/jobs.hpp"
#include "host/plant/versions.hpp"
#include "host/workflows/workflows.hpp"

namespace host::plant {

std::string device_name(const store::DeviceRecord& device) { return device.tag.empty() ? device.uid : device.tag; }

std::vector<BackupResult> backup_devices(store::Store& store, const std::vector<store::DeviceRecord>& devices,
                                         const Connector& connector, const BackupOptions& options) {
    // Sized up front so that each job writes only its own element and the vector is never grown
    // while other jobs write.
    std::vector<BackupResult> results(devices.size());
    std::mutex lock;  // the store, the component's loading and the notes: one job at a time
    const auto note = [&](const std::string& line) {
        if (options.note) options.note(line);
    };
    std::map<std::string, std::size_t> slot;
    for (std::size_t i = 0; i < devices.size(); ++i) slot[devices[i].uid] = i;

    for_each_device(devices, options.jobs, [&](const store::DeviceRecord& device) {
        auto& result = results[slot.at(device.uid)];
        result.device = device;
        const auto name = device_name(device);
        try {
            // A stop request ends a device's job before any component loading or connection.
            if (interrupt_requested()) throw Interrupted("stopped before it began");
            std::unique_ptr<DeviceModel> model;
            {
                const std::lock_guard guard(lock);
                // Each device gets its own model, loaded under the lock.
                model = connector.load_model();
                note(fmt::format("{}: uploading from {}", name, device.connection));
            }
            auto session = open_device(connector, *model, device.uid, device.connection);
            session->engine().keep_computations(false);  // hundreds of devices at once: memory first
            auto index = std::make_unique<const CommandIndex>(*model);
            WorkflowCallbacks callbacks;
            int quarter = 0;
            // Notes at most the first three quarters. With total 200, done 50 gives 1 and notes,
            // done 60 still gives 1 and is skipped, and done 200 gives 4 and is skipped, because
            // the outcome line follows. quarter belongs to this device's job.
            callbacks.progress = [&](std::size_t done, std::size_t total, const std::string&) {
                const int now = total == 0 ? 0 : static_cast<int>(done * 4 / total);
                if (now <= quarter || now >= 4) return;
                quarter = now;
                const std::lock_guard guard(lock);
                note(fmt::format("{}: {} of {} values read", name, done, total));
            };
            const auto data = upload(*model, *session, *index, callbacks);
            // What the upload needed goes before the job waits for the store: with many jobs at
            // once, every byte a device holds counts hundredfold.
            session->close();
            session.reset();
            index.reset();

            // The lock is held for the rest of the try block, so comparing and adding versions
            // happen for one device at a time. An exception leaving the block releases it before
            // the catch takes it again.
            const std::lock_guard guard(lock);
            const auto versions = store.versions(device.uid);
            std::optional<DataSet> last;
            if (!versions.empty()) last = version_dataset(versions.back());
            // An unchanged configuration reports the last version's number, and nothing is stored.
            if (last && same_configuration(*model, *last, data)) {
                result.version = versions.back().number;
                note(fmt::format("{}: unchanged since version {}", name, result.version));
            } else {
                store::Version v;
                v.uid = device.uid;
                // The upload's own timestamp is used; the current UTC time only when it has none.
                v.time = data.timestamp.empty() ? utc_now() : data.timestamp;
                v.user = options.user;
                v.host = options.host;
                v.dataset = data.to_json().dump(2);
                // With no earlier version, changes are worked out against nullptr.
                v.changes = version_changes(*model, last ? &*last : nullptr, data);
                result.version = store.add_version(v);
                result.stored = true;
                result.changes = v.changes;
                note(fmt::format("{}: stored as version {}", name, result.version));
            }
            result.ok = true;
        } catch (const std::exception& e) {
            result.ok = false;
            result.error = e.what();
            const std::lock_guard guard(lock);
            note(fmt::format("{}: failed: {}", name, result.error));
        }
    });
    return results;
}

}  // namespace host::plant
