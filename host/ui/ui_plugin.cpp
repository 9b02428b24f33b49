// Loading the browser server's library (see ui_plugin.hpp).
#include "host/ui/ui_plugin.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "host/model/loader.hpp"

namespace host {

std::string default_ui_server_plugin_path() {
    if (const char* env = std::getenv("DDHOST_UI_SERVER"); env && *env) return env;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kUiServerPluginFile;
    return (exe.parent_path() / kUiServerPluginFile).string();
}

const UiServerPlugin& load_ui_server_plugin(const std::string& path) {
    static std::mutex mutex;
    static const UiServerPlugin* loaded = nullptr;
    const std::lock_guard lock(mutex);
    if (loaded) return *loaded;
    const std::string what = "the browser server " + path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw LoadError(what + ": no such file (it is built beside ddhost; $DDHOST_UI_SERVER names another)");
    // A path without a slash would make the loader search the system's folders. Loaded for good:
    // its code runs on threads until the program ends.
    const std::string load_path = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = ::dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = ::dlerror();
        throw LoadError(what + ": cannot load: " + (err ? err : "unknown error"));
    }
    using Entry = const UiServerPlugin* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kUiServerPluginEntry));
    const UiServerPlugin* plugin = entry ? entry() : nullptr;
    if (!plugin) {
        ::dlclose(handle);
        throw LoadError(what + ": not the browser server (entry point " + kUiServerPluginEntry + " missing)");
    }
    if (plugin->version != kUiServerPluginVersion) {
        const int version = plugin->version;
        ::dlclose(handle);
        throw LoadError(what + ": built for another ddhost (interface " + std::to_string(version) + ", this ddhost " +
                        std::to_string(kUiServerPluginVersion) + ")");
    }
    loaded = plugin;
    return *loaded;
}

}  // namespace host
