#include "host/model/model.hpp"

#include <mutex>

namespace host {

DeviceModel::DeviceModel(std::shared_ptr<ComponentLibrary> library)
    : library_(std::move(library)),
      information_(library_->create_kernel_information()),
      data_model_(library_->create_data_model()),
      component_model_(registry_),
      kernel_(registry_, values_, *data_model_, component_model_) {}

DeviceModel::DeviceModel(std::shared_ptr<const LoadedComponent> loaded)
    : loaded_(std::move(loaded)),
      entries_(&loaded_->entries()),
      library_(loaded_->library()),
      information_(library_->create_kernel_information()),
      data_model_(library_->create_data_model()),
      registry_(loaded_->registry()),
      component_model_(registry_),
      kernel_(registry_, values_, *data_model_, component_model_) {
    kernel_.share_entries_in(entries_);
    if (loaded_->registry()) {
        command_list_ = loaded_->command_list();
        relation_list_ = loaded_->relation_list();
    } else {
        initialise();
    }
}

DeviceModel::~DeviceModel() {
    // Everything the component created must go before its objects and its code.
    command_list_.entries.clear();
    relation_list_.entries.clear();
    registry_.clear();
    kernel_.forget_items();
    data_model_.reset();
    information_.reset();
}

namespace {

// The component registers its items, kind by kind, with the model it is given.
void register_items(ddk::IDDDataModel& m, ddk::IComponentModel& component, ddk::ItemRefList& commands,
                    ddk::ItemRefList& relations) {
    m.InitVariables(component, commands, relations);
    m.InitCommands(component, commands, relations);
    m.InitMenus(component, commands, relations);
    m.InitEditDisplays(component, commands, relations);
    m.InitMethods(component, commands, relations);
    m.InitRelations(component, commands, relations);
    m.InitArrays(component, commands, relations);
    m.InitCollections(component, commands, relations);
}

}  // namespace

void DeviceModel::initialise() { register_items(*data_model_, component_model_, command_list_, relation_list_); }

void DeviceModel::set_value(const std::string& name, ddk::Value value) {
    if (!registry_.has(name, ddk::kVariable)) throw UsageError("unknown variable '" + name + "'");
    values_.set(name, std::move(value));
}

namespace {

template <class Def>
std::shared_ptr<Def> view(const ddk::ItemDefPtr& item) {
    if (!item) return nullptr;
    if constexpr (std::is_same_v<Def, ddk::VariableDef>) return item->AsVariable();
    if constexpr (std::is_same_v<Def, ddk::CommandDef>) return item->AsCommand();
    if constexpr (std::is_same_v<Def, ddk::MenuDef>) return item->AsMenu();
    if constexpr (std::is_same_v<Def, ddk::MethodDef>) return item->AsMethod();
    if constexpr (std::is_same_v<Def, ddk::RefreshRelationDef>) return item->AsRefreshRelation();
    if constexpr (std::is_same_v<Def, ddk::UnitRelationDef>) return item->AsUnitRelation();
    if constexpr (std::is_same_v<Def, ddk::ItemArrayDef>) return item->AsItemArray();
    if constexpr (std::is_same_v<Def, ddk::CollectionDef>) return item->AsCollection();
}

}  // namespace

template <class Def>
std::shared_ptr<Def> DeviceModel::registered(const std::string& name, std::int32_t kind) {
    auto def = view<Def>(registry_.find(name, kind));
    if (!def) throw UsageError("unknown item '" + name + "'");
    return def;
}

ddk::VariableDefPtr DeviceModel::compute_variable(const std::string& name) {
    auto obj = registered<ddk::VariableDef>(name, ddk::kVariable);
    obj->Value = values_.get(name);
    kernel_.note_computed(name);
    return EntryPool::computed(entries_, *obj,
                               [&] { return data_model_->ComputeVarAttrs(kernel_, component_model_, name, obj); });
}

ddk::CommandDefPtr DeviceModel::compute_command(const std::string& name) {
    auto reg = registered<ddk::CommandDef>(name, ddk::kCommand);
    auto obj = std::make_shared<ddk::CommandDef>();
    obj->Ref = reg->Ref;
    return data_model_->ComputeCmdAttrs(kernel_, component_model_, name, obj);
}

ddk::MenuDefPtr DeviceModel::compute_menu(const std::string& name) {
    auto obj = registered<ddk::MenuDef>(name, ddk::kMenu);
    return data_model_->ComputeMenuAttrs(kernel_, component_model_, name, obj);
}

ddk::MethodDefPtr DeviceModel::compute_method(const std::string& name) {
    auto obj = registered<ddk::MethodDef>(name, ddk::kMethod);
    kernel_.note_computed(name);
    data_model_->ComputeMethodAttrs(kernel_, component_model_, name, obj);
    data_model_->ComputeMethodValidity(kernel_, component_model_, name, obj);
    return obj;
}

ddk::RefreshRelationDefPtr DeviceModel::compute_refresh_relation(const std::string& name) {
    auto obj = registered<ddk::RefreshRelationDef>(name, ddk::kRefreshRelation);
    return data_model_->ComputeRefreshSpecifier(kernel_, component_model_, name, obj);
}

ddk::UnitRelationDefPtr DeviceModel::compute_unit_relation(const std::string& name) {
    auto obj = registered<ddk::UnitRelationDef>(name, ddk::kUnitRelation);
    return data_model_->ComputeUnitSpecifier(kernel_, component_model_, name, obj);
}

ddk::ItemArrayDefPtr DeviceModel::compute_array(const std::string& name) {
    auto obj = registered<ddk::ItemArrayDef>(name, ddk::kItemArray);
    kernel_.forget_computed_arrays();
    kernel_.note_computed(name);
    return EntryPool::computed(entries_, *obj,
                               [&] { return data_model_->ComputeArrayAttrs(kernel_, component_model_, name, obj); });
}

ddk::CollectionDefPtr DeviceModel::compute_collection(const std::string& name) {
    auto obj = registered<ddk::CollectionDef>(name, ddk::kCollection);
    kernel_.note_computed(name);
    return data_model_->ComputeCollectionAttrs(kernel_, component_model_, name, obj);
}

std::shared_ptr<const LoadedComponent> LoadedComponent::load(const std::string& path) {
    std::shared_ptr<LoadedComponent> loaded(new LoadedComponent());
    loaded->library_ = ComponentLibrary::open(path.empty() ? default_component_path() : path);
    // The registration of a model of its own, kept when every definition it made can be handed to
    // each model as a fresh one and nothing was reported while registering.
    auto registry = std::make_shared<Registry>();
    {
        auto data_model = loaded->library_->create_data_model();
        ComponentModel component_model(*registry);
        register_items(*data_model, component_model, loaded->command_list_, loaded->relation_list_);
        if (component_model.log().lines().empty() && registry->can_be_shared()) {
            loaded->registry_ = std::move(registry);
            return loaded;
        }
    }
    registry->clear();
    loaded->command_list_.entries.clear();
    loaded->relation_list_.entries.clear();
    return loaded;
}

LoadedComponent::~LoadedComponent() {
    // The component's definitions go before its code.
    command_list_.entries.clear();
    relation_list_.entries.clear();
    registry_.reset();
    entries_->clear();
}

std::unique_ptr<DeviceModel> LoadedComponent::model() const {
    return std::make_unique<DeviceModel>(shared_from_this());
}

std::unique_ptr<DeviceModel> load_model(const std::string& path) {
    auto lib = ComponentLibrary::open(path.empty() ? default_component_path() : path);
    auto model = std::make_unique<DeviceModel>(std::move(lib));
    model->initialise();
    return model;
}

}  // namespace host

namespace host {

std::function<std::unique_ptr<DeviceModel>()> shared_model_loader(const std::string& path) {
    struct Shared {
        std::mutex lock;
        std::shared_ptr<const LoadedComponent> loaded;
    };
    return [path, shared = std::make_shared<Shared>()] {
        std::shared_ptr<const LoadedComponent> loaded;
        {
            const std::lock_guard guard(shared->lock);
            if (!shared->loaded) shared->loaded = LoadedComponent::load(path);
            loaded = shared->loaded;
        }
        return loaded->model();
    };
}

}  // namespace host
