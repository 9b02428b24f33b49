// `DDDataModel`: registers the items of every kind and hands single items, found by exact
// name, to the procedures that compute them.
#pragma once

#include "ddk/interfaces.hpp"
#include "ddk/runtime.hpp"

namespace dd {

// AddRef and Release, used by Create and QueryInterface, are not declared here and come from the
// RefCounted base. The class keeps no state of its own; all item data travels through the
// arguments.
class DDDataModel final : public ddk::rt::RefCounted<ddk::IDDDataModel> {
public:
    // Factory listed in the server description in entry.cpp. It creates an instance and returns it
    // through out as the interface asked for by iid.
    static ddk::HResult Create(const ddk::Guid& iid, void** out);

    // Answers for IUnknown, IDDDataModel and the private default interface id; any other id yields
    // E_NOINTERFACE with out cleared.
    ddk::HResult QueryInterface(const ddk::Guid& iid, void** out) override;

    // Every Init method receives both lists, but only InitCommands adds to CommandList and only
    // InitRelations adds to RelationList; the rest ignore them.
    void InitVariables(ddk::IComponentModel& ComponentModel, ddk::ItemRefList& CommandList,
                       ddk::ItemRefList& RelationList) override;
    void InitCommands(ddk::IComponentModel& ComponentModel, ddk::ItemRefList& CommandList,
                      ddk::ItemRefList& RelationList) override;
    void InitMenus(ddk::IComponentModel& ComponentModel, ddk::ItemRefList& CommandList,
                   ddk::ItemRefList& RelationList) override;
    void InitEditDisplays(ddk::IComponentModel& ComponentModel, ddk::ItemRefList& CommandList,
                          ddk::ItemRefList& RelationList) override;
    void InitMethods(ddk::IComponentModel& ComponentModel, ddk::ItemRefList& CommandList,
                     ddk::ItemRefList& RelationList) override;
    void InitRelations(ddk::IComponentModel& ComponentModel, ddk::ItemRefList& CommandList,
                       ddk::ItemRefList& RelationList) override;
    void InitArrays(ddk::IComponentModel& ComponentModel, ddk::ItemRefList& CommandList,
                    ddk::ItemRefList& RelationList) override;
    void InitCollections(ddk::IComponentModel& ComponentModel, ddk::ItemRefList& CommandList,
                         ddk::ItemRefList& RelationList) override;

    // Each Compute method takes Obj by reference and may replace it with the procedure's result,
    // returning the same pointer it stores.
    ddk::VariableDefPtr ComputeVarAttrs(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                        const std::string& Name, ddk::VariableDefPtr& Obj) override;
    // Delegates to ComputeVarAttrs, so type and attributes share one procedure per variable.
    ddk::VariableDefPtr ComputeVarType(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                       const std::string& Name, ddk::VariableDefPtr& Obj) override;
    // Returns the Validity field of Obj after its validity procedure, if any, has run.
    bool ComputeVarValidity(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel, const std::string& Name,
                            ddk::VariableDefPtr& Obj) override;
    ddk::CommandDefPtr ComputeCmdAttrs(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                       const std::string& Name, ddk::CommandDefPtr& Obj) override;
    ddk::MenuDefPtr ComputeMenuAttrs(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                     const std::string& Name, ddk::MenuDefPtr& Obj) override;
    // Returns Obj unchanged.
    ddk::ItemDefPtr ComputeEditDisplayAttrs(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                            const std::string& Name, ddk::ItemDefPtr& Obj) override;
    ddk::MethodDefPtr ComputeMethodAttrs(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                         const std::string& Name, ddk::MethodDefPtr& Obj) override;
    bool ComputeMethodValidity(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel, const std::string& Name,
                               ddk::MethodDefPtr& Obj) override;
    // Routes only names registered with the refresh-relation kind.
    ddk::RefreshRelationDefPtr ComputeRefreshSpecifier(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                                       const std::string& Name,
                                                       ddk::RefreshRelationDefPtr& Obj) override;
    // Routes only names registered with the unit-relation kind.
    ddk::UnitRelationDefPtr ComputeUnitSpecifier(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                                 const std::string& Name, ddk::UnitRelationDefPtr& Obj) override;
    // Returns Obj unchanged.
    ddk::ItemDefPtr ComputeWriteAsOneSpecifier(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                               const std::string& Name, ddk::ItemDefPtr& Obj) override;
    ddk::ItemArrayDefPtr ComputeArrayAttrs(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                           const std::string& Name, ddk::ItemArrayDefPtr& Obj) override;
    ddk::CollectionDefPtr ComputeCollectionAttrs(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel,
                                                 const std::string& Name, ddk::CollectionDefPtr& Obj) override;
    // Runs the named method's body, if one exists, passing InAbort through; an unknown name does
    // nothing.
    void ExecuteMethodBody(ddk::IKernel& Kernel, ddk::IComponentModel& ComponentModel, const std::string& Name,
                           ddk::MethodContextPtr& Obj, bool InAbort) override;
    // Returns a new, empty attribute collection on every call.
    std::shared_ptr<ddk::AttrCollection> GetCompilerAttrs() override;
};

}  // namespace dd
