#include "host/workflows.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include "hart/codec.hpp"
#include "hart/frame.hpp"
#include "host/actions.hpp"
#include "host/menu_view.hpp"
#include "host/session_sender.hpp"
#include "host/transport.hpp"
#include "host/values.hpp"

namespace host {

namespace {

constexpr std::int32_t kLocalClass = 12;
const char* const kParameterRead = "read_index_parameter";
const char* const kParameterWrite = "write_index_parameter";
const char* const kParameterArray = "variable_array_val";
const char* const kParameterIndex = "variable_array_index";
const char* const kUploadMenu = "UploadMenuDTM";

std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Sends the command of a route and checks that the device answered with a usable reply. Throws
// WorkflowError with one line otherwise; `refused` receives an error response instead when given.
Exchange transfer(DeviceModel& model, Session& session, const CommandRoute& route,
                  std::string* refused = nullptr) {
    if (route.index) model.set_value(kParameterIndex, *route.index);
    Exchange x;
    try {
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
        std::string text = "response code " + std::to_string(code);
        if (o.response) text += " \"" + localized(o.response->description, "en") + "\"";
        if (refused && is_error_code(x.plan, code)) {
            *refused = text;
            return x;
        }
        throw WorkflowError(route.command + ": " + text);
    }
    return x;
}

void check_actions(const ActionsOutcome& a, const std::string& what) {
    if (!a.completed) throw WorkflowError(what + ": " + a.reason);
}

bool same_value(const ddk::Value& a, const ddk::Value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
        return static_cast<float>(a.number()) == static_cast<float>(b.number());
    }
    if (a.is_text() && b.is_text()) return trim(a.as_text()) == trim(b.as_text());
    return a.is_empty() == b.is_empty() && a.is_null() == b.is_null() && !a.is_number() && !b.is_number() &&
           !a.is_text() && !b.is_text();
}

void run_hook(DeviceModel& model, CommandSender& sender, const std::string& method, const WorkflowCallbacks& cb) {
    if (!model.registry().find(method, ddk::kMethod)) return;
    auto outcome = run_method(model, method, &sender, cb.method);
    if (!outcome.completed) throw WorkflowError(method + ": aborted (" + outcome.reason + ")");
}

// Writes the text beside the file and renames it over the file, so that the file is either the old
// or the new one. Throws UsageError naming `what`.
void replace_file(const std::string& path, const std::string& text, const std::string& what) {
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) throw UsageError("cannot write " + what);
        out << text;
        out.flush();
        if (!out) {
            std::filesystem::remove(temp);
            throw UsageError("cannot write " + what);
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp);
        throw UsageError("cannot write " + what + ": " + ec.message());
    }
}

// The update items of every refresh relation that watches one of the variables, each once.
std::vector<std::string> refresh_updates(DeviceModel& model, const std::vector<std::string>& watched) {
    std::vector<std::string> update;
    if (watched.empty()) return update;
    for (const auto& entry : model.relation_list().entries) {
        if (!entry.ref || entry.ref->Kind != ddk::kRefreshRelation) continue;
        auto rel = model.compute_refresh_relation(entry.ref->Name);
        bool watches = false;
        for (const auto& w : rel->WatchItems->entries)
            watches = watches || (w && std::find(watched.begin(), watched.end(), w->Name) != watched.end());
        if (!watches) continue;
        for (const auto& u : rel->UpdateItems->entries)
            if (u && std::find(update.begin(), update.end(), u->Name) == update.end()) update.push_back(u->Name);
    }
    return update;
}

std::string utc_now() {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

CommandIndex::CommandIndex(DeviceModel& model) {
    CommandEngine engine(model);
    const auto saved = model.values();
    for (const auto& entry : model.command_list().entries) {
        if (!entry.ref || entry.ref->Kind != ddk::kCommand) continue;
        const auto& name = entry.ref->Name;
        auto def = model.compute_command(name);
        if (!def || !def->Transactions) continue;
        for (const auto& t : def->Transactions->entries) {
            CommandPlan plan;
            try {
                plan = engine.plan(name, t->Number);
            } catch (const CommandError&) {
                continue;
            }
            const bool read = plan.operation == ddk::kRead, write = plan.operation == ddk::kWrite;
            const auto& layout = read ? plan.reply : plan.request;
            if (!read && !write) continue;
            for (const auto& f : layout.fields) {
                if (!f.resolved || f.info) continue;
                for (const auto& v : f.variables) {
                    if (v.name == "response_code" || v.name == "device_status") continue;
                    (read ? reads_ : writes_).emplace(v.name, CommandRoute{name, t->Number, std::nullopt});
                }
            }
        }
    }
    // The parameter channel: the elements of the parameter array by their numbers.
    if (model.registry().find(kParameterArray, ddk::kItemArray)) {
        auto array = model.compute_array(kParameterArray);
        if (array && array->Elements)
            for (const auto& e : array->Elements->entries) {
                if (!e->Ref || e->Ref->Kind != ddk::kVariable) continue;
                reads_[e->Ref->Name] = CommandRoute{kParameterRead, 1, e->Index};
                writes_[e->Ref->Name] = CommandRoute{kParameterWrite, 1, e->Index};
            }
    }
    model.values() = saved;
}

std::optional<CommandRoute> CommandIndex::read_route(const std::string& variable) const {
    auto it = reads_.find(variable);
    if (it == reads_.end()) return std::nullopt;
    return it->second;
}

std::optional<CommandRoute> CommandIndex::write_route(const std::string& variable) const {
    auto it = writes_.find(variable);
    if (it == writes_.end()) return std::nullopt;
    return it->second;
}

bool is_local(const ddk::VariableDef& def) { return def.ClassFlags.Get(kLocalClass); }

ddk::Value check_new_value(DeviceModel& model, const std::string& variable, const std::string& text) {
    if (!model.registry().find(variable, ddk::kVariable)) throw UsageError("no variable named '" + variable + "'");
    auto def = model.compute_variable(variable);
    if (!def->Validity) throw UsageError(variable + ": does not apply now (not valid)");
    if (def->handling && !(*def->handling)[ddk::kHandlingWrite])
        throw UsageError(variable + ": cannot be written now (read-only)");
    const auto& type = *def->TypeDef;
    const std::int32_t code = type.Type.value_or(ddk::kFloat);
    const std::int32_t size = type.Size.value_or(4);
    const auto bad = [&](const std::string& why) { return UsageError(variable + ": '" + text + "' " + why); };

    ddk::Value value;
    if (code == ddk::kPackedAscii) {
        for (char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x5F)
                throw bad(std::string("has the character '") + c +
                          "', outside the packed-ASCII set (blank, digits, upper-case letters, signs)");
        if (static_cast<std::int32_t>(text.size()) > size)
            throw bad("is longer than " + std::to_string(size) + " characters");
        return ddk::Value(text);
    }
    if (code == ddk::kDate) {
        try {
            return ddk::Value(static_cast<long long>(hart::date_number(hart::parse_date(text))));
        } catch (const std::exception&) {
            throw bad("is no date (YYYY-MM-DD)");
        }
    }
    if (code == ddk::kEnumerated || code == ddk::kIndex || code == ddk::kBitEnumerated) {
        for (const auto& e : type.enums)
            if (e->Description && lower(trim(localized(*e->Description, "en"))) == lower(trim(text)))
                return ddk::Value(static_cast<long long>(e->Value));
    }
    const auto parsed = parse_value(text);
    if (!parsed.is_number()) throw bad("is no number");
    const bool integer = code != ddk::kFloat;
    if (integer && !parsed.is_int()) throw bad("is no integer");
    value = integer ? ddk::Value(static_cast<long long>(parsed.as_int())) : ddk::Value(parsed.number());
    if (integer) {
        const long long v = parsed.as_int();
        const int bits = std::min<int>(8 * std::max<int>(size, 1), 62);
        const long long umax = (1LL << bits) - 1;
        if (code == ddk::kInteger) {
            if (v < -(1LL << (bits - 1)) || v > (1LL << (bits - 1)) - 1)
                throw bad("does not fit " + std::to_string(size) + " bytes");
        } else if (v < 0 || v > umax) {
            throw bad("does not fit " + std::to_string(size) + " unsigned bytes");
        }
        if (code == ddk::kEnumerated || code == ddk::kIndex) {
            if (!type.enums.empty() && !type.Enum(static_cast<std::int32_t>(v)))
                throw bad("is not one of the values of the enumeration");
        }
        if (code == ddk::kBitEnumerated && !type.bits.empty()) {
            long long known = 0;
            for (const auto& b : type.bits) known |= b->Value;
            if (v & ~known) throw bad("sets bits the enumeration does not define");
        }
    }
    if (!type.MinValue.empty() || !type.MaxValue.empty()) {
        std::set<std::int32_t> keys;
        for (const auto& [k, _] : type.MinValue) keys.insert(k);
        for (const auto& [k, _] : type.MaxValue) keys.insert(k);
        bool fits = false;
        std::string ranges;
        for (auto k : keys) {
            auto lo = type.MinValue.count(k) ? type.MinValue.at(k) : ddk::Value();
            auto hi = type.MaxValue.count(k) ? type.MaxValue.at(k) : ddk::Value();
            const double v = value.number();
            const bool ok = (!lo.is_number() || v >= lo.number() - 1e-9 * std::abs(lo.number())) &&
                            (!hi.is_number() || v <= hi.number() + 1e-9 * std::abs(hi.number()));
            fits = fits || ok;
            if (!ranges.empty()) ranges += ", ";
            ranges += (lo.is_number() ? format_value(lo) : std::string("-inf")) + " to " +
                      (hi.is_number() ? format_value(hi) : std::string("inf"));
        }
        if (!fits) throw bad("is out of range (" + ranges + ")");
    }
    return value;
}

std::string formatted_value(DeviceModel& model, const std::string& variable) {
    auto def = model.compute_variable(variable);
    def->Value = model.values().get(variable);
    std::string s = format_variable_value(*def, "en");
    if (def->ConstantUnit) {
        auto unit = localized(*def->ConstantUnit, "en");
        if (!unit.empty()) s += " " + unit;
    }
    return s;
}

// Data sets.

const ddk::Value* DataSet::find(const std::string& name) const {
    for (const auto& [n, v] : values)
        if (n == name) return &v;
    return nullptr;
}

void DataSet::set(const std::string& name, ddk::Value value) {
    for (auto& [n, v] : values)
        if (n == name) {
            v = std::move(value);
            return;
        }
    values.emplace_back(name, std::move(value));
}

nlohmann::ordered_json DataSet::to_json() const {
    nlohmann::ordered_json vals = nlohmann::ordered_json::object();
    for (const auto& [n, v] : values) {
        if (v.is_int()) vals[n] = v.as_int();
        else if (v.is_real()) vals[n] = v.as_real();
        else if (v.is_text()) vals[n] = v.as_text();
        else if (v.is_null()) vals[n] = nullptr;
    }
    return nlohmann::ordered_json{{"identity", identity}, {"version", version}, {"timestamp", timestamp},
                                  {"values", vals}};
}

DataSet DataSet::from_json(const nlohmann::ordered_json& j) {
    DataSet d;
    if (!j.is_object() || !j.contains("values") || !j["values"].is_object())
        throw UsageError("not a data set (no \"values\" object)");
    if (j.contains("identity") && j["identity"].is_object()) d.identity = j["identity"];
    if (j.contains("version") && j["version"].is_string()) d.version = j["version"].get<std::string>();
    if (j.contains("timestamp") && j["timestamp"].is_string()) d.timestamp = j["timestamp"].get<std::string>();
    for (const auto& [n, v] : j["values"].items()) {
        if (v.is_number_integer()) d.values.emplace_back(n, ddk::Value(v.get<long long>()));
        else if (v.is_number()) d.values.emplace_back(n, ddk::Value(v.get<double>()));
        else if (v.is_string()) d.values.emplace_back(n, ddk::Value(v.get<std::string>()));
        else if (v.is_null()) d.values.emplace_back(n, ddk::Value(ddk::Null{}));
        else throw UsageError("data set value of '" + n + "' is neither number, text nor null");
    }
    return d;
}

DataSet read_dataset(std::istream& in, const std::string& source) {
    try {
        return DataSet::from_json(nlohmann::ordered_json::parse(in));
    } catch (const nlohmann::json::exception& e) {
        throw UsageError("data set '" + source + "' is malformed: " + e.what());
    } catch (const UsageError& e) {
        throw UsageError("data set '" + source + "': " + e.what());
    }
}

DataSet load_dataset(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read the data set '" + path + "'");
    return read_dataset(in, path);
}

void save_dataset(const DataSet& data, const std::string& path) {
    replace_file(path, data.to_json().dump(2) + '\n', "the data set '" + path + "'");
}

void apply_dataset(DeviceModel& model, const DataSet& data) {
    for (const auto& [n, v] : data.values)
        if (model.registry().find(n, ddk::kVariable)) model.values().set(n, v);
}

// Online reads and writes.

void read_variables(DeviceModel& model, Session& session, const CommandIndex& index,
                    const std::vector<std::string>& names, const WorkflowCallbacks& callbacks) {
    std::vector<std::pair<CommandRoute, std::vector<std::string>>> groups;
    for (const auto& name : names) {
        if (!model.registry().find(name, ddk::kVariable)) throw UsageError("no variable named '" + name + "'");
        auto route = index.read_route(name);
        if (!route) continue;
        if (is_local(*model.compute_variable(name))) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *route; });
        if (it == groups.end()) groups.push_back({*route, {name}});
        else if (std::find(it->second.begin(), it->second.end(), name) == it->second.end()) it->second.push_back(name);
    }
    SessionSender sender(session);
    std::size_t done = 0;
    for (const auto& [route, vars] : groups) {
        for (const auto& v : vars) {
            auto outcome = run_actions(model, v, ActionList::PreRead, &sender, callbacks.method);
            for (const auto& [m, o] : outcome)
                if (!o.completed) throw WorkflowError(v + ": pre-read action " + m + " aborted (" + o.reason + ")");
        }
        transfer(model, session, route);
        for (const auto& v : vars) {
            auto outcome = run_actions(model, v, ActionList::PostRead, &sender, callbacks.method);
            for (const auto& [m, o] : outcome)
                if (!o.completed) throw WorkflowError(v + ": post-read action " + m + " aborted (" + o.reason + ")");
        }
        ++done;
        if (callbacks.progress) callbacks.progress(done, groups.size(), vars.front());
    }
}

void set_offline(DeviceModel& model, const std::string& variable, const ddk::Value& value,
                 const WorkflowCallbacks& callbacks) {
    check_actions(edit_variable(model, variable, value, nullptr, callbacks.method), variable);
}

void set_online(DeviceModel& model, Session& session, const CommandIndex& index, const std::string& variable,
                const ddk::Value& value, const WorkflowCallbacks& callbacks) {
    SessionSender sender(session);
    const ddk::Value before = model.values().get(variable);
    check_actions(edit_variable(model, variable, value, &sender, callbacks.method), variable);
    if (is_local(*model.compute_variable(variable))) return;
    auto route = index.write_route(variable);
    if (!route) {
        model.values().set(variable, before);
        throw WorkflowError(variable + ": no command writes it");
    }
    ActionsOutcome outcome;
    try {
        outcome = write_variable(
            model, variable, [&] { transfer(model, session, *route); }, &sender, callbacks.method);
    } catch (const WorkflowError& e) {
        model.values().set(variable, before);
        throw WorkflowError(variable + ": write failed, " + e.what());
    }
    check_actions(outcome, variable);
    // The variables the refresh relations of this one name are no longer the device's: read them.
    const auto update = refresh_updates(model, {variable});
    if (!update.empty()) read_variables(model, session, index, update, callbacks);
}

std::vector<std::string> menu_variables(DeviceModel& model, const std::string& menu, bool writable_only) {
    if (!model.registry().find(menu, ddk::kMenu)) throw UsageError("no menu named '" + menu + "'");
    auto def = model.compute_menu(menu);
    std::vector<std::string> names;
    if (!def || !def->Items) return names;
    for (const auto& item : def->Items->entries) {
        if (!item->Ref || item->Ref->Kind != ddk::kVariable) continue;
        if (writable_only && item->Qualifier(ddk::kQualifierReadOnly)) continue;
        if (std::find(names.begin(), names.end(), item->Ref->Name) == names.end()) names.push_back(item->Ref->Name);
    }
    return names;
}

DataSet upload(DeviceModel& model, Session& session, const CommandIndex& index, const WorkflowCallbacks& callbacks) {
    SessionSender sender(session);
    run_hook(model, sender, "__QPK__init_upload", callbacks);
    run_hook(model, sender, "__QPK__pre_upload", callbacks);
    const auto names = menu_variables(model, kUploadMenu);
    read_variables(model, session, index, names, callbacks);
    run_hook(model, sender, "__QPK__post_upload", callbacks);

    DataSet data;
    const auto& id = session.identity();
    data.identity = nlohmann::ordered_json{{"manufacturer", id.manufacturer},
                                           {"device_type", id.device_type},
                                           {"device_revision", id.device_revision},
                                           {"device_id", id.device_id},
                                           {"tag", model.values().get("tag").is_text()
                                                       ? trim(model.values().get("tag").as_text())
                                                       : std::string()}};
    data.version = model.information().GetLocalVersion();
    data.timestamp = utc_now();
    for (const auto& n : names) {
        const auto& v = model.values().get(n);
        if (!v.is_empty()) data.values.emplace_back(n, v);
    }
    return data;
}

namespace {

DownloadSummary download_unlocked(DeviceModel& model, Session& session, const CommandIndex& index,
                                  const DataSet& data, CommandSender& sender, const WorkflowCallbacks& callbacks) {
    run_hook(model, sender, "__QPK__pre_download", callbacks);
    // Which variables to write: writable entries of the upload menu, valid and writable under the
    // data set's own values, that a command writes. The pre-download hook has unlocked the device
    // (its access code is in parOperationCode_DIAGNOSTIC), so writability is judged unlocked.
    apply_dataset(model, data);
    const ddk::Value unlock = model.values().get("parOperationCode_DIAGNOSTIC");
    if (unlock.is_number() && model.registry().find("parOperationCode", ddk::kVariable))
        model.values().set("parOperationCode", unlock);
    auto def_menu = model.compute_menu(kUploadMenu);
    std::vector<std::string> candidates;
    for (const auto& item : def_menu->Items->entries) {
        if (!item->Ref || item->Ref->Kind != ddk::kVariable || item->Qualifier(ddk::kQualifierReadOnly)) continue;
        const auto& n = item->Ref->Name;
        if (!data.find(n) || std::find(candidates.begin(), candidates.end(), n) != candidates.end()) continue;
        auto def = model.compute_variable(n);
        if (is_local(*def) || !def->Validity) continue;
        if (def->handling && !(*def->handling)[ddk::kHandlingWrite]) continue;
        if (!index.write_route(n) || !index.read_route(n)) continue;
        candidates.push_back(n);
    }

    // What the device holds now, to write only what differs.
    read_variables(model, session, index, candidates, {callbacks.method, nullptr, nullptr});
    std::map<std::string, ddk::Value> device_values;
    for (const auto& n : candidates) device_values[n] = model.values().get(n);
    apply_dataset(model, data);

    DownloadSummary summary;
    std::vector<std::string> written;
    std::size_t done = 0;
    for (const auto& n : candidates) {
        ++done;
        const ddk::Value& wanted = *data.find(n);
        if (same_value(device_values[n], wanted)) {
            ++summary.unchanged;
        } else {
            std::string refused;
            auto route = *index.write_route(n);
            struct Refused {};
            ActionsOutcome outcome;
            try {
                outcome = write_variable(
                    model, n,
                    [&] {
                        transfer(model, session, route, &refused);
                        if (!refused.empty()) throw Refused{};
                    },
                    &sender, callbacks.method);
            } catch (const Refused&) {
            } catch (const WorkflowError& e) {
                throw WorkflowError("download stopped at " + n + " (" + std::to_string(done) + " of " +
                                    std::to_string(candidates.size()) + "): " + e.what());
            }
            if (!refused.empty()) {
                ++summary.refused;
                model.values().set(n, device_values[n]);
                if (callbacks.note) callbacks.note(n + ": refused, " + refused);
            } else {
                check_actions(outcome, n);
                ++summary.written;
                written.push_back(n);
            }
        }
        if (callbacks.progress) callbacks.progress(done, candidates.size(), n);
    }
    // Variables the device derives from written ones are read back, except those written after.
    std::vector<std::string> update;
    for (const auto& u : refresh_updates(model, written))
        if (std::find(written.begin(), written.end(), u) == written.end()) update.push_back(u);
    if (!update.empty()) read_variables(model, session, index, update, {callbacks.method, nullptr, nullptr});
    run_hook(model, sender, "__QPK__post_download", callbacks);
    return summary;
}

}  // namespace

DownloadSummary download(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                         const WorkflowCallbacks& callbacks) {
    const auto& id = session.identity();
    const auto field = [&](const char* key) -> long long {
        if (!data.identity.contains(key) || !data.identity[key].is_number_integer())
            throw UsageError(std::string("the data set names no ") + key);
        return data.identity[key].get<long long>();
    };
    if (field("manufacturer") != id.manufacturer || field("device_type") != id.device_type ||
        field("device_revision") != id.device_revision)
        throw UsageError("the data set is of another device (manufacturer " + std::to_string(field("manufacturer")) +
                         ", device type " + std::to_string(field("device_type")) + ", revision " +
                         std::to_string(field("device_revision")) + "), the device is " + id.describe());

    SessionSender sender(session);
    // The init hook only ever raises the veto; a host that downloads again starts from "Continue".
    if (model.registry().find("__QPK__abort_process", ddk::kVariable)) model.values().set("__QPK__abort_process", 0);
    run_hook(model, sender, "__QPK__init_download", callbacks);
    const auto& veto = model.values().get("__QPK__abort_process");
    if (veto.is_number() && veto.number() != 0) {
        std::string text = "download refused (__QPK__abort_process = " + format_value(veto) + ")";
        auto def = model.compute_variable("__QPK__abort_process");
        if (auto e = def->TypeDef->Enum(static_cast<std::int32_t>(veto.number())); e && e->Description)
            text = localized(*e->Description, "en");
        throw WorkflowError(text);
    }

    // From the pre-download hook on the device is unlocked with the access code; a download that
    // stops before the post-download hook has written the saved unlock parameter back leaves it so,
    // and the user is told.
    try {
        return download_unlocked(model, session, index, data, sender, callbacks);
    } catch (const WorkflowError& e) {
        throw WorkflowError(std::string(e.what()) +
                            "; the device may be left unlocked (access code 716): set parOperationCode to lock it");
    }
}


std::vector<std::string> read_status(DeviceModel& model, Session& session) {
    transfer(model, session, CommandRoute{"48", -1, std::nullopt});  // its only transaction
    return menu_variables(model, "menu_Diagnosis");
}

void clear_config_changed(DeviceModel& model, Session& session, const WorkflowCallbacks& callbacks) {
    SessionSender sender(session);
    run_hook(model, sender, "__QPK__ResetCCFMethod", callbacks);
}

std::vector<LinPoint> lin_table(DeviceModel& model) {
    std::vector<LinPoint> table(kLinPoints);
    for (int k = 0; k < kLinPoints; ++k) {
        table[k].level = model.values().get("LEInputLevelManual_1_" + std::to_string(k)).number();
        table[k].volume = model.values().get("LE_InputVolume_1_" + std::to_string(k)).number();
    }
    return table;
}

void set_lin_point(DeviceModel& model, int k, const LinPoint& point) {
    if (k < 0 || k >= kLinPoints) throw UsageError("table point " + std::to_string(k) + " is not 0 to 31");
    model.values().set("LEInputLevelManual_1_" + std::to_string(k), point.level);
    model.values().set("LE_InputVolume_1_" + std::to_string(k), point.volume);
}

void check_lin_table(const std::vector<LinPoint>& table) {
    if (table.size() > static_cast<std::size_t>(kLinPoints))
        throw UsageError("the table has " + std::to_string(table.size()) + " rows, at most 32");
    for (std::size_t i = 1; i < table.size(); ++i)
        if (!(table[i].level > table[i - 1].level))
            throw UsageError("row " + std::to_string(i + 1) + ": level " + format_value(table[i].level) +
                             " does not rise above " + format_value(table[i - 1].level));
}

std::vector<LinPoint> read_lin_csv(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read '" + path + "'");
    return parse_lin_csv(in, path);
}

std::vector<LinPoint> parse_lin_csv(std::istream& in, const std::string& path) {
    std::vector<LinPoint> table;
    std::string line;
    int row = 0;
    while (std::getline(in, line)) {
        ++row;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trim(line).empty()) continue;
        const auto comma = line.find(',');
        const auto a = comma == std::string::npos ? ddk::Value() : parse_value(trim(line.substr(0, comma)));
        const auto b = comma == std::string::npos ? ddk::Value() : parse_value(trim(line.substr(comma + 1)));
        if (!a.is_number() || !b.is_number()) {
            if (row == 1) continue;  // header
            throw UsageError(path + ": row " + std::to_string(row) + " is no pair of numbers 'level,volume'");
        }
        if (table.size() == static_cast<std::size_t>(kLinPoints))
            throw UsageError(path + ": row " + std::to_string(row) + ": the table has at most 32 rows");
        table.push_back({a.number(), b.number()});
    }
    return table;
}

void write_lin_csv(const std::string& path, const std::vector<LinPoint>& table) {
    std::string text = "level,volume\n";
    for (const auto& p : table) text += format_value(p.level) + ',' + format_value(p.volume) + '\n';
    replace_file(path, text, "'" + path + "'");
}

std::string lin_transfer(DeviceModel& model, Session& session, bool write, const WorkflowCallbacks& callbacks) {
    SessionSender sender(session);
    auto method = callbacks.method;
    auto inner = method.trace;
    method.trace = [&callbacks, inner](const nlohmann::ordered_json& r) {
        if (inner) inner(r);
        if (callbacks.progress && r.contains("args") && r["args"].is_array() && r["args"].size() == 2 &&
            r["args"][0] == "ProgressCallback_StdLin" && r["args"][1].is_number_integer()) {
            const auto done = r["args"][1].get<long long>();
            if (done > 0) callbacks.progress(static_cast<std::size_t>(done), kLinPoints, "table point");
        }
    };
    const std::string name = write ? "WriteTableToDevice_StdLin" : "ReadTableFromDevice_StdLin";
    auto outcome = run_method(model, name, &sender, method);
    const auto state = model.values().get("StatusCallback_StdLin");
    std::string word = format_value(state);
    auto def = model.compute_variable("StatusCallback_StdLin");
    if (state.is_number())
        if (auto e = def->TypeDef->Enum(static_cast<std::int32_t>(state.number())); e && e->Description)
            word = localized(*e->Description, "en");
    if (!outcome.completed) throw WorkflowError(name + ": aborted (" + outcome.reason + "), state " + word);
    return word;
}

}  // namespace host
