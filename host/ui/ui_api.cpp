// The browser application's JSON API (see ui_api.hpp; the routes are listed in the README).
#include "host/ui/ui_api.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/sim/connect.hpp"
#include "host/workflows/dataset.hpp"
#include "host/workflows/download_plan.hpp"
#include "host/link/interrupt.hpp"
#include "host/views/json_view.hpp"
#include "host/workflows/lin_table.hpp"
#include "host/views/menu_view.hpp"
#include "host/workflows/units.hpp"
#include "host/workflows/value_check.hpp"
#include "host/model/values.hpp"
#include "host/workflows/tasks.hpp"
#include "host/workflows/workflows.hpp"

namespace host {

namespace {

using UiClock = std::chrono::steady_clock;

// An answer other than success, with its HTTP status.
class UiRefusal : public std::runtime_error {
public:
    UiRefusal(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

}  // namespace

// Long work under way or done: its texts, its question, its progress and how it ended.
struct UiJob {
    int id = 0;
    std::string kind;
    std::string title;
    std::string state = "running";  // running, question, done, failed
    std::vector<std::string> texts;
    std::string prompt;
    std::optional<bool> answer;
    std::size_t done = 0, total = 0;
    std::string what;
    Json result = Json::object();
    std::string error;
    int version = 0;  // moves on with every change, for a request that waits for one
    bool finished() const { return state == "done" || state == "failed"; }
};

namespace {

Json ui_job_json(const UiJob& j) {
    Json out{{"id", j.id},       {"kind", j.kind},   {"title", j.title},   {"state", j.state},
             {"texts", j.texts}, {"prompt", nullptr}, {"progress", nullptr}, {"result", j.result},
             {"error", nullptr}, {"version", j.version}};
    if (j.state == "question") out["prompt"] = j.prompt;
    if (j.total > 0) out["progress"] = {{"done", j.done}, {"total", j.total}, {"what", j.what}};
    if (!j.error.empty()) out["error"] = j.error;
    return out;
}

bool ui_flag(const ApiRequest& r, const char* name) {
    auto it = r.query.find(name);
    return it != r.query.end() && (it->second == "1" || it->second == "true");
}

std::string ui_param(const ApiRequest& r, const char* name) {
    auto it = r.query.find(name);
    if (it == r.query.end() || it->second.empty()) throw UiRefusal(400, std::string("the parameter '") + name + "' is missing");
    return it->second;
}

Json ui_body(const ApiRequest& r) {
    try {
        auto j = Json::parse(r.body);
        if (!j.is_object()) throw UiRefusal(400, "the request body is no JSON object");
        return j;
    } catch (const Json::exception& e) {
        throw UiRefusal(400, std::string("the request body is no JSON: ") + e.what());
    }
}

// A member of a request's body of the type it must have, or a 400 naming it.
std::string ui_text(const Json& body, const char* name, const std::string& otherwise = {}) {
    if (!body.contains(name) || body[name].is_null()) return otherwise;
    if (!body[name].is_string()) throw UiRefusal(400, std::string("'") + name + "' must be a text");
    return body[name].get<std::string>();
}

bool ui_bool(const Json& body, const char* name) {
    if (!body.contains(name) || body[name].is_null()) return false;
    if (!body[name].is_boolean()) throw UiRefusal(400, std::string("'") + name + "' must be true or false");
    return body[name].get<bool>();
}

std::vector<LinPoint> ui_points(const Json& body) {
    if (!body.contains("points") || !body["points"].is_array()) throw UiRefusal(400, "'points' must be a list");
    const auto& p = body["points"];
    if (p.empty() || p.size() > static_cast<std::size_t>(kLinPoints))
        throw UiRefusal(400, "the table takes 1 to " + std::to_string(kLinPoints) + " points");
    std::vector<LinPoint> rows;
    for (const auto& pt : p) {
        if (!pt.is_array() || pt.size() != 2 || !pt[0].is_number() || !pt[1].is_number())
            throw UiRefusal(400, "row " + std::to_string(rows.size() + 1) + ": a point is [level, volume], two numbers");
        rows.push_back({pt[0].get<double>(), pt[1].get<double>()});
    }
    return rows;
}

Json ui_points_json(const std::vector<LinPoint>& table) {
    Json out = Json::array();
    for (const auto& p : table) out.push_back({p.level, p.volume});
    return out;
}

// The device icon as a BMP file (rows top to bottom, blue-green-red, as the component gives them).
std::string ui_bmp(const ddk::Picture& p) {
    if (p.Width <= 0 || p.Height <= 0 || p.BitsPerPixel != 24 ||
        p.Pixels.size() < std::size_t(p.Width) * std::size_t(p.Height) * 3)
        return {};
    const std::size_t row = std::size_t(p.Width) * 3, padded = (row + 3) / 4 * 4;
    const std::uint32_t image = std::uint32_t(padded * std::size_t(p.Height)), size = 54 + image;
    std::string out;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    out += "BM";
    put(size, 4), put(0, 4), put(54, 4);
    put(40, 4), put(std::uint32_t(p.Width), 4), put(std::uint32_t(-p.Height), 4);  // negative: top-down
    put(1, 2), put(24, 2), put(0, 4), put(image, 4), put(2835, 4), put(2835, 4), put(0, 4), put(0, 4);
    for (std::int32_t y = 0; y < p.Height; ++y) {
        out.append(reinterpret_cast<const char*>(p.Pixels.data()) + std::size_t(y) * row, row);
        out.append(padded - row, '\0');
    }
    return out;
}

std::string ui_utc_now() { return utc_now("%Y-%m-%d %H:%M:%S UTC"); }

void ui_collect_variables(const MenuNode& node, std::vector<std::string>& names) {
    for (const auto& c : node.children) {
        if (c.kind == "variable" && c.valid && std::find(names.begin(), names.end(), c.name) == names.end())
            names.push_back(c.name);
        ui_collect_variables(c, names);
    }
}

}  // namespace

struct UiApi::State {
    UiApiOptions options;
    // The device: its model and session, used under device_mutex.
    std::unique_ptr<DeviceModel> online;
    std::unique_ptr<Session> session;
    std::unique_ptr<CommandIndex> index;
    std::timed_mutex device_mutex;
    std::map<std::string, UiClock::time_point> read_at;
    UiClock::time_point started = UiClock::now();
    std::optional<UiClock::time_point> last_sample;
    // The data set and its model, used under data_mutex (taken after device_mutex when both are).
    std::mutex data_mutex;
    std::unique_ptr<DeviceModel> offline;
    std::optional<DataSet> data;
    std::string data_path;  // the file changes are saved to; empty for a set loaded through the page
    std::string data_name;
    std::vector<std::string> data_notes;
    // The job.
    std::mutex job_mutex;
    std::condition_variable job_cv;
    std::shared_ptr<UiJob> job;
    std::thread job_thread;
    int next_job = 1;
    bool closing = false;
    bool interrupted_by_us = false;
    // A table came in this session from the device (read) or from the user (imported, kept in
    // the data set): the first that a table write may send.
    std::atomic<bool> table_known{false};

    std::string language(const ApiRequest& r) const {
        auto it = r.query.find("lang");
        std::string l = it != r.query.end() ? it->second : std::string();
        if (l.size() >= 2) l = l.substr(0, 2);
        const auto ok = [](const std::string& s) {
            return s.size() == 2 && s[0] >= 'a' && s[0] <= 'z' && s[1] >= 'a' && s[1] <= 'z';
        };
        if (!options.language.empty() && ok(options.language)) return options.language;
        return ok(l) ? l : "en";
    }

    // Refuses while a job holds the device (or the data set): the request is answered at once.
    void check_idle() {
        std::lock_guard lock(job_mutex);
        if (closing) throw UiRefusal(503, "the server is shutting down");
        if (job && !job->finished()) throw UiRefusal(409, "busy: " + job->title + " is under way");
    }
    // The device for a request: refused at once while a job holds it, and after a short wait when
    // a job took it meanwhile.
    std::unique_lock<std::timed_mutex> device_lock() {
        check_idle();
        std::unique_lock lock(device_mutex, std::defer_lock);
        if (!lock.try_lock_for(std::chrono::seconds(3))) {
            std::lock_guard jl(job_mutex);
            throw UiRefusal(409, "busy: " + (job ? job->title : std::string("another request")) + " is under way");
        }
        return lock;
    }
    Session& need_session() {
        if (!session) throw UiRefusal(503, "no device: the server works on a data set only");
        return *session;
    }
    DeviceModel& need_offline() {
        if (!offline || !data) throw UiRefusal(409, "no data set is loaded");
        return *offline;
    }

    void load_data(DataSet d, const std::string& path, const std::string& name) {
        auto model = load_model(options.component);
        const auto note = take_dataset(*model, d);
        data_notes.clear();
        if (!note.empty()) data_notes.push_back(note);
        offline = std::move(model);
        data = std::move(d);
        data_path = path;
        data_name = name;
    }
    void save_data() {
        if (data && !data_path.empty()) save_dataset(*data, data_path);
    }
    Json data_json() const {
        if (!data) return nullptr;
        return {{"name", data_name},         {"file", data_path.empty() ? Json(nullptr) : Json(data_path)},
                {"identity", data->identity}, {"version", data->version},
                {"timestamp", data->timestamp}, {"values", data->values.size()},
                {"notes", data_notes}};
    }

    // The menus below `name`, menus only, with their labels.
    Json outline(DeviceModel& model, const std::string& name, const std::string& lang, std::vector<std::string>& open) {
        Json node{{"name", name}, {"label", name}, {"children", Json::array()}};
        auto def = model.compute_menu(name);
        if (def && def->Label) node["label"] = localized(*def->Label, lang);
        if (!def || !def->Items) return node;
        open.push_back(name);
        for (const auto& item : def->Items->entries) {
            if (!item->Ref || item->Ref->Kind != ddk::kMenu) continue;
            if (std::find(open.begin(), open.end(), item->Ref->Name) != open.end()) continue;
            if (!model.registry().find(item->Ref->Name, ddk::kMenu)) continue;
            node["children"].push_back(outline(model, item->Ref->Name, lang, open));
        }
        open.pop_back();
        return node;
    }

    Json node_json(const MenuNode& n, DeviceModel& model, bool offline_model) {
        Json out{{"kind", n.kind}, {"name", n.name}, {"label", n.label ? Json(*n.label) : Json(nullptr)}};
        if (n.kind == "variable") {
            out["value"] = n.value ? Json(*n.value) : Json(nullptr);
            // The unit: the variable's own, else its unit relation's (the unit variable read with it).
            std::string unit = n.unit.value_or("");
            if (unit.empty()) {
                try {
                    unit = unit_text(model, n.name);
                } catch (const std::exception&) {
                }
            }
            out["unit"] = unit.empty() ? Json(nullptr) : Json(unit);
            const auto origin = model.values().origin(n.name);
            out["origin"] = origin_name(origin);
            out["age"] = nullptr;
            if (!offline_model)
                if (auto it = read_at.find(n.name); it != read_at.end() && origin == Origin::Device)
                    out["age"] = std::chrono::duration<double>(UiClock::now() - it->second).count();
        }
        out["read_only"] = n.read_only;
        out["valid"] = n.valid;
        if (n.kind == "menu") {
            out["expanded"] = n.expanded;
            out["cycle"] = n.cycle;
        }
        Json children = Json::array();
        for (const auto& c : n.children) children.push_back(node_json(c, model, offline_model));
        out["children"] = std::move(children);
        return out;
    }

    // A menu with its entries (`depth` levels, 0 for all) and the values of the variables it
    // shows, read from the device now (online) or taken from the data set.
    Json menu(const std::string& name, bool use_offline, int depth, bool all, const std::string& lang) {
        DeviceModel& model = use_offline ? need_offline() : *online;
        if (!model.registry().find(name, ddk::kMenu)) throw UsageError("no menu named '" + name + "'");
        MenuViewOptions view{lang, depth, all};
        MenuNode tree;
        std::string error;
        if (use_offline) {
            // Writability as a download (and `ddhost set --dataset`) judges it: the device unlocked.
            UnlockedView unlocked(model);
            tree = build_menu_tree(model, name, view);
        } else {
            Session& s = need_session();
            // What the menus consult is read first, then every variable they show.
            std::vector<std::string> names;
            try {
                settle(model, &s, index.get(), name, [&] { tree = build_menu_tree(model, name, view); });
                ui_collect_variables(tree, names);
                for (const auto& n : names)
                    if (index->read_route(n)) model.values().forget(n);
                read_for_display(model, &s, *index, names);
            } catch (const WorkflowError& e) {
                error = e.what();
            }
            const auto now = UiClock::now();
            for (const auto& n : names)
                if (model.values().origin(n) == Origin::Device) read_at[n] = now;
            tree = build_menu_tree(model, name, view);
        }
        Json out = node_json(tree, model, use_offline);
        out["error"] = error.empty() ? Json(nullptr) : Json(error);
        return out;
    }

    Json variable(const std::string& name, bool use_offline, const std::string& lang) {
        DeviceModel& model = use_offline ? need_offline() : *online;
        if (!model.registry().find(name, ddk::kVariable)) throw UsageError("no variable named '" + name + "'");
        ddk::VariableDefPtr def;
        std::string text;
        const auto compute = [&] {
            def = model.compute_variable(name);
            text = formatted_value(model, name);
        };
        if (use_offline) {
            UnlockedView unlocked(model);  // writability as a download judges it
            compute();
        } else {
            settle(model, &need_session(), index.get(), name, compute);
        }
        Json out = variable_json(*def);
        out["name"] = name;
        out["label"] = def->Label ? Json(localized(*def->Label, lang)) : Json(name);
        out["help"] = def->Help ? Json(localized(*def->Help, lang)) : Json(nullptr);
        out["value"] = value_json(model.values().get(name));
        out["text"] = text;
        const auto unit = unit_text(model, name);
        out["unit"] = unit.empty() ? Json(nullptr) : Json(unit);
        // The variable whose value the unit is (a change of it earlier in a batch changes the unit
        // a value is typed in), and for a unit variable the unit text of each choice.
        const auto unit_var = unit_variable_of(model, name);
        out["unit_variable"] = unit_var.empty() || def->ConstantUnit ? Json(nullptr) : Json(unit_var);
        out["origin"] = origin_name(model.values().origin(name));
        const bool writable = def->Validity && (!def->handling || (*def->handling)[ddk::kHandlingWrite]);
        out["writable"] = writable;
        std::string kind = "text";
        const auto code = def->TypeDef && def->TypeDef->Type ? *def->TypeDef->Type : -1;
        if (code == ddk::kFloat) kind = "real";
        else if (code == ddk::kInteger || code == ddk::kUnsignedInteger || code == ddk::kIndex) kind = "integer";
        else if (code == ddk::kEnumerated) kind = "enum";
        else if (code == ddk::kBitEnumerated) kind = "bits";
        else if (code == ddk::kPackedAscii) kind = "packed_ascii";
        else if (code == ddk::kDate) kind = "date";
        out["editor"] = kind;
        // Entry texts in the chosen language, for the choice lists.
        Json choices = Json::array();
        if (def->TypeDef)
            for (const char* list : {"enums", "bits"})
                for (const auto& e : out["type"][list])
                    choices.push_back({{"value", e["value"]},
                                       {"text", e["description"].is_string()
                                                    ? Json(localized(e["description"].get<std::string>(), lang))
                                                    : Json(e["value"].dump())},
                                       {"unit", e["description"].is_string()
                                                    ? Json(localized(e["description"].get<std::string>(), "en"))
                                                    : Json(nullptr)}});
        out["choices"] = std::move(choices);
        if (code == ddk::kPackedAscii && def->TypeDef->Size) out["max_chars"] = *def->TypeDef->Size * 4 / 3;
        return out;
    }

    Json status(const std::string& lang) {
        Session& s = need_session();
        const auto names = read_status(*online, s);
        const auto tag = read_device_tag(*online, s, *index);
        Json items = Json::array();
        for (const auto& n : names) {
            auto def = online->compute_variable(n);
            const auto& v = online->values().get(n);
            items.push_back({{"name", n},
                             {"label", def->Label ? Json(localized(*def->Label, lang)) : Json(n)},
                             {"raw", value_json(v)},
                             {"text", format_variable_value(*def, lang)},
                             {"bad", v.is_number() && v.number() != 0}});
        }
        return {{"connected", true},
                {"time", ui_utc_now()},
                {"tag", tag ? Json(*tag) : Json(nullptr)},
                {"status", std::move(items)}};
    }

    Json identity(const std::string& lang) {
        auto& info = online->information();
        Json out{{"device_name", info.DeviceName()},
                 {"device_description", info.DeviceDescription()},
                 {"manufacturer", info.ManufacturerName()},
                 {"version", info.GetLocalVersion()},
                 {"language", options.language.empty() ? Json(nullptr) : Json(options.language)},
                 {"lang", lang},
                 {"connected", session != nullptr},
                 {"device", options.device},
                 {"dataset", nullptr},
                 {"table_points", kLinPoints}};
        if (session) {
            const auto& id = session->identity();
            out["identity"] = {{"manufacturer", id.manufacturer},
                               {"device_type", id.device_type},
                               {"device_id", id.device_id},
                               {"device_revision", id.device_revision},
                               {"software_revision", id.software_revision},
                               {"hardware_revision", id.hardware_revision},
                               {"universal_revision", id.universal_revision},
                               {"describe", id.describe()}};
        }
        std::lock_guard lock(data_mutex);
        out["dataset"] = data_json();
        return out;
    }

    Json trend(const std::string& lang) {
        Session& s = need_session();
        const auto names = trend_variables(*online);
        // The simulated transmitter's clock follows real time between samples.
        const auto now = UiClock::now();
        if (last_sample) s.transport().skip(std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_sample));
        const bool first = !last_sample;
        last_sample = now;
        if (first) read_for_display(*online, &s, *index, names);
        else read_variables(*online, s, *index, names);
        // When the values were read, by the wall clock (milliseconds since 1970, UTC).
        const auto read = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
        for (const auto& n : names) read_at[n] = now;
        Json values = Json::object(), series = Json::array();
        for (const auto& n : names) {
            const auto& v = online->values().get(n);
            values[n] = v.is_number() ? Json(v.number()) : Json(nullptr);
            auto def = online->compute_variable(n);
            const auto unit = unit_text(*online, n);
            series.push_back({{"name", n},
                              {"label", def->Label ? Json(localized(*def->Label, lang)) : Json(n)},
                              {"unit", unit.empty() ? Json(nullptr) : Json(unit)}});
        }
        return {{"t", std::chrono::duration<double>(now - started).count()},
                {"time", read},
                {"values", std::move(values)},
                {"series", std::move(series)}};
    }

    // The batch as it is sent: a number the page took in a unit (the one shown beside its field
    // when it was typed) is converted into the unit in force when it is written, which is the
    // unit variable's value after the earlier assignments of the batch, else the current one
    // (read first on the device). A unit of another kind is refused. Says what it converted.
    Assignments in_units_in_force(DeviceModel& model, Session* dev, const Assignments& assignments,
                                  const std::vector<std::string>& typed_units, WorkflowCallbacks& cb) {
        Assignments out = assignments;
        std::map<std::string, std::string> assigned_unit;  // unit variable -> its unit text after the batch so far
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            const auto& [name, text] = assignments[i];
            if (!model.registry().find(name, ddk::kVariable)) continue;  // the set call says so
            const std::string typed = i < typed_units.size() ? typed_units[i] : std::string();
            const auto unit_var = unit_variable_of(model, name);
            if (!typed.empty()) {
                std::string in_force;
                if (auto it = assigned_unit.find(unit_var); !unit_var.empty() && it != assigned_unit.end()) {
                    in_force = it->second;
                } else {
                    if (dev && !unit_var.empty() && model.values().origin(unit_var) == Origin::Unknown)
                        read_variables(model, *dev, *index, {unit_var}, cb);
                    in_force = unit_text(model, name);
                }
                const auto number = parse_value(text);
                if (in_force != typed && number.is_number()) {
                    const auto from = unit_scale_of_text(typed), to = unit_scale_of_text(in_force);
                    if (!from || !to || from->dimension != to->dimension)
                        throw UsageError(name + ": '" + text + "' was given in " + typed + ", which is no unit it can take (" +
                                         (in_force.empty() ? std::string("it has none") : "it is in " + in_force + " then") +
                                         "); nothing was written");
                    char converted[64];
                    std::snprintf(converted, sizeof converted, "%.9g", number.number() * from->to_base / to->to_base);
                    out[i].second = converted;
                    if (cb.note)
                        cb.note(name + ": " + text + " " + typed + " sent as " + converted + " " + in_force +
                                ", the unit in force when it is written");
                }
            }
            // A unit variable of the batch: the unit of what follows it.
            bool is_unit = false;
            for (const auto& entry : model.relation_list().entries) {
                if (!entry.ref || entry.ref->Kind != ddk::kUnitRelation) continue;
                auto rel = model.compute_unit_relation(entry.ref->Name);
                is_unit = is_unit || (rel && rel->UnitItem && rel->UnitItem->Name == name);
            }
            if (!is_unit) continue;
            try {
                UnlockedView unlocked(model);
                const auto code = check_new_value(model, name, text);
                auto def = model.compute_variable(name);
                if (auto e = def->TypeDef ? enum_entry(*def->TypeDef, code) : nullptr; e && e->Description)
                    assigned_unit[name] = localized(*e->Description, "en");
            } catch (const UsageError&) {
                // A bad unit: the set call refuses the batch before anything is sent.
            }
        }
        return out;
    }

    // Where a table of the page goes: the data set (saved to its file when it has one) or the device.
    TableTarget table_target(bool use_offline) {
        if (use_offline) return {nullptr, nullptr, data ? &*data : nullptr, data_path};
        return {session.get(), index.get(), nullptr, {}};
    }
    // The table checked against its variables as computed now, what they consult read first.
    std::vector<LinPoint> checked_table(DeviceModel& model, const std::vector<LinPoint>& rows, bool use_offline) {
        return checked_table_edit(model, table_target(use_offline),
                                  [&] { return lin_edit_import(model, rows); });
    }

    Json report(bool use_offline, const std::string& lang) {
        const char* print_menu = use_offline ? "menu_Print_Offline" : "menu_Print_Online";
        Json out{{"date", ui_utc_now()}, {"offline", use_offline}, {"identity", identity(lang)}};
        out["status"] = use_offline ? Json(nullptr) : status(lang);
        std::unique_lock lock(data_mutex, std::defer_lock);
        if (use_offline) lock.lock();
        out["menu"] = menu(print_menu, use_offline, 0, false, lang);
        return out;
    }
};

namespace {

WorkflowCallbacks ui_callbacks(UiApi::State& s, const std::shared_ptr<UiJob>& job) {
    WorkflowCallbacks cb;
    auto changed = [&s, job](const std::function<void(UiJob&)>& f) {
        std::lock_guard lock(s.job_mutex);
        f(*job);
        ++job->version;
        s.job_cv.notify_all();
    };
    cb.method.acknowledge = [&s, job](const std::string& prompt) {
        std::unique_lock lock(s.job_mutex);
        job->state = "question";
        job->prompt = prompt;
        job->answer.reset();
        ++job->version;
        s.job_cv.notify_all();
        s.job_cv.wait(lock, [&] { return job->answer.has_value() || s.closing; });
        const bool yes = !s.closing && job->answer.value_or(false);
        job->texts.push_back(prompt + (yes ? "\n→ Yes" : s.closing ? "\n→ No (the server is shutting down)" : "\n→ No"));
        job->state = "running";
        job->prompt.clear();
        job->answer.reset();
        ++job->version;
        s.job_cv.notify_all();
        return yes;
    };
    cb.method.display = [changed](const std::string& text) { changed([&](UiJob& j) { j.texts.push_back(text); }); };
    cb.note = [changed](const std::string& line) { changed([&](UiJob& j) { j.texts.push_back(line); }); };
    cb.progress = [changed](std::size_t done, std::size_t total, const std::string& what) {
        changed([&](UiJob& j) {
            j.done = done;
            j.total = total;
            j.what = what;
        });
    };
    return cb;
}

}  // namespace

namespace {

// The routes. Each returns the body of a 200 answer or throws.
using UiWork = std::function<Json(WorkflowCallbacks&)>;

ApiResponse ui_json(int status, const Json& body) {
    return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json", {}};
}

ApiResponse ui_start_job(UiApi::State& s, const std::string& kind, const std::string& title, bool device, bool data,
                         UiWork work) {
    std::lock_guard lock(s.job_mutex);
    if (s.closing) throw UiRefusal(503, "the server is shutting down");
    if (s.job && !s.job->finished()) throw UiRefusal(409, "busy: " + s.job->title + " is under way");
    if (s.job_thread.joinable()) s.job_thread.join();  // the one before, finished
    auto job = std::make_shared<UiJob>();
    job->id = s.next_job++;
    job->kind = kind;
    job->title = title;
    s.job = job;
    s.job_thread = std::thread([&s, job, device, data, work = std::move(work)] {
        auto cb = ui_callbacks(s, job);
        Json result = Json::object();
        std::string error;
        try {
            std::unique_lock device_lock(s.device_mutex, std::defer_lock);
            std::unique_lock data_lock(s.data_mutex, std::defer_lock);
            if (device) device_lock.lock();
            if (data) data_lock.lock();
            result = work(cb);
        } catch (const UiRefusal& e) {
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "failed";
        }
        std::lock_guard done(s.job_mutex);
        job->result = std::move(result);
        job->error = error;
        job->state = error.empty() ? "done" : "failed";
        ++job->version;
        s.job_cv.notify_all();
    });
    return ui_json(202, ui_job_json(*job));
}

ApiResponse ui_job(UiApi::State& s, const ApiRequest& r, const std::string& rest) {
    // /api/jobs/ID, /api/jobs/ID/answer
    const auto slash = rest.find('/');
    const std::string id_text = rest.substr(0, slash);
    const std::string action = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    std::unique_lock lock(s.job_mutex);
    if (!s.job || std::to_string(s.job->id) != id_text) throw UiRefusal(404, "no job " + id_text);
    auto job = s.job;
    if (action == "answer" && r.method == "POST") {
        const auto body = ui_body(r);
        if (!body.contains("yes") || !body["yes"].is_boolean()) throw UiRefusal(400, "the answer is {\"yes\": true|false}");
        if (job->state != "question") throw UiRefusal(409, "the job asks nothing now");
        job->answer = body["yes"].get<bool>();
        ++job->version;
        s.job_cv.notify_all();
        // The answer is taken: wait briefly for what follows, so that the page shows it at once.
        const int seen = job->version;
        s.job_cv.wait_for(lock, std::chrono::seconds(2), [&] { return job->version != seen || job->finished(); });
        return ui_json(200, ui_job_json(*job));
    }
    if (!action.empty() || r.method != "GET") throw UiRefusal(404, "no such request");
    // ?after=VERSION waits (up to 10 s) until the job has moved on from that version.
    if (auto it = r.query.find("after"); it != r.query.end()) {
        int after = -1;
        try {
            after = std::stoi(it->second);
        } catch (const std::exception&) {
            throw UiRefusal(400, "'after' is a number");
        }
        s.job_cv.wait_for(lock, std::chrono::seconds(10), [&] { return job->version > after || s.closing; });
    }
    return ui_json(200, ui_job_json(*job));
}

ApiResponse ui_post_job(UiApi::State& s, const ApiRequest& r) {
    const auto body = ui_body(r);
    const std::string kind = ui_text(body, "kind");
    const bool offline = ui_bool(body, "offline");
    if (kind == "set") {
        if (!body.contains("assignments") || !body["assignments"].is_array() || body["assignments"].empty())
            throw UiRefusal(400, "'assignments' must be a list of {\"name\", \"value\"}");
        Assignments assignments;
        std::vector<std::string> units;  // the unit each value was typed in; empty: the one in force
        for (const auto& a : body["assignments"]) {
            if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || !a.contains("value") ||
                !a["value"].is_string() || (a.contains("unit") && !a["unit"].is_null() && !a["unit"].is_string()))
                throw UiRefusal(400, "an assignment is {\"name\": NAME, \"value\": TEXT, \"unit\": TEXT or null}");
            assignments.push_back({a["name"].get<std::string>(), a["value"].get<std::string>()});
            units.push_back(a.contains("unit") && a["unit"].is_string() ? a["unit"].get<std::string>() : std::string());
        }
        std::string title = "write ";
        for (std::size_t i = 0; i < assignments.size(); ++i) title += (i ? ", " : "") + assignments[i].first;
        if (offline) {
            return ui_start_job(s, kind, title + " (data set)", false, true, [&s, assignments, units](WorkflowCallbacks& cb) {
                auto& model = s.need_offline();
                set_assignments_offline(model, *s.data, s.in_units_in_force(model, nullptr, assignments, units, cb), cb);
                s.save_data();
                Json values = Json::object();
                for (const auto& [n, _] : assignments) values[n] = formatted_value(model, n);
                return Json{{"written", Json::array()}, {"values", values}, {"saved", !s.data_path.empty()}};
            });
        }
        s.need_session();
        return ui_start_job(s, kind, title, true, false, [&s, assignments, units](WorkflowCallbacks& cb) {
            const auto report = set_with_warnings(
                *s.online, *s.session, *s.index, s.in_units_in_force(*s.online, s.session.get(), assignments, units, cb), cb);
            Json values = Json::object();
            for (const auto& [n, _] : assignments) {
                if (s.online->values().origin(n) == Origin::Device) s.read_at[n] = UiClock::now();
                values[n] = s.online->values().origin(n) == Origin::Unknown ? std::string("(unknown: not read)")
                                                                             : formatted_value(*s.online, n);
            }
            if (!report.error.empty())
                throw WorkflowError(report.error + " (written: " +
                                    (report.written.empty() ? std::string("none") : [&] {
                                        std::string w;
                                        for (const auto& n : report.written) w += (w.empty() ? "" : ", ") + n;
                                        return w;
                                    }()) + ")");
            return Json{{"written", report.written}, {"values", values}};
        });
    }
    if (kind == "method") {
        const std::string name = ui_text(body, "name");
        const std::string lang = ui_text(body, "lang", "en");
        if (!s.online->registry().find(name, ddk::kMethod)) throw UiRefusal(400, "no method named '" + name + "'");
        s.need_session();
        // The title is the method as computed now: on the device's model, so under its lock, and
        // only when no job holds it.
        std::string title = name;
        {
            auto lock = s.device_lock();
            if (auto def = s.online->compute_method(name); def && def->Label) title = localized(*def->Label, lang);
        }
        return ui_start_job(s, kind, title, true, false, [&s, name](WorkflowCallbacks& cb) {
            const auto outcome = run_method_online(*s.online, *s.session, *s.index, name, with_table_progress(cb));
            return Json{{"completed", outcome.completed},
                        {"reason", outcome.completed ? Json(nullptr) : Json(outcome.reason)},
                        {"updated", outcome.updated}};
        });
    }
    if (kind == "clear_changed") {
        s.need_session();
        return ui_start_job(s, kind, "reset the configuration-changed flag", true, false, [&s](WorkflowCallbacks& cb) {
            clear_config_changed(*s.online, *s.session, cb);
            return Json::object();
        });
    }
    if (kind == "lin_read") {
        s.need_session();
        return ui_start_job(s, kind, "read the linearisation table", true, false, [&s](WorkflowCallbacks& cb) {
            const auto state = lin_transfer(*s.online, *s.session, false, cb);
            s.table_known = true;
            return Json{{"state", state}, {"points", ui_points_json(lin_table(*s.online))}};
        });
    }
    if (kind == "lin_write") {
        const auto rows = ui_points(body);
        s.need_session();
        // A table replaces the device's whole table: only one the user saw come from somewhere (the
        // device's table read, a file imported, a table kept in the data set) is written, never
        // the page's empty fields.
        if (!s.table_known)
            throw UiRefusal(409, "no table was read from the device or imported in this session: read the device's "
                                 "table (or import one) first; nothing was written");
        return ui_start_job(s, kind, "write the linearisation table", true, false, [&s, rows](WorkflowCallbacks& cb) {
            const auto stored = edit_and_store_table(*s.online, s.table_target(false),
                                                     [&] { return lin_edit_import(*s.online, rows); }, cb);
            return Json{{"state", stored.state}, {"points", ui_points_json(lin_table(*s.online))}};
        });
    }
    if (kind == "upload") {
        s.need_session();
        return ui_start_job(s, kind, "upload", true, false, [&s](WorkflowCallbacks& cb) {
            auto data = upload(*s.online, *s.session, *s.index, cb);
            const auto count = data.values.size();
            std::lock_guard lock(s.data_mutex);
            s.load_data(std::move(data), {}, "upload " + ui_utc_now());
            return Json{{"values", count}, {"dataset", s.data_json()}};
        });
    }
    if (kind == "download") {
        s.need_session();
        return ui_start_job(s, kind, "download", true, false, [&s](WorkflowCallbacks& cb) {
            DataSet data;
            {
                std::lock_guard lock(s.data_mutex);
                s.need_offline();
                data = *s.data;
            }
            const auto summary = download(*s.online, *s.session, *s.index, data, cb);
            return Json{{"written", summary.written},     {"unchanged", summary.unchanged},
                        {"refused", summary.refused},     {"mismatches", summary.mismatches},
                        {"warnings", summary.warnings},   {"verified", summary.mismatches.empty() && !summary.refused},
                        {"table_written", summary.table_written}, {"table_points_changed", summary.table_points_changed}};
        });
    }
    throw UiRefusal(400, "no job kind '" + kind + "' (set, method, clear_changed, lin_read, lin_write, upload, download)");
}

ApiResponse ui_route(UiApi::State& s, const ApiRequest& r) {
    const auto& p = r.path;
    if (!ui_find_route(r.method, p)) throw UiRefusal(404, "no such request");
    const bool get = r.method == "GET", post = r.method == "POST";
    const std::string lang = s.language(r);
    const bool offline = ui_flag(r, "offline");

    if (p.starts_with("/api/jobs/")) return ui_job(s, r, p.substr(10));
    if (p == "/api/jobs" && post) return ui_post_job(s, r);
    if (p == "/api/icon.bmp" && get) {
        auto bmp = ui_bmp(s.online->information().DeviceIcon());
        if (bmp.empty()) throw UiRefusal(404, "the component has no device icon");
        return {200, std::move(bmp), "image/bmp", {}};
    }
    if (p == "/api/info" && get) return ui_json(200, s.identity(lang));
    if (p == "/api/methods" && get) {
        // The methods for the user that no menu offers (the menus' own are entries of the menus).
        auto lock = s.device_lock();
        Json out = Json::array();
        for (const auto& name : user_methods(*s.online)) {
            auto def = s.online->compute_method(name);
            out.push_back({{"name", name},
                           {"label", def && def->Label ? localized(*def->Label, lang) : name},
                           {"valid", def && def->Validity}});
        }
        return ui_json(200, out);
    }
    if (p == "/api/job" && get) {
        std::lock_guard lock(s.job_mutex);
        return ui_json(200, s.job ? ui_job_json(*s.job) : Json(nullptr));
    }

    // Requests on the data set alone.
    if (offline || p.starts_with("/api/dataset") || p.starts_with("/api/lin")) {
        if (p == "/api/dataset" && get) {
            std::lock_guard lock(s.data_mutex);
            return ui_json(200, s.data_json());
        }
        if (p == "/api/dataset" && post) {
            s.check_idle();
            std::istringstream in(r.body);
            const std::string name = r.query.count("name") ? r.query.at("name") : std::string("data set");
            auto data = read_dataset(in, name);
            std::lock_guard lock(s.data_mutex);
            s.load_data(std::move(data), {}, name);
            return ui_json(200, s.data_json());
        }
        if (p == "/api/dataset/file" && get) {
            std::lock_guard lock(s.data_mutex);
            s.need_offline();
            std::string file = s.data_path.empty() ? std::string("dataset.json") : s.data_path;
            if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
            return {200, s.data->to_json().dump(2) + "\n", "application/json", file};
        }
        if (p == "/api/lin/csv" && post) {
            std::istringstream in(r.body);
            const auto rows = parse_lin_csv(in, "the CSV file");
            if (rows.empty()) throw UsageError("the CSV file: the table has no rows");
            s.table_known = true;
            return ui_json(200, {{"points", ui_points_json(rows)}});
        }
        if (p == "/api/lin/export" && post) {
            return {200, lin_csv_text(ui_points(ui_body(r))), "text/csv", "table.csv"};
        }
        if (p == "/api/lin/check" && post) {
            const auto rows = ui_points(ui_body(r));
            if (offline) {
                std::lock_guard lock(s.data_mutex);
                s.checked_table(s.need_offline(), rows, true);
            } else {
                auto lock = s.device_lock();
                s.need_session();
                s.checked_table(*s.online, rows, false);
            }
            return ui_json(200, {{"ok", true}});
        }
        if (p == "/api/lin" && get && offline) {
            std::lock_guard lock(s.data_mutex);
            return ui_json(200, {{"points", ui_points_json(lin_table(s.need_offline()))}});
        }
        if (p == "/api/lin" && post && offline) {
            s.check_idle();
            const auto rows = ui_points(ui_body(r));
            std::lock_guard lock(s.data_mutex);
            auto& model = s.need_offline();
            const auto stored = edit_and_store_table(model, s.table_target(true), [&] { return lin_edit_import(model, rows); });
            s.table_known = true;
            return ui_json(200, {{"points", ui_points_json(stored.table)}, {"saved", !s.data_path.empty()}});
        }
        if (p == "/api/dataset/compare" && post) {
            // The loaded data set against another one given in the body.
            std::istringstream in(r.body);
            const std::string name = r.query.count("name") ? r.query.at("name") : std::string("the other data set");
            const auto other = read_dataset(in, name);
            std::lock_guard lock(s.data_mutex);
            auto& model = s.need_offline();
            Json rows = Json::array();
            for (const auto& d : compare_datasets(model, *s.data, other, lang))
                rows.push_back({{"name", d.name}, {"label", d.label}, {"left", d.left}, {"right", d.right}});
            return ui_json(200, {{"left", s.data_name}, {"right", name}, {"differences", rows}});
        }
        if (offline && p == "/api/outline" && get) {
            std::lock_guard lock(s.data_mutex);
            std::vector<std::string> open;
            return ui_json(200, s.outline(s.need_offline(), r.query.count("name") ? r.query.at("name") : "offline_root_menu",
                                          lang, open));
        }
        if (offline && p == "/api/menu" && get) {
            std::lock_guard lock(s.data_mutex);
            return ui_json(200, s.menu(ui_param(r, "name"), true, 1, ui_flag(r, "all"), lang));
        }
        if (offline && p == "/api/variable" && get) {
            std::lock_guard lock(s.data_mutex);
            return ui_json(200, s.variable(ui_param(r, "name"), true, lang));
        }
        if (offline && p == "/api/report" && get) return ui_json(200, s.report(true, lang));
        if (p != "/api/dataset/plan" && p != "/api/dataset/compare") throw UiRefusal(404, "no such request");
    }

    // Requests on the device: one at a time, none while a job holds it.
    auto lock = s.device_lock();
    Session& session = s.need_session();
    if (p == "/api/status" && get) return ui_json(200, s.status(lang));
    if (p == "/api/outline" && get) {
        std::vector<std::string> open;
        const std::string name = r.query.count("name") ? r.query.at("name") : "root_menu";
        if (!s.online->registry().find(name, ddk::kMenu)) throw UsageError("no menu named '" + name + "'");
        Json out;
        settle(*s.online, &session, s.index.get(), name, [&] { out = s.outline(*s.online, name, lang, open); });
        return ui_json(200, out);
    }
    if (p == "/api/menu" && get) return ui_json(200, s.menu(ui_param(r, "name"), false, 1, ui_flag(r, "all"), lang));
    if (p == "/api/variable" && get) return ui_json(200, s.variable(ui_param(r, "name"), false, lang));
    if (p == "/api/trend" && get) return ui_json(200, s.trend(lang));
    if (p == "/api/report" && get) return ui_json(200, s.report(false, lang));
    if (p == "/api/dataset/compare" && get) {
        std::lock_guard data_lock(s.data_mutex);
        s.need_offline();
        Json rows = Json::array();
        for (const auto& d : compare_with_device(*s.online, session, *s.index, *s.data, lang))
            rows.push_back({{"name", d.name}, {"label", d.label}, {"left", d.left}, {"right", d.right}});
        return ui_json(200, {{"left", "device"}, {"right", s.data_name}, {"differences", rows}});
    }
    if (p == "/api/dataset/plan" && get) {
        std::lock_guard data_lock(s.data_mutex);
        s.need_offline();
        const auto plan = plan_download(*s.online, session, *s.index, *s.data, lang);
        Json entries = Json::array();
        for (const auto& e : plan.entries)
            entries.push_back({{"name", e.name},
                               {"label", e.label},
                               {"action", plan_action_name(e.action)},
                               {"device", e.device},
                               {"wanted", e.wanted},
                               {"reason", e.reason}});
        return ui_json(200, {{"entries", entries}, {"faults", plan.faults}, {"warnings", plan.warnings}});
    }
    throw UiRefusal(404, "no such request");
}

}  // namespace

const std::vector<UiRoute>& ui_routes() {
    static const std::vector<UiRoute> routes = {
        {"GET", "/api/info"},           {"GET", "/api/status"},          {"GET", "/api/icon.bmp"},
        {"GET", "/api/outline"},        {"GET", "/api/menu"},            {"GET", "/api/variable"},
        {"GET", "/api/methods"},        {"GET", "/api/trend"},           {"GET", "/api/trend/stream"},
        {"GET", "/api/report"},         {"POST", "/api/jobs"},           {"GET", "/api/jobs/{id}"},
        {"POST", "/api/jobs/{id}/answer"}, {"GET", "/api/job"},          {"GET", "/api/lin"},
        {"POST", "/api/lin"},           {"POST", "/api/lin/check"},      {"POST", "/api/lin/csv"},
        {"POST", "/api/lin/export"},    {"GET", "/api/dataset"},         {"POST", "/api/dataset"},
        {"GET", "/api/dataset/file"},   {"GET", "/api/dataset/compare"}, {"POST", "/api/dataset/compare"},
        {"GET", "/api/dataset/plan"},
    };
    return routes;
}

const UiRoute* ui_find_route(const std::string& method, const std::string& path) {
    for (const auto& route : ui_routes()) {
        if (method != route.method) continue;
        // "{id}" takes one segment of digits.
        std::string_view want(route.path), got(path);
        bool same = true;
        while (same && !want.empty()) {
            if (want.starts_with("{id}")) {
                const auto digits = got.find_first_not_of("0123456789");
                const auto n = digits == std::string_view::npos ? got.size() : digits;
                same = n > 0;
                want.remove_prefix(4);
                got.remove_prefix(n);
            } else {
                same = !got.empty() && got.front() == want.front();
                want.remove_prefix(1);
                if (same) got.remove_prefix(1);
            }
        }
        if (same && got.empty()) return &route;
    }
    return nullptr;
}

UiApi::UiApi(UiApiOptions options) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.options = std::move(options);
    s.online = load_model(s.options.component);
    if (!s.options.dataset.empty()) {
        auto data = load_dataset(s.options.dataset);
        std::string name = s.options.dataset;
        if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
        s.load_data(std::move(data), s.options.dataset, name);
    }
    if (s.options.open || !s.options.device.empty()) {
        s.session = s.options.open ? s.options.open(*s.online)
                                   : open_session(*s.online, s.options.device, s.options.session, s.options.faults);
        s.index = std::make_unique<CommandIndex>(*s.online);
    }
}

UiApi::~UiApi() {
    try {
        shutdown();
    } catch (...) {
    }
}

void UiApi::shutdown() {
    auto& s = *state_;
    bool running = false;
    {
        std::lock_guard lock(s.job_mutex);
        s.closing = true;
        running = s.job && !s.job->finished();
        s.job_cv.notify_all();
    }
    // A job under way is stopped as a stop signal stops a command: after its transaction, the
    // device put back by its hooks.
    if (running && !interrupt_requested()) {
        request_interrupt();
        s.interrupted_by_us = true;
    }
    if (s.job_thread.joinable()) s.job_thread.join();
    if (s.interrupted_by_us) {
        clear_interrupt();
        s.interrupted_by_us = false;
    }
    std::lock_guard lock(s.device_mutex);
    if (s.session) {
        s.session->close();
        s.session.reset();
    }
}

ApiResponse UiApi::handle(const ApiRequest& request) {
    try {
        return ui_route(*state_, request);
    } catch (const UiRefusal& e) {
        return ui_json(e.status, {{"error", e.what()}});
    } catch (const UsageError& e) {
        return ui_json(400, {{"error", e.what()}});
    } catch (const std::exception& e) {
        // The device did not do it: no answer, a refused or broken transfer.
        return ui_json(502, {{"error", e.what()}});
    }
}

}  // namespace host
