// The component runtime: reference counting with a count of live objects, class factories,
// module location, resources, and the registration record in the host's component directory.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ddk/abi.hpp"
#include "ddk/com.hpp"
#include "ddk/interfaces.hpp"

namespace ddk::rt {

// Objects of the module that are alive, plus server locks; the module may unload at zero.
std::atomic<long>& live_objects();

// Reference counting for one object of the module. `Derived` answers QueryInterface itself.
template <class Base>
class RefCounted : public Base {
public:
    RefCounted() { ++live_objects(); }
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~RefCounted() { --live_objects(); }

private:
    std::atomic<std::uint32_t> refs_{1};
};

// A class object that creates instances of one class.
class ClassFactory final : public RefCounted<IClassFactory> {
public:
    using Create = HResult (*)(const Guid& iid, void** out);
    explicit ClassFactory(Create create) : create_(create) {}
    HResult QueryInterface(const Guid& iid, void** out) override;
    HResult CreateInstance(const Guid& iid, void** out) override { return create_(iid, out); }
    HResult LockServer(bool lock) override {
        lock ? ++live_objects() : --live_objects();
        return S_OK;
    }

private:
    Create create_;
};

// One class a component serves.
struct ClassEntry {
    std::string name;               // e.g. "DDDataModel"
    Guid clsid;
    std::string default_interface;  // e.g. "_DDDataModel"
    Guid default_iid;
    std::string platform_interface;  // e.g. "IDDDataModel"
    Guid platform_iid;
    ClassFactory::Create create;
};

struct ServerDescription {
    std::string server;  // registration name, e.g. the type library's name
    Guid libid;
    std::vector<ClassEntry> classes;
    std::vector<std::pair<std::string, std::string>> identity;  // shown by host tools
};

// The entry-point bodies, for a component to forward to.
HResult get_class_object(const ServerDescription& server, const Guid* clsid, const Guid* iid, void** out);
HResult can_unload_now();
HResult register_server(const ServerDescription& server, const void* address_in_module);
HResult unregister_server(const ServerDescription& server);

// The absolute path of the loaded file that holds `address`, and its folder (no trailing separator).
std::string module_file(const void* address_in_module);
std::string module_folder(const void* address_in_module);

// The host's component directory: $DDK_COMPONENT_DIR, else $XDG_DATA_HOME/ddk/components,
// else ~/.local/share/ddk/components.
std::filesystem::path component_dir();

// One resource compiled into a module.
struct Resource {
    const char* type;
    const char* name;
    const std::uint8_t* data;
    std::size_t size;
};
HResult find_resource(std::span<const Resource> table, const char* type, const char* name,
                      const std::uint8_t** data, std::size_t* size);

// A registration record as written into the component directory.
struct RegistrationRecord {
    std::filesystem::path file;
    std::map<std::string, std::string> fields;
};
std::string record_file_name(const std::string& server);
// Reads every record in the directory (files ending ".component"), sorted by file name.
std::vector<RegistrationRecord> read_registrations(const std::filesystem::path& dir);
RegistrationRecord parse_registration(const std::filesystem::path& file, const std::string& text);

}  // namespace ddk::rt
