#include "host/loader.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <sstream>

namespace host {

TypeLibrary parse_type_library(std::string_view text) {
    TypeLibrary lib;
    std::istringstream in{std::string(text)};
    std::string line;
    bool have_library = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kw;
        words >> kw;
        if (kw == "library") {
            std::string id;
            words >> lib.name >> id;
            lib.libid = ddk::Guid::parse(id);
            have_library = true;
        } else if (kw == "coclass") {
            TypeLibClass c;
            std::string clsid, def_kw, def_iid, impl_kw, iface_iid;
            words >> c.name >> clsid >> def_kw >> c.default_interface >> def_iid >> impl_kw >> c.interface_name >>
                iface_iid;
            if (def_kw != "default" || impl_kw != "implements") throw std::invalid_argument("malformed coclass");
            c.clsid = ddk::Guid::parse(clsid);
            c.default_iid = ddk::Guid::parse(def_iid);
            c.interface_iid = ddk::Guid::parse(iface_iid);
            lib.classes.push_back(std::move(c));
        } else if (!kw.empty()) {
            throw std::invalid_argument("unknown entry '" + kw + "'");
        }
    }
    if (!have_library) throw std::invalid_argument("no library entry");
    return lib;
}

std::shared_ptr<ComponentLibrary> ComponentLibrary::open(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw LoadError(path + ": no such file");
    std::shared_ptr<ComponentLibrary> lib(new ComponentLibrary());
    lib->path_ = path;
    // A path without a slash would make the loader search the system's folders.
    std::string load_path = path.find('/') == std::string::npos ? "./" + path : path;
    lib->handle_ = dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle_) {
        const char* err = dlerror();
        throw LoadError(path + ": cannot load: " + (err ? err : "unknown error"));
    }
    auto sym = [&](const char* name) {
        void* s = dlsym(lib->handle_, name);
        if (!s) throw LoadError(path + ": not a component: entry point " + name + " missing");
        return s;
    };
    lib->get_class_object_ = reinterpret_cast<ddk::abi::GetClassObjectFn>(sym(ddk::abi::kGetClassObject));
    lib->can_unload_ = reinterpret_cast<ddk::abi::CanUnloadNowFn>(sym(ddk::abi::kCanUnloadNow));
    lib->register_ = reinterpret_cast<ddk::abi::RegisterServerFn>(sym(ddk::abi::kRegisterServer));
    lib->unregister_ = reinterpret_cast<ddk::abi::UnregisterServerFn>(sym(ddk::abi::kUnregisterServer));
    lib->find_resource_ = reinterpret_cast<ddk::abi::FindResourceFn>(sym(ddk::abi::kFindResource));
    auto tl = lib->resource(ddk::abi::kResTypeLib, "1");
    if (!tl) throw LoadError(path + ": not a component: no type library");
    try {
        lib->typelib_ = parse_type_library(
            std::string_view(reinterpret_cast<const char*>(tl->data()), tl->size()));
    } catch (const std::invalid_argument& e) {
        throw LoadError(path + ": not a component: bad type library (" + e.what() + ")");
    }
    return lib;
}

ComponentLibrary::~ComponentLibrary() {
    // A library with objects still alive stays loaded: their code must outlive them.
    // DD_KEEP_COMPONENT_LOADED keeps every library mapped until exit, so that a leak checker
    // running at exit can still name the component's functions.
    if (const char* keep = std::getenv("DD_KEEP_COMPONENT_LOADED"); keep && *keep) return;
    if (handle_ && (!can_unload_ || can_unload_() == ddk::S_OK)) dlclose(handle_);
}

std::optional<std::span<const std::uint8_t>> ComponentLibrary::resource(const char* type, const char* name) const {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (find_resource_(type, name, &data, &size) != ddk::S_OK) return std::nullopt;
    return std::span<const std::uint8_t>(data, size);
}

void* ComponentLibrary::create_object(const ddk::Guid& iid) {
    for (const auto& c : typelib_.classes) {
        if (c.interface_iid != iid) continue;
        void* factory_ptr = nullptr;
        ddk::HResult hr = get_class_object_(&c.clsid, &ddk::IID_IClassFactory, &factory_ptr);
        if (hr != ddk::S_OK || !factory_ptr)
            throw LoadError(path_ + ": class " + c.name + " not available (status " + std::to_string(hr) + ")");
        ComPtr<ddk::IClassFactory> factory(static_cast<ddk::IClassFactory*>(factory_ptr));
        void* obj = nullptr;
        hr = factory->CreateInstance(iid, &obj);
        if (hr != ddk::S_OK || !obj)
            throw LoadError(path_ + ": class " + c.name + " does not create " + c.interface_name);
        return obj;
    }
    throw LoadError(path_ + ": no class implements interface " + iid.str());
}

std::string default_component_path() {
    if (const char* env = std::getenv("DDHOST_COMPONENT"); env && *env) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return DD_COMPONENT_FILE;
    return (exe.parent_path() / DD_COMPONENT_FILE).string();
}

}  // namespace host
