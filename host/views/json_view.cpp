#include "host/views/json_view.hpp"

#include <fmt/format.h>

namespace host {

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json actions_json(const ddk::ItemRefListPtr& list) {
    if (!list) return nullptr;
    Json a = Json::array();
    for (const auto& e : list->entries) a.push_back(e.ref ? Json(e.ref->Name) : Json(nullptr));
    return a;
}

Json picture_json(const ddk::Picture& p) {
    return Json{{"width", p.Width}, {"height", p.Height}, {"bits_per_pixel", p.BitsPerPixel}};
}

Json data_item_json(const ddk::DataItemDefPtr& item) {
    if (!item) return nullptr;
    if (item->Kind == ddk::kConstantItem) return Json{{"kind", 0}, {"constant", item->Constant}};
    return Json{{"kind", item->Kind},
                {"ref", ref_json(item->Ref)},
                {"mask", item->Mask},
                {"info", item->InfoFlag},
                {"index", item->IndexFlag}};
}

Json data_items_json(const ddk::DataItemListPtr& list) {
    Json a = Json::array();
    if (list)
        for (const auto& i : list->entries) a.push_back(data_item_json(i));
    return a;
}

Json names_json(const ddk::RelationItemListPtr& list) {
    Json a = Json::array();
    if (list)
        for (const auto& r : list->entries) a.push_back(r ? Json(r->Name) : Json(nullptr));
    return a;
}

Json type_json(const ddk::VarTypeDefPtr& t) {
    if (!t) return nullptr;
    auto limit = [](const std::map<std::int32_t, ddk::Value>& m) {
        auto it = m.find(0);
        return it == m.end() ? Json(nullptr) : value_json(it->second);
    };
    Json enums = Json::array();
    for (const auto& e : t->enums)
        enums.push_back({{"value", e->Value}, {"description", opt(e->Description)}, {"help", opt(e->Help)}});
    Json bits = Json::array();
    for (const auto& b : t->bits) {
        Json outputs = Json::array();
        Json classes = Json::array();
        if (b->StatusClasses) {
            for (auto f : b->StatusClasses->on()) classes.push_back(f);
            if (b->StatusClasses->OutputClasses)
                for (const auto& o : b->StatusClasses->OutputClasses->entries)
                    outputs.push_back({{"kind", o->Kind}, {"flags", {o->Get(0), o->Get(1)}}});
        }
        bits.push_back({{"value", b->Value},
                        {"description", opt(b->Description)},
                        {"help", opt(b->Help)},
                        {"status_classes", classes},
                        {"output_classes", outputs}});
    }
    Json index_values = nullptr;
    if (t->IndexValues) {
        index_values = Json::array();
        for (auto v : t->IndexValues->values) index_values.push_back(v);
    }
    return Json{{"code", opt(t->Type)},
                {"size", opt(t->Size)},
                {"scaling_factor", opt(t->ScalingFactor)},
                {"display_format", opt(t->DisplayFormat)},
                {"edit_format", opt(t->EditFormat)},
                {"arithmetic_flags", opt(t->ArithmeticFlags)},
                {"min", limit(t->MinValue)},
                {"max", limit(t->MaxValue)},
                {"max_enum", opt(t->MaxEnumValue)},
                {"enums", enums},
                {"max_bit", opt(t->MaxBitValue)},
                {"bits", bits},
                {"indexed_array", t->IndexedArray && t->IndexedArray->Ref ? Json(t->IndexedArray->Ref->Name)
                                                                           : Json(nullptr)},
                {"index_values", index_values}};
}

}  // namespace

Json value_json(const ddk::Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_real();
    if (v.is_text()) return v.as_text();
    return nullptr;
}

Json ref_json(const ddk::ItemRefPtr& ref) {
    if (!ref) return nullptr;
    return Json{{"name", ref->Name}, {"kind", ref->Kind}};
}

Json component_json(ddk::IKernelInformation& info) {
    Json places = Json::object();
    for (int i = 0; i <= 13; ++i) places[std::to_string(i)] = info.StdMenuEntry(i);
    return Json{{"server_name", info.ServerName()},
                {"server_path", info.ServerPath()},
                {"device_name", info.DeviceName()},
                {"device_description", info.DeviceDescription()},
                {"manufacturer_name", info.ManufacturerName()},
                {"local_version", info.GetLocalVersion()},
                {"external_help_file", info.ExternalHelpFile()},
                {"std_menu_entries", places},
                {"icons",
                 {{"manufacturer", picture_json(info.ManufacturerIcon())}, {"device", picture_json(info.DeviceIcon())}}}};
}

Json registration_json(DeviceModel& model) {
    Json items = Json::array();
    for (const auto& i : model.registry().items()) items.push_back(ref_json(i->Ref));
    auto list = [](const ddk::ItemRefList& l) {
        Json a = Json::array();
        for (const auto& e : l.entries)
            a.push_back({{"name", e.ref ? Json(e.ref->Name) : Json(nullptr)},
                         {"kind", e.ref ? Json(e.ref->Kind) : Json(nullptr)},
                         {"a", e.a},
                         {"b", e.b}});
        return a;
    };
    return Json{{"items", items},
                {"command_list", list(model.command_list())},
                {"relation_list", list(model.relation_list())}};
}

Json variable_json(const ddk::VariableDef& d) {
    Json classes = Json::array();
    for (auto f : d.ClassFlags.on()) classes.push_back(f);
    Json handling = nullptr;
    if (d.handling) handling = Json{{"read", (*d.handling)[ddk::kHandlingRead]}, {"write", (*d.handling)[ddk::kHandlingWrite]}};
    return Json{{"validity", d.Validity},
                {"label", opt(d.Label)},
                {"help", opt(d.Help)},
                {"class", classes},
                {"handling", handling},
                {"type", type_json(d.TypeDef)},
                {"unit", opt(d.ConstantUnit)},
                {"actions",
                 {{"pre_edit", actions_json(d.PreEditActions)},
                  {"post_edit", actions_json(d.PostEditActions)},
                  {"pre_read", actions_json(d.PreReadActions)},
                  {"post_read", actions_json(d.PostReadActions)},
                  {"post_write", actions_json(d.PostWriteActions)}}}};
}

Json command_json(const ddk::CommandDef& d) {
    Json transactions = Json::array();
    if (d.Transactions)
        for (const auto& t : d.Transactions->entries)
            transactions.push_back(
                {{"number", t->Number}, {"request", data_items_json(t->Request)}, {"reply", data_items_json(t->Reply)}});
    Json codes = Json::array();
    if (d.ResponseCodes)
        for (const auto& r : d.ResponseCodes->entries)
            codes.push_back({{"code", r->Code}, {"kind", r->Kind}, {"description", r->Description}, {"help", r->Help}});
    return Json{{"number", opt(d.Number)},
                {"operation", opt(d.Operation)},
                {"transactions", transactions},
                {"response_codes", codes}};
}

Json menu_json(const ddk::MenuDef& d) {
    Json items = Json::array();
    if (d.Items)
        for (const auto& i : d.Items->entries)
            items.push_back({{"ref", ref_json(i->Ref)}, {"read_only", i->Qualifier(ddk::kQualifierReadOnly)}});
    return Json{{"label", opt(d.Label)}, {"items", items}};
}

Json method_json(const ddk::MethodDef& d) {
    Json classes = Json::array();
    for (auto f : d.ClassFlags.on()) classes.push_back(f);
    return Json{{"label", opt(d.Label)}, {"help", opt(d.Help)}, {"class", classes}, {"validity", d.Validity}};
}

Json refresh_relation_json(const ddk::RefreshRelationDef& d) {
    return Json{{"watch", names_json(d.WatchItems)}, {"update", names_json(d.UpdateItems)}};
}

Json unit_relation_json(const ddk::UnitRelationDef& d) {
    return Json{{"unit", d.UnitItem ? Json(d.UnitItem->Name) : Json(nullptr)}, {"dependents", names_json(d.DependentItems)}};
}

Json array_json(const ddk::ItemArrayDef& d) {
    Json elements = Json::array();
    if (d.Elements)
        for (const auto& e : d.Elements->entries)
            elements.push_back({{"index", e->Index},
                                {"ref", ref_json(e->Ref)},
                                {"description", opt(e->Description)},
                                {"help", opt(e->Help)}});
    return Json{{"label", opt(d.Label)}, {"elements", elements}};
}

Json collection_json(const ddk::CollectionDef& d) {
    Json members = Json::array();
    if (d.Members)
        for (const auto& m : d.Members->entries)
            members.push_back(
                {{"name", m->Name}, {"ref", ref_json(m->Ref)}, {"description", opt(m->Description)}, {"help", opt(m->Help)}});
    return Json{{"label", opt(d.Label)}, {"members", members}};
}

namespace {

// The dump's sections, in output order, with the computation behind each.
struct Section {
    const char* key;
    const char* kind_word;
    std::int32_t kind;
    Json (*compute)(DeviceModel&, const std::string&);
};

const Section kSections[] = {
    {"variables", "variable", ddk::kVariable, [](DeviceModel& m, const std::string& n) { return variable_json(*m.compute_variable(n)); }},
    {"commands", "command", ddk::kCommand, [](DeviceModel& m, const std::string& n) { return command_json(*m.compute_command(n)); }},
    {"menus", "menu", ddk::kMenu, [](DeviceModel& m, const std::string& n) { return menu_json(*m.compute_menu(n)); }},
    {"methods", "method", ddk::kMethod, [](DeviceModel& m, const std::string& n) { return method_json(*m.compute_method(n)); }},
    {"refresh_relations", "relation", ddk::kRefreshRelation,
     [](DeviceModel& m, const std::string& n) { return refresh_relation_json(*m.compute_refresh_relation(n)); }},
    {"unit_relations", "relation", ddk::kUnitRelation,
     [](DeviceModel& m, const std::string& n) { return unit_relation_json(*m.compute_unit_relation(n)); }},
    {"arrays", "array", ddk::kItemArray, [](DeviceModel& m, const std::string& n) { return array_json(*m.compute_array(n)); }},
    {"collections", "collection", ddk::kCollection,
     [](DeviceModel& m, const std::string& n) { return collection_json(*m.compute_collection(n)); }},
};

}  // namespace

namespace {

// Room for `n` members: an ordered object is a vector of (const name, value) pairs, which it
// copies, values and all, each time it grows.
void reserve(Json& object, std::size_t n) { object.get_ref<Json::object_t&>().reserve(n); }

}  // namespace

Json dump_json(DeviceModel& model) {
    Json out = Json::object();
    reserve(out, 12);
    out["component"] = component_json(model.information());
    out["registration"] = registration_json(model);
    // Relations are computed in their one registration order, then shown by kind.
    Json refresh = Json::object(), unit = Json::object();
    reserve(refresh, model.relation_list().entries.size());
    reserve(unit, model.relation_list().entries.size());
    for (const auto& s : kSections) {
        if (s.kind == ddk::kUnitRelation) continue;
        if (s.kind == ddk::kRefreshRelation) {
            for (const auto& e : model.relation_list().entries) {
                if (!e.ref) continue;
                if (e.ref->Kind == ddk::kRefreshRelation)
                    refresh[e.ref->Name] = s.compute(model, e.ref->Name);
                else if (e.ref->Kind == ddk::kUnitRelation)
                    unit[e.ref->Name] = unit_relation_json(*model.compute_unit_relation(e.ref->Name));
            }
            out["refresh_relations"] = std::move(refresh);
            out["unit_relations"] = std::move(unit);
            continue;
        }
        const auto names = model.registry().names(s.kind);
        Json section = Json::object();
        reserve(section, names.size());
        for (const auto& name : names) section[name] = s.compute(model, name);
        out[s.key] = std::move(section);
    }
    out["diagnostics"] = model.diagnostics().lines();
    return out;
}

Json describe_json(DeviceModel& model, const std::string& kind, const std::string& name) {
    bool known_kind = false;
    for (const auto& s : kSections) {
        if (kind != s.kind_word) continue;
        known_kind = true;
        if (!model.registry().find(name, s.kind)) continue;
        Json out;
        out[s.key] = Json{{name, s.compute(model, name)}};
        out["diagnostics"] = model.diagnostics().lines();
        return out;
    }
    if (!known_kind)
        throw UsageError("unknown kind '" + kind +
                         "' (use variable, command, menu, method, relation, array or collection)");
    throw UsageError("no " + kind + " named '" + name + "'");
}

std::string count_line(const Registry& r) {
    return fmt::format(
        "{} variables, {} commands, {} menus, {} methods, {} refresh relations, {} unit relations, {} item arrays, "
        "{} collections ({} items in all)",
        r.count(ddk::kVariable), r.count(ddk::kCommand), r.count(ddk::kMenu), r.count(ddk::kMethod),
        r.count(ddk::kRefreshRelation), r.count(ddk::kUnitRelation), r.count(ddk::kItemArray),
        r.count(ddk::kCollection), r.items().size());
}

}  // namespace host
