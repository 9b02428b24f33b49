// The entry point of the browser server's library (ddhost_ui_server.so): the server, behind the
// table the program calls through (see ui_plugin.hpp). Compiled into that library alone.
#include "host/ui/ui_plugin.hpp"

namespace host {

namespace {

class PluginServer final : public UiServerHandle {
public:
    PluginServer(UiApi& api, const UiServerOptions& options) : server_(api, options) {}
    void start() override { server_.start(); }
    void stop() override { server_.stop(); }
    int port() const override { return server_.port(); }
    std::string url() const override { return server_.url(); }

private:
    UiServer server_;
};

std::unique_ptr<UiServerHandle> make_server(UiApi& api, const UiServerOptions& options) {
    return std::make_unique<PluginServer>(api, options);
}

constexpr UiServerPlugin kPlugin{kUiServerPluginVersion, &check_server_options, &make_server};

}  // namespace

}  // namespace host

extern "C" __attribute__((visibility("default"))) const host::UiServerPlugin* ddhost_ui_server_plugin() {
    return &host::kPlugin;
}
