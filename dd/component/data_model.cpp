/*
 * Registers every item kind of the component with the model and sends each compute request to a
 * procedure found by the item's exact name. Each Init method walks one name list from
 * registration_lists. For each entry it creates a definition and a named reference, then adds the
 * definition's item view to the model registry; commands and relations also go into the list the
 * caller passes. On its first call, each Compute method builds a static route table from that
 * kind's names to that kind's procedure table, then dispatches through it. A name with no route or
 * no procedure gets its definition back untouched.
 */
#include "component/data_model.hpp"

#include "component/identifiers.hpp"
#include "component/procedures.hpp"
#include "component/registration_lists.hpp"

namespace dd {

namespace {

// Registration steps of one item: a new definition, a new reference, the list entry where the
// kind has one, the reference into the definition, the definition's item view into the registry.
template <class Def>
void register_item(ddk::IComponentModel& model, std::string_view name, std::int32_t kind, ddk::ItemRefList* list) {
    // A fresh definition and reference are made on every call, so a name listed twice would become
    // two separate items.
    auto def = std::make_shared<Def>();
    auto ref = std::make_shared<ddk::ItemRef>();
    ref->Init(std::string(name), kind);
    // Only callers that pass a list get an entry here. In this file those are InitCommands and
    // InitRelations; the other Init methods pass nullptr.
    if (list) list->Add(ref, 0, 0);
    // The reference is attached before the registry receives the item view, so the definition
    // already holds its name and kind at that point.
    def->Ref = ref;
    model.Registry().Add(def->Item());
}

template <class Def, class Names>
void register_all(ddk::IComponentModel& model, const Names& names, std::int32_t kind, ddk::ItemRefList* list) {
    // Names are registered one at a time in list order; an empty list registers nothing.
    for (auto name : names) register_item<Def>(model, name, kind, list);
}

// The route of every registered name of a kind to its procedure, or to none for a name whose
// procedure the kind does not have.
template <class Proc, class Names>
ProcedureTable<const Proc*> routes(const Names& names, const ProcedureTable<Proc>& procedures) {
    // Keys are string_views into the name lists' own storage, so those lists must outlive the
    // table. Every caller keeps the table in a function-local static built from static lists, or
    // from views into kRelationNames.
    ProcedureTable<const Proc*> table;
    for (const auto& entry : names) {
        // A relation entry carries a kind beside its name, so only its name field becomes the key.
        std::string_view name;
        if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, RelationName>)
            name = entry.name;
        else
            name = entry;
        auto it = procedures.find(name);
        // The value points at the element inside the procedures map, so that map must stay alive
        // and unchanged while the table is used. emplace keeps the first entry for a repeated
        // name. Example: names {a, b} with procedures holding only b give {a: nullptr, b: pointer
        // to b's procedure}.
        table.emplace(name, it == procedures.end() ? nullptr : &it->second);
    }
    return table;
}

template <class Def, class Proc>
std::shared_ptr<Def> dispatch(const ProcedureTable<const Proc*>& table, ddk::IKernel& kernel,
                              ddk::IComponentModel& model, const std::string& name, std::shared_ptr<Def>& obj) {
    // The name is matched exactly as given, with no case folding or trimming.
    const std::string copy = name;
    auto it = table.find(copy);
    // For an unknown name, or one with no procedure, the definition is returned as passed and obj
    // is left as it was.
    if (it == table.end() || it->second == nullptr) return obj;
    // The procedure receives its own copy of the shared pointer. Its result replaces the caller's
    // obj through the reference, so the caller sees the new definition even if it ignores the
    // return value.
    obj = (*it->second)(kernel, model, obj);
    return obj;
}

// Relation names of one kind only, so that a refresh relation never reaches a unit procedure.
template <std::int32_t Kind>
std::vector<std::string_view> relation_names() {
    // Filtering keeps the order of kRelationNames. The vector itself is temporary, but its views
    // point into kRelationNames, so route keys built from it stay valid.
    std::vector<std::string_view> out;
    for (const auto& r : kRelationNames)
        if (r.kind == Kind) out.push_back(r.name);
    return out;
}

}  // namespace

// QueryInterface takes a reference for the caller on success; Release then gives up the one held
// here. The result code of QueryInterface is the result of Create.
ddk::HResult DDDataModel::Create(const ddk::Guid& iid, void** out) {
    auto* obj = new DDDataModel();
    ddk::HResult hr = obj->QueryInterface(iid, out);
    obj->Release();
    return hr;
}

ddk::HResult DDDataModel::QueryInterface(const ddk::Guid& iid, void** out) {
    if (!out) return ddk::E_POINTER;
    // All three identifiers, including the private default interface id, yield the same
    // IDDDataModel pointer.
    if (iid == ddk::IID_IUnknown || iid == ddk::IID_IDDDataModel || iid == IID__DDDataModel) {
        AddRef();
        *out = static_cast<ddk::IDDDataModel*>(this);
        return ddk::S_OK;
    }
    *out = nullptr;
    return ddk::E_NOINTERFACE;
}

// Variable names come from the catalogue list; both list arguments are ignored and no list entry
// is made.
void DDDataModel::InitVariables(ddk::IComponentModel& m, ddk::ItemRefList&, ddk::ItemRefList&) {
    register_all<ddk::VariableDef>(m, variable_names(), ddk::kVariable, nullptr);
}

void DDDataModel::InitCommands(ddk::IComponentModel& m, ddk::ItemRefList& commands, ddk::ItemRefList&) {
    register_all<ddk::CommandDef>(m, kCommandNames, ddk::kCommand, &commands);
}

void DDDataModel::InitMenus(ddk::IComponentModel& m, ddk::ItemRefList&, ddk::ItemRefList&) {
    register_all<ddk::MenuDef>(m, kMenuNames, ddk::kMenu, nullptr);
}

// Edit displays register nothing, and ComputeEditDisplayAttrs likewise returns its input.
void DDDataModel::InitEditDisplays(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) {}

void DDDataModel::InitMethods(ddk::IComponentModel& m, ddk::ItemRefList&, ddk::ItemRefList&) {
    register_all<ddk::MethodDef>(m, kMethodNames, ddk::kMethod, nullptr);
}

void DDDataModel::InitRelations(ddk::IComponentModel& m, ddk::ItemRefList&, ddk::ItemRefList& relations) {
    for (const auto& r : kRelationNames) {
        // Every relation goes into the relation list. A unit-relation kind gets a UnitRelationDef
        // and any other kind a RefreshRelationDef, which must agree with the kind filters used in
        // ComputeUnitSpecifier and ComputeRefreshSpecifier.
        if (r.kind == ddk::kUnitRelation)
            register_item<ddk::UnitRelationDef>(m, r.name, r.kind, &relations);
        else
            register_item<ddk::RefreshRelationDef>(m, r.name, r.kind, &relations);
    }
}

void DDDataModel::InitArrays(ddk::IComponentModel& m, ddk::ItemRefList&, ddk::ItemRefList&) {
    register_all<ddk::ItemArrayDef>(m, kArrayNames, ddk::kItemArray, nullptr);
}

void DDDataModel::InitCollections(ddk::IComponentModel& m, ddk::ItemRefList&, ddk::ItemRefList&) {
    register_all<ddk::CollectionDef>(m, kCollectionNames, ddk::kCollection, nullptr);
}

ddk::VariableDefPtr DDDataModel::ComputeVarAttrs(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                                 ddk::VariableDefPtr& obj) {
    // The table is built on the first call and kept; later calls only look names up.
    static const auto table = routes(variable_names(), variable_procedures());
    return dispatch(table, k, m, name, obj);
}

ddk::VariableDefPtr DDDataModel::ComputeVarType(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                                ddk::VariableDefPtr& obj) {
    // Type requests go through the same attribute procedures, so a variable's type is computed
    // together with its attributes.
    return ComputeVarAttrs(k, m, name, obj);
}

bool DDDataModel::ComputeVarValidity(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                     ddk::VariableDefPtr& obj) {
    // The validity procedure works by replacing obj. The answer is read from the Validity field of
    // whatever obj holds afterwards; with no procedure, the field is read as it came in.
    static const auto table = routes(variable_names(), variable_validity_procedures());
    dispatch(table, k, m, name, obj);
    return obj->Validity;
}

ddk::CommandDefPtr DDDataModel::ComputeCmdAttrs(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                                ddk::CommandDefPtr& obj) {
    static const auto table = routes(kCommandNames, command_procedures());
    return dispatch(table, k, m, name, obj);
}

ddk::MenuDefPtr DDDataModel::ComputeMenuAttrs(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                              ddk::MenuDefPtr& obj) {
    static const auto table = routes(kMenuNames, menu_procedures());
    return dispatch(table, k, m, name, obj);
}

ddk::ItemDefPtr DDDataModel::ComputeEditDisplayAttrs(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                                     ddk::ItemDefPtr& obj) {
    // Nothing is computed for edit displays; the definition comes back as passed.
    return obj;
}

ddk::MethodDefPtr DDDataModel::ComputeMethodAttrs(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                                  ddk::MethodDefPtr& obj) {
    static const auto table = routes(kMethodNames, method_procedures());
    return dispatch(table, k, m, name, obj);
}

bool DDDataModel::ComputeMethodValidity(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                        ddk::MethodDefPtr& obj) {
    static const auto table = routes(kMethodNames, method_validity_procedures());
    dispatch(table, k, m, name, obj);
    return obj->Validity;
}

ddk::RefreshRelationDefPtr DDDataModel::ComputeRefreshSpecifier(ddk::IKernel& k, ddk::IComponentModel& m,
                                                                const std::string& name,
                                                                ddk::RefreshRelationDefPtr& obj) {
    // Only refresh-relation names are routed here. A name registered as a unit relation finds no
    // entry and comes back unchanged, even if a refresh procedure of that name exists.
    static const auto table = routes(relation_names<ddk::kRefreshRelation>(), refresh_relation_procedures());
    return dispatch(table, k, m, name, obj);
}

ddk::UnitRelationDefPtr DDDataModel::ComputeUnitSpecifier(ddk::IKernel& k, ddk::IComponentModel& m,
                                                          const std::string& name, ddk::UnitRelationDefPtr& obj) {
    // Only unit-relation names are routed here, mirroring the refresh filter above.
    static const auto table = routes(relation_names<ddk::kUnitRelation>(), unit_relation_procedures());
    return dispatch(table, k, m, name, obj);
}

ddk::ItemDefPtr DDDataModel::ComputeWriteAsOneSpecifier(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                                        ddk::ItemDefPtr& obj) {
    // Nothing is computed for write-as-one specifiers; the definition comes back as passed.
    return obj;
}

ddk::ItemArrayDefPtr DDDataModel::ComputeArrayAttrs(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                                    ddk::ItemArrayDefPtr& obj) {
    static const auto table = routes(kArrayNames, array_procedures());
    return dispatch(table, k, m, name, obj);
}

ddk::CollectionDefPtr DDDataModel::ComputeCollectionAttrs(ddk::IKernel& k, ddk::IComponentModel& m,
                                                          const std::string& name, ddk::CollectionDefPtr& obj) {
    static const auto table = routes(kCollectionNames, collection_procedures());
    return dispatch(table, k, m, name, obj);
}

void DDDataModel::ExecuteMethodBody(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                    ddk::MethodContextPtr& obj, bool in_abort) {
    // Method bodies share the method name list but return nothing. A body acts on obj through its
    // reference and receives in_abort unchanged.
    static const auto table = routes(kMethodNames, method_bodies());
    const std::string copy = name;
    auto it = table.find(copy);
    // A method without a body does nothing.
    if (it == table.end() || it->second == nullptr) return;
    (*it->second)(k, m, copy, obj, in_abort);
}

// Each call returns a new, empty collection.
std::shared_ptr<ddk::AttrCollection> DDDataModel::GetCompilerAttrs() { return std::make_shared<ddk::AttrCollection>(); }

}  // namespace dd
