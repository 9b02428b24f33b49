// A loaded device model: the component's two objects and the host's side of the contract
// (registry, values, kernel, diagnostics, the command and relation lists).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "host/model/kernel.hpp"
#include "host/model/loader.hpp"

namespace host {

// Bad input from a user of the host (unknown names, malformed values).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An output that could not be written (a full disk, /dev/full, a file that cannot be replaced)
// after the work itself was done.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DeviceModel;

// What loading the component gives every device of its type alike and never changes: the library,
// the items it registers when a model is initialised and its command and relation lists. Loaded
// once, it is only read after that, and shared by the models made on it, from any thread. Every
// model made on it keeps its own values, its own definitions of the items (computed from its own
// values), its own component objects and diagnostics.
class LoadedComponent : public std::enable_shared_from_this<LoadedComponent> {
public:
    // Loads the component at `path` (or the default file); throws LoadError.
    static std::shared_ptr<const LoadedComponent> load(const std::string& path = {});
    ~LoadedComponent();
    LoadedComponent(const LoadedComponent&) = delete;
    LoadedComponent& operator=(const LoadedComponent&) = delete;

    // A new initialised model for one device. When the registered items cannot be shared (a
    // definition carries more than a fresh one would, or the registration reported something),
    // the model registers its own, as load_model does.
    std::unique_ptr<DeviceModel> model() const;
    const std::shared_ptr<ComponentLibrary>& library() const { return library_; }
    // The registered items the models share; none when each model registers its own.
    const std::shared_ptr<const Registry>& registry() const { return registry_; }
    const ddk::ItemRefList& command_list() const { return command_list_; }
    const ddk::ItemRefList& relation_list() const { return relation_list_; }
    // The enumeration entries the models made on this load hold in one copy (see EntryPool).
    EntryPool& entries() const { return *entries_; }

private:
    LoadedComponent() = default;
    std::shared_ptr<ComponentLibrary> library_;  // first: it goes last
    std::shared_ptr<const Registry> registry_;
    std::shared_ptr<EntryPool> entries_ = std::make_shared<EntryPool>();
    ddk::ItemRefList command_list_;
    ddk::ItemRefList relation_list_;
};

class DeviceModel {
public:
    explicit DeviceModel(std::shared_ptr<ComponentLibrary> library);
    // A model on a shared load, initialised: the registered items are the load's, each made the
    // model's own definition when the model first looks it up.
    explicit DeviceModel(std::shared_ptr<const LoadedComponent> loaded);
    ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // The eight initialisation operations, once each, in the order of the item kinds.
    void initialise();

    ComponentLibrary& library() { return *library_; }
    ddk::IKernelInformation& information() { return *information_; }
    ddk::IDDDataModel& data_model() { return *data_model_; }
    Registry& registry() { return registry_; }
    ValueStore& values() { return values_; }
    ComponentModel& component_model() { return component_model_; }
    Kernel& kernel() { return kernel_; }
    DiagnosticsLog& diagnostics() { return component_model_.log(); }
    ddk::ItemRefList& command_list() { return command_list_; }
    ddk::ItemRefList& relation_list() { return relation_list_; }
    // The command of each number, first in the command list, as the command engine last found
    // them; empty until it looks a number up.
    std::unordered_map<std::int32_t, std::string>& command_numbers() { return command_numbers_; }

    // Sets a variable's value; throws UsageError for a name that is not a registered variable.
    void set_value(const std::string& name, ddk::Value value);

    // Computes one item through the component. Commands are computed into a fresh
    // definition every time; the other kinds into their registered definitions.
    ddk::VariableDefPtr compute_variable(const std::string& name);
    ddk::CommandDefPtr compute_command(const std::string& name);
    ddk::MenuDefPtr compute_menu(const std::string& name);
    ddk::MethodDefPtr compute_method(const std::string& name);  // attributes, then validity
    ddk::RefreshRelationDefPtr compute_refresh_relation(const std::string& name);
    ddk::UnitRelationDefPtr compute_unit_relation(const std::string& name);
    ddk::ItemArrayDefPtr compute_array(const std::string& name);
    ddk::CollectionDefPtr compute_collection(const std::string& name);

private:
    template <class Def>
    std::shared_ptr<Def> registered(const std::string& name, std::int32_t kind);

    std::shared_ptr<const LoadedComponent> loaded_;  // first: the shared items outlive the model's
    EntryPool* entries_ = nullptr;                   // the load's, for a model on a shared load
    std::shared_ptr<ComponentLibrary> library_;
    ComPtr<ddk::IKernelInformation> information_;
    ComPtr<ddk::IDDDataModel> data_model_;
    Registry registry_;
    ValueStore values_;
    ComponentModel component_model_;
    Kernel kernel_;
    ddk::ItemRefList command_list_;
    ddk::ItemRefList relation_list_;
    std::unordered_map<std::int32_t, std::string> command_numbers_;
};

// Keeps the model's values as they are and puts them back when it goes, however the scope ends: for
// judging something under other values (a data set's) without leaving them in the store.
class ValuesKept {
public:
    explicit ValuesKept(DeviceModel& model) : model_(model), image_(model.values()) {}
    ~ValuesKept() { model_.values() = image_; }
    ValuesKept(const ValuesKept&) = delete;
    ValuesKept& operator=(const ValuesKept&) = delete;

private:
    DeviceModel& model_;
    ValueStore image_;
};

// Loads the component at `path` (or the default file) into a new, initialised model.
std::unique_ptr<DeviceModel> load_model(const std::string& path = {});

// Models for many devices of one process: the component at `path` is loaded once, by the first
// call that succeeds, and every call gives a new model on that load. Callable from any thread; a
// load that fails throws its LoadError to that call, and the next call tries again.
std::function<std::unique_ptr<DeviceModel>()> shared_model_loader(const std::string& path = {});

}  // namespace host
