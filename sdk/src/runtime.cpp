/*
 * Implements the module side of component hosting. A process-wide count of live objects and server
 * locks decides can_unload_now; every RefCounted object and every LockServer call raises it.
 * get_class_object hands out a fresh ClassFactory for a matching class id, and module_file finds
 * the loaded file through dladdr. register_server writes escaped key=value lines into a record in
 * component_dir() and replaces the file whole. read_registrations and parse_registration read such
 * records back with the values unescaped, and unregister_server deletes the record by the same
 * file name.
 */
#include "ddk/runtime.hpp"

#include "ddk/atomic_file.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ddk::rt {

std::atomic<long>& live_objects() {
    // A function-local static is initialized once, on the first call, so RefCounted objects
    // created during static initialization still find it.
    static std::atomic<long> count{0};
    return count;
}

HResult ClassFactory::QueryInterface(const Guid& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HResult get_class_object(const ServerDescription& server, const Guid* clsid, const Guid* iid, void** out) {
    if (!out || !clsid || !iid) return E_POINTER;
    *out = nullptr;
    for (const auto& c : server.classes) {
        if (c.clsid != *clsid) continue;
        // The new factory starts with one reference and raises live_objects. QueryInterface adds
        // the caller's reference on success, and Release drops the creator's, so the caller then
        // holds the only one; on failure the factory is deleted at once.
        auto* factory = new ClassFactory(c.create);
        HResult hr = factory->QueryInterface(*iid, out);
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// S_OK only when no object of the module is alive and no LockServer(true) is outstanding.
HResult can_unload_now() { return live_objects().load() == 0 ? S_OK : S_FALSE; }

std::string module_file(const void* address_in_module) {
    Dl_info info{};
    // An address dladdr cannot place yields an empty string, which module_folder passes on as an
    // empty folder.
    if (dladdr(address_in_module, &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    auto p = std::filesystem::absolute(info.dli_fname, ec);
    if (ec) return info.dli_fname;
    auto canon = std::filesystem::weakly_canonical(p, ec);
    return (ec ? p : canon).string();
}

std::string module_folder(const void* address_in_module) {
    std::string file = module_file(address_in_module);
    auto folder = std::filesystem::path(file).parent_path().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::filesystem::path component_dir() {
    // An empty variable counts as unset; with none usable the empty path is returned, and
    // register_server and unregister_server answer E_FAIL to it.
    if (const char* d = std::getenv("DDK_COMPONENT_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "ddk" / "components";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::filesystem::path(h) / ".local" / "share" / "ddk" / "components";
    return {};
}

HResult find_resource(std::span<const Resource> table, const char* type, const char* name,
                      const std::uint8_t** data, std::size_t* size) {
    if (!type || !name || !data || !size) return E_POINTER;
    for (const auto& r : table) {
        // The first entry matching both type and name wins; the table's strings go to strcmp, so
        // none may be null.
        if (std::strcmp(r.type, type) == 0 && std::strcmp(r.name, name) == 0) {
            *data = r.data;
            *size = r.size;
            return S_OK;
        }
    }
    *data = nullptr;
    *size = 0;
    return S_FALSE;
}

std::string record_file_name(const std::string& server) { return server + ".component"; }

namespace {

// Turns backslash, newline and carriage return into two-character escapes, so a value with a line
// break still fits on one record line.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Reverses escape: backslash-n and backslash-r become the control characters, a backslash
        // before any other character yields that character, and a trailing lone backslash is kept.
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

HResult register_server(const ServerDescription& server, const void* address_in_module) {
    auto dir = component_dir();
    if (dir.empty()) return E_FAIL;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return E_ACCESSDENIED;

    std::ostringstream text;
    text << "# component registration record\n";
    text << "server=" << escape(server.server) << '\n';
    text << "library=" << escape(module_file(address_in_module)) << '\n';
    text << "typelib=" << server.libid.str() << '\n';
    for (const auto& c : server.classes) {
        text << "class." << c.name << ".clsid=" << c.clsid.str() << '\n';
        text << "class." << c.name << ".default_interface=" << c.default_interface << ' ' << c.default_iid.str()
             << '\n';
        text << "class." << c.name << ".interface=" << c.platform_interface << ' ' << c.platform_iid.str() << '\n';
    }
    for (const auto& [k, v] : server.identity) text << "identity." << k << '=' << escape(v) << '\n';

    // Written beside the target and renamed over it, so a reader never sees half a record.
    try {
        replace_file((dir / record_file_name(server.server)).string(), text.str());
    } catch (const std::system_error& e) {
        // Permission and read-only-filesystem errors map to E_ACCESSDENIED, and every other system
        // error maps to E_FAIL.
        return e.code().value() == EACCES || e.code().value() == EPERM || e.code().value() == EROFS ? E_ACCESSDENIED
                                                                                                     : E_FAIL;
    }
    return S_OK;
}

HResult unregister_server(const ServerDescription& server) {
    auto dir = component_dir();
    if (dir.empty()) return E_FAIL;
    std::error_code ec;
    // std::filesystem::remove does not treat a missing file as an error, so unregistering twice
    // still answers S_OK.
    std::filesystem::remove(dir / record_file_name(server.server), ec);
    return ec ? E_FAIL : S_OK;
}

RegistrationRecord parse_registration(const std::filesystem::path& file, const std::string& text) {
    RegistrationRecord rec{file, {}};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first '=', so a value may itself contain '='; a key seen twice keeps its
        // last value.
        rec.fields[line.substr(0, eq)] = unescape(line.substr(eq + 1));
    }
    return rec;
}

std::vector<RegistrationRecord> read_registrations(const std::filesystem::path& dir) {
    std::vector<RegistrationRecord> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return out;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() == ".component" &&
            e.path().filename().string().front() != '.')
            files.push_back(e.path());
    // Sorting the paths fixes the order, whatever order the directory iteration gave.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        // A file that cannot be opened reads as empty text and so yields a record with no fields.
        ss << in.rdbuf();
        out.push_back(parse_registration(f, ss.str()));
    }
    return out;
}

}  // namespace ddk::rt
