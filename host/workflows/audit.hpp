// The audit trail of the writes a host sends to a device. A recorder watches a session: before a
// command that changes the device goes out, every variable it carries is recorded as pending (the
// value the device last gave for it, the value sent); only once those records are stored is the
// command sent. When the operation the write belongs to ends (a set, a download, a table transfer,
// a method run), each variable written is read back from the device and its completion record names
// the pending one with the value read back and the outcome: "done" when the device holds what was
// sent, "refused" when the device answered with an error, "failed" when it holds something else or
// did not answer, "interrupted" when the user stopped the operation.
//
// Without a recorder on the session, writes go on unrecorded (the library used without a store).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/link/interrupt.hpp"
#include "host/link/session.hpp"
#include "host/store/store.hpp"

namespace host {

class CommandIndex;

// Who writes, from where.
struct AuditContext {
    std::string user;     // operating-system user
    std::string host;     // workstation
    std::string session;  // the browser session's id (never its token); empty from the command line
};
// This process's user (the password database, else $USER) and host name.
AuditContext audit_context();
// A new id for a browser session: "ui-" and 12 hexadecimal digits from the system's random source.
std::string new_audit_session_id();

// The device's unique id "MMMM-TTTT-IIIIII": manufacturer, expanded device type and device id in
// hexadecimal (a HART 5 device's expanded type is its manufacturer and device type bytes).
std::string device_uid(const DeviceIdentity& identity);

// A write not sent because its audit record could not be stored.
class AuditError : public WorkflowError {
public:
    using WorkflowError::WorkflowError;
};

// The store a recorder appends to, opened the first time a record is written (a command that
// writes nothing never opens it). Throws store::StoreError when it cannot be opened.
using AuditStoreOpener = std::function<store::Store&()>;

class AuditRecorder final : public WriteObserver {
public:
    AuditRecorder(DeviceModel& model, Session& session, AuditStoreOpener store, AuditContext context);
    ~AuditRecorder() override;

    // Watches the session's writes from now on (the session keeps the recorder).
    static std::shared_ptr<AuditRecorder> attach(DeviceModel& model, Session& session, AuditStoreOpener store,
                                                 AuditContext context);

    AuditContext& context() { return context_; }
    // Told a completion record that could not be stored (the write itself went out).
    void on_problem(std::function<void(const std::string&)> f) { problem_ = std::move(f); }

    // The two records of a write. `pending` stores the record before the write and returns its
    // seq (throws AuditError when it cannot be stored); `complete` stores the completion naming it.
    std::int64_t pending(const std::string& variable, const std::string& before, const std::string& written);
    void complete(std::int64_t id, const std::string& read_back, const std::string& outcome);

    // An operation ("set", "download", "table", "method"): the writes between begin and end are
    // completed at its end, after the device was read back. Operations nest; the outermost counts.
    enum class Ending { Normal, Failed, Interrupted };
    void begin(const std::string& action);
    void end(Ending ending) noexcept;

    void before_write(const CommandPlan& plan) override;
    void after_write(const CommandPlan& plan, const Exchange* exchange) noexcept override;
    void replied(const Exchange& exchange) noexcept override;

    // Whether the device gave a value of the variable in this session (the value a pending record
    // names as the one before the write).
    bool has_seen(const std::string& variable) const { return seen_.count(variable) != 0; }

    // A value as the trail records it: text with its unit; an access code is not written down.
    std::string value_text(const std::string& variable, const ddk::Value& value);

private:
    struct Open {
        std::int64_t id = 0;
        std::string variable;
        ddk::Value written;
        bool answered = false;  // a reply came back
        bool refused = false;   // with an error response code
        bool command = false;   // a command that carries no value, recorded by its name
    };
    store::Store& store();
    void settle_open(Open& open, Ending ending, const std::optional<ddk::Value>& now);
    void say(const std::string& line) noexcept;

    DeviceModel& model_;
    Session& session_;
    AuditStoreOpener open_store_;
    store::Store* store_ = nullptr;
    AuditContext context_;
    std::unique_ptr<CommandIndex> index_;
    std::function<void(const std::string&)> problem_;
    int depth_ = 0;
    bool interrupted_ = false;
    std::string action_;
    std::string tag_;
    std::map<std::string, ddk::Value> seen_;                 // the device's last value of each variable
    std::map<std::int64_t, store::AuditRecord> pending_;     // pending records not yet completed
    std::vector<Open> open_;                                 // writes of the operation under way
    std::vector<Open> in_flight_;                            // the write being sent
};

// A command sent by its number without the description (`ddhost frame --raw --send`). Whether the
// host knows it to read only: a universal or common-practice command (below 128) that the
// description's command table has and reads with. A device-specific command means what its own
// device makes it mean, and a command the table does not have is not known: both count as writes.
bool raw_command_reads_only(DeviceModel& model, std::uint8_t command);

// The two records of a raw command that may write. `pending` stores the record that announces it
// (the action "frame", the variable "command N, data XX XX" or "command N, no data"; the values
// before and after are empty: a raw command's meaning is not known here, so nothing is read for it)
// and throws AuditError when it cannot be stored: the command is then not sent. `complete` stores
// the outcome the reply gives (nullptr: none came): "answered" (success or a warning: the device
// took it; nothing is read back), "refused" (an error response code or a communication error the
// device reported), "failed" (no reply), "interrupted"; it returns the problem when the completion
// could not be stored, else empty.
class RawFrameAudit {
public:
    RawFrameAudit(AuditStoreOpener store, AuditContext context) : open_store_(std::move(store)), context_(std::move(context)) {}
    // `what`, when given, is what the record names instead of the command's data (data that must not
    // be kept, such as a key), and `action` the work's name.
    std::int64_t pending(const hart::Frame& request, const DeviceIdentity& device, const std::string& tag,
                         const std::string& action = "frame", const std::string& what = {});
    std::string complete(const hart::Frame* reply, bool interrupted) noexcept;
    std::int64_t id() const { return record_.seq; }

private:
    AuditStoreOpener open_store_;
    AuditContext context_;
    store::AuditRecord record_;
};

// The recorder watching the session's writes, or nullptr.
AuditRecorder* audit_recorder(Session& session);

// Runs `work` as one audited operation: its writes are completed when it ends (read back, with the
// outcome its end gives them). Without a recorder on the session `work` just runs.
template <class F>
auto audited(Session& session, const std::string& action, F&& work) -> std::invoke_result_t<F&> {
    AuditRecorder* recorder = audit_recorder(session);
    if (!recorder) return work();
    recorder->begin(action);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            work();
            recorder->end(AuditRecorder::Ending::Normal);
        } else {
            auto out = work();
            recorder->end(AuditRecorder::Ending::Normal);
            return out;
        }
    } catch (const Interrupted&) {
        recorder->end(AuditRecorder::Ending::Interrupted);
        throw;
    } catch (...) {
        recorder->end(AuditRecorder::Ending::Failed);
        throw;
    }
}

}  // namespace host
