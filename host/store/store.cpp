#include "host/store/store.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "host/store/sqlite_store.hpp"

namespace host::store {

std::unique_ptr<Store> open_store(const std::string& file_or_url) { return open_store(file_or_url, OpenMode::Create); }

std::unique_ptr<Store> open_store(const std::string& file_or_url, OpenMode mode) {
    const std::string& s = file_or_url;
    if (s.empty()) throw StoreError("no store named: give a file or a postgresql:// URL", StoreError::Kind::Usage);
    if (const auto colon = s.find("://"); colon != std::string::npos) {
        const std::string scheme = s.substr(0, colon);
        throw StoreError("unknown kind of store '" + scheme + "://': give a file or a postgresql:// URL",
                         StoreError::Kind::Usage);
    }
    const std::string path = s.starts_with("sqlite:") ? s.substr(7) : s;
    if (mode == OpenMode::Existing && !path.empty() && ::access(path.c_str(), F_OK) != 0)
        throw StoreError("no store " + path + " (nothing recorded there yet?)", StoreError::Kind::Usage);
    return open_sqlite_store(path);
}

std::string default_store() {
    if (const char* db = std::getenv("DDHOST_DB"); db && *db) return db;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::string(data) + "/ddhost/plant.db";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    if (home.empty()) throw StoreError("no place for the plant store: set DDHOST_DB or HOME, or give --db", StoreError::Kind::Usage);
    return home + "/.local/share/ddhost/plant.db";
}

}  // namespace host::store
