// The host's method runtime. A method run reads and assigns variables, sends commands and asks
// the user; what it assigns stays pending over the value store until it saves or ends normally,
// and is dropped when the run is aborted. Commands sent during the run are computed and encoded through the run's
// view of the values, so an index assigned and not yet saved selects its element. Reply values
// are device facts: they go to the store at once and replace pending values.
//
// A value a method reads is first read from the device when the sender says the host does not
// know it yet (see CommandSender::need); a failed read aborts the run, and an aborted run sends
// nothing more.
//
// Handling after a send, when the method set nothing else: abort on no answer, on a
// communication error and on a response code of an error kind (3 to 6, or a code the command
// does not list); go on for success, warnings and device-status bits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/model/model.hpp"

namespace host {

// What became of one command a method sent.
struct SendResult {
    enum class Kind { Reply, NoAnswer, CommunicationError } kind = Kind::Reply;
    std::int32_t response_code = 0;
    bool error_code = false;        // an error kind, or a nonzero code the command does not list
    std::string response_text;      // "response code 7 \"In write protect mode\""
    std::uint8_t comm_status = 0;   // the communication-error summary (Kind::CommunicationError)
    std::uint8_t device_status = 0;
    std::vector<std::uint8_t> data;      // the reply's data after the two status bytes
    std::vector<std::string> stored;     // variables the reply set
    std::string message;                 // why there was no usable answer
};

// Sends one command of the device description to the device.
class CommandSender {
public:
    virtual ~CommandSender() = default;
    virtual SendResult send(std::int32_t command, std::optional<std::int32_t> transaction) = 0;
    // A method is about to decide on the variable's value: a sender that can, reads it from the
    // device first when the host does not know it yet.
    virtual void need(const std::string& variable) { (void)variable; }
};

// The user's side of a run.
struct MethodCallbacks {
    // Shows a prompt and answers whether the user confirmed it.
    std::function<bool(const std::string& prompt)> acknowledge;
    // Shows a text to the user (response codes displayed by the method).
    std::function<void(const std::string& text)> display;
    // Receives one trace record per runtime call.
    std::function<void(const nlohmann::ordered_json& record)> trace;
    // Told each value a method assigns, as it assigns it (a table transfer's progress variable).
    std::function<void(const std::string& name, const ddk::Value& value)> assigned;
};

// The host's context object of one top-level method run, handed through the component to
// CreateMethodRuntime.
class MethodRun : public ddk::MethodContext {
public:
    MethodRun(DeviceModel& model, CommandSender* sender, MethodCallbacks callbacks)
        : model(model), sender(sender), callbacks(std::move(callbacks)) {}
    DeviceModel& model;
    CommandSender* sender;  // none: every send ends as "no device"
    MethodCallbacks callbacks;
    std::vector<std::string> updated;  // variables replies set during the run, first time each
    std::vector<std::pair<std::string, std::string>> aborted_runs;  // (method, why) of runs that were aborted
};

class HostMethodRuntime final : public ddk::MethodRuntime {
public:
    HostMethodRuntime(MethodRun& run, std::string method);
    ~HostMethodRuntime() override;

    std::int16_t IntValue(const std::string& name) override;
    std::int32_t LongValue(const std::string& name) override;
    double FloatValue(const std::string& name) override;
    bool AssignInt(const std::string& name, std::int16_t value) override;
    bool AssignLong(const std::string& name, std::int32_t value) override;
    bool AssignFloat(const std::string& name, float value) override;
    bool AssignVariable(const std::string& destination, const std::string& source) override;
    std::int32_t SaveValues() override;

    std::int32_t SendCommand(std::int32_t command) override;
    std::int32_t SendCommandTrans(std::int32_t command, std::int32_t transaction) override;
    std::int32_t SendWithStatus(std::int32_t command, ddk::StatusBytes& status) override;
    void DisplayResponseStatus(std::int32_t command, std::int32_t response_code) override;

    void SetPromptValues(std::shared_ptr<std::vector<std::string>> values) override;
    std::int32_t Acknowledge(const std::string& prompt, std::int16_t zero) override;

    void SetCommStatusHandling(std::int32_t mask, std::int32_t action) override;
    void SetDeviceStatusHandling(std::int32_t mask, std::int32_t action) override;
    void SetXmtrDeviceStatusHandling(std::int32_t mask, std::int32_t action) override;
    void SetAllResponseCodesHandling(std::int32_t action) override;
    void SetXmtrAllResponseCodesHandling(std::int32_t action) override;
    void SetNoDeviceHandling(std::int32_t action) override;

    bool AddAbortMethod(const std::string& name) override;
    bool Aborted() override;
    std::vector<ddk::ItemRefPtr> AbortMethods() override;

    const std::string& abort_reason() const { return abort_reason_; }

private:
    // Sends and traces the send as the runtime call `op` (by default SendCommand or SendCommandTrans).
    SendResult send(std::int32_t command, std::optional<std::int32_t> transaction, const char* op = nullptr);
    void judge(std::int32_t command, const SendResult& r);
    void abort(std::string reason);
    void trace(const char* op, nlohmann::ordered_json args, nlohmann::ordered_json result);
    const ddk::Value& value(const std::string& name);

    MethodRun& run_;
    std::string method_;
    PendingValues pending_;
    bool aborted_ = false;
    std::string abort_reason_;
    std::vector<ddk::ItemRefPtr> abort_methods_;
    // Handling: per bit of the communication status, the device status and the status bytes of
    // command 48 (1 abort, 0 go on); response codes and no answer.
    std::array<int, 8> comm_ = {1, 1, 1, 1, 1, 1, 1, 1};
    std::array<int, 8> device_ = {0, 0, 0, 0, 0, 0, 0, 0};
    std::array<int, 8> xmtr_device_ = {0, 0, 0, 0, 0, 0, 0, 0};
    std::optional<int> all_codes_;
    std::optional<int> xmtr_all_codes_;
    int no_device_ = 1;
};

// How a top-level run ended.
struct MethodOutcome {
    bool completed = true;
    std::string reason;                // why it did not complete
    std::vector<std::string> updated;  // variables replies set during the run
};

// Runs a method of the component to its end: ExecuteMethodBody with a new run context.
MethodOutcome run_method(DeviceModel& model, const std::string& method, CommandSender* sender,
                         MethodCallbacks callbacks);

}  // namespace host
