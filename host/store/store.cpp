// open_store() and the default store, in the program: the stores themselves are in their library,
// loaded here the first time (see store_plugin.hpp).
#include "host/store/store.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "host/store/store_plugin.hpp"

namespace host::store {

// Returns $DDHOST_STORE_LIBRARY when it is set and non-empty. Otherwise it returns
// kStorePluginFile in the folder of the running executable, found through /proc/self/exe. If that
// link cannot be read, it returns the bare file name, which load_plugin then prefixes with "./".
std::string default_store_plugin_path() {
    if (const char* env = std::getenv("DDHOST_STORE_LIBRARY"); env && *env) return env;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kStorePluginFile;
    return (exe.parent_path() / kStorePluginFile).string();
}

namespace {

// Loads the library once per process, under the mutex so that two threads calling first load it
// only once. Any failure throws and leaves loaded null, so the next call tries again.
const StorePlugin& load_plugin() {
    static std::mutex mutex;
    static const StorePlugin* loaded = nullptr;
    const std::lock_guard lock(mutex);
    if (loaded) return *loaded;
    const std::string path = default_store_plugin_path();
    const std::string what = "the plant store's library " + path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw StoreError(what + ": no such file (it is built beside ddhost; $DDHOST_STORE_LIBRARY names another)");
    // A path without a slash would make the loader search the system's folders. Loaded for good:
    // the stores it makes live on.
    const std::string load_path = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = ::dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = ::dlerror();
        throw StoreError(what + ": cannot load: " + (err ? err : "unknown error"));
    }
    using Entry = const StorePlugin* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kStorePluginEntry));
    const StorePlugin* plugin = entry ? entry() : nullptr;
    // A missing entry, an entry returning null, or a plugin of another kStorePluginVersion is
    // refused, and the handle is closed before the throw.
    if (!plugin || plugin->version != kStorePluginVersion) {
        ::dlclose(handle);
        throw StoreError(what + (plugin ? ": built for another ddhost" : ": not the stores' library"));
    }
    loaded = plugin;
    return *loaded;
}

}  // namespace

std::unique_ptr<Store> open_store(const std::string& file_or_url) { return open_store(file_or_url, OpenMode::Create); }

std::unique_ptr<Store> open_store(const std::string& file_or_url, OpenMode mode) {
    // The plugin's open returns a raw pointer, and the caller owns it from here on.
    return std::unique_ptr<Store>(load_plugin().open(file_or_url, mode));
}

std::string default_store() {
    if (const char* db = std::getenv("DDHOST_DB"); db && *db) return db;
    // XDG_DATA_HOME counts only as an absolute path; a relative or empty one falls through to
    // HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::string(data) + "/ddhost/plant.db";
    std::string home;
    // HOME wins; the password database is asked only when HOME is unset or empty.
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    if (home.empty()) throw StoreError("no place for the plant store: set DDHOST_DB or HOME, or give --db", StoreError::Kind::Usage);
    return home + "/.local/share/ddhost/plant.db";
}

}  // namespace host::store
