// The entry point of the stores' library (ddhost_store.so; see store_plugin.hpp). Compiled into
// that library alone.
#include "host/store/store_plugin.hpp"

namespace host::store {

namespace {

Store* open(const std::string& file_or_url, OpenMode mode) { return open_backend(file_or_url, mode).release(); }

constexpr StorePlugin kPlugin{kStorePluginVersion, &open};

}  // namespace

}  // namespace host::store

extern "C" __attribute__((visibility("default"))) const host::store::StorePlugin* ddhost_store_plugin() {
    return &host::store::kPlugin;
}
