// The browser application's JSON API (see ui_api.hpp; the routes are listed in the README): the
// route table walked by one router, which takes what a route needs before its handler runs, and
// the job table of the long work a request starts.
#include "host/ui/ui_api.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/link/interrupt.hpp"
#include "host/model/values.hpp"
#include "host/sim/connect.hpp"
#include "host/ui/ui_plant.hpp"
#include "host/ui/ui_state.hpp"
#include "host/ui/ui_views.hpp"
#include "host/views/menu_view.hpp"
#include "host/workflows/audit.hpp"
#include "host/workflows/download_plan.hpp"
#include "host/workflows/tasks.hpp"
#include "host/workflows/units.hpp"
#include "host/workflows/value_check.hpp"
#include "host/workflows/workflows.hpp"

namespace host {

namespace {

// What a request gives.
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

// A version number given in a body as a number or as a text.
std::string ui_version_text(const Json& body) {
    if (body.contains("version") && body["version"].is_number_integer()) return std::to_string(body["version"].get<long long>());
    if (body.contains("version") && body["version"].is_string()) return body["version"].get<std::string>();
    throw UiRefusal(400, "'version' is the number of a stored version");
}

std::string ui_query(const ApiRequest& r, const char* name, const std::string& otherwise) {
    return r.query.count(name) ? r.query.at(name) : otherwise;
}

std::string ui_language(const UiApi::State& ui, const ApiRequest& r) {
    auto it = r.query.find("lang");
    std::string l = it != r.query.end() ? it->second : std::string();
    if (l.size() >= 2) l = l.substr(0, 2);
    const auto ok = [](const std::string& s) {
        return s.size() == 2 && s[0] >= 'a' && s[0] <= 'z' && s[1] >= 'a' && s[1] <= 'z';
    };
    if (!ui.options.language.empty() && ok(ui.options.language)) return ui.options.language;
    return ok(l) ? l : "en";
}

// Refuses while a job holds the device (or the data set): the request is answered at once.
void check_idle(UiApi::State& ui) {
    std::lock_guard lock(ui.job_mutex);
    if (ui.closing) throw UiRefusal(503, "the server is shutting down");
    if (ui.job && !ui.job->finished()) throw UiRefusal(409, "busy: " + ui.job->title + " is under way");
}
// The device for a request: refused at once while a job holds it, and after a short wait when
// a job took it meanwhile.
std::unique_lock<std::timed_mutex> device_lock(UiApi::State& ui) {
    check_idle(ui);
    std::unique_lock lock(ui.device_mutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(3))) {
        std::lock_guard jl(ui.job_mutex);
        throw UiRefusal(409, "busy: " + (ui.job ? ui.job->title : std::string("another request")) + " is under way");
    }
    return lock;
}
void load_data(UiApi::State& ui, DataSet d, const std::string& path, const std::string& name) {
    auto model = load_model(ui.options.component);
    const auto note = take_dataset(*model, d);
    ui.data_notes.clear();
    if (!note.empty()) ui.data_notes.push_back(note);
    ui.offline = std::move(model);
    ui.data = std::move(d);
    ui.data_path = path;
    ui.data_name = name;
}
void save_data(UiApi::State& ui) {
    if (ui.data && !ui.data_path.empty()) save_dataset(*ui.data, ui.data_path);
}
// The batch as it is sent: a number the page took in a unit (the one shown beside its field
// when it was typed) is converted into the unit in force when it is written, which is the
// unit variable's value after the earlier assignments of the batch, else the current one
// (read first on the device). A unit of another kind is refused. Says what it converted.
Assignments in_units_in_force(UiApi::State& ui, DeviceModel& model, Session* dev, const Assignments& assignments,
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
                    read_variables(model, *dev, *ui.index, {unit_var}, cb);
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
TableTarget table_target(UiApi::State& ui, bool use_offline) {
    if (use_offline) return {nullptr, nullptr, ui.data ? &*ui.data : nullptr, ui.data_path};
    return {ui.session.get(), ui.index.get(), nullptr, {}};
}
// The table checked against its variables as computed now, what they consult read first.
std::vector<LinPoint> checked_table(UiApi::State& ui, DeviceModel& model, const std::vector<LinPoint>& rows, bool use_offline) {
    return checked_table_edit(model, table_target(ui, use_offline),
                              [&] { return lin_edit_import(model, rows); });
}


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
    return ui_json(202, view_job(*job));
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
        return ui_json(200, view_job(*job));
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
    return ui_json(200, view_job(*job));
}

// What a route or a job kind uses: the router (or the job's thread, for the whole job) takes it
// before the work runs, the device before the data set.
enum class UiNeeds {
    nothing,              // nothing shared, or only the job's state (guarded by its own lock)
    device_model,         // the device's model: its lock, also when the server has no device
    device,               // the device: its lock and its session (503 without one)
    data_set,             // the data set: its lock
    data_set_change,      // the data set, refused while a job runs (the request changes it)
    device_and_data_set,  // both
};
bool uses_device(UiNeeds n) {
    return n == UiNeeds::device_model || n == UiNeeds::device || n == UiNeeds::device_and_data_set;
}
bool uses_data_set(UiNeeds n) {
    return n == UiNeeds::data_set || n == UiNeeds::data_set_change || n == UiNeeds::device_and_data_set;
}

// Which requests a row takes by their offline flag (?offline=1, a job's "offline"): the device's
// side, the data set's, or either.
enum class UiSide { any, online, offline };
bool takes(UiSide side, bool offline) { return side == UiSide::any || (side == UiSide::offline) == offline; }

// The job kinds. `start` checks the request and says the job's title and its work.
struct UiJobStart {
    std::string title;
    UiWork work;
};
struct UiJobKind {
    const char* kind;
    UiSide side;
    UiNeeds needs;
    UiJobStart (*start)(UiApi::State& s, const Json& body);
};

UiJobStart ui_set_job(UiApi::State& s, const Json& body, bool offline) {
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
        return {title + " (data set)", [&s, assignments, units](WorkflowCallbacks& cb) {
                    auto& model = need_offline(s);
                    set_assignments_offline(model, *s.data, in_units_in_force(s, model, nullptr, assignments, units, cb), cb);
                    save_data(s);
                    Json values = Json::object();
                    for (const auto& [n, _] : assignments) values[n] = formatted_value(model, n);
                    return Json{{"written", Json::array()}, {"values", values}, {"saved", !s.data_path.empty()}};
                }};
    }
    return {title, [&s, assignments, units](WorkflowCallbacks& cb) {
                const auto report = set_with_warnings(
                    *s.online, *s.session, *s.index, in_units_in_force(s, *s.online, s.session.get(), assignments, units, cb), cb);
                Json values = Json::object();
                for (const auto& [n, _] : assignments) {
                    if (s.online->values().origin(n) == Origin::Device) s.read_at[n] = UiClock::now();
                    values[n] = s.online->values().origin(n) == Origin::Unknown ? std::string("(unknown: not read)")
                                                                                 : formatted_value(*s.online, n);
                }
                if (!report.error.empty()) {
                    std::string written;
                    for (const auto& n : report.written) written += (written.empty() ? "" : ", ") + n;
                    throw WorkflowError(report.error + " (written: " + (written.empty() ? std::string("none") : written) + ")");
                }
                return Json{{"written", report.written}, {"values", values}};
            }};
}

const std::vector<UiJobKind>& ui_job_kinds() {
    static const std::vector<UiJobKind> kinds = {
        {"set", UiSide::online, UiNeeds::device, [](UiApi::State& s, const Json& b) { return ui_set_job(s, b, false); }},
        {"set", UiSide::offline, UiNeeds::data_set, [](UiApi::State& s, const Json& b) { return ui_set_job(s, b, true); }},
        {"method", UiSide::any, UiNeeds::device,
         [](UiApi::State& s, const Json& body) -> UiJobStart {
             const std::string name = ui_text(body, "name");
             const std::string lang = ui_text(body, "lang", "en");
             if (!s.online->registry().find(name, ddk::kMethod)) throw UiRefusal(400, "no method named '" + name + "'");
             need_session(s);
             // The title is the method as computed now: on the device's model, so under its lock, and
             // only when no job holds it.
             std::string title = name;
             {
                 auto lock = device_lock(s);
                 if (auto def = s.online->compute_method(name); def && def->Label) title = localized(*def->Label, lang);
             }
             return {title, [&s, name](WorkflowCallbacks& cb) {
                         const auto outcome = run_method_online(*s.online, *s.session, *s.index, name, with_table_progress(cb));
                         return Json{{"completed", outcome.completed},
                                     {"reason", outcome.completed ? Json(nullptr) : Json(outcome.reason)},
                                     {"updated", outcome.updated}};
                     }};
         }},
        {"clear_changed", UiSide::any, UiNeeds::device,
         [](UiApi::State& s, const Json&) -> UiJobStart {
             return {"reset the configuration-changed flag", [&s](WorkflowCallbacks& cb) {
                         clear_config_changed(*s.online, *s.session, cb);
                         return Json::object();
                     }};
         }},
        {"lin_read", UiSide::any, UiNeeds::device,
         [](UiApi::State& s, const Json&) -> UiJobStart {
             return {"read the linearisation table", [&s](WorkflowCallbacks& cb) {
                         const auto state = lin_transfer(*s.online, *s.session, false, cb);
                         s.table_known = true;
                         return Json{{"state", state}, {"points", view_points(lin_table(*s.online))}};
                     }};
         }},
        {"lin_write", UiSide::any, UiNeeds::device,
         [](UiApi::State& s, const Json& body) -> UiJobStart {
             const auto rows = ui_points(body);
             need_session(s);
             // A table replaces the device's whole table: only one the user saw come from somewhere (the
             // device's table read, a file imported, a table kept in the data set) is written, never
             // the page's empty fields.
             if (!s.table_known)
                 throw UiRefusal(409, "no table was read from the device or imported in this session: read the device's "
                                      "table (or import one) first; nothing was written");
             return {"write the linearisation table", [&s, rows](WorkflowCallbacks& cb) {
                         const auto stored = edit_and_store_table(*s.online, table_target(s, false),
                                                                  [&] { return lin_edit_import(*s.online, rows); }, cb);
                         return Json{{"state", stored.state}, {"points", view_points(lin_table(*s.online))}};
                     }};
         }},
        {"upload", UiSide::any, UiNeeds::device,
         [](UiApi::State& s, const Json&) -> UiJobStart {
             return {"upload", [&s](WorkflowCallbacks& cb) {
                         auto data = upload(*s.online, *s.session, *s.index, cb);
                         const auto count = data.values.size();
                         std::lock_guard lock(s.data_mutex);
                         load_data(s, std::move(data), {}, "upload " + ui_utc_now());
                         return Json{{"values", count}, {"dataset", view_dataset(s)}};
                     }};
         }},
        // A stored version back to the window's device, confirmed in the page first.
        {"restore", UiSide::any, UiNeeds::device,
         [](UiApi::State& s, const Json& body) -> UiJobStart {
             const std::string device = ui_text(body, "device");
             const std::string version = ui_version_text(body);
             need_session(s);
             auto restore = plant_restore_check(s, device, version);
             if (!ui_bool(body, "confirm"))
                 throw UiRefusal(400, "a restore writes to the device: it is sent with {\"confirm\": true} once the user "
                                      "confirmed it; nothing was written");
             const auto title = "restore version " + std::to_string(restore.version.number) + " to " +
                                (restore.device.tag.empty() ? restore.device.uid : restore.device.tag);
             return {title, [&s, restore](WorkflowCallbacks& cb) { return plant_restore(s, restore, cb); }};
         }},
        {"download", UiSide::any, UiNeeds::device,
         [](UiApi::State& s, const Json&) -> UiJobStart {
             return {"download", [&s](WorkflowCallbacks& cb) {
                         DataSet data;
                         {
                             std::lock_guard lock(s.data_mutex);
                             need_offline(s);
                             data = *s.data;
                         }
                         const auto summary = download(*s.online, *s.session, *s.index, data, cb);
                         return Json{{"written", summary.written},     {"unchanged", summary.unchanged},
                                     {"refused", summary.refused},     {"mismatches", summary.mismatches},
                                     {"warnings", summary.warnings},   {"verified", summary.mismatches.empty() && !summary.refused},
                                     {"table_written", summary.table_written}, {"table_points_changed", summary.table_points_changed}};
                     }};
         }},
    };
    return kinds;
}

ApiResponse ui_post_job(UiApi::State& s, const ApiRequest& r) {
    const auto body = ui_body(r);
    const std::string kind = ui_text(body, "kind");
    const bool offline = ui_bool(body, "offline");
    std::string names;
    for (const auto& k : ui_job_kinds()) {
        if (names.find(std::string(k.kind) + ",") == std::string::npos) names += std::string(k.kind) + ", ";
        if (kind != k.kind || !takes(k.side, offline)) continue;
        auto start = k.start(s, body);
        if (k.needs == UiNeeds::device || k.needs == UiNeeds::device_and_data_set) need_session(s);
        return ui_start_job(s, kind, start.title, uses_device(k.needs), uses_data_set(k.needs), std::move(start.work));
    }
    throw UiRefusal(400, "no job kind '" + kind + "' (" + names.substr(0, names.size() - 2) + ")");
}

// The routes: a request's method and path ("{id}" a job's number), the side of its offline flag it
// takes, what it needs and its handler, which returns the answer or throws. A row without a
// handler is answered by the HTTP server itself (a stream).
struct UiCall {
    const ApiRequest& r;
    std::string lang;
};
struct UiRouteRow {
    const char* method;
    const char* path;
    UiSide side;
    UiNeeds needs;
    ApiResponse (*handler)(UiApi::State& s, const UiCall& c);
};

// The outline of the device's menus (online) or the data set's.
ApiResponse ui_outline(UiApi::State& s, const UiCall& c, bool offline) {
    std::vector<std::string> open;
    if (offline) return ui_json(200, view_outline(need_offline(s), ui_query(c.r, "name", "offline_root_menu"), c.lang, open));
    const std::string name = ui_query(c.r, "name", "root_menu");
    if (!s.online->registry().find(name, ddk::kMenu)) throw UsageError("no menu named '" + name + "'");
    Json out;
    settle(*s.online, s.session.get(), s.index.get(), name, [&] { out = view_outline(*s.online, name, c.lang, open); });
    return ui_json(200, out);
}

ApiResponse ui_lin_check(UiApi::State& s, const UiCall& c, bool offline) {
    const auto rows = ui_points(ui_body(c.r));
    checked_table(s, offline ? need_offline(s) : *s.online, rows, offline);
    return ui_json(200, {{"ok", true}});
}

const std::vector<UiRouteRow>& ui_route_table() {
    using S = UiApi::State;
    using N = UiNeeds;
    static const std::vector<UiRouteRow> rows = {
        {"GET", "/api/info", UiSide::any, N::data_set,
         [](S& s, const UiCall& c) { return ui_json(200, view_identity(s, c.lang)); }},
        {"GET", "/api/status", UiSide::online, N::device,
         [](S& s, const UiCall& c) { return ui_json(200, view_status(s, c.lang)); }},
        {"GET", "/api/icon.bmp", UiSide::any, N::nothing,
         [](S& s, const UiCall&) {
             auto bmp = view_icon_bmp(s.online->information().DeviceIcon());
             if (bmp.empty()) throw UiRefusal(404, "the component has no device icon");
             return ApiResponse{200, std::move(bmp), "image/bmp", {}};
         }},
        {"GET", "/api/outline", UiSide::online, N::device, [](S& s, const UiCall& c) { return ui_outline(s, c, false); }},
        {"GET", "/api/outline", UiSide::offline, N::data_set, [](S& s, const UiCall& c) { return ui_outline(s, c, true); }},
        {"GET", "/api/menu", UiSide::online, N::device,
         [](S& s, const UiCall& c) {
             return ui_json(200, view_menu(s, ui_param(c.r, "name"), false, 1, ui_flag(c.r, "all"), c.lang));
         }},
        {"GET", "/api/menu", UiSide::offline, N::data_set,
         [](S& s, const UiCall& c) {
             return ui_json(200, view_menu(s, ui_param(c.r, "name"), true, 1, ui_flag(c.r, "all"), c.lang));
         }},
        {"GET", "/api/variable", UiSide::online, N::device,
         [](S& s, const UiCall& c) { return ui_json(200, view_variable(s, ui_param(c.r, "name"), false, c.lang)); }},
        {"GET", "/api/variable", UiSide::offline, N::data_set,
         [](S& s, const UiCall& c) { return ui_json(200, view_variable(s, ui_param(c.r, "name"), true, c.lang)); }},
        // The methods for the user that no menu offers (the menus' own are entries of the menus).
        {"GET", "/api/methods", UiSide::any, N::device_model,
         [](S& s, const UiCall& c) { return ui_json(200, view_methods(s, c.lang)); }},
        {"GET", "/api/trend", UiSide::online, N::device,
         [](S& s, const UiCall& c) { return ui_json(200, view_trend(s, c.lang)); }},
        {"GET", "/api/trend/stream", UiSide::any, N::nothing, nullptr},
        {"GET", "/api/report", UiSide::online, N::device_and_data_set,
         [](S& s, const UiCall& c) { return ui_json(200, view_report(s, false, c.lang)); }},
        {"GET", "/api/report", UiSide::offline, N::data_set,
         [](S& s, const UiCall& c) { return ui_json(200, view_report(s, true, c.lang)); }},
        {"POST", "/api/jobs", UiSide::any, N::nothing, [](S& s, const UiCall& c) { return ui_post_job(s, c.r); }},
        {"GET", "/api/jobs/{id}", UiSide::any, N::nothing,
         [](S& s, const UiCall& c) { return ui_job(s, c.r, c.r.path.substr(10)); }},
        {"POST", "/api/jobs/{id}/answer", UiSide::any, N::nothing,
         [](S& s, const UiCall& c) { return ui_job(s, c.r, c.r.path.substr(10)); }},
        {"GET", "/api/job", UiSide::any, N::nothing,
         [](S& s, const UiCall&) {
             std::lock_guard lock(s.job_mutex);
             return ui_json(200, s.job ? view_job(*s.job) : Json(nullptr));
         }},
        {"GET", "/api/lin", UiSide::offline, N::data_set,
         [](S& s, const UiCall&) { return ui_json(200, {{"points", view_points(lin_table(need_offline(s)))}}); }},
        {"POST", "/api/lin", UiSide::offline, N::data_set_change,
         [](S& s, const UiCall& c) {
             const auto rows = ui_points(ui_body(c.r));
             auto& model = need_offline(s);
             const auto stored = edit_and_store_table(model, table_target(s, true), [&] { return lin_edit_import(model, rows); });
             s.table_known = true;
             return ui_json(200, {{"points", view_points(stored.table)}, {"saved", !s.data_path.empty()}});
         }},
        {"POST", "/api/lin/check", UiSide::online, N::device, [](S& s, const UiCall& c) { return ui_lin_check(s, c, false); }},
        {"POST", "/api/lin/check", UiSide::offline, N::data_set, [](S& s, const UiCall& c) { return ui_lin_check(s, c, true); }},
        {"POST", "/api/lin/csv", UiSide::any, N::nothing,
         [](S& s, const UiCall& c) {
             std::istringstream in(c.r.body);
             const auto rows = parse_lin_csv(in, "the CSV file");
             if (rows.empty()) throw UsageError("the CSV file: the table has no rows");
             s.table_known = true;
             return ui_json(200, {{"points", view_points(rows)}});
         }},
        {"POST", "/api/lin/export", UiSide::any, N::nothing,
         [](S&, const UiCall& c) {
             return ApiResponse{200, lin_csv_text(ui_points(ui_body(c.r))), "text/csv", "table.csv"};
         }},
        {"GET", "/api/dataset", UiSide::any, N::data_set, [](S& s, const UiCall&) { return ui_json(200, view_dataset(s)); }},
        {"POST", "/api/dataset", UiSide::any, N::data_set_change,
         [](S& s, const UiCall& c) {
             std::istringstream in(c.r.body);
             const std::string name = ui_query(c.r, "name", "data set");
             load_data(s, read_dataset(in, name), {}, name);
             return ui_json(200, view_dataset(s));
         }},
        {"GET", "/api/dataset/file", UiSide::any, N::data_set,
         [](S& s, const UiCall&) {
             need_offline(s);
             std::string file = s.data_path.empty() ? std::string("dataset.json") : s.data_path;
             if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
             return ApiResponse{200, s.data->to_json().dump(2) + "\n", "application/json", file};
         }},
        // The device against the data set loaded.
        {"GET", "/api/dataset/compare", UiSide::any, N::device_and_data_set,
         [](S& s, const UiCall& c) {
             need_offline(s);
             return ui_json(200, differences_json("device", s.data_name,
                                                  compare_with_device(*s.online, *s.session, *s.index, *s.data, c.lang)));
         }},
        // The data set loaded against another one given in the body.
        {"POST", "/api/dataset/compare", UiSide::any, N::data_set,
         [](S& s, const UiCall& c) {
             std::istringstream in(c.r.body);
             const std::string name = ui_query(c.r, "name", "the other data set");
             const auto other = read_dataset(in, name);
             auto& model = need_offline(s);
             return ui_json(200, differences_json(s.data_name, name, compare_datasets(model, *s.data, other, c.lang)));
         }},
        // The plant: the inventory, a device's versions and audit trail (the store's, each request on
        // a connection of its own), the window opened on a device of the inventory.
        {"GET", "/api/plant", UiSide::any, N::nothing, [](S& s, const UiCall&) { return ui_json(200, plant_inventory_view(s)); }},
        {"GET", "/api/plant/history", UiSide::any, N::nothing,
         [](S& s, const UiCall& c) { return ui_json(200, plant_history_view(s, ui_param(c.r, "device"))); }},
        // Two versions (?from=N&to=M), or a version and the window's device read now (?to=device).
        {"GET", "/api/plant/diff", UiSide::any, N::nothing,
         [](S& s, const UiCall& c) {
             const auto device = ui_param(c.r, "device"), from = ui_param(c.r, "from"), to = ui_param(c.r, "to");
             if (to != "device") return ui_json(200, plant_versions_diff(s, device, from, to, c.lang));
             auto lock = device_lock(s);
             need_session(s);
             return ui_json(200, plant_live_diff(s, device, from, c.lang));
         }},
        {"POST", "/api/plant/approve", UiSide::any, N::nothing,
         [](S& s, const UiCall& c) {
             const auto body = ui_body(c.r);
             return ui_json(200, plant_approve(s, ui_text(body, "device"), ui_version_text(body)));
         }},
        {"GET", "/api/plant/audit", UiSide::any, N::nothing,
         [](S& s, const UiCall& c) { return ui_json(200, plant_audit_view(s, ui_param(c.r, "device"))); }},
        {"POST", "/api/plant/open", UiSide::any, N::device_model,
         [](S& s, const UiCall& c) { return ui_json(200, plant_open(s, ui_text(ui_body(c.r), "device"))); }},
        {"GET", "/api/dataset/plan", UiSide::any, N::device_and_data_set,
         [](S& s, const UiCall& c) {
             need_offline(s);
             return ui_json(200, plan_json(plan_download(*s.online, *s.session, *s.index, *s.data, c.lang)));
         }},
    };
    return rows;
}

// Whether a path is a route's path, "{id}" taking one segment of digits.
bool ui_path_matches(std::string_view want, std::string_view got) {
    while (!want.empty()) {
        if (want.starts_with("{id}")) {
            const auto digits = got.find_first_not_of("0123456789");
            const auto n = digits == std::string_view::npos ? got.size() : digits;
            if (n == 0) return false;
            want.remove_prefix(4);
            got.remove_prefix(n);
        } else {
            if (got.empty() || got.front() != want.front()) return false;
            want.remove_prefix(1);
            got.remove_prefix(1);
        }
    }
    return got.empty();
}

// The one router: the row the request is, what the row needs taken (the device, then the data
// set), then its handler.
ApiResponse ui_route(UiApi::State& s, const ApiRequest& r) {
    const bool offline = ui_flag(r, "offline");
    const UiRouteRow* row = nullptr;
    for (const auto& x : ui_route_table())
        if (r.method == x.method && ui_path_matches(x.path, r.path) && takes(x.side, offline)) {
            row = &x;
            break;
        }
    if (!row || !row->handler) throw UiRefusal(404, "no such request");
    const UiCall call{r, ui_language(s, r)};
    // Requests on the device: one at a time, none while a job holds it.
    std::unique_lock<std::timed_mutex> device;
    if (uses_device(row->needs)) device = device_lock(s);
    if (row->needs == UiNeeds::device || row->needs == UiNeeds::device_and_data_set) need_session(s);
    if (row->needs == UiNeeds::data_set_change) check_idle(s);
    std::unique_lock<std::mutex> data;
    if (uses_data_set(row->needs)) data = std::unique_lock(s.data_mutex);
    return row->handler(s, call);
}

}  // namespace

const std::vector<UiRoute>& ui_routes() {
    // Each method and path of the route table once.
    static const std::vector<UiRoute> routes = [] {
        std::vector<UiRoute> out;
        for (const auto& row : ui_route_table()) {
            bool seen = false;
            for (const auto& r : out) seen = seen || (std::string_view(r.method) == row.method && std::string_view(r.path) == row.path);
            if (!seen) out.push_back({row.method, row.path});
        }
        return out;
    }();
    return routes;
}

const UiRoute* ui_find_route(const std::string& method, const std::string& path) {
    for (const auto& route : ui_routes())
        if (method == route.method && ui_path_matches(route.path, path)) return &route;
    return nullptr;
}

UiApi::UiApi(UiApiOptions options) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.options = std::move(options);
    s.audit_session = new_audit_session_id();
    s.online = load_model(s.options.component);
    if (!s.options.dataset.empty()) {
        auto data = load_dataset(s.options.dataset);
        std::string name = s.options.dataset;
        if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
        load_data(s, std::move(data), s.options.dataset, name);
    }
    if (s.options.open || !s.options.device.empty()) {
        s.reopen = [&s](DeviceModel& model) {
            auto session = s.options.open ? s.options.open(model)
                                          : open_session(model, s.options.device, s.options.session, s.options.faults);
            // The audit trail names this browser session by an id of its own, never by its token.
            if (auto* recorder = audit_recorder(*session)) recorder->context().session = s.audit_session;
            return session;
        };
        s.session = s.reopen(*s.online);
        s.index = std::make_unique<CommandIndex>(*s.online);
    }
    plant_note_window(s);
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
    } catch (const store::StoreError& e) {
        // The plant store could not do it now (or is not one this program can use).
        return ui_json(503, {{"error", std::string("the plant store: ") + e.what()}});
    } catch (const std::exception& e) {
        // The device did not do it: no answer, a refused or broken transfer.
        return ui_json(502, {{"error", e.what()}});
    }
}

}  // namespace host
