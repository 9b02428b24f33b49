#include "host/model/loader.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

namespace host {

namespace {

bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The program headers of an ELF file of one class: every segment the loader maps must lie inside
// the file, else touching its pages past the end kills the process (SIGBUS).
template <class Ehdr, class Phdr>
std::string check_segments(int fd, std::uint64_t file_size) {
    Ehdr eh{};
    if (!read_at(fd, &eh, sizeof eh, 0)) return "not a shared library (its ELF header is cut off)";
    if (eh.e_type != ET_DYN) return "not a shared library (ELF type " + std::to_string(eh.e_type) + ")";
    if (eh.e_phnum == 0) return "not a shared library (no program headers)";
    if (eh.e_phentsize != sizeof(Phdr)) return "not a shared library (malformed program headers)";
    const std::uint64_t table_end = std::uint64_t{eh.e_phoff} + std::uint64_t{eh.e_phnum} * sizeof(Phdr);
    if (eh.e_phoff > file_size || table_end > file_size)
        return "the file is truncated (its program headers end past its " + std::to_string(file_size) + " bytes)";
    std::vector<Phdr> headers(eh.e_phnum);
    if (!read_at(fd, headers.data(), headers.size() * sizeof(Phdr), eh.e_phoff))
        return "the file cannot be read: " + std::string(std::strerror(errno ? errno : EIO));
    for (const auto& ph : headers) {
        if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC && ph.p_type != PT_INTERP && ph.p_type != PT_NOTE)
            continue;
        const std::uint64_t offset = ph.p_offset, size = ph.p_filesz;
        if (offset > file_size || size > file_size - offset)
            return "the file is truncated (a segment ends at byte " + std::to_string(offset + size) + ", the file has " +
                   std::to_string(file_size) + ")";
    }
    return {};
}

// Why the file at `path` cannot be handed to the dynamic loader, or empty when it can: only a
// regular file (a fifo or device would block or be read without end) whose ELF segments lie inside it.
std::string unloadable_reason(const std::string& path) {
    // O_NONBLOCK: opening a fifo without a writer must not wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    const auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT] = {};
    if (size < EI_NIDENT || !read_at(fd, ident, EI_NIDENT, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return "not a shared library (no ELF header)";
    if (ident[EI_CLASS] == ELFCLASS64) return check_segments<Elf64_Ehdr, Elf64_Phdr>(fd, size);
    if (ident[EI_CLASS] == ELFCLASS32) return check_segments<Elf32_Ehdr, Elf32_Phdr>(fd, size);
    return "not a shared library (unknown ELF class)";
}

}  // namespace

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
    if (auto why = unloadable_reason(path); !why.empty()) throw LoadError(path + ": cannot load: " + why);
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
