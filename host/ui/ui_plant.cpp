#include "host/ui/ui_plant.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "host/plant/backup.hpp"
#include "host/plant/drift.hpp"
#include "host/plant/inventory.hpp"
#include "host/plant/versions.hpp"
#include "host/workflows/audit.hpp"
#include "host/workflows/download_plan.hpp"
#include "host/workflows/tasks.hpp"

namespace host {

namespace {

// A connection of the request's own to the plant store (a store is used by one thread at a time).
std::unique_ptr<store::Store> ui_store(UiApi::State& ui) {
    if (!ui.options.open_store) throw UiRefusal(503, "no plant store: this server was started without one");
    try {
        auto st = ui.options.open_store();
        if (!st) throw UiRefusal(503, "no plant store");
        return st;
    } catch (const store::StoreError& e) {
        throw UiRefusal(503, std::string("the plant store cannot be used: ") + e.what());
    }
}

store::DeviceRecord ui_device(store::Store& st, const std::string& name) {
    if (name.empty()) throw UiRefusal(400, "the parameter 'device' is missing (a tag or unique id of the inventory)");
    std::optional<store::DeviceRecord> d;
    try {
        d = st.find_device(name);
    } catch (const store::StoreError& e) {
        // A tag that two devices share: named by its unique id instead.
        if (e.kind() == store::StoreError::Kind::Usage) throw UiRefusal(409, e.what());
        throw;
    }
    if (!d) throw UiRefusal(404, "no device '" + name + "' in the inventory");
    return *d;
}

// A version number as a request gives it: digits, from 1.
int ui_version_number(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) == 0)
        throw UiRefusal(400, "'" + text + "' is no version: versions are numbered from 1");
    return std::stoi(text);
}

store::Version ui_version(store::Store& st, const store::DeviceRecord& device, const std::string& text) {
    plant::VersionRef ref;
    ref.device = plant::device_name(device);
    ref.number = ui_version_number(text);
    ref.text = ref.device + "@" + text;
    try {
        return plant::find_version(st, device, ref);
    } catch (const UsageError& e) {
        throw UiRefusal(404, e.what());
    }
}

DataSet ui_version_data(const store::Version& v) {
    try {
        return plant::version_dataset(v);
    } catch (const UsageError& e) {
        throw UiRefusal(409, e.what());
    }
}

std::string ui_window_uid(UiApi::State& ui) {
    std::lock_guard lock(ui.plant_mutex);
    return ui.window_uid;
}

// The window's device must be the one named: a live comparison or a restore is done on the session
// the window has, never on another connection to the same device or line.
void ui_need_window_on(UiApi::State& ui, const store::DeviceRecord& device, const char* what) {
    const auto window = ui_window_uid(ui);
    if (window == device.uid) return;
    throw UiRefusal(409, fmt::format("{} ({}) is not the device of this window{}: open it from the Plant page to {}",
                                     plant::device_name(device), device.uid,
                                     window.empty() ? std::string() : " (that is " + window + ")", what));
}

Json ui_device_json(const store::DeviceRecord& d) { return plant::device_json(d, true); }

}  // namespace

void plant_note_window(UiApi::State& ui) {
    std::lock_guard lock(ui.plant_mutex);
    ui.window_uid = ui.session ? device_uid(ui.session->identity()) : std::string();
}

Json plant_inventory_view(UiApi::State& ui) {
    auto st = ui_store(ui);
    const auto rows = plant::inventory(*st);
    const auto window = ui_window_uid(ui);
    auto list = Json::array();
    for (const auto& r : rows) {
        auto item = plant::inventory_json(r, true);
        item["window"] = r.device.uid == window;
        list.push_back(std::move(item));
    }
    return Json{{"store", st->describe()},
                {"window", window.empty() ? Json(nullptr) : Json(window)},
                {"can_open", static_cast<bool>(ui.options.connector.open_session)},
                {"devices", std::move(list)}};
}

Json plant_history_view(UiApi::State& ui, const std::string& name) {
    auto st = ui_store(ui);
    const auto device = ui_device(*st, name);
    const auto approved = st->approved(device.uid);
    auto list = Json::array();
    for (const auto& v : st->versions(device.uid))
        list.push_back({{"version", v.number}, {"time", v.time}, {"user", v.user}, {"host", v.host},
                        {"approved", approved == v.number}, {"changes", v.changes}});
    return Json{{"device", ui_device_json(device)},
                {"approved", approved ? Json(*approved) : Json(nullptr)},
                {"window", ui_window_uid(ui) == device.uid},
                {"versions", std::move(list)}};
}

Json plant_versions_diff(UiApi::State& ui, const std::string& name, const std::string& from, const std::string& to,
                         const std::string& lang) {
    auto st = ui_store(ui);
    const auto device = ui_device(*st, name);
    const auto a = ui_version(*st, device, from);
    const auto b = ui_version(*st, device, to);
    // A model of the request's own: the window's is the device's, used under its lock.
    auto model = load_model(ui.options.component);
    const auto diffs = compare_datasets(*model, ui_version_data(a), ui_version_data(b), lang);
    const auto n = plant::device_name(device);
    return differences_json(fmt::format("{}@{}", n, a.number), fmt::format("{}@{}", n, b.number), diffs);
}

Json plant_live_diff(UiApi::State& ui, const std::string& name, const std::string& from, const std::string& lang) {
    auto st = ui_store(ui);
    const auto device = ui_device(*st, name);
    const auto v = ui_version(*st, device, from);
    const auto data = ui_version_data(v);
    ui_need_window_on(ui, device, "compare a version with it");
    if (!ui.session || device_uid(ui.session->identity()) != device.uid)
        throw UiRefusal(409, "the window's device changed meanwhile; nothing was read");
    auto diffs = compare_with_device(*ui.online, *ui.session, *ui.index, data, lang);
    // The comparison gives the device first; the version is the left side here.
    for (auto& d : diffs) std::swap(d.left, d.right);
    auto out = differences_json(fmt::format("{}@{}", plant::device_name(device), v.number), "device", diffs);
    out["time"] = utc_now();
    return out;
}

Json plant_approve(UiApi::State& ui, const std::string& name, const std::string& version) {
    auto st = ui_store(ui);
    const auto device = ui_device(*st, name);
    const auto v = ui_version(*st, device, version);
    st->approve(device.uid, v.number);
    return Json{{"device", plant::device_name(device)}, {"approved", v.number}, {"time", v.time}};
}

Json plant_audit_view(UiApi::State& ui, const std::string& name) {
    auto st = ui_store(ui);
    const auto device = ui_device(*st, name);
    auto records = st->audit({device.uid, {}});
    std::sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.seq > y.seq; });
    auto list = Json::array();
    for (const auto& r : records)
        list.push_back({{"seq", r.seq},           {"time", r.time},         {"user", r.user},
                        {"session", r.session},   {"host", r.host},         {"uid", r.uid},
                        {"tag", r.tag},           {"action", r.action},     {"variable", r.variable},
                        {"before", r.before},     {"written", r.written},   {"read_back", r.read_back},
                        {"outcome", r.outcome},   {"refers_to", r.refers_to}, {"hash", r.hash}});
    // The chain is the store's, one for every device: a record removed or changed anywhere breaks it.
    const auto check = st->verify_audit();
    Json chain{{"whole", check.problem.empty()},
               {"records", check.records},
               {"first_bad", check.problem.empty() ? Json(nullptr) : Json(check.first_bad)},
               {"problem", check.problem.empty() ? Json(nullptr) : Json(check.problem)},
               {"last_seq", check.last_seq},
               {"last_hash", check.last_hash}};
    return Json{{"device", ui_device_json(device)}, {"chain", std::move(chain)}, {"records", std::move(list)}};
}

namespace {

// The session with a device of the inventory, checked to be that device, its writes recorded as
// the window's are (naming this browser session).
std::unique_ptr<Session> ui_open_plant_device(UiApi::State& ui, DeviceModel& model, const store::DeviceRecord& device) {
    auto session = plant::open_device(ui.options.connector, model, device.uid, device.connection);
    auto context = audit_context();
    context.session = ui.audit_session;
    auto held = std::make_shared<std::unique_ptr<store::Store>>();
    AuditRecorder::attach(
        model, *session,
        [held, open = ui.options.open_store]() -> store::Store& {
            if (!*held) *held = open();
            return **held;
        },
        context);
    return session;
}

// The window's device, model and session, replaced (under the data set's lock as well: the
// identity view reads them there). Returns the ones it had.
std::pair<std::unique_ptr<DeviceModel>, std::unique_ptr<Session>> ui_swap_window(UiApi::State& ui,
                                                                                std::unique_ptr<DeviceModel> model,
                                                                                std::unique_ptr<Session> session,
                                                                                const std::string& where) {
    std::pair<std::unique_ptr<DeviceModel>, std::unique_ptr<Session>> old;
    {
        std::lock_guard data(ui.data_mutex);
        old.second = std::move(ui.session);
        old.first = std::move(ui.online);
        ui.online = std::move(model);
        ui.session = std::move(session);
        ui.index = ui.session ? std::make_unique<CommandIndex>(*ui.online) : nullptr;
        if (!where.empty()) ui.options.device = where;
        ui.read_at.clear();
        ui.last_sample.reset();
        // A table read from another device is not this one's to write.
        ui.table_known = false;
    }
    plant_note_window(ui);
    return old;
}

void ui_close(std::unique_ptr<Session>& session) {
    if (!session) return;
    try {
        session->close();
    } catch (const std::exception&) {
        // The link closed as far as it goes.
    }
    session.reset();
}

// The line a device address drives (a serial port), empty for a connection of its own.
std::string ui_line(const std::string& where) { return plant::line_of(where.substr(0, where.rfind('#'))); }

}  // namespace

Json plant_open(UiApi::State& ui, const std::string& name) {
    auto st = ui_store(ui);
    const auto device = ui_device(*st, name);
    st.reset();
    if (!device.managed)
        throw UiRefusal(409, plant::device_name(device) + " (" + device.uid +
                                 ") is of another type: listed in the inventory, not served by this component");
    const Json done{{"device", ui_device_json(device)}, {"window", device.uid}};
    // The window's own device: its session goes on (a second one would wait for the first).
    if (ui.session && device_uid(ui.session->identity()) == device.uid) return done;
    if (!ui.options.connector.open_session)
        throw UiRefusal(409, "this server opens no other device: its window stays on the device it was started on");
    const std::string was = ui.session ? ui.options.device : std::string();
    const std::string was_uid = ui_window_uid(ui);
    auto model = load_model(ui.options.component);
    // A device on the window's serial line: the port is opened once, so the window's session
    // closes first; if the device cannot be opened, the window's device is opened again.
    if (ui.session && !ui_line(device.connection).empty() && ui_line(device.connection) == ui_line(was)) {
        auto old = ui_swap_window(ui, load_model(ui.options.component), nullptr, {});
        ui_close(old.second);
        try {
            auto session = ui_open_plant_device(ui, *model, device);
            ui_swap_window(ui, std::move(model), std::move(session), device.connection);
        } catch (const std::exception& e) {
            const auto why = fmt::format("{} could not be opened at {}: {}", plant::device_name(device), device.connection, e.what());
            try {
                auto again = load_model(ui.options.component);
                if (!ui.reopen) throw SessionError("it cannot be opened again");
                auto session = ui.reopen(*again);
                ui_swap_window(ui, std::move(again), std::move(session), was);
            } catch (const std::exception& f) {
                throw UiRefusal(502, why + "; the window's device " + was_uid + " (" + was +
                                         ") could not be opened again: " + f.what() + "; the window has no device now");
            }
            throw UiRefusal(502, why + "; the window is on its device again");
        }
    } else {
        std::unique_ptr<Session> session;
        try {
            session = ui_open_plant_device(ui, *model, device);
        } catch (const std::exception& e) {
            throw UiRefusal(502, fmt::format("{} could not be opened at {}: {}; the window stays on its device",
                                             plant::device_name(device), device.connection, e.what()));
        }
        auto old = ui_swap_window(ui, std::move(model), std::move(session), device.connection);
        ui_close(old.second);
    }
    ui.reopen = [&ui, device](DeviceModel& m) { return ui_open_plant_device(ui, m, device); };
    return done;
}

PlantRestore plant_restore_check(UiApi::State& ui, const std::string& name, const std::string& version) {
    auto st = ui_store(ui);
    PlantRestore out{ui_device(*st, name), {}};
    out.version = ui_version(*st, out.device, version);
    ui_version_data(out.version);
    if (!out.device.managed)
        throw UiRefusal(409, plant::device_name(out.device) + " is of another type: listed, not managed; nothing was written");
    ui_need_window_on(ui, out.device, "restore a version to it; nothing was written");
    return out;
}

Json plant_restore(UiApi::State& ui, const PlantRestore& r, WorkflowCallbacks& callbacks) {
    // Checked again on the session itself, now that the job holds it.
    if (!ui.session || device_uid(ui.session->identity()) != r.device.uid)
        throw UiRefusal(409, "the window's device is not " + plant::device_name(r.device) + " any more; nothing was written");
    if (const auto note = unknown_names_note(unknown_names(*ui.online, ui_version_data(r.version))); !note.empty() &&
        callbacks.note)
        callbacks.note("note: " + note);
    const auto restored = plant::restore_version(*ui.online, *ui.session, *ui.index, r.version, callbacks);
    const auto& s = restored.summary;
    return Json{{"device", plant::device_name(r.device)},
                {"version", restored.version},
                {"written", s.written},
                {"unchanged", s.unchanged},
                {"refused", s.refused},
                {"mismatches", s.mismatches},
                {"warnings", s.warnings},
                {"table_written", s.table_written},
                {"table_points_changed", s.table_points_changed},
                {"verified", restored.verified},
                {"verdict", restored.verdict}};
}

}  // namespace host
