// The stores as a library of their own (ddhost_store.so beside ddhost), which open_store() loads
// the first time a store is opened: SQLite, the PostgreSQL client and what it brings (TLS, Kerberos,
// LDAP) and libcrypto are mapped by the commands that keep records alone, not by every command.
#pragma once

#include <string>

#include "host/store/store.hpp"

namespace host::store {

// What the library offers. `version` changes whenever this table or a type it passes changes, so
// that a library of another build is refused instead of called.
struct StorePlugin {
    int version;
    // open_store() itself: a new store the caller owns (delete through Store's destructor).
    Store* (*open)(const std::string& file_or_url, OpenMode mode);
};

inline constexpr int kStorePluginVersion = 1;
// The library's one entry point: extern "C" const StorePlugin* ddhost_store_plugin().
inline constexpr const char* kStorePluginEntry = "ddhost_store_plugin";
inline constexpr const char* kStorePluginFile = "ddhost_store.so";

// The library used: $DDHOST_STORE_LIBRARY, else the file beside the running program.
std::string default_store_plugin_path();

// What open_store() does, in the library: the store a file or URL names.
std::unique_ptr<Store> open_backend(const std::string& file_or_url, OpenMode mode);

}  // namespace host::store
