// The browser API's state (see ui_api.hpp): the device, the data set and the job, with the locks
// that guard them. The routes (ui_api.cpp) take the locks; the views (ui_views.cpp) read under them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/ui/ui_api.hpp"
#include "host/views/json_view.hpp"
#include "host/workflows/command_index.hpp"
#include "host/workflows/dataset.hpp"

namespace host {

using UiClock = std::chrono::steady_clock;

// An answer other than success, with its HTTP status.
class UiRefusal : public std::runtime_error {
public:
    UiRefusal(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

// Long work under way or done: its texts, its question, its progress and how it ended.
struct UiJob {
    int id = 0;
    std::string kind;
    std::string title;
    std::string state = "running";  // running, question, done, failed
    std::vector<std::string> texts;
    std::string prompt;
    std::optional<bool> answer;
    std::size_t done = 0, total = 0;
    std::string what;
    Json result = Json::object();
    std::string error;
    int version = 0;  // moves on with every change, for a request that waits for one
    bool finished() const { return state == "done" || state == "failed"; }
};

struct UiApi::State {
    UiApiOptions options;
    // The device: its model and session, used under device_mutex.
    std::unique_ptr<DeviceModel> online;
    std::unique_ptr<Session> session;
    std::unique_ptr<CommandIndex> index;
    std::timed_mutex device_mutex;
    std::map<std::string, UiClock::time_point> read_at;
    UiClock::time_point started = UiClock::now();
    std::optional<UiClock::time_point> last_sample;
    // The data set and its model, used under data_mutex (taken after device_mutex when both are).
    std::mutex data_mutex;
    std::unique_ptr<DeviceModel> offline;
    std::optional<DataSet> data;
    std::string data_path;  // the file changes are saved to; empty for a set loaded through the page
    std::string data_name;
    std::vector<std::string> data_notes;
    // The job.
    std::mutex job_mutex;
    std::condition_variable job_cv;
    std::shared_ptr<UiJob> job;
    std::thread job_thread;
    int next_job = 1;
    bool closing = false;
    bool interrupted_by_us = false;
    // A table came in this session from the device (read) or from the user (imported, kept in
    // the data set): the first that a table write may send.
    std::atomic<bool> table_known{false};
    // The plant: the unique id of the device the window works on (from the identity its session
    // read; empty without a device), under plant_mutex, and the id the audit trail knows this
    // browser session by (never its token).
    std::mutex plant_mutex;
    std::string window_uid;
    std::string audit_session;
    // Opens the window's device again (after a device of its line could not be opened in its place).
    std::function<std::unique_ptr<Session>(DeviceModel&)> reopen;
};

// The device's session; 503 when the server works on a data set only.
inline Session& need_session(UiApi::State& ui) {
    if (!ui.session) throw UiRefusal(503, "no device: the server works on a data set only");
    return *ui.session;
}
// The data set's model; 409 when no data set is loaded.
inline DeviceModel& need_offline(UiApi::State& ui) {
    if (!ui.offline || !ui.data) throw UiRefusal(409, "no data set is loaded");
    return *ui.offline;
}

}  // namespace host
