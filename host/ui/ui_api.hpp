// The browser application's JSON API over one device session (and one data set), independent of
// HTTP: a request is a method, a path, query parameters and a body; the answer a status and a body.
// Every operation goes through the same host calls as the command-line tool. Requests that use the
// device are serialised; long work (methods, writes, table transfers, upload, download) runs as a
// job on its own thread, whose prompts are answered through further requests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/link/session.hpp"
#include "host/plant/connections.hpp"
#include "host/store/store.hpp"

namespace host {

struct UiApiOptions {
    std::string component;      // the component library; empty for the default
    std::string device = "sim";  // a device URL; empty: no device, the data set only
    SessionOptions session;
    std::vector<std::string> faults;  // simulator fault rules
    // Opens the device as the caller opens it for its other commands; when set, it replaces
    // `device`, `session` and `faults` (`device` still names the device to the page).
    std::function<std::unique_ptr<Session>(DeviceModel&)> open;
    std::string dataset;              // a data set file to work on (changes are saved to it)
    std::string language;             // texts in this language; empty: the browser's
    // The plant (its inventory, each device's versions and audit trail): opens a connection of
    // its own to the plant store for each request that needs it (throws store::StoreError).
    // Without it the plant's requests are answered 503.
    std::function<std::unique_ptr<store::Store>()> open_store;
    // How a device of the inventory is reached, to open it in the window (and restore or compare
    // with it there). Without open_session the window stays on the device it was started on.
    plant::Connector connector;
};

struct ApiRequest {
    std::string method;  // GET, POST
    std::string path;    // "/api/menu"
    std::map<std::string, std::string> query;
    std::string body;
};

struct ApiResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string filename;  // set: offered to the browser as a file to save
};

// A request the API answers: its method and its path, "{id}" standing for a job's number. The
// server checks every request of /api/ alike; this list is what the API dispatches on (a request
// that is not in it is answered 404), so a check made against every entry covers every route.
struct UiRoute {
    const char* method;
    const char* path;
};
const std::vector<UiRoute>& ui_routes();
// The route a request is, or nullptr.
const UiRoute* ui_find_route(const std::string& method, const std::string& path);

class UiApi {
public:
    // Loads the component, opens and identifies the device, loads the data set. Throws as
    // host::open_session and host::load_dataset do.
    explicit UiApi(UiApiOptions options);
    ~UiApi();
    UiApi(const UiApi&) = delete;
    UiApi& operator=(const UiApi&) = delete;

    ApiResponse handle(const ApiRequest& request);

    // Ends the work under way: a waiting prompt is answered No, a running job is asked to stop
    // (as a stop signal asks a command) and waited for; then the session is closed.
    void shutdown();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace host
