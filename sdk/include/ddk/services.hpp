// The host services a component calls: item registry, diagnostics sink, kernel look-ups and
// the component model that hands them out.
#pragma once

#include "ddk/command.hpp"
#include "ddk/menu.hpp"
#include "ddk/method.hpp"
#include "ddk/structure.hpp"
#include "ddk/variable.hpp"

namespace ddk {

class ItemRegistry {
public:
    virtual ~ItemRegistry() = default;
    // Stores an item for the rest of the model's life.
    virtual void Add(ItemDefPtr item) = 0;
    // The item registered under equal name and kind, or none.
    virtual ItemDefPtr Find(const ItemRef& ref) const = 0;
};

class DiagnosticsSink {
public:
    virtual ~DiagnosticsSink() = default;
    virtual void Report(const std::string& text) noexcept = 0;
};

class IComponentModel {
public:
    virtual ~IComponentModel() = default;
    virtual ItemRegistry& Registry() = 0;
    virtual DiagnosticsSink& Diagnostics() = 0;
    virtual MethodRuntimePtr CreateMethodRuntime(MethodContextPtr Obj, const std::string& name) = 0;
};

// Look-ups by item reference returning the host's current definitions (and current values).
class IKernel {
public:
    virtual ~IKernel() = default;
    virtual VariableDefPtr GetVariable(const ItemRefPtr& ref) = 0;
    virtual ItemArrayDefPtr GetItemArray(const ItemRefPtr& ref) = 0;
    virtual CollectionDefPtr GetCollection(const ItemRefPtr& ref) = 0;
    virtual MethodDefPtr GetMethod(const ItemRefPtr& ref) = 0;
    // The item of an array element or collection member, or none when it does not exist.
    virtual ItemDefPtr GetElement(const ItemArrayDefPtr& array, const Value& index) = 0;
    virtual ItemDefPtr GetMember(const CollectionDefPtr& collection, const std::string& member) = 0;
};

}  // namespace ddk
