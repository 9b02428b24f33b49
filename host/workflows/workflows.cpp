#include "host/workflows/workflows.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "hart/frame.hpp"
#include "host/methods/actions.hpp"
#include "host/workflows/audit.hpp"
#include "host/link/interrupt.hpp"
#include "host/views/menu_view.hpp"
#include "host/workflows/profile.hpp"
#include "host/workflows/tasks.hpp"
#include "host/methods/session_sender.hpp"
#include "host/link/transport.hpp"
#include "host/workflows/units.hpp"
#include "host/model/values.hpp"

namespace host {

namespace {

constexpr int kSettleRounds = 8;

template <class Names>
std::string join(const Names& names, const char* sep = ", ") {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : sep) + n;
    return out;
}

void add_once(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string point_level(int k) { return kProfile.table_level + std::to_string(k); }
std::string point_volume(int k) { return kProfile.table_volume + std::to_string(k); }

// While it lives, the index of a route selects its element: the number stands over the store
// (above any method's pending values), so nothing the caller holds is changed.
class IndexLayer {
public:
    IndexLayer(DeviceModel& model, const CommandRoute& route) : model_(model) {
        if (route.index && !route.index_variable.empty())
            layer_[route.index_variable] = ddk::Value(static_cast<long long>(*route.index));
        model_.values().push_layer(&layer_);
    }
    ~IndexLayer() { model_.values().pop_layer(&layer_); }
    IndexLayer(const IndexLayer&) = delete;
    IndexLayer& operator=(const IndexLayer&) = delete;

private:
    DeviceModel& model_;
    PendingValues layer_;
};

// Sends the command of a route and checks that the device answered with a usable reply. Throws
// WorkflowError with one line otherwise; `refused` receives an error response instead when given.
Exchange transfer(DeviceModel& model, Session& session, const CommandRoute& route,
                  std::string* refused = nullptr) {
    if (interruption_due()) throw Interrupted(route.command + ": interrupted");
    Exchange x;
    try {
        IndexLayer index(model, route);
        x = session.send(route.command, route.transaction < 0 ? std::nullopt : std::optional<std::int32_t>(route.transaction));
    } catch (const TransportError& e) {
        throw WorkflowError(route.command + ": " + e.what());
    } catch (const hart::FrameError& e) {
        throw WorkflowError(route.command + ": malformed reply: " + e.what());
    } catch (const CommandError& e) {
        throw WorkflowError(route.command + ": " + e.what());
    }
    const auto& o = x.outcome;
    if (o.kind == ReplyOutcome::Kind::CommunicationError)
        throw WorkflowError(route.command + ": the device reported a communication error");
    const std::int32_t code = o.status.response_code();
    if (o.kind == ReplyOutcome::Kind::StatusOnly && (is_error_code(x.plan, code) || o.stored.empty())) {
        const std::string text = response_code_phrase(code, o.response ? &*o.response : nullptr);
        if (refused && is_error_code(x.plan, code)) {
            *refused = text;
            return x;
        }
        throw WorkflowError(route.command + ": " + text);
    }
    return x;
}

// The text of a reply's response code when it is not success and not an error (a warning such as
// 8 "Set to nearest possible value"); empty otherwise.
std::string warning_of(const Exchange& x) {
    const std::int32_t code = x.outcome.status.response_code();
    if (code == 0 || x.outcome.kind == ReplyOutcome::Kind::CommunicationError || is_error_code(x.plan, code)) return {};
    return response_code_phrase(code, x.outcome.response ? &*x.outcome.response : nullptr);
}

void note_warning(const WorkflowCallbacks& callbacks, const std::string& what, const Exchange& x) {
    if (!callbacks.note) return;
    if (const auto w = warning_of(x); !w.empty()) callbacks.note(what + ": " + w);
}

void check_actions(const ActionsOutcome& a, const std::string& what) {
    if (!a.completed) throw WorkflowError(what + ": " + a.reason);
}

std::string shown(const ddk::Value& v) {
    if (v.is_empty()) return "(none)";
    if (v.is_null()) return "null";
    if (v.is_text()) return "'" + v.as_text() + "'";
    return format_value(v);
}

// The English text of the enumeration entry a variable's value names, else the value as shown.
std::string enum_text(DeviceModel& model, const std::string& variable, const ddk::Value& value) {
    auto def = model.compute_variable(variable);
    if (def->TypeDef)
        if (auto e = enum_entry(*def->TypeDef, value); e && e->Description) return trim_blanks(localized(*e->Description, "en"));
    return value.is_number() ? format_value(value) : shown(value);
}

// A sender for the methods a workflow runs: a value a method decides on that the host does not
// know yet is read from the device first (a variable no command reads is taken as it stands).
class WorkflowSender {
public:
    WorkflowSender(DeviceModel& model, Session& session, const CommandIndex& index, const WorkflowCallbacks& cb)
        : sender_(session) {
        sender_.on_need([this, &model, &session, &index, cb](const std::string& name) {
            if (reading_.count(name) || unknown_device_variables(model, {name}).empty() || !index.read_route(name))
                return;
            reading_.insert(name);
            struct Done {
                std::set<std::string>& set;
                std::string name;
                ~Done() { set.erase(name); }
            } done{reading_, name};
            read_variables(model, session, index, {name}, {cb.method, nullptr, nullptr});
        });
    }
    SessionSender& get() { return sender_; }

private:
    SessionSender sender_;
    std::set<std::string> reading_;
};

void run_hook(DeviceModel& model, CommandSender& sender, const std::string& method, const WorkflowCallbacks& cb) {
    if (!model.registry().has(method, ddk::kMethod)) return;
    auto outcome = run_method(model, method, &sender, cb.method);
    if (!outcome.completed) throw WorkflowError(method + ": aborted (" + outcome.reason + ")");
}

// The update items of every refresh relation that watches one of the variables, each once.
std::vector<std::string> refresh_updates(DeviceModel& model, const std::vector<std::string>& watched) {
    std::vector<std::string> update;
    if (watched.empty()) return update;
    for (const auto& entry : model.relation_list().entries) {
        if (!entry.ref || entry.ref->Kind != ddk::kRefreshRelation) continue;
        auto rel = model.compute_refresh_relation(entry.ref->Name);
        bool watches = false;
        for (const auto& w : rel->WatchItems->entries) watches = watches || (w && contains(watched, w->Name));
        if (!watches) continue;
        for (const auto& u : rel->UpdateItems->entries)
            if (u) add_once(update, u->Name);
    }
    return update;
}


// The table's points are moved by the upload and download hooks, not by the host's own reads
// and writes.
bool moved_by_hooks(const std::string& name) {
    return name.starts_with(kProfile.table_level) || name.starts_with(kProfile.table_volume);
}

// The variables that hold the same device parameter as `name` (see the profile's aliases).
std::vector<std::string> aliases_of(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& a : kProfile.aliases) {
        if (name == a.copy) out.push_back(a.main);
        if (name == a.main) out.push_back(a.copy);
    }
    return out;
}

bool is_unlock_parameter(const std::string& name) {
    return name == kProfile.unlock_parameter || name == kProfile.unlock_diagnostic;
}

// The variables a write of `variable` also carries in its request (the descriptor and date
// beside the tag).
std::set<std::string> carried_with(DeviceModel& model, Session& session, const CommandRoute& route,
                                   const std::string& variable) {
    CommandPlan plan;
    try {
        IndexLayer layer(model, route);
        plan = session.engine().plan(route.command, route.transaction);
    } catch (const CommandError& e) {
        throw WorkflowError(variable + ": " + e.what());
    }
    std::set<std::string> carried;
    for (const auto& f : plan.request.fields)
        for (const auto& v : f.variables)
            if (v.name != variable) carried.insert(v.name);
    return carried;
}

// Those the host does not know are read before the write, so that it sends the device's own values.
void read_carried(DeviceModel& model, Session& session, const CommandIndex& index, const CommandRoute& route,
                  const std::string& variable, const WorkflowCallbacks& callbacks) {
    const auto carried = carried_with(model, session, route, variable);
    std::vector<std::string> read;
    for (const auto& n : unknown_device_variables(model, carried))
        if (index.read_route(n)) read.push_back(n);
    if (!read.empty()) read_variables(model, session, index, read, {callbacks.method, nullptr, nullptr});
}

}  // namespace

std::string utc_now(const char* format) {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    if (std::strftime(buf, sizeof buf, format, &tm) == 0) return {};
    return buf;
}

bool same_value(const ddk::Value& a, const ddk::Value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
        return static_cast<float>(a.number()) == static_cast<float>(b.number());
    }
    if (a.is_text() && b.is_text()) return trim_blanks(a.as_text()) == trim_blanks(b.as_text());
    return a.is_empty() == b.is_empty() && a.is_null() == b.is_null() && !a.is_number() && !b.is_number() &&
           !a.is_text() && !b.is_text();
}

namespace {

// Why a download leaves a writable entry of the upload menu out; empty when it writes it.
std::string download_exclusion(DeviceModel& model, const CommandIndex& index, const std::string& n) {
    if (is_unlock_parameter(n)) return "the unlock parameter: the download's hooks set it and put it back";
    if (moved_by_hooks(n)) return "a point of the linearisation table: the download's hooks move the table";
    auto def = model.compute_variable(n);
    if (is_local(*def)) return "held by the host only";
    if (!def->Validity) return "does not apply with the data set's values";
    if (def->handling && !(*def->handling)[ddk::kHandlingWrite]) return "cannot be written";
    if (!index.write_route(n)) return "no command writes it";
    if (!index.read_route(n)) return "no command reads it back";
    return {};
}

// The names of the download's entries it writes (where they differ).
std::vector<std::string> written_entries(DeviceModel& model, const DataSet& data, const CommandIndex& index) {
    std::vector<std::string> names;
    for (const auto& e : download_entries(model, data, index))
        if (e.reason.empty()) names.push_back(e.name);
    return names;
}

}  // namespace

std::vector<DownloadEntry> download_entries(DeviceModel& model, const DataSet& data, const CommandIndex& index) {
    std::vector<std::string> order;
    std::set<std::string> in_menu, writable;
    auto menu = model.compute_menu(kProfile.upload_menu);
    if (menu && menu->Items)
        for (const auto& item : menu->Items->entries) {
            if (!item->Ref || item->Ref->Kind != ddk::kVariable) continue;
            const auto& n = item->Ref->Name;
            if (in_menu.insert(n).second) order.push_back(n);
            if (!item->Qualifier(ddk::kQualifierReadOnly)) writable.insert(n);
        }
    for (const auto& [n, _] : data.values)
        if (!in_menu.count(n) && !contains(order, n)) order.push_back(n);
    std::vector<DownloadEntry> entries;
    for (const auto& n : order) {
        if (!data.find(n) || !model.registry().has(n, ddk::kVariable)) continue;
        std::string why;
        if (!in_menu.count(n)) why = "not in the upload menu";
        else if (!writable.count(n)) why = "read-only in the upload menu";
        else why = download_exclusion(model, index, n);
        entries.push_back({n, why});
    }
    return entries;
}

// The device image.

std::vector<std::string> unknown_device_variables(DeviceModel& model, const std::set<std::string>& names) {
    std::vector<std::string> unknown;
    for (const auto& n : names) {
        if (model.values().origin(n) != Origin::Unknown) continue;
        if (!model.registry().has(n, ddk::kVariable)) continue;
        if (is_local(*model.compute_variable(n))) continue;
        unknown.push_back(n);
    }
    return unknown;
}

void settle(DeviceModel& model, Session* session, const CommandIndex* index, const std::string& what,
            const std::function<void()>& compute, const WorkflowCallbacks& callbacks) {
    std::set<std::string> tried;
    for (int round = 0; round < kSettleRounds; ++round) {
        std::set<std::string> consulted;
        std::exception_ptr failure;
        {
            Kernel::Recording recording(model.kernel());
            try {
                compute();
            } catch (const std::exception&) {
                failure = std::current_exception();  // it may have decided on an unknown value
            }
            consulted = recording.names();
        }
        const auto unknown = unknown_device_variables(model, consulted);
        if (unknown.empty()) {
            if (failure) std::rethrow_exception(failure);
            return;
        }
        if (!session || !index)
            throw UsageError(what + ": depends on " + join(unknown) + ", which the data set does not hold");
        std::vector<std::string> unreadable, stuck, read;
        for (const auto& n : unknown) {
            if (!index->read_route(n)) unreadable.push_back(n);
            else if (tried.count(n)) stuck.push_back(n);
            else read.push_back(n);
        }
        if (!unreadable.empty())
            throw WorkflowError(what + ": depends on " + join(unreadable) + ", which no command reads");
        if (!stuck.empty()) throw WorkflowError(what + ": " + join(stuck) + " stay unknown after reading them");
        tried.insert(read.begin(), read.end());
        read_variables(model, *session, *index, read, {callbacks.method, nullptr, nullptr});
    }
    throw WorkflowError(what + ": the values it depends on keep changing (" + join(tried) + ")");
}

// Online reads and writes.

void read_variables(DeviceModel& model, Session& session, const CommandIndex& index,
                    const std::vector<std::string>& names, const WorkflowCallbacks& callbacks) {
    std::vector<std::pair<CommandRoute, std::vector<std::string>>> groups;
    for (const auto& name : names) {
        if (!model.registry().has(name, ddk::kVariable)) throw UsageError("no variable named '" + name + "'");
        auto route = index.read_route(name);
        if (!route) continue;
        if (is_local(*model.compute_variable(name))) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *route; });
        if (it == groups.end()) groups.push_back({*route, {name}});
        else add_once(it->second, name);
    }
    WorkflowSender sender(model, session, index, callbacks);
    std::size_t done = 0;
    for (const auto& [route, vars] : groups) {
        for (const auto& v : vars) {
            auto outcome = run_actions(model, v, ActionList::PreRead, &sender.get(), callbacks.method);
            for (const auto& [m, o] : outcome)
                if (!o.completed) throw WorkflowError(v + ": pre-read action " + m + " aborted (" + o.reason + ")");
        }
        note_warning(callbacks, vars.front(), transfer(model, session, route));
        for (const auto& v : vars) {
            auto outcome = run_actions(model, v, ActionList::PostRead, &sender.get(), callbacks.method);
            for (const auto& [m, o] : outcome)
                if (!o.completed) throw WorkflowError(v + ": post-read action " + m + " aborted (" + o.reason + ")");
        }
        ++done;
        if (callbacks.progress) callbacks.progress(done, groups.size(), vars.front());
    }
}

void read_for_display(DeviceModel& model, Session* session, const CommandIndex& index,
                      const std::vector<std::string>& names, const WorkflowCallbacks& callbacks) {
    if (session) read_variables(model, *session, index, names, callbacks);
    for (const auto& n : names)
        settle(model, session, &index, n, [&] { formatted_value(model, n); }, callbacks);
}

void set_offline(DeviceModel& model, const std::string& variable, const ddk::Value& value,
                 const WorkflowCallbacks& callbacks) {
    check_actions(edit_variable(model, variable, value, nullptr, callbacks.method), variable);
}

namespace {

// Writes a variable whose new value the store holds with its command (the values the command also
// carries read first when unknown), runs its post-write actions and forgets what its refresh
// relations name (read again when `reread`). A failed write puts `before` back into the store.
void write_online(DeviceModel& model, Session& session, const CommandIndex& index, WorkflowSender& sender,
                  const std::string& variable, const CommandRoute& route, const ddk::Value& before, Origin before_origin,
                  const WorkflowCallbacks& callbacks) {
    ActionsOutcome outcome;
    try {
        outcome = write_variable(
            model, variable, [&] { note_warning(callbacks, variable, transfer(model, session, route)); }, &sender.get(),
            callbacks.method);
    } catch (const WorkflowError& e) {
        model.values().set(variable, before, before_origin);
        throw WorkflowError(variable + ": write failed, " + e.what());
    }
    check_actions(outcome, variable);
    // The variables the refresh relations of this one name are no longer the device's: read them.
    // So is another variable holding the same parameter.
    for (const auto& a : aliases_of(variable)) model.values().forget(a);
    const auto update = refresh_updates(model, {variable});
    for (const auto& u : update) model.values().forget(u);
    if (!update.empty()) read_variables(model, session, index, update, callbacks);
}

}  // namespace

static void set_online_now(DeviceModel& model, Session& session, const CommandIndex& index, const std::string& variable,
                const ddk::Value& value, const WorkflowCallbacks& callbacks) {
    WorkflowSender sender(model, session, index, callbacks);
    const bool local = is_local(*model.compute_variable(variable));
    std::optional<CommandRoute> route;
    if (!local) {
        route = index.write_route(variable);
        if (!route) throw WorkflowError(variable + ": no command writes it");
        read_carried(model, session, index, *route, variable, callbacks);
        // The audit trail records the value the device held before the write: read it when this
        // session has not.
        if (auto* recorder = audit_recorder(session); recorder && !recorder->has_seen(variable) && index.read_route(variable))
            read_variables(model, session, index, {variable}, callbacks);
    }
    const ddk::Value before = model.values().get(variable);
    const Origin before_origin = model.values().origin(variable);
    // The device's status came with every reply of this session: its post-read actions tell the
    // description it is online, so that the edit actions meant for a data set (unit conversions,
    // copies into the customer unit) leave the device's values to the device.
    if (model.registry().has(kProfile.device_status, ddk::kVariable))
        for (const auto& [m, o] : run_actions(model, kProfile.device_status, ActionList::PostRead, &sender.get(), callbacks.method))
            if (!o.completed) throw WorkflowError(std::string(kProfile.device_status) + ": post-read action " + m + " aborted (" + o.reason + ")");
    // The device variables the edit's actions assign besides the variable (the tag's twin, the
    // damping a process condition selects) go to the device with it.
    std::vector<std::string> assigned;
    auto method = callbacks.method;
    method.assigned = [&assigned, inner = callbacks.method.assigned](const std::string& name, const ddk::Value& v) {
        if (inner) inner(name, v);
        add_once(assigned, name);
    };
    check_actions(edit_variable(model, variable, value, &sender.get(), method), variable);
    if (!local) write_online(model, session, index, sender, variable, *route, before, before_origin, callbacks);
    for (const auto& n : assigned) {
        if (n == variable || !model.registry().has(n, ddk::kVariable) || is_local(*model.compute_variable(n))) continue;
        const auto wanted = model.values().get(n);
        const auto to = index.write_route(n);
        if (!to || !index.read_route(n)) {
            if (callbacks.note)
                callbacks.note(n + ": set to " + shown(wanted) + " by the edit of " + variable +
                               ", not sent: no command writes and reads it");
            continue;
        }
        // What the device holds now (the write of the variable may have changed it too).
        model.values().forget(n);
        read_variables(model, session, index, {n}, {callbacks.method, nullptr, nullptr});
        const ddk::Value device_value = model.values().get(n);
        if (same_value(device_value, wanted)) continue;
        read_carried(model, session, index, *to, n, callbacks);
        model.values().set(n, wanted);
        write_online(model, session, index, sender, n, *to, device_value, Origin::Device, callbacks);
        model.values().forget(n);
        read_variables(model, session, index, {n}, {callbacks.method, nullptr, nullptr});
        const auto& now = model.values().get(n);
        if (!same_value(now, wanted))
            throw WorkflowError(n + ": sent with the edit of " + variable + " as " + shown(wanted) +
                                ", but the device holds " + shown(now));
        if (callbacks.note)
            callbacks.note(n + " = " + shown(now) + ": set by the edit of " + variable + " and sent with it (read back)");
    }
}

// Audited as one operation: its writes are completed once the device was read back.
void set_online(DeviceModel& model, Session& session, const CommandIndex& index, const std::string& variable,
                const ddk::Value& value, const WorkflowCallbacks& callbacks) {
    audited(session, "set", [&] { set_online_now(model, session, index, variable, value, callbacks); });
}

namespace {

// Checks every assignment in order, each seeing the values of the ones before it; the store is
// left as it was (but for what was read from the device on the way). `check` gives the value.
std::vector<std::pair<std::string, std::vector<std::string>>> unit_relations(DeviceModel& model);

// `need` makes sure a variable's value is known (online: read when it is not).
std::vector<ddk::Value> check_all(DeviceModel& model, const Assignments& assignments,
                                  const std::function<ddk::Value(const std::string&, const std::string&)>& check,
                                  const std::function<void(const std::string&)>& need = {}) {
    std::vector<std::pair<std::string, std::pair<ddk::Value, Origin>>> previous;
    std::vector<ddk::Value> values;
    struct Restore {
        DeviceModel& model;
        decltype(previous)& prev;
        ~Restore() {
            for (auto it = prev.rbegin(); it != prev.rend(); ++it)
                model.values().set(it->first, it->second.first, it->second.second);
        }
    } restore{model, previous};
    // The unit variables an earlier assignment changed: their values before the batch. A number
    // given after such a change is in the new unit, while the values its check consults (the
    // maximum distance among them) are still in the old one: it is checked as the same quantity
    // in the old unit.
    std::map<std::string, ddk::Value> units_before;
    for (const auto& [name, text] : assignments) {
        if (!model.registry().has(name, ddk::kVariable)) throw UsageError("no variable named '" + name + "'");
        std::optional<double> in_old_unit;
        std::string unit;
        ddk::Value from, to;
        if (const auto number = parse_value(text); number.is_number()) {
            unit = unit_variable_of(model, name);
            if (auto it = units_before.find(unit); !unit.empty() && it != units_before.end()) {
                from = model.values().get(unit);
                to = it->second;
                if (from.is_number() && to.is_number() && !same_value(from, to))
                    in_old_unit = convert_unit(number.number(), from.number(), to.number());
            }
        }
        if (in_old_unit) {
            char converted[64];
            std::snprintf(converted, sizeof converted, "%.9g", *in_old_unit);
            ddk::Value checked;
            try {
                checked = check(name, converted);
            } catch (const UsageError& e) {
                throw UsageError(name + ": '" + text + "' " + enum_text(model, unit, from) + " is " + converted + " " +
                                 enum_text(model, unit, to) + ", the unit before the change of " + unit + " (" +
                                 e.what() + ")");
            }
            values.push_back(checked.is_real() ? ddk::Value(parse_value(text).number()) : parse_value(text));
        } else {
            values.push_back(check(name, text));
        }
        if (!units_before.count(name)) {
            bool is_unit = false;
            for (const auto& [u, _] : unit_relations(model)) is_unit = is_unit || u == name;
            if (is_unit) {
                if (need) need(name);
                units_before[name] = model.values().get(name);
            }
        }
        previous.push_back({name, {model.values().get(name), model.values().origin(name)}});
        model.values().set(name, values.back());
    }
    return values;
}

// A warning when a batch that sets the calibration leaves a span larger than the empty distance
// (each the batch's value, else the one the store holds: read from the device first online).
void warn_of_span(DeviceModel& model, Session* session, const CommandIndex* index, const Assignments& assignments,
                  const std::vector<ddk::Value>& values, const WorkflowCallbacks& callbacks) {
    const std::string empty = kProfile.empty_distance, span = kProfile.span;
    if (!callbacks.note || !model.registry().has(empty, ddk::kVariable) || !model.registry().has(span, ddk::kVariable))
        return;
    std::optional<ddk::Value> e, f;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        if (assignments[i].first == empty) e = values[i];
        if (assignments[i].first == span) f = values[i];
    }
    if (!e && !f) return;
    const auto known = [&](const std::string& name, std::optional<ddk::Value>& v) {
        if (v) return;
        if (session && index && model.values().origin(name) != Origin::Device)
            read_variables(model, *session, *index, {name}, {callbacks.method, nullptr, nullptr});
        v = model.values().get(name);
    };
    known(empty, e);
    known(span, f);
    if (!e->is_number() || !f->is_number() || f->number() <= e->number()) return;
    std::string unit;
    try {
        unit = trim_blanks(unit_text(model, span));
    } catch (const std::exception&) {
    }
    const auto with_unit = [&](const ddk::Value& v) { return format_value(v) + (unit.empty() ? "" : " " + unit); };
    callbacks.note("warning: the span (" + span + " " + with_unit(*f) + ") is larger than the empty distance (" + empty +
                   " " + with_unit(*e) + "): the full level would lie above the antenna");
}

}  // namespace

static SetReport set_assignments_online_now(DeviceModel& model, Session& session, const CommandIndex& index,
                                 const Assignments& assignments, const WorkflowCallbacks& callbacks) {
    const auto checked = [&](const std::string& name, const std::string& text) {
        ddk::Value v;
        settle(model, &session, &index, name, [&] { v = check_new_value(model, name, text); }, callbacks);
        return v;
    };
    const auto values = check_all(model, assignments, checked, [&](const std::string& name) {
        if (model.values().origin(name) == Origin::Unknown) read_variables(model, session, index, {name}, callbacks);
    });
    warn_of_span(model, &session, &index, assignments, values, callbacks);
    SetReport report;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        const auto& [name, text] = assignments[i];
        try {
            // Checked again: a write before this one may have changed what it depends on.
            set_online(model, session, index, name, checked(name, text), callbacks);
            add_once(report.written, name);
        } catch (const std::exception& e) {
            report.error = e.what();
            for (std::size_t j = i; j < assignments.size(); ++j)
                if (!contains(report.written, assignments[j].first)) add_once(report.not_written, assignments[j].first);
            break;
        }
    }
    return report;
}

// Audited as one operation: its writes are completed once the device was read back.
SetReport set_assignments_online(DeviceModel& model, Session& session, const CommandIndex& index,
                                 const Assignments& assignments, const WorkflowCallbacks& callbacks) {
    return audited(session, "set", [&] { return set_assignments_online_now(model, session, index, assignments, callbacks); });
}

namespace {

// The unit variables of the unit relations with their dependent variables.
std::vector<std::pair<std::string, std::vector<std::string>>> unit_relations(DeviceModel& model) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& entry : model.relation_list().entries) {
        if (!entry.ref || entry.ref->Kind != ddk::kUnitRelation) continue;
        auto rel = model.compute_unit_relation(entry.ref->Name);
        if (!rel || !rel->UnitItem) continue;
        std::vector<std::string> dependents;
        for (const auto& d : rel->DependentItems->entries)
            if (d) add_once(dependents, d->Name);
        out.emplace_back(rel->UnitItem->Name, std::move(dependents));
    }
    return out;
}

// After an offline edit and its actions: every value expressed in a unit that changed keeps its
// physical quantity (a length in metres becomes the same length in feet), the table's levels with
// the distance unit. The component's own actions convert the values it keeps in millimetres or
// inches; those are no dependents of a unit relation and are left to it. Says what was converted.
void keep_quantities(DeviceModel& model, const std::vector<std::pair<std::string, ddk::Value>>& units_before,
                     const WorkflowCallbacks& callbacks) {
    for (const auto& [unit, dependents] : unit_relations(model)) {
        ddk::Value old_code;
        for (const auto& [n, v] : units_before)
            if (n == unit) old_code = v;
        const auto& new_code = model.values().get(unit);
        if (!old_code.is_number() || !new_code.is_number() || same_value(old_code, new_code)) continue;
        // Units of different kinds (litres and percent): the values keep their numbers.
        const bool convertible = convert_unit(1, old_code.number(), new_code.number()).has_value();
        std::vector<std::string> names;
        if (convertible) {
            names = dependents;
            if (unit == kProfile.distance_unit)
                for (int k = 0; k < kLinPoints; ++k) names.push_back(point_level(k));
        }
        std::vector<std::string> converted;
        std::size_t levels = 0;
        for (const auto& n : names) {
            if (!model.registry().has(n, ddk::kVariable)) continue;
            const auto& v = model.values().get(n);
            if (!v.is_number()) continue;
            model.values().set(n, *convert_unit(v.number(), old_code.number(), new_code.number()), model.values().origin(n));
            if (moved_by_hooks(n)) ++levels;
            else converted.push_back(n);
        }
        if (!callbacks.note) continue;
        const auto from = enum_text(model, unit, old_code), to = enum_text(model, unit, new_code);
        if (!convertible) {
            callbacks.note(unit + " " + from + " -> " + to + ": the values in it keep their numbers (" + from +
                           " and " + to + " measure different things)");
        } else if (!converted.empty() || levels) {
            callbacks.note(unit + " " + from + " -> " + to + ": converted to keep their quantities: " +
                           (converted.empty() ? std::string() : join(converted)) +
                           (levels ? (converted.empty() ? "" : ", ") + std::string("the table's ") +
                                         std::to_string(levels) + " levels"
                                   : ""));
        }
    }
}

}  // namespace

void set_assignments_offline(DeviceModel& model, DataSet& data, const Assignments& assignments,
                             const WorkflowCallbacks& callbacks) {
    {
        UnlockedView unlocked(model);
        const auto checked = [&](const std::string& name, const std::string& text) {
            ddk::Value v;
            settle(model, nullptr, nullptr, name, [&] { v = check_new_value(model, name, text); }, callbacks);
            return v;
        };
        warn_of_span(model, nullptr, nullptr, assignments, check_all(model, assignments, checked), callbacks);
        const auto relations = unit_relations(model);
        for (const auto& [name, text] : assignments) {
            std::vector<std::pair<std::string, ddk::Value>> units_before;
            for (const auto& [unit, _] : relations) units_before.emplace_back(unit, model.values().get(unit));
            set_offline(model, name, checked(name, text), callbacks);
            // An assignment after this one is given in the new unit: converted here, before it.
            keep_quantities(model, units_before, callbacks);
        }
    }
    for (auto& [n, v] : data.values)
        if (model.registry().has(n, ddk::kVariable)) v = model.values().get(n);
    for (const auto& [n, _] : assignments) data.set(n, model.values().get(n));
}

std::vector<std::string> menu_variables(DeviceModel& model, const std::string& menu, bool writable_only) {
    if (!model.registry().has(menu, ddk::kMenu)) throw UsageError("no menu named '" + menu + "'");
    auto def = model.compute_menu(menu);
    std::vector<std::string> names;
    if (!def || !def->Items) return names;
    for (const auto& item : def->Items->entries) {
        if (!item->Ref || item->Ref->Kind != ddk::kVariable) continue;
        if (writable_only && item->Qualifier(ddk::kQualifierReadOnly)) continue;
        add_once(names, item->Ref->Name);
    }
    return names;
}

DataSet upload_whole(DeviceModel& model, Session& session, const CommandIndex& index,
                     const WorkflowCallbacks& callbacks);

static DataSet upload_now(DeviceModel& model, Session& session, const CommandIndex& index, const WorkflowCallbacks& callbacks) {
    try {
        return upload_whole(model, session, index, callbacks);
    } catch (const WorkflowError&) {
        if (interrupt_requested()) throw Interrupted("upload interrupted; no data set was written");
        throw;
    }
}

// Audited as one operation: its writes are completed once the device was read back.
DataSet upload(DeviceModel& model, Session& session, const CommandIndex& index, const WorkflowCallbacks& callbacks) {
    return audited(session, "upload", [&] { return upload_now(model, session, index, callbacks); });
}

DataSet upload_whole(DeviceModel& model, Session& session, const CommandIndex& index, const WorkflowCallbacks& callbacks) {
    WorkflowSender sender(model, session, index, callbacks);
    run_hook(model, sender.get(), kProfile.init_upload, callbacks);
    run_hook(model, sender.get(), kProfile.pre_upload, callbacks);
    const auto names = menu_variables(model, kProfile.upload_menu);
    std::vector<std::string> read;
    for (const auto& n : names)
        if (!moved_by_hooks(n)) read.push_back(n);
    read_variables(model, session, index, read, callbacks);
    run_hook(model, sender.get(), kProfile.post_upload, callbacks);

    DataSet data;
    const auto& id = session.identity();
    data.identity = nlohmann::ordered_json{{"manufacturer", id.manufacturer},
                                           {"device_type", id.device_type},
                                           {"device_revision", id.device_revision},
                                           {"device_id", id.device_id},
                                           {"tag", model.values().get(kProfile.tag).is_text()
                                                       ? trim_blanks(model.values().get(kProfile.tag).as_text())
                                                       : std::string()}};
    data.version = model.information().GetLocalVersion();
    data.timestamp = utc_now();
    std::vector<std::string> missing;
    for (const auto& n : names) {
        const auto& v = model.values().get(n);
        if (!v.is_empty()) data.values.emplace_back(n, v);
        else if (n != kProfile.unlock_offline) missing.push_back(n);
    }
    // A value a hook could not read (its method went on without it) is left out, and said.
    if (!missing.empty() && callbacks.note) {
        std::string list;
        for (const auto& n : missing) list += (list.empty() ? "" : ", ") + n;
        callbacks.note(std::to_string(missing.size()) + " value" + (missing.size() == 1 ? "" : "s") +
                       " not read from the device, left out of the data set: " + list);
    }
    return data;
}

namespace {


// "3, 7 to 9" for the points 3, 7, 8, 9.
std::string point_list(const std::vector<int>& points) {
    std::string out;
    for (std::size_t i = 0; i < points.size();) {
        std::size_t j = i;
        while (j + 1 < points.size() && points[j + 1] == points[j] + 1) ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(points[i]);
        if (j > i) out += (j == i + 1 ? ", " : " to ") + std::to_string(points[j]);
        i = j + 1;
    }
    return out;
}

std::vector<int> points_differing(const std::vector<LinPoint>& a, const std::vector<LinPoint>& b) {
    std::vector<int> out;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
        if (!same_point(a[k], b[k])) out.push_back(static_cast<int>(k));
    return out;
}

// What a table holds, said from its points against the table before and the one attempted.
std::string table_state(const std::vector<LinPoint>& now, const std::vector<LinPoint>& before,
                        const std::vector<LinPoint>& attempted) {
    const auto off_before = points_differing(now, before);
    if (off_before.empty()) return "the table is as it was";
    const auto off_attempted = points_differing(now, attempted);
    if (off_attempted.empty()) return "the table is the new one";
    std::vector<int> as_new, neither;
    for (int k : off_before)
        (std::find(off_attempted.begin(), off_attempted.end(), k) == off_attempted.end() ? as_new : neither).push_back(k);
    std::string out = "the table holds the new values at point" + std::string(as_new.size() == 1 ? " " : "s ") +
                      (as_new.empty() ? std::string("(none)") : point_list(as_new)) + ", the previous ones elsewhere";
    if (!neither.empty()) out += ", and other values at point" + std::string(neither.size() == 1 ? " " : "s ") + point_list(neither);
    return out;
}

std::string settings_state(DeviceModel& model, const TableImage& before) {
    std::string out;
    for (const auto& [name, value] : before.settings) {
        const auto& now = model.values().get(name);
        if (same_value(now, value)) continue;
        out += (out.empty() ? "" : ", ") + name + " " + shown(now) + " (was " + shown(value) + ")";
    }
    return out;
}

}  // namespace

bool same_point(const LinPoint& a, const LinPoint& b) {
    // As 4-byte floats; a level converted between units may differ in its last bits.
    const auto same = [](double x, double y) {
        return static_cast<float>(x) == static_cast<float>(y) ||
               std::abs(x - y) <= 1e-6 * std::max(std::abs(x), std::abs(y));
    };
    return same(a.level, b.level) && same(a.volume, b.volume);
}

std::string differing_points(const std::vector<LinPoint>& table, const std::vector<LinPoint>& other) {
    return point_list(points_differing(table, other));
}

std::vector<LinPoint> levels_in_unit(std::vector<LinPoint> table, const ddk::Value& from, const ddk::Value& to) {
    if (!from.is_number() || !to.is_number()) return table;
    for (auto& p : table)
        if (const auto v = convert_unit(p.level, from.number(), to.number())) p.level = *v;
    return table;
}

TableImage read_device_table(DeviceModel& model, Session& session, const CommandIndex& index,
                             const WorkflowCallbacks& callbacks) {
    TableImage image;
    std::vector<std::string> settings, read;
    for (const char* s : kProfile.table_settings)
        if (model.registry().has(s, ddk::kVariable)) settings.push_back(s);
    read = settings;
    if (model.registry().has(kProfile.distance_unit, ddk::kVariable)) read.push_back(kProfile.distance_unit);
    for (const auto& s : read) model.values().forget(s);
    read_variables(model, session, index, read, {callbacks.method, nullptr, nullptr});
    for (const auto& s : settings) image.settings.emplace_back(s, model.values().get(s));
    image.level_unit = model.values().get(kProfile.distance_unit);
    for (int k = 0; k < kLinPoints; ++k) {
        const auto level = point_level(k), volume = point_volume(k);
        const auto route = index.read_route(level);
        if (!route) throw WorkflowError("table point " + std::to_string(k) + ": no command reads it");
        model.values().forget(level);
        model.values().forget(volume);
        try {
            transfer(model, session, *route);
        } catch (const Interrupted&) {
            throw;
        } catch (const WorkflowError& e) {
            throw WorkflowError("reading table point " + std::to_string(k) + ": " + e.what());
        }
        if (model.values().origin(level) != Origin::Device || model.values().origin(volume) != Origin::Device)
            throw WorkflowError("reading table point " + std::to_string(k) + ": the reply did not carry it");
        image.points.push_back({model.values().get(level).number(), model.values().get(volume).number()});
        if (callbacks.progress) callbacks.progress(static_cast<std::size_t>(k + 1), kLinPoints, "reading table point");
    }
    return image;
}

static std::string put_table_back_now(DeviceModel& model, Session& session, const CommandIndex& index, const TableImage& before,
                           const std::vector<LinPoint>& attempted, const WorkflowCallbacks& callbacks) {
    InterruptionDeferred deferred;
    const WorkflowCallbacks quiet{callbacks.method, nullptr, nullptr};
    const auto setting = [&](const std::string& name) -> const ddk::Value* {
        for (const auto& [n, v] : before.settings)
            if (n == name) return &v;
        return nullptr;
    };
    bool wrote = false;
    const auto put_setting = [&](const std::string& name) {
        const auto* wanted = setting(name);
        const auto route = index.write_route(name);
        if (!wanted || !route) return;
        model.values().forget(name);
        read_variables(model, session, index, {name}, quiet);
        if (same_value(model.values().get(name), *wanted)) return;
        model.values().set(name, *wanted);
        wrote = true;
        transfer(model, session, *route);
    };
    std::string failure;
    std::optional<TableImage> now;
    try {
        // A new level/ullage mode resets the other settings on the device: it goes first.
        put_setting(kProfile.level_ullage_mode);
        now = read_device_table(model, session, index, quiet);
        const auto previous = levels_in_unit(before.points, before.level_unit, now->level_unit);
        if (!points_differing(now->points, previous).empty()) {
            for (int k = 0; k < kLinPoints; ++k) set_lin_point(model, k, previous[static_cast<std::size_t>(k)]);
            // The write method sends the customer unit the store holds: the device's own from before.
            if (const auto* unit = setting(kProfile.table_settings[1])) model.values().set(kProfile.table_settings[1], *unit);
            wrote = true;
            WorkflowSender sender(model, session, index, quiet);
            auto outcome = run_method(model, kProfile.table_write, &sender.get(), quiet.method);
            if (!outcome.completed) failure = kProfile.table_write + std::string(" aborted (") + outcome.reason + ")";
        }
        for (const char* s : kProfile.table_settings) put_setting(s);
    } catch (const WorkflowError& e) {
        failure = e.what();
    }
    // What the device holds now, read back (already read when nothing had to be written).
    try {
        const auto after = !wrote && failure.empty() && now ? *now : read_device_table(model, session, index, quiet);
        const auto settings = settings_state(model, before);
        const auto points = table_state(after.points, levels_in_unit(before.points, before.level_unit, after.level_unit),
                                        levels_in_unit(attempted, before.level_unit, after.level_unit));
        if (points == "the table is as it was" && settings.empty())
            return wrote ? "the previous table and its settings were put back (read back)"
                         : "the table and its settings are as they were (read back)";
        return "putting the previous table back " + (failure.empty() ? std::string("did not complete") : "failed (" + failure + ")") +
               ": " + points + (settings.empty() ? "" : "; " + settings);
    } catch (const WorkflowError& e) {
        return "putting the previous table back " + (failure.empty() ? std::string("") : "failed (" + failure + ") ") +
               "and the device's table could not be read (" + e.what() +
               "): it may hold part of the new table, in manual entry (" + kProfile.table_mode + " 241)";
    }
}

// Audited as one operation: its writes are completed once the device was read back.
std::string put_table_back(DeviceModel& model, Session& session, const CommandIndex& index, const TableImage& before,
                           const std::vector<LinPoint>& attempted, const WorkflowCallbacks& callbacks) {
    return audited(session, "table", [&] { return put_table_back_now(model, session, index, before, attempted, callbacks); });
}

std::vector<std::string> dataset_faults(DeviceModel& model, const DataSet& data, const CommandIndex& index) {
    std::vector<std::string> faults;
    const ValuesKept kept(model);
    apply_dataset(model, data);
    UnlockedView unlocked(model);
    const auto written = written_entries(model, data, index);
    for (const auto& [n, v] : data.values) {
        if (!model.registry().has(n, ddk::kVariable)) continue;
        auto def = model.compute_variable(n);
        const auto fault = contains(written, n) ? value_fault(*def, v) : kind_fault(*def, v);
        if (!fault.empty()) faults.push_back(n + ": " + shown(v) + " " + fault);
    }
    // The table is whole or absent: a download writes every point, and never one the data set
    // does not hold.
    if (model.registry().has(point_level(0), ddk::kVariable)) {
        std::vector<int> held, missing;
        for (int k = 0; k < kLinPoints; ++k)
            (data.find(point_level(k)) && data.find(point_volume(k)) ? held : missing).push_back(k);
        if (!held.empty() && !missing.empty())
            faults.push_back("the linearisation table lacks point" + std::string(missing.size() == 1 ? " " : "s ") +
                             point_list(missing) + " (level or volume): a download would write points the data set "
                             "does not hold");
    }
    return faults;
}

namespace {

// The device variables a write of the `written` ones may change: those themselves, the other
// variables holding the same parameters, the dependents of a unit relation whose unit is among them
// (the device converts them) and the update items of the refresh relations that watch any of them,
// each of those in turn (a value the device derives may change what derives from it).
std::set<std::string> write_reach(DeviceModel& model, const std::set<std::string>& written) {
    const auto units = unit_relations(model);
    std::set<std::string> reach;
    std::vector<std::string> frontier;
    const auto add = [&](const std::string& n) {
        if (reach.insert(n).second) frontier.push_back(n);
    };
    for (const auto& n : written) add(n);
    while (!frontier.empty()) {
        const auto batch = std::move(frontier);
        frontier.clear();
        for (const auto& n : batch) {
            for (const auto& a : aliases_of(n)) add(a);
            for (const auto& [unit, dependents] : units)
                if (unit == n)
                    for (const auto& d : dependents) add(d);
        }
        for (const auto& u : refresh_updates(model, batch)) add(u);
    }
    return reach;
}

bool moves_table_points(const std::string& name) {
    for (const char* m : kProfile.table_movers)
        if (name == m) return true;
    return false;
}

// How far a download got, for the message of one that stops.
struct DownloadProgress {
    bool unlocked = false;  // the pre-download hook completed
    bool restored = false;  // the post-download hook completed
    std::vector<std::string> written;
    std::vector<std::string> candidates;  // what the download compares and writes where it differs
    std::size_t total = 0;
    TableImage before;                // the device's table and its settings before the download
    std::vector<LinPoint> table;      // the table the post-download hook is to write
    ddk::Value table_unit;            // the distance unit of its levels
};

// The table a data set holds, when it holds every point (dataset_faults refuses a data set that
// holds some points only).
std::optional<std::vector<LinPoint>> dataset_table(const DataSet& data) {
    std::vector<LinPoint> table;
    for (int k = 0; k < kLinPoints; ++k) {
        const auto *level = data.find(point_level(k)), *volume = data.find(point_volume(k));
        if (!level || !volume || !level->is_number() || !volume->is_number()) return std::nullopt;
        table.push_back({level->number(), volume->number()});
    }
    return table;
}

// Whether the post-download hook moves the table under the level/ullage mode the store holds.
bool hook_moves_table(DeviceModel& model) {
    const auto& mode = model.values().get(kProfile.level_ullage_mode);
    if (!mode.is_number()) return false;
    for (const auto m : kProfile.table_modes)
        if (mode.number() == m) return true;
    return false;
}

bool unlocks(const ddk::Value& code) {
    return code.is_number() && (code.number() == kProfile.access_write || code.number() == kProfile.access_whg);
}

std::string lock_advice() {
    return "the device may be left unlocked (access code " + std::to_string(kProfile.access_write) + "): set " +
           kProfile.unlock_parameter + " to lock it";
}

// What became of setting the device's unlock parameter.
struct UnlockOutcome {
    bool held = false;   // the device holds the value asked for (read back)
    bool wrote = false;  // it had to be written
    std::string clause;  // for the message
};

// Sets the device's unlock parameter to `value` through the device's copy, as the post-download
// hook does, when the device holds another (what the pre-download hook saved, or what the host read
// before the download, to put it back; a data set's own to lock the device); reads it back.
UnlockOutcome set_unlock(DeviceModel& model, Session& session, const CommandIndex& index, const ddk::Value& value) {
    InterruptionDeferred deferred;
    const auto route = index.write_route(kProfile.unlock_diagnostic);
    if (!value.is_number() || !route) return {false, false, "its unlock parameter before the download is not known: " + lock_advice()};
    UnlockOutcome out;
    try {
        if (model.registry().has(kProfile.download_active, ddk::kVariable)) model.values().set(kProfile.download_active, 0);
        model.values().forget(kProfile.unlock_parameter);
        read_variables(model, session, index, {kProfile.unlock_parameter});
        if (same_value(model.values().get(kProfile.unlock_parameter), value))
            return {true, false, "the unlock parameter is as it was (" + shown(value) + ", read back)"};
        model.values().set(kProfile.unlock_diagnostic, value);
        out.wrote = true;
        transfer(model, session, *route);
        model.values().forget(kProfile.unlock_parameter);
        read_variables(model, session, index, {kProfile.unlock_parameter});
        const auto& now = model.values().get(kProfile.unlock_parameter);
        out.held = same_value(now, value);
        out.clause = out.held ? "the host put the unlock parameter back (" + shown(now) + ", read back)"
                              : "the unlock parameter reads " + shown(now) + " after writing " + shown(value) + ": " + lock_advice();
    } catch (const WorkflowError& e) {
        out.clause = "putting the unlock parameter back failed (" + std::string(e.what()) + "): " + lock_advice();
    }
    return out;
}

// The variables a download writes where the device holds another value, in the order of writing.
// Judged under the data set's own values with the device unlocked, as the pre-download hook has
// left it; the store goes back to the device's image afterwards.
std::vector<std::string> plan_download(DeviceModel& model, const DataSet& data, const CommandIndex& index) {
    const ValuesKept kept(model);
    apply_dataset(model, data);
    UnlockedView unlocked(model);
    return written_entries(model, data, index);
}

// What the writes of a download did.
struct DownloadWrites {
    std::vector<std::string> written;
    std::vector<std::string> refused;
    std::vector<std::string> derived;  // variables no candidate that a write may have changed
    bool table_touched = false;        // a write may have moved the table's points
};

// Writes the data set's value of candidate `n` (number `i` of `total`), which the device holds
// otherwise. Returns the device's refusal, empty when written; throws WorkflowError naming the
// candidate when the write broke off.
std::string write_entry(DeviceModel& model, Session& session, const CommandIndex& index, WorkflowSender& sender,
                        const WorkflowCallbacks& callbacks, const std::string& n, const ddk::Value& wanted,
                        std::size_t i, std::size_t total) {
    const auto route = *index.write_route(n);
    read_carried(model, session, index, route, n, callbacks);
    model.values().set(n, wanted);
    std::string why;
    struct Refused {};
    ActionsOutcome outcome;
    try {
        outcome = write_variable(
            model, n,
            [&] {
                note_warning(callbacks, n, transfer(model, session, route, &why));
                if (!why.empty()) throw Refused{};
            },
            &sender.get(), callbacks.method);
    } catch (const Refused&) {
    } catch (const WorkflowError& e) {
        throw WorkflowError("download stopped at " + n + " (" + std::to_string(i + 1) + " of " + std::to_string(total) +
                            "): " + e.what());
    }
    if (why.empty()) check_actions(outcome, n);
    return why;
}

// Writes the candidates the device holds otherwise, compared in the order of writing with what
// the device holds now: read afresh, unless this download has read it already and nothing has
// written it since. A write makes what it may change unknown (see write_reach): a candidate among
// those is read before it is compared, and one compared before the write is compared again in a
// further pass; the others are read back with the verification.
DownloadWrites write_differing(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                               WorkflowSender& sender, const WorkflowCallbacks& callbacks,
                               const std::vector<std::string>& candidates, DownloadProgress& progress) {
    const WorkflowCallbacks quiet{callbacks.method, nullptr, nullptr};
    std::vector<std::string> fresh;
    for (const auto& n : candidates)
        if (model.values().origin(n) != Origin::Device) fresh.push_back(n);
    if (callbacks.note)
        callbacks.note("reading the " + std::to_string(fresh.size()) + " values to compare" +
                       (fresh.size() == candidates.size()
                            ? std::string()
                            : " (" + std::to_string(candidates.size() - fresh.size()) + " more read just before)"));
    read_variables(model, session, index, fresh, quiet);

    DownloadWrites out;
    std::vector<bool> settled(candidates.size(), false);
    std::size_t done = 0;
    for (int pass = 0; pass < 3; ++pass) {
        bool any = false;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (settled[i]) continue;
            any = true;
            settled[i] = true;
            const auto& n = candidates[i];
            if (contains(out.refused, n)) continue;
            if (model.values().origin(n) != Origin::Device) read_variables(model, session, index, {n}, quiet);
            const ddk::Value& wanted = *data.find(n);
            const ddk::Value device_value = model.values().get(n);
            if (!same_value(device_value, wanted)) {
                if (const auto why = write_entry(model, session, index, sender, callbacks, n, wanted, i, candidates.size());
                    !why.empty()) {
                    add_once(out.refused, n);
                    model.values().set(n, device_value, Origin::Device);
                    if (callbacks.note) callbacks.note(n + ": refused, " + why);
                } else {
                    add_once(out.written, n);
                    add_once(progress.written, n);
                    auto sent = carried_with(model, session, *index.write_route(n), n);
                    sent.insert(n);
                    // The table's points move by writes of its own parameters only (a new unit converts
                    // their levels, a new mode resets settings).
                    for (const auto& v : sent) out.table_touched = out.table_touched || moves_table_points(v);
                    for (const auto& u : write_reach(model, sent)) {
                        model.values().forget(u);
                        const auto at = std::find(candidates.begin(), candidates.end(), u);
                        if (at == candidates.end()) add_once(out.derived, u);
                        else if (const auto j = static_cast<std::size_t>(at - candidates.begin()); j != i) settled[j] = false;
                    }
                }
            }
            if (pass == 0 && callbacks.progress) callbacks.progress(++done, candidates.size(), n);
        }
        if (!any) break;
    }
    return out;
}

// The level/ullage mode handed to a hook in place of the one the store holds, for the hook's run;
// the store's own (value and origin) afterwards, however the hook ends.
class ModeHanded {
public:
    ModeHanded(DeviceModel& model, std::optional<std::int32_t> mode) : model_(model) {
        if (!mode) return;
        kept_ = model.values().get(kProfile.level_ullage_mode);
        origin_ = model.values().origin(kProfile.level_ullage_mode);
        model.values().set(kProfile.level_ullage_mode, ddk::Value(*mode), origin_);
        handed_ = true;
    }
    ~ModeHanded() {
        if (handed_) model_.values().set(kProfile.level_ullage_mode, kept_, origin_);
    }
    ModeHanded(const ModeHanded&) = delete;
    ModeHanded& operator=(const ModeHanded&) = delete;

private:
    DeviceModel& model_;
    ddk::Value kept_;
    Origin origin_ = Origin::Unknown;
    bool handed_ = false;
};

// Runs the post-download hook, which writes the table the store holds and locks the device: the
// data set's table, or (a data set without a table) the device's own, read before the download;
// never points nobody read. Its levels go in the distance unit the device has now. A table the
// device holds already (as read before the download, in the device's unit now) that no write of
// the download may have moved is not written again: the hook is handed the same mode in the
// distance unit, in which it leaves the table alone (it only decides on the mode, it never sends
// it). What the hook writes with the table (the linearisation mode) and all a write of it may
// change becomes unknown, to be read back. Returns whether the hook wrote the table.
bool finish_download(DeviceModel& model, Session& session, const CommandIndex& index, WorkflowSender& sender,
                     const WorkflowCallbacks& callbacks, DownloadProgress& progress, DownloadWrites& writes) {
    for (const auto* n : {kProfile.level_ullage_mode, kProfile.distance_unit})
        if (model.values().origin(n) != Origin::Device)
            read_variables(model, session, index, {n}, {callbacks.method, nullptr, nullptr});
    progress.table = levels_in_unit(progress.table, progress.table_unit, model.values().get(kProfile.distance_unit));
    progress.table_unit = model.values().get(kProfile.distance_unit);
    for (int k = 0; k < kLinPoints; ++k) {
        const auto& p = progress.table[static_cast<std::size_t>(k)];
        model.values().set(point_level(k), p.level, Origin::DataSet);
        model.values().set(point_volume(k), p.volume, Origin::DataSet);
    }
    bool moves_table = hook_moves_table(model);
    std::optional<std::int32_t> table_left;
    if (moves_table && !writes.table_touched && progress.before.points.size() == progress.table.size() &&
        points_differing(levels_in_unit(progress.before.points, progress.before.level_unit, progress.table_unit),
                         progress.table)
            .empty()) {
        const auto mode = model.values().get(kProfile.level_ullage_mode).number();
        for (std::size_t m = 0; m < std::size(kProfile.table_modes); ++m)
            if (mode == kProfile.table_modes[m]) table_left = kProfile.table_modes_in_distance[m];
    }
    moves_table = moves_table && !table_left;
    {
        // The post-download hook puts the device back: a request to stop waits for its end.
        InterruptionDeferred deferred;
        if (callbacks.note)
            callbacks.note(moves_table ? "writing the linearisation table and locking the device (post-download hook)"
                           : table_left ? "locking the device (post-download hook; the device holds the table already)"
                                        : "locking the device (post-download hook)");
        ModeHanded handed(model, table_left);
        run_hook(model, sender.get(), kProfile.post_download, callbacks);
    }
    progress.restored = true;
    if (moves_table)
        for (const auto& u : write_reach(model, {kProfile.table_mode})) {
            model.values().forget(u);
            if (!contains(progress.candidates, u)) add_once(writes.derived, u);
        }
    return moves_table;
}

// Verifies a download by reading back what the device may hold otherwise than the host last read:
// every candidate written or that a write (the host's or the hook's) may have changed, the other
// variables such a write may have changed, and the table point by point when the hook wrote it or a
// write may have moved it (against the one written, else the one from before). A candidate read
// during the download and written by nothing since is not read again. Each candidate is compared
// with the data set.
DownloadSummary verify_download(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                                const WorkflowCallbacks& callbacks, const std::vector<std::string>& candidates,
                                const DownloadWrites& writes, const DownloadProgress& progress, bool moves_table) {
    const WorkflowCallbacks quiet{callbacks.method, nullptr, nullptr};
    if (callbacks.note) callbacks.note("reading back what was written");
    DownloadSummary summary;
    std::vector<std::string> compare, read;
    for (const auto& n : candidates)
        if (!contains(writes.refused, n)) compare.push_back(n);
    for (const auto& n : compare)
        if (model.values().origin(n) != Origin::Device) read.push_back(n);
    for (const auto& n : writes.derived)
        if (model.values().origin(n) != Origin::Device) read.push_back(n);
    read_variables(model, session, index, read, quiet);
    for (const auto& n : compare) {
        const auto& now = model.values().get(n);
        if (model.values().origin(n) != Origin::Device)
            summary.mismatches.push_back(n + ": not read back (the reply did not carry it), the data set " + shown(*data.find(n)));
        else if (!same_value(now, *data.find(n)))
            summary.mismatches.push_back(n + ": the device holds " + shown(now) + ", the data set " + shown(*data.find(n)));
    }
    if (moves_table || writes.table_touched) {
        const auto table_now = read_device_table(model, session, index, quiet);
        const auto table_wanted = moves_table ? levels_in_unit(progress.table, progress.table_unit, table_now.level_unit)
                                              : levels_in_unit(progress.before.points, progress.before.level_unit, table_now.level_unit);
        if (const auto off = differing_points(table_now.points, table_wanted); !off.empty())
            summary.mismatches.push_back("the linearisation table: the device holds other values than " +
                                         std::string(moves_table ? "were written" : "before") + " at points " + off);
    }
    summary.table_written = moves_table;
    if (moves_table)
        summary.table_points_changed =
            points_differing(levels_in_unit(progress.before.points, progress.before.level_unit, progress.table_unit),
                             progress.table)
                .size();
    summary.written = writes.written.size();
    summary.refused = writes.refused.size();
    for (const auto& n : candidates)
        if (!contains(writes.written, n) && !contains(writes.refused, n)) ++summary.unchanged;
    return summary;
}

// The part of a download with the device unlocked: from the pre-download hook to the verification.
DownloadSummary download_unlocked(DeviceModel& model, Session& session, const CommandIndex& index,
                                  const DataSet& data, WorkflowSender& sender, const WorkflowCallbacks& callbacks,
                                  DownloadProgress& progress) {
    run_hook(model, sender.get(), kProfile.pre_download, callbacks);
    progress.unlocked = true;
    progress.candidates = plan_download(model, data, index);
    const auto& candidates = progress.candidates;
    progress.total = candidates.size();
    auto writes = write_differing(model, session, index, data, sender, callbacks, candidates, progress);
    const bool moves_table = finish_download(model, session, index, sender, callbacks, progress, writes);
    return verify_download(model, session, index, data, callbacks, candidates, writes, progress, moves_table);
}

}  // namespace

std::string multidrop_warning(const ddk::Value& address) {
    if (!address.is_int() || address.as_int() == 0) return {};
    return "polling address " + std::to_string(address.as_int()) +
           " puts the device in multidrop mode: its loop current stays at 4 mA whatever the level, so a control "
           "system reading the current sees 0 %; polling address 0 gives the current back";
}

std::string multidrop_warning(const Assignments& assignments) {
    for (const auto& [name, text] : assignments)
        for (const char* p : kProfile.polling_address)
            if (name == p)
                if (auto w = multidrop_warning(parse_value(text)); !w.empty()) return w;
    return {};
}

std::vector<std::string> download_warnings(DeviceModel& model, Session& session, const CommandIndex& index,
                                           const DataSet& data, const WorkflowCallbacks& callbacks) {
    std::vector<std::string> warnings;
    const auto& id = session.identity();
    const auto from = dataset_device(data);
    if (from.device_id >= 0 && from.device_id != static_cast<long long>(id.device_id))
        warnings.push_back(fmt::format("the data set was taken from device id 0x{:06X}, this device is device id 0x{:06X}",
                                       from.device_id, id.device_id));
    // A polling address the download would change into multidrop mode.
    for (const char* p : kProfile.polling_address)
        if (const auto* v = data.find(p); v && model.registry().has(p, ddk::kVariable)) {
            if (multidrop_warning(*v).empty()) continue;
            model.values().forget(p);
            read_variables(model, session, index, {p}, {callbacks.method, nullptr, nullptr});
            if (!same_value(model.values().get(p), *v)) warnings.push_back(multidrop_warning(*v));
            break;
        }
    // The tag is compared with the device's own, read now.
    if (!from.tag.empty() && model.registry().has(kProfile.tag, ddk::kVariable)) {
        const std::string now =
            read_device_tag(model, session, index, {callbacks.method, nullptr, nullptr}).value_or(std::string());
        if (now != from.tag)
            warnings.push_back("the data set was taken from the device tagged '" + from.tag +
                               "', this device is tagged '" + now + "'");
    }
    return warnings;
}

static DownloadSummary download_now(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                         const WorkflowCallbacks& callbacks) {
    const auto& id = session.identity();
    check_dataset_type(data, id.manufacturer, id.device_type, id.device_revision, "the device is " + id.describe());
    if (auto faults = dataset_faults(model, data, index); !faults.empty())
        throw UsageError("the data set has " + std::to_string(faults.size()) + " bad value" +
                         (faults.size() == 1 ? "" : "s") + ", nothing was sent:\n" + join(faults, "\n"));

    std::vector<std::string> warnings;
    WorkflowSender sender(model, session, index, callbacks);
    DownloadProgress progress;
    // What the device holds of the data set's variables is read in this download, each once: the
    // reads before the writes start (the hooks' among them) count, what the host held before does not.
    for (const auto& [n, _] : data.values)
        if (model.registry().has(n, ddk::kVariable)) model.values().forget(n);
    ddk::Value unlock_before;
    try {
        warnings = download_warnings(model, session, index, data, callbacks);
        // What the device holds before anything is written: its table with the table's settings
        // (put back when the download stops half way) and its unlock parameter.
        if (callbacks.note) callbacks.note("reading the device's linearisation table");
        progress.before = read_device_table(model, session, index, {callbacks.method, nullptr, nullptr});
        model.values().forget(kProfile.unlock_parameter);
        read_variables(model, session, index, {kProfile.unlock_parameter}, {callbacks.method, nullptr, nullptr});
        unlock_before = model.values().get(kProfile.unlock_parameter);
        if (unlocks(unlock_before))
            warnings.push_back("the device was unlocked before the download (" + std::string(kProfile.unlock_parameter) +
                               " " + shown(unlock_before) + "), perhaps by a download that was cut off");
        if (callbacks.note)
            for (const auto& w : warnings) callbacks.note("warning: " + w);

        // The init hook only ever raises the veto; a host that downloads again starts from "Continue".
        if (model.registry().has(kProfile.download_veto, ddk::kVariable)) model.values().set(kProfile.download_veto, 0);
        run_hook(model, sender.get(), kProfile.init_download, callbacks);
        const auto& veto = model.values().get(kProfile.download_veto);
        if (veto.is_number() && veto.number() != 0) {
            const auto text = enum_text(model, kProfile.download_veto, veto);
            throw WorkflowError(text == format_value(veto)
                                    ? "download refused (" + std::string(kProfile.download_veto) + " = " + text + ")"
                                    : text);
        }
    } catch (const WorkflowError& e) {
        if (interrupt_requested()) throw Interrupted("download interrupted before anything was written; the device is as it was");
        throw;
    }
    if (auto table = dataset_table(data)) {
        progress.table = *table;
        if (const auto* unit = data.find(kProfile.distance_unit)) progress.table_unit = *unit;
    } else {
        progress.table = progress.before.points;
        progress.table_unit = progress.before.level_unit;
    }
    // The unlock parameter the pre-download hook saves is this download's only: a value left from
    // an earlier one is never written back.
    model.values().forget(kProfile.unlock_backup);

    // From the pre-download hook on the device is unlocked with the access code. A download that
    // stops before its post-download hook has ended puts back what it did not reach (the table and
    // its settings) and the unlock parameter, and says what the device holds.
    DownloadSummary summary;
    try {
        summary = download_unlocked(model, session, index, data, sender, callbacks, progress);
        summary.warnings = warnings;
    } catch (const WorkflowError& e) {
        const bool stopped = interrupt_requested();
        const std::string what = progress.written.empty()
                                     ? std::string("nothing written")
                                     : std::to_string(progress.written.size()) + " written (" + join(progress.written) + ")";
        if (progress.restored) {
            if (stopped)
                throw Interrupted("download interrupted while reading it back: " + what + "; the post-download hook put " +
                                  "the unlock parameter back; not verified");
            throw WorkflowError("download written, but reading it back failed: " + std::string(e.what()));
        }
        // The unlock parameter to put back: the one the pre-download hook saved, else the one read
        // before the download.
        const auto backup = model.values().origin(kProfile.unlock_backup) == Origin::Unknown
                                ? unlock_before
                                : model.values().get(kProfile.unlock_backup);
        std::string state;
        if (!progress.unlocked) {
            // The pre-download hook stopped: it may have unlocked the device (its last step);
            // nothing else was written.
            const auto unlock = set_unlock(model, session, index, backup);
            if (unlock.held && !unlock.wrote) {
                if (stopped) throw Interrupted("download interrupted before anything was written; the device is as it was");
                throw WorkflowError(std::string(e.what()) + "; nothing was written, the device is as it was");
            }
            state = "nothing written; " + unlock.clause;
        } else {
            const auto table = put_table_back(model, session, index, progress.before,
                                              levels_in_unit(progress.table, progress.table_unit, progress.before.level_unit),
                                              callbacks);
            state = what + " of " + std::to_string(progress.total) + "; " + table + "; " +
                    set_unlock(model, session, index, backup).clause;
        }
        if (model.registry().has(kProfile.download_active, ddk::kVariable)) model.values().set(kProfile.download_active, 0);
        if (stopped) throw Interrupted("download interrupted, " + state);
        throw WorkflowError(std::string(e.what()) + "; " + state);
    }

    // A device found unlocked is left as the data set has it (a data set's own unlock parameter
    // that locks it), not unlocked by a download's leftovers.
    const auto* wanted_lock = data.find(kProfile.unlock_parameter);
    if (unlocks(unlock_before) && wanted_lock && !unlocks(*wanted_lock)) {
        const auto lock = set_unlock(model, session, index, *wanted_lock);
        if (!lock.held)
            summary.mismatches.push_back(std::string(kProfile.unlock_parameter) + ": the device holds " +
                                         shown(model.values().get(kProfile.unlock_parameter)) + ", the data set " +
                                         shown(*wanted_lock) + " (" + lock.clause + ")");
        else if (lock.wrote && callbacks.note)
            callbacks.note(std::string(kProfile.unlock_parameter) + " set to " + shown(*wanted_lock) +
                           " as the data set holds it: the device is locked again (read back)");
    }
    return summary;
}

// Audited as one operation: its writes are completed once the device was read back.
DownloadSummary download(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                         const WorkflowCallbacks& callbacks) {
    return audited(session, "download", [&] { return download_now(model, session, index, data, callbacks); });
}

static MethodOutcome run_method_online_now(DeviceModel& model, Session& session, const CommandIndex& index,
                                const std::string& method, const MethodCallbacks& callbacks) {
    WorkflowSender sender(model, session, index, {callbacks, nullptr, nullptr});
    return run_method(model, method, &sender.get(), callbacks);
}

// Audited as one operation: its writes are completed once the device was read back.
MethodOutcome run_method_online(DeviceModel& model, Session& session, const CommandIndex& index,
                                const std::string& method, const MethodCallbacks& callbacks) {
    return audited(session, "method", [&] { return run_method_online_now(model, session, index, method, callbacks); });
}

MethodCallbacks with_table_progress(const WorkflowCallbacks& callbacks) {
    auto method = callbacks.method;
    auto inner = method.assigned;
    auto progress = callbacks.progress;
    method.assigned = [progress, inner](const std::string& name, const ddk::Value& value) {
        if (inner) inner(name, value);
        if (progress && name == kProfile.table_progress && value.is_int() && value.as_int() > 0)
            progress(static_cast<std::size_t>(value.as_int()), kLinPoints, "table point");
    };
    return method;
}

namespace {

std::string table_status_word(DeviceModel& model) {
    return enum_text(model, kProfile.table_status, model.values().get(kProfile.table_status));
}

// The table a write is to send, checked before anything is sent: every point read or entered,
// within the limits the device applies (as computed with the device's own unit and measuring
// range), and the levels rising up to the last point in use.
void check_table_to_write(DeviceModel& model, Session& session, const CommandIndex& index,
                          const std::vector<LinPoint>& table, const WorkflowCallbacks& callbacks) {
    std::vector<int> unknown;
    for (int k = 0; k < kLinPoints; ++k)
        if (model.values().origin(point_level(k)) == Origin::Unknown ||
            model.values().origin(point_volume(k)) == Origin::Unknown)
            unknown.push_back(k);
    if (!unknown.empty()) {
        throw UsageError("the table to write was neither read nor entered (point" + std::string(unknown.size() == 1 ? " " : "s ") +
                         point_list(unknown) + "): read it from the device or import one first");
    }
    std::size_t used = table.size();
    while (used > 0 && table[used - 1].level == 0 && table[used - 1].volume == 0) --used;
    check_lin_table(std::vector<LinPoint>(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(used)));
    settle(model, &session, &index, "the table", [&] {
        const UnlockedView device_limits(model, kProfile.access_device_limits);
        check_lin_points(model, table);
    }, callbacks);
}

}  // namespace

static std::string lin_transfer_now(DeviceModel& model, Session& session, bool write, const WorkflowCallbacks& callbacks) {
    const CommandIndex index(model);
    const auto method = with_table_progress(callbacks);
    const std::string name = write ? kProfile.table_write : kProfile.table_read;
    if (!write) {
        auto outcome = run_method_online(model, session, index, name, method);
        if (!outcome.completed && interrupt_requested()) throw Interrupted(name + " interrupted; the table was read in part");
        const auto word = table_status_word(model);
        if (!outcome.completed)
            throw WorkflowError(name + ": aborted (" + outcome.reason + "): the transfer did not complete");
        return word;
    }

    // A write: the table is checked whole, and the device's table and settings are read first, to
    // be put back when the write does not end as asked (the method itself leaves the device in
    // manual entry with part of the new table when it stops half way).
    const auto wanted = lin_table(model);
    TableImage before;
    try {
        check_table_to_write(model, session, index, wanted, callbacks);
        before = read_device_table(model, session, index, {callbacks.method, nullptr, nullptr});
    } catch (const UsageError& e) {
        throw UsageError(std::string(e.what()) + "; nothing was written");
    } catch (const WorkflowError& e) {
        if (interrupt_requested()) throw Interrupted(name + " interrupted before anything was written; the device is as it was");
        throw WorkflowError(std::string(e.what()) + "; nothing was written");
    }
    store_lin_table(model, wanted);

    MethodOutcome outcome;
    std::string why;
    try {
        outcome = run_method_online(model, session, index, name, method);
        if (!outcome.completed) why = "aborted (" + outcome.reason + ")";
    } catch (const WorkflowError& e) {
        why = e.what();
    }
    const auto word = table_status_word(model);
    const auto& status = model.values().get(kProfile.table_status);
    if (why.empty() && !(status.is_number() && status.number() == kProfile.table_written_state))
        why = "ended as " + lin_state_words(word);
    if (!why.empty()) {
        const bool stopped = interrupt_requested();
        const auto state = put_table_back(model, session, index, before, wanted, callbacks);
        if (stopped) throw Interrupted(name + " interrupted; " + state);
        throw WorkflowError(name + ": " + why + ": the transfer did not complete; " + state);
    }
    // Written: read back and compared point by point.
    TableImage after;
    try {
        InterruptionDeferred deferred;
        after = read_device_table(model, session, index, {callbacks.method, nullptr, nullptr});
    } catch (const WorkflowError& e) {
        throw WorkflowError(name + ": written, but reading the table back failed: " + e.what());
    }
    if (const auto off = differing_points(after.points, wanted); !off.empty())
        throw WorkflowError(name + ": written, but the device holds other values at point" +
                            (off.find(',') == std::string::npos && off.find(' ') == std::string::npos ? " " : "s ") + off);
    return word;
}

// Audited as one operation: its writes are completed once the device was read back.
std::string lin_transfer(DeviceModel& model, Session& session, bool write, const WorkflowCallbacks& callbacks) {
    return audited(session, "table", [&] { return lin_transfer_now(model, session, write, callbacks); });
}

std::vector<std::string> read_status(DeviceModel& model, Session& session) {
    transfer(model, session, CommandRoute{"48", -1, std::nullopt, {}});  // its only transaction
    return menu_variables(model, kProfile.diagnosis_menu);
}

static void clear_config_changed_now(DeviceModel& model, Session& session, const WorkflowCallbacks& callbacks) {
    SessionSender sender(session);
    run_hook(model, sender, kProfile.reset_changed_flag, callbacks);
}

// Audited as one operation: its writes are completed once the device was read back.
void clear_config_changed(DeviceModel& model, Session& session, const WorkflowCallbacks& callbacks) {
    audited(session, "method", [&] { clear_config_changed_now(model, session, callbacks); });
}

}  // namespace host
