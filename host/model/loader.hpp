// Loading a component library at run time through its entry points.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ddk/abi.hpp"
#include "ddk/interfaces.hpp"
#include "host/model/com_ptr.hpp"

namespace host {

// A library that cannot be used as a component: the message names the file and the fault.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TypeLibClass {
    std::string name;
    ddk::Guid clsid;
    std::string default_interface;
    ddk::Guid default_iid;
    std::string interface_name;
    ddk::Guid interface_iid;
};

struct TypeLibrary {
    std::string name;
    ddk::Guid libid;
    std::vector<TypeLibClass> classes;
};

// Parses a type library descriptor; throws std::invalid_argument when malformed.
TypeLibrary parse_type_library(std::string_view text);

class ComponentLibrary {
public:
    // Loads the library and resolves its entry points; throws LoadError.
    static std::shared_ptr<ComponentLibrary> open(const std::string& path);
    ~ComponentLibrary();
    ComponentLibrary(const ComponentLibrary&) = delete;
    ComponentLibrary& operator=(const ComponentLibrary&) = delete;

    const std::string& path() const { return path_; }
    const TypeLibrary& type_library() const { return typelib_; }

    // Creates an object of the class that implements `iid`; throws LoadError.
    template <class T>
    ComPtr<T> create(const ddk::Guid& iid) {
        return ComPtr<T>(static_cast<T*>(create_object(iid)));
    }
    ComPtr<ddk::IKernelInformation> create_kernel_information() {
        return create<ddk::IKernelInformation>(ddk::IID_IKernelInformation);
    }
    ComPtr<ddk::IDDDataModel> create_data_model() { return create<ddk::IDDDataModel>(ddk::IID_IDDDataModel); }

    bool can_unload_now() const { return can_unload_() == ddk::S_OK; }
    ddk::HResult register_server() const { return register_(); }
    ddk::HResult unregister_server() const { return unregister_(); }
    std::optional<std::span<const std::uint8_t>> resource(const char* type, const char* name) const;

private:
    ComponentLibrary() = default;
    void* create_object(const ddk::Guid& iid);

    std::string path_;
    void* handle_ = nullptr;
    ddk::abi::GetClassObjectFn get_class_object_ = nullptr;
    ddk::abi::CanUnloadNowFn can_unload_ = nullptr;
    ddk::abi::RegisterServerFn register_ = nullptr;
    ddk::abi::UnregisterServerFn unregister_ = nullptr;
    ddk::abi::FindResourceFn find_resource_ = nullptr;
    TypeLibrary typelib_;
};

// The component file the tools use when none is named: $DDHOST_COMPONENT, else the file
// beside the running program.
std::string default_component_path();

}  // namespace host
