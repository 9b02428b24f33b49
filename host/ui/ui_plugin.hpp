// The browser application's HTTP server as a library of its own (ddhost_ui_server.so beside ddhost),
// which `ddhost ui` loads when it starts: the HTTP library and what it brings (TLS, compression) are
// mapped by that command alone, not by every command of the program. The library holds the server
// (ui_server.cpp) and the page's files; the API it serves (UiApi) and everything below it stay in the
// program, whose symbols the library uses (the program exports them), so both share one interruption
// flag, one session and one set of types.
#pragma once

#include <memory>
#include <string>

#include "host/ui/ui_server.hpp"

namespace host {

// A server made by the library: UiServer behind calls the program can make without linking it.
class UiServerHandle {
public:
    virtual ~UiServerHandle() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual int port() const = 0;
    virtual std::string url() const = 0;
};

// What the library offers. `version` changes whenever this table or a type it passes changes, so
// that a library of another build is refused instead of called.
struct UiServerPlugin {
    int version;
    // check_server_options: UsageError for options the server would refuse.
    UiListen (*check_options)(const UiServerOptions& options);
    // UiServer's constructor: UsageError for an address it may not or cannot bind.
    std::unique_ptr<UiServerHandle> (*make_server)(UiApi& api, const UiServerOptions& options);
};

inline constexpr int kUiServerPluginVersion = 2;
// The library's one entry point: extern "C" const UiServerPlugin* ddhost_ui_server_plugin().
inline constexpr const char* kUiServerPluginEntry = "ddhost_ui_server_plugin";
inline constexpr const char* kUiServerPluginFile = "ddhost_ui_server.so";

// The library the program uses: $DDHOST_UI_SERVER, else the file beside the running program.
std::string default_ui_server_plugin_path();

// Loads the library (once; it stays loaded) and returns its table; throws LoadError with a one-line
// reason when the file is missing, cannot be loaded or is not the server of this build.
const UiServerPlugin& load_ui_server_plugin(const std::string& path = default_ui_server_plugin_path());

}  // namespace host
