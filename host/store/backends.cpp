// The store a --db value names, by its form (in the stores' library; see store_plugin.hpp).
#include <unistd.h>

#include "host/store/pg_store.hpp"
#include "host/store/sqlite_store.hpp"
#include "host/store/store_plugin.hpp"

namespace host::store {

std::unique_ptr<Store> open_backend(const std::string& file_or_url, OpenMode mode) {
    const std::string& s = file_or_url;
    if (s.empty()) throw StoreError("no store named: give a file or a postgresql:// URL", StoreError::Kind::Usage);
    if (s.starts_with("postgresql://") || s.starts_with("postgres://")) return open_pg_store(s);
    if (const auto colon = s.find("://"); colon != std::string::npos) {
        const std::string scheme = s.substr(0, colon);
        throw StoreError("unknown kind of store '" + scheme + "://': give a file or a postgresql:// URL",
                         StoreError::Kind::Usage);
    }
    // "sqlite:" is 7 characters, so "sqlite:plant.db" gives "plant.db"; a bare "sqlite:" gives an
    // empty path, which skips the existence check below.
    const std::string path = s.starts_with("sqlite:") ? s.substr(7) : s;
    // In Existing mode a path with nothing at it is refused here as a usage error, before the file
    // store is opened.
    if (mode == OpenMode::Existing && !path.empty() && ::access(path.c_str(), F_OK) != 0)
        throw StoreError("no store " + path + " (nothing recorded there yet?)", StoreError::Kind::Usage);
    return open_sqlite_store(path);
}

}  // namespace host::store
