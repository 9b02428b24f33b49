#include "host/methods/method_runtime.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "ddk/texts.hpp"
#include "host/link/command_engine.hpp"

namespace host {

namespace {

using Json = nlohmann::ordered_json;

std::int64_t whole_number(const ddk::Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_real() && std::isfinite(v.as_real())) return static_cast<std::int64_t>(v.as_real());
    return 0;
}

template <class T>
T narrow(std::int64_t n) {
    // Wrap into the width, as a fixed-size integer of the method would hold it.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<std::uint64_t>(n)));
}


}  // namespace

HostMethodRuntime::HostMethodRuntime(MethodRun& run, std::string method) : run_(run), method_(std::move(method)) {
    run_.model.values().push_layer(&pending_);
}

HostMethodRuntime::~HostMethodRuntime() {
    run_.model.values().pop_layer(&pending_);
    if (aborted_) {
        run_.aborted_runs.emplace_back(method_, abort_reason_);
        return;
    }
    // A run that ends normally keeps what it assigned: SaveValues only makes values visible
    // earlier (the download's post hook clears DownloadActive this way).
    for (auto& [name, v] : pending_) run_.model.values().set(name, std::move(v));
}

const ddk::Value& HostMethodRuntime::value(const std::string& name) {
    // A value the host must read first and cannot: the run is aborted (at its next abort check)
    // and sends nothing more.
    if (run_.sender && !aborted_) {
        try {
            run_.sender->need(name);
        } catch (const std::exception& e) {
            abort("reading " + name + ": " + e.what());
        }
    }
    return run_.model.values().get(name);
}

void HostMethodRuntime::trace(const char* op, Json args, Json result) {
    if (!run_.callbacks.trace) return;
    run_.callbacks.trace(Json{{"method", method_}, {"op", op}, {"args", std::move(args)}, {"result", std::move(result)}});
}

std::int16_t HostMethodRuntime::IntValue(const std::string& name) {
    auto v = narrow<std::int16_t>(whole_number(value(name)));
    trace("IntValue", {name}, v);
    return v;
}

std::int32_t HostMethodRuntime::LongValue(const std::string& name) {
    auto v = narrow<std::int32_t>(whole_number(value(name)));
    trace("LongValue", {name}, v);
    return v;
}

double HostMethodRuntime::FloatValue(const std::string& name) {
    const auto& v = value(name);
    double d = v.is_number() ? v.number() : 0.0;
    trace("FloatValue", {name}, d);
    return d;
}

bool HostMethodRuntime::AssignInt(const std::string& name, std::int16_t v) {
    pending_[name] = ddk::Value(static_cast<int>(v));
    if (run_.callbacks.assigned) run_.callbacks.assigned(name, pending_[name]);
    trace("AssignInt", {name, v}, true);
    return true;
}

bool HostMethodRuntime::AssignLong(const std::string& name, std::int32_t v) {
    pending_[name] = ddk::Value(static_cast<long long>(v));
    if (run_.callbacks.assigned) run_.callbacks.assigned(name, pending_[name]);
    trace("AssignLong", {name, v}, true);
    return true;
}

bool HostMethodRuntime::AssignFloat(const std::string& name, float v) {
    pending_[name] = ddk::Value(static_cast<double>(v));
    if (run_.callbacks.assigned) run_.callbacks.assigned(name, pending_[name]);
    trace("AssignFloat", {name, v}, true);
    return true;
}

bool HostMethodRuntime::AssignVariable(const std::string& destination, const std::string& source) {
    pending_[destination] = value(source);
    if (run_.callbacks.assigned) run_.callbacks.assigned(destination, pending_[destination]);
    trace("AssignVariable", {destination, source}, true);
    return true;
}

std::int32_t HostMethodRuntime::SaveValues() {
    auto saved = std::move(pending_);
    pending_.clear();
    Json names = Json::array();
    for (auto& [name, v] : saved) {
        names.push_back(name);
        run_.model.values().set(name, std::move(v));
    }
    trace("SaveValues", Json::array(), names);
    return 0;
}

SendResult HostMethodRuntime::send(std::int32_t command, std::optional<std::int32_t> transaction, const char* op) {
    SendResult r;
    if (!run_.sender) {
        r.kind = SendResult::Kind::NoAnswer;
        r.message = "no device";
    } else if (aborted_) {
        r.kind = SendResult::Kind::NoAnswer;  // an aborted run sends nothing
        r.message = "not sent, the method is aborted";
    } else {
        r = run_.sender->send(command, transaction);
    }
    for (const auto& name : r.stored)
        if (std::find(run_.updated.begin(), run_.updated.end(), name) == run_.updated.end())
            run_.updated.push_back(name);
    judge(command, r);
    Json result{{"outcome", r.kind == SendResult::Kind::Reply ? "reply"
                            : r.kind == SendResult::Kind::NoAnswer ? "no answer"
                                                                   : "communication error"}};
    if (r.kind == SendResult::Kind::Reply) {
        result["response_code"] = r.response_code;
        result["device_status"] = r.device_status;
        result["stored"] = r.stored;
    } else if (r.kind == SendResult::Kind::CommunicationError) {
        result["comm_status"] = r.comm_status;
    }
    if (!r.message.empty()) result["message"] = r.message;
    result["aborted"] = aborted_;
    Json args{command};
    if (transaction) args.push_back(*transaction);
    trace(op ? op : transaction ? "SendCommandTrans" : "SendCommand", args, result);
    return r;
}

void HostMethodRuntime::judge(std::int32_t command, const SendResult& r) {
    auto bits_abort = [](const std::array<int, 8>& actions, std::uint8_t bits) {
        for (int b = 0; b < 8; ++b)
            if ((bits >> b) & 1 && actions[static_cast<std::size_t>(b)] == ddk::kActionAbort) return true;
        return false;
    };
    const std::string cmd = "command " + std::to_string(command);
    switch (r.kind) {
        case SendResult::Kind::NoAnswer:
            if (no_device_ == ddk::kActionAbort) abort(cmd + ": " + (r.message.empty() ? "no answer" : r.message));
            return;
        case SendResult::Kind::CommunicationError:
            if (bits_abort(comm_, r.comm_status & 0x7F) || (r.comm_status & 0x7F) == 0)
                abort(cmd + ": communication error");
            return;
        case SendResult::Kind::Reply: break;
    }
    const bool status_bytes = command == 48;
    const auto& codes = status_bytes && xmtr_all_codes_ ? xmtr_all_codes_ : all_codes_;
    if (r.response_code != 0) {
        if (codes ? *codes == ddk::kActionAbort : r.error_code) {
            abort(cmd + ": " + (r.response_text.empty() ? response_code_phrase(r.response_code, nullptr) : r.response_text));
            return;
        }
    }
    if (bits_abort(device_, r.device_status)) {
        abort(cmd + ": device status " + std::to_string(r.device_status));
        return;
    }
    if (status_bytes)
        for (std::size_t i = 0; i < r.data.size() && i < 6; ++i)
            if (bits_abort(xmtr_device_, r.data[i])) {
                abort(cmd + ": status byte " + std::to_string(i));
                return;
            }
}

void HostMethodRuntime::abort(std::string reason) {
    if (!aborted_) abort_reason_ = std::move(reason);
    aborted_ = true;
}

std::int32_t HostMethodRuntime::SendCommand(std::int32_t command) {
    send(command, std::nullopt);
    return 0;
}

std::int32_t HostMethodRuntime::SendCommandTrans(std::int32_t command, std::int32_t transaction) {
    send(command, transaction);
    return 0;
}

std::int32_t HostMethodRuntime::SendWithStatus(std::int32_t command, ddk::StatusBytes& status) {
    auto r = send(command, std::nullopt, "SendWithStatus");
    if (status.Size() < 3) status.Size(3);
    status.bytes[0] = static_cast<std::uint8_t>(r.response_code);
    status.bytes[1] = r.device_status;
    status.bytes[2] = r.comm_status;
    return 0;
}

void HostMethodRuntime::DisplayResponseStatus(std::int32_t command, std::int32_t response_code) {
    std::string text = "response code " + std::to_string(response_code);
    try {
        CommandEngine engine(run_.model);
        auto def = run_.model.compute_command(engine.command_name(std::to_string(command)));
        for (const auto& rc : def->ResponseCodes->entries)
            if (rc->Code == response_code) text = ddk::text_in(rc->Description, "en");
    } catch (const std::exception&) {
        // The code's number is shown when its text cannot be found.
    }
    if (run_.callbacks.display) run_.callbacks.display(text);
    trace("DisplayResponseStatus", {command, response_code}, text);
}

void HostMethodRuntime::SetPromptValues(std::shared_ptr<std::vector<std::string>> values) {
    trace("SetPromptValues", Json::array(), values ? values->size() : 0);
}

std::int32_t HostMethodRuntime::Acknowledge(const std::string& prompt, std::int16_t) {
    bool confirmed = run_.callbacks.acknowledge ? run_.callbacks.acknowledge(prompt) : false;
    if (!confirmed) abort("cancelled at the prompt");
    trace("Acknowledge", {prompt}, confirmed);
    return 0;
}

namespace {
void set_bits(std::array<int, 8>& actions, std::int32_t mask, std::int32_t action) {
    for (int b = 0; b < 8; ++b)
        if ((mask >> b) & 1) actions[static_cast<std::size_t>(b)] = action;
}
}  // namespace

void HostMethodRuntime::SetCommStatusHandling(std::int32_t mask, std::int32_t action) {
    set_bits(comm_, mask, action);
    trace("SetCommStatusHandling", {mask, action}, nullptr);
}

void HostMethodRuntime::SetDeviceStatusHandling(std::int32_t mask, std::int32_t action) {
    set_bits(device_, mask, action);
    trace("SetDeviceStatusHandling", {mask, action}, nullptr);
}

void HostMethodRuntime::SetXmtrDeviceStatusHandling(std::int32_t mask, std::int32_t action) {
    set_bits(xmtr_device_, mask, action);
    trace("SetXmtrDeviceStatusHandling", {mask, action}, nullptr);
}

void HostMethodRuntime::SetAllResponseCodesHandling(std::int32_t action) {
    all_codes_ = action;
    trace("SetAllResponseCodesHandling", {action}, nullptr);
}

void HostMethodRuntime::SetXmtrAllResponseCodesHandling(std::int32_t action) {
    xmtr_all_codes_ = action;
    trace("SetXmtrAllResponseCodesHandling", {action}, nullptr);
}

void HostMethodRuntime::SetNoDeviceHandling(std::int32_t action) {
    no_device_ = action;
    trace("SetNoDeviceHandling", {action}, nullptr);
}

bool HostMethodRuntime::AddAbortMethod(const std::string& name) {
    abort_methods_.push_back(ddk::make_ref(name, ddk::kMethod));
    trace("AddAbortMethod", {name}, true);
    return true;
}

bool HostMethodRuntime::Aborted() { return aborted_; }

std::vector<ddk::ItemRefPtr> HostMethodRuntime::AbortMethods() { return abort_methods_; }

ddk::MethodRuntimePtr ComponentModel::CreateMethodRuntime(ddk::MethodContextPtr Obj, const std::string& name) {
    auto* run = dynamic_cast<MethodRun*>(Obj.get());
    if (!run) throw std::runtime_error("method '" + name + "' started without a run of this host");
    return std::make_shared<HostMethodRuntime>(*run, name);
}

MethodOutcome run_method(DeviceModel& model, const std::string& method, CommandSender* sender,
                         MethodCallbacks callbacks) {
    if (!model.registry().find(method, ddk::kMethod)) throw UsageError("no method named '" + method + "'");
    auto run = std::make_shared<MethodRun>(model, sender, std::move(callbacks));
    ddk::MethodContextPtr context = run;
    auto execute = [&](const std::string& name) {
        run->aborted_runs.clear();
        model.data_model().ExecuteMethodBody(model.kernel(), model.component_model(), name, context, false);
        for (const auto& [m, why] : run->aborted_runs)
            if (m == name) return std::optional<std::string>(why);
        return std::optional<std::string>();
    };

    MethodOutcome outcome;
    if (auto why = execute(method)) {
        outcome.completed = false;
        outcome.reason = *why;
    }
    // Post-read actions of the variables the method's replies set, once per variable.
    std::set<std::string> done;
    for (std::size_t i = 0; i < run->updated.size(); ++i) {
        const std::string name = run->updated[i];
        if (!done.insert(name).second) continue;
        auto def = model.compute_variable(name);
        if (!def->PostReadActions) continue;
        for (const auto& e : def->PostReadActions->entries)
            if (e.ref) execute(e.ref->Name);
    }
    outcome.updated = run->updated;
    return outcome;
}

}  // namespace host
