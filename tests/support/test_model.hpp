// A device model for tests: the component's `DDDataModel` created directly from its code (no
// library loading) and the reference host's registry, values, kernel and diagnostics.
#pragma once

#include <gtest/gtest.h>

#include "component/data_model.hpp"
#include "host/model/kernel.hpp"

namespace test {

struct TestModel {
    host::Registry registry;
    host::ValueStore values;
    host::ComponentModel component_model{registry};
    ddk::IDDDataModel* model = nullptr;
    std::unique_ptr<host::Kernel> kernel;
    ddk::ItemRefList command_list;
    ddk::ItemRefList relation_list;

    explicit TestModel(bool initialise = true) {
        void* p = nullptr;
        dd::DDDataModel::Create(ddk::IID_IDDDataModel, &p);
        model = static_cast<ddk::IDDDataModel*>(p);
        kernel = std::make_unique<host::Kernel>(registry, values, *model, component_model);
        if (initialise) init();
    }
    ~TestModel() {
        registry.clear();
        model->Release();
    }
    TestModel(const TestModel&) = delete;
    TestModel& operator=(const TestModel&) = delete;

    void init() {
        model->InitVariables(component_model, command_list, relation_list);
        model->InitCommands(component_model, command_list, relation_list);
        model->InitMenus(component_model, command_list, relation_list);
        model->InitEditDisplays(component_model, command_list, relation_list);
        model->InitMethods(component_model, command_list, relation_list);
        model->InitRelations(component_model, command_list, relation_list);
        model->InitArrays(component_model, command_list, relation_list);
        model->InitCollections(component_model, command_list, relation_list);
    }

    void set(const std::string& name, ddk::Value v) { values.set(name, std::move(v)); }
    const std::vector<std::string>& diagnostics() { return component_model.log().lines(); }

    // Computes a variable into a fresh definition (so nothing of an earlier computation stays).
    ddk::VariableDefPtr variable(const std::string& name) {
        auto obj = std::make_shared<ddk::VariableDef>();
        obj->Ref = ddk::make_ref(name, ddk::kVariable);
        obj->Value = values.get(name);
        return model->ComputeVarAttrs(*kernel, component_model, name, obj);
    }
    // Computes a variable into its registered definition, as the host does.
    ddk::VariableDefPtr registered_variable(const std::string& name) {
        auto obj = registry.find(name, ddk::kVariable)->AsVariable();
        return model->ComputeVarAttrs(*kernel, component_model, name, obj);
    }
    ddk::CommandDefPtr command(const std::string& name) {
        auto obj = std::make_shared<ddk::CommandDef>();
        obj->Ref = ddk::make_ref(name, ddk::kCommand);
        return model->ComputeCmdAttrs(*kernel, component_model, name, obj);
    }
    ddk::MenuDefPtr menu(const std::string& name) {
        auto obj = std::make_shared<ddk::MenuDef>();
        obj->Ref = ddk::make_ref(name, ddk::kMenu);
        return model->ComputeMenuAttrs(*kernel, component_model, name, obj);
    }
    ddk::MethodDefPtr method(const std::string& name) {
        auto obj = std::make_shared<ddk::MethodDef>();
        obj->Ref = ddk::make_ref(name, ddk::kMethod);
        return model->ComputeMethodAttrs(*kernel, component_model, name, obj);
    }
    ddk::RefreshRelationDefPtr refresh_relation(const std::string& name) {
        auto obj = std::make_shared<ddk::RefreshRelationDef>();
        obj->Ref = ddk::make_ref(name, ddk::kRefreshRelation);
        return model->ComputeRefreshSpecifier(*kernel, component_model, name, obj);
    }
    ddk::UnitRelationDefPtr unit_relation(const std::string& name) {
        auto obj = std::make_shared<ddk::UnitRelationDef>();
        obj->Ref = ddk::make_ref(name, ddk::kUnitRelation);
        return model->ComputeUnitSpecifier(*kernel, component_model, name, obj);
    }
    ddk::ItemArrayDefPtr array(const std::string& name) {
        auto obj = std::make_shared<ddk::ItemArrayDef>();
        obj->Ref = ddk::make_ref(name, ddk::kItemArray);
        return model->ComputeArrayAttrs(*kernel, component_model, name, obj);
    }
    ddk::CollectionDefPtr collection(const std::string& name) {
        auto obj = std::make_shared<ddk::CollectionDef>();
        obj->Ref = ddk::make_ref(name, ddk::kCollection);
        return model->ComputeCollectionAttrs(*kernel, component_model, name, obj);
    }
};

// Texts of an enumeration in order, as (value, description) pairs.
inline std::vector<std::pair<std::int32_t, std::string>> entries(const ddk::VariableDef& v) {
    std::vector<std::pair<std::int32_t, std::string>> out;
    for (const auto& e : v.TypeDef->enums) out.emplace_back(e->Value, e->Description.value_or("<unset>"));
    return out;
}

}  // namespace test
