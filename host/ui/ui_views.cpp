// The browser API's JSON views (see ui_views.hpp).
#include "host/ui/ui_views.hpp"

#include <algorithm>
#include <chrono>

#include "host/model/values.hpp"
#include "host/views/menu_view.hpp"
#include "host/workflows/tasks.hpp"
#include "host/workflows/units.hpp"
#include "host/workflows/value_check.hpp"
#include "host/workflows/workflows.hpp"

namespace host {

namespace {

void ui_collect_variables(const MenuNode& node, std::vector<std::string>& names) {
    for (const auto& c : node.children) {
        if (c.kind == "variable" && c.valid && std::find(names.begin(), names.end(), c.name) == names.end())
            names.push_back(c.name);
        ui_collect_variables(c, names);
    }
}

}  // namespace

std::string ui_utc_now() { return utc_now("%Y-%m-%d %H:%M:%S UTC"); }

Json view_job(const UiJob& j) {
    Json out{{"id", j.id},       {"kind", j.kind},   {"title", j.title},   {"state", j.state},
             {"texts", j.texts}, {"prompt", nullptr}, {"progress", nullptr}, {"result", j.result},
             {"error", nullptr}, {"version", j.version}};
    if (j.state == "question") out["prompt"] = j.prompt;
    if (j.total > 0) out["progress"] = {{"done", j.done}, {"total", j.total}, {"what", j.what}};
    if (!j.error.empty()) out["error"] = j.error;
    return out;
}

Json view_points(const std::vector<LinPoint>& table) {
    Json out = Json::array();
    for (const auto& p : table) out.push_back({p.level, p.volume});
    return out;
}

// Rows top to bottom, blue-green-red, as the component gives them.
std::string view_icon_bmp(const ddk::Picture& p) {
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

Json view_dataset(const UiApi::State& ui) {
    if (!ui.data) return nullptr;
    return {{"name", ui.data_name},         {"file", ui.data_path.empty() ? Json(nullptr) : Json(ui.data_path)},
            {"identity", ui.data->identity}, {"version", ui.data->version},
            {"timestamp", ui.data->timestamp}, {"values", ui.data->values.size()},
            {"notes", ui.data_notes}};
}

// The menus below `name`, menus only, with their labels.
Json view_outline(DeviceModel& model, const std::string& name, const std::string& lang, std::vector<std::string>& open) {
    Json node{{"name", name}, {"label", name}, {"children", Json::array()}};
    auto def = model.compute_menu(name);
    if (def && def->Label) node["label"] = localized(*def->Label, lang);
    if (!def || !def->Items) return node;
    open.push_back(name);
    for (const auto& item : def->Items->entries) {
        if (!item->Ref || item->Ref->Kind != ddk::kMenu) continue;
        if (std::find(open.begin(), open.end(), item->Ref->Name) != open.end()) continue;
        if (!model.registry().find(item->Ref->Name, ddk::kMenu)) continue;
        node["children"].push_back(view_outline(model, item->Ref->Name, lang, open));
    }
    open.pop_back();
    return node;
}

Json view_node(UiApi::State& ui, const MenuNode& n, DeviceModel& model, bool offline_model) {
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
            if (auto it = ui.read_at.find(n.name); it != ui.read_at.end() && origin == Origin::Device)
                out["age"] = std::chrono::duration<double>(UiClock::now() - it->second).count();
    }
    out["read_only"] = n.read_only;
    out["valid"] = n.valid;
    if (n.kind == "menu") {
        out["expanded"] = n.expanded;
        out["cycle"] = n.cycle;
    }
    Json children = Json::array();
    for (const auto& c : n.children) children.push_back(view_node(ui, c, model, offline_model));
    out["children"] = std::move(children);
    return out;
}

// A menu with its entries (`depth` levels, 0 for all) and the values of the variables it
// shows, read from the device now (online) or taken from the data set.
Json view_menu(UiApi::State& ui, const std::string& name, bool use_offline, int depth, bool all, const std::string& lang) {
    DeviceModel& model = use_offline ? need_offline(ui) : *ui.online;
    if (!model.registry().find(name, ddk::kMenu)) throw UsageError("no menu named '" + name + "'");
    MenuViewOptions view{lang, depth, all};
    MenuNode tree;
    std::string error;
    if (use_offline) {
        // Writability as a download (and `ddhost set --dataset`) judges it: the device unlocked.
        UnlockedView unlocked(model);
        tree = build_menu_tree(model, name, view);
    } else {
        Session& s = need_session(ui);
        // What the menus consult is read first, then every variable they show.
        std::vector<std::string> names;
        try {
            settle(model, &s, ui.index.get(), name, [&] { tree = build_menu_tree(model, name, view); });
            ui_collect_variables(tree, names);
            for (const auto& n : names)
                if (ui.index->read_route(n)) model.values().forget(n);
            read_for_display(model, &s, *ui.index, names);
        } catch (const WorkflowError& e) {
            error = e.what();
        }
        const auto now = UiClock::now();
        for (const auto& n : names)
            if (model.values().origin(n) == Origin::Device) ui.read_at[n] = now;
        tree = build_menu_tree(model, name, view);
    }
    Json out = view_node(ui, tree, model, use_offline);
    out["error"] = error.empty() ? Json(nullptr) : Json(error);
    return out;
}

Json view_variable(UiApi::State& ui, const std::string& name, bool use_offline, const std::string& lang) {
    DeviceModel& model = use_offline ? need_offline(ui) : *ui.online;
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
        settle(model, &need_session(ui), ui.index.get(), name, compute);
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

Json view_status(UiApi::State& ui, const std::string& lang) {
    Session& s = need_session(ui);
    const auto names = read_status(*ui.online, s);
    const auto tag = read_device_tag(*ui.online, s, *ui.index);
    Json items = Json::array();
    for (const auto& n : names) {
        auto def = ui.online->compute_variable(n);
        const auto& v = ui.online->values().get(n);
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

Json view_identity(UiApi::State& ui, const std::string& lang) {
    auto& info = ui.online->information();
    Json out{{"device_name", info.DeviceName()},
             {"device_description", info.DeviceDescription()},
             {"manufacturer", info.ManufacturerName()},
             {"version", info.GetLocalVersion()},
             {"language", ui.options.language.empty() ? Json(nullptr) : Json(ui.options.language)},
             {"lang", lang},
             {"connected", ui.session != nullptr},
             {"device", ui.options.device},
             {"dataset", nullptr},
             {"table_points", kLinPoints}};
    if (ui.session) {
        const auto& id = ui.session->identity();
        out["identity"] = {{"manufacturer", id.manufacturer},
                           {"device_type", id.device_type},
                           {"device_id", id.device_id},
                           {"device_revision", id.device_revision},
                           {"software_revision", id.software_revision},
                           {"hardware_revision", id.hardware_revision},
                           {"universal_revision", id.universal_revision},
                           {"describe", id.describe()}};
    }
    out["dataset"] = view_dataset(ui);
    return out;
}

Json view_trend(UiApi::State& ui, const std::string& lang) {
    Session& s = need_session(ui);
    const auto names = trend_variables(*ui.online);
    // The simulated transmitter's clock follows real time between samples.
    const auto now = UiClock::now();
    if (ui.last_sample) s.transport().skip(std::chrono::duration_cast<std::chrono::milliseconds>(now - *ui.last_sample));
    const bool first = !ui.last_sample;
    ui.last_sample = now;
    // Values one reply carries together are read with it: one transaction for them all.
    const auto together = ui.index->reading_together(names);
    if (first) read_for_display(*ui.online, &s, together, names);
    else read_variables(*ui.online, s, together, names);
    // When the values were read, by the wall clock (milliseconds since 1970, UTC).
    const auto read = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& n : names) ui.read_at[n] = now;
    Json values = Json::object(), series = Json::array();
    for (const auto& n : names) {
        const auto& v = ui.online->values().get(n);
        values[n] = v.is_number() ? Json(v.number()) : Json(nullptr);
        auto def = ui.online->compute_variable(n);
        const auto unit = unit_text(*ui.online, n);
        series.push_back({{"name", n},
                          {"label", def->Label ? Json(localized(*def->Label, lang)) : Json(n)},
                          {"unit", unit.empty() ? Json(nullptr) : Json(unit)}});
    }
    return {{"t", std::chrono::duration<double>(now - ui.started).count()},
            {"time", read},
            {"values", std::move(values)},
            {"series", std::move(series)}};
}

Json view_report(UiApi::State& ui, bool use_offline, const std::string& lang) {
    const char* print_menu = use_offline ? "menu_Print_Offline" : "menu_Print_Online";
    Json out{{"date", ui_utc_now()}, {"offline", use_offline}, {"identity", view_identity(ui, lang)}};
    out["status"] = use_offline ? Json(nullptr) : view_status(ui, lang);
    out["menu"] = view_menu(ui, print_menu, use_offline, 0, false, lang);
    return out;
}
Json view_methods(UiApi::State& ui, const std::string& lang) {
    Json out = Json::array();
    for (const auto& name : user_methods(*ui.online)) {
        auto def = ui.online->compute_method(name);
        out.push_back({{"name", name},
                       {"label", def && def->Label ? localized(*def->Label, lang) : name},
                       {"valid", def && def->Validity}});
    }
    return out;
}

}  // namespace host
