// The two interfaces a device-description component implements.
#pragma once

#include "ddk/com.hpp"
#include "ddk/services.hpp"

namespace ddk {

// These are the identifiers a QueryInterface call is compared against when a host asks for one of
// the two interfaces declared below.
inline constexpr Guid IID_IDDDataModel = Guid::parse("b74d8f34-d572-4177-b2e2-cbc40c58e16d");
inline constexpr Guid IID_IKernelInformation = Guid::parse("521b1836-4de3-4507-bc0e-e86ca5ca09c5");

// A picture: one image, pixel rows top to bottom, 3 bytes (blue, green, red) per pixel.
struct Picture {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t BitsPerPixel = 0;
    std::vector<std::uint8_t> Pixels;
};

// Gives the descriptive text and pictures of the device and its manufacturer to a host. The
// protected destructor keeps callers from deleting through this interface, so an object's lifetime
// goes only through AddRef and Release.
class IKernelInformation : public IUnknown {
public:
    virtual std::string ServerName() = 0;
    virtual std::string ServerPath() = 0;
    virtual std::string DeviceName() = 0;
    virtual std::string DeviceDescription() = 0;
    virtual std::string ManufacturerName() = 0;
    virtual std::string GetLocalVersion() = 0;
    virtual Picture ManufacturerIcon() = 0;
    virtual Picture DeviceIcon() = 0;
    virtual std::string ExternalHelpFile() = 0;
    virtual std::string StdMenuEntry(std::int32_t MenuId) = 0;
    // StdMenuEntry is looked up by a menu identifier, but ExtMenuEntry by an index.
    // GetExtMenuDescription fills its three output strings for the same index.
    virtual std::string ExtMenuEntry(std::int32_t Index) = 0;
    virtual void GetExtMenuDescription(std::int32_t Index, std::string& ApplicationID, std::string& Name,
                                       std::string& Description) = 0;

protected:
    ~IKernelInformation() = default;
};

// The Init calls each take the component model and two item-reference lists that are passed by
// reference, so an implementation can add entries to them. ItemRefList keeps the order of Add
// calls and keeps duplicates.
class IDDDataModel : public IUnknown {
public:
    virtual void InitVariables(IComponentModel& ComponentModel, ItemRefList& CommandList,
                               ItemRefList& RelationList) = 0;
    virtual void InitCommands(IComponentModel& ComponentModel, ItemRefList& CommandList,
                              ItemRefList& RelationList) = 0;
    virtual void InitMenus(IComponentModel& ComponentModel, ItemRefList& CommandList,
                           ItemRefList& RelationList) = 0;
    virtual void InitEditDisplays(IComponentModel& ComponentModel, ItemRefList& CommandList,
                                  ItemRefList& RelationList) = 0;
    virtual void InitMethods(IComponentModel& ComponentModel, ItemRefList& CommandList,
                             ItemRefList& RelationList) = 0;
    virtual void InitRelations(IComponentModel& ComponentModel, ItemRefList& CommandList,
                               ItemRefList& RelationList) = 0;
    virtual void InitArrays(IComponentModel& ComponentModel, ItemRefList& CommandList,
                            ItemRefList& RelationList) = 0;
    virtual void InitCollections(IComponentModel& ComponentModel, ItemRefList& CommandList,
                                 ItemRefList& RelationList) = 0;

    // Each Compute call gets the item's name and its record as a reference to a shared pointer, so
    // an implementation can fill or replace `Obj` as well as return a record of the same type.
    virtual VariableDefPtr ComputeVarAttrs(IKernel& Kernel, IComponentModel& ComponentModel,
                                           const std::string& Name, VariableDefPtr& Obj) = 0;
    virtual VariableDefPtr ComputeVarType(IKernel& Kernel, IComponentModel& ComponentModel,
                                          const std::string& Name, VariableDefPtr& Obj) = 0;
    // Unlike the attribute calls, the validity checks answer only true or false and return no
    // record.
    virtual bool ComputeVarValidity(IKernel& Kernel, IComponentModel& ComponentModel, const std::string& Name,
                                    VariableDefPtr& Obj) = 0;
    virtual CommandDefPtr ComputeCmdAttrs(IKernel& Kernel, IComponentModel& ComponentModel,
                                          const std::string& Name, CommandDefPtr& Obj) = 0;
    virtual MenuDefPtr ComputeMenuAttrs(IKernel& Kernel, IComponentModel& ComponentModel, const std::string& Name,
                                        MenuDefPtr& Obj) = 0;
    // No edit displays are defined by the platform's item model beyond their registration name.
    virtual ItemDefPtr ComputeEditDisplayAttrs(IKernel& Kernel, IComponentModel& ComponentModel,
                                               const std::string& Name, ItemDefPtr& Obj) = 0;
    virtual MethodDefPtr ComputeMethodAttrs(IKernel& Kernel, IComponentModel& ComponentModel,
                                            const std::string& Name, MethodDefPtr& Obj) = 0;
    virtual bool ComputeMethodValidity(IKernel& Kernel, IComponentModel& ComponentModel, const std::string& Name,
                                       MethodDefPtr& Obj) = 0;
    virtual RefreshRelationDefPtr ComputeRefreshSpecifier(IKernel& Kernel, IComponentModel& ComponentModel,
                                                          const std::string& Name, RefreshRelationDefPtr& Obj) = 0;
    virtual UnitRelationDefPtr ComputeUnitSpecifier(IKernel& Kernel, IComponentModel& ComponentModel,
                                                    const std::string& Name, UnitRelationDefPtr& Obj) = 0;
    // The write-as-one relation has no typed record of its own here, so it travels as the generic
    // item view.
    virtual ItemDefPtr ComputeWriteAsOneSpecifier(IKernel& Kernel, IComponentModel& ComponentModel,
                                                  const std::string& Name, ItemDefPtr& Obj) = 0;
    virtual ItemArrayDefPtr ComputeArrayAttrs(IKernel& Kernel, IComponentModel& ComponentModel,
                                              const std::string& Name, ItemArrayDefPtr& Obj) = 0;
    virtual CollectionDefPtr ComputeCollectionAttrs(IKernel& Kernel, IComponentModel& ComponentModel,
                                                    const std::string& Name, CollectionDefPtr& Obj) = 0;
    // `InAbort` tells the body whether it runs as part of an abort. The method's state comes in as
    // a context record rather than a method definition.
    virtual void ExecuteMethodBody(IKernel& Kernel, IComponentModel& ComponentModel, const std::string& Name,
                                   MethodContextPtr& Obj, bool InAbort) = 0;
    // Returns a shared attribute collection rather than a record tied to any one item.
    virtual std::shared_ptr<AttrCollection> GetCompilerAttrs() = 0;

protected:
    ~IDDDataModel() = default;
};

}  // namespace ddk
