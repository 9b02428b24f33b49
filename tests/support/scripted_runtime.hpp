// A scripted method runtime and a component model that hands such runtimes out.
//
// The runtime records every call in order as one line, "Op(arg, arg)" (floats in their shortest
// exact form, prompts as they were passed), answers reads from a value map shared by all runtimes
// of one model, and writes assignments back into that map. Exchanges (sends, acknowledges and
// response displays) are numbered from 0 per runtime; each can be scripted to abort the run, to
// answer with a response code (for a send with status) or to store reply values. `Aborted` stays
// true once an exchange set it; `AbortMethods` are the names added with `AddAbortMethod`.
#pragma once

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ddk/services.hpp"
#include "host/model/kernel.hpp"
#include "host/model/registry.hpp"

namespace test {

inline std::string number_text(float v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

inline std::string value_text(const ddk::Value& v) {
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return number_text(static_cast<float>(v.as_real()));
    if (v.is_text()) return v.as_text();
    return v.is_null() ? "null" : "empty";
}

using Values = std::map<std::string, ddk::Value>;

// What one exchange does.
struct Exchange {
    bool aborts = false;
    std::uint8_t response_code = 0;             // byte 0 of the status bytes of a send with status
    std::map<std::string, ddk::Value> reply{};  // values the exchange stores
};

class ScriptedRuntime final : public ddk::MethodRuntime {
public:
    ScriptedRuntime(std::string name, std::shared_ptr<Values> values, std::vector<std::string>* joint_log)
        : name(std::move(name)), values(std::move(values)), joint_log_(joint_log) {}

    const std::string name;
    std::shared_ptr<Values> values;
    std::vector<std::string> calls;
    std::map<int, Exchange> script;          // by exchange number
    std::vector<std::string> abort_methods;  // what `AbortMethods` answers, in order
    std::vector<Values> at_exchange;         // the value map as each exchange found it
    bool aborted = false;
    int exchanges = 0;

    // Scripting.
    ScriptedRuntime& abort_at(int exchange) {
        script[exchange].aborts = true;
        return *this;
    }
    ScriptedRuntime& reply_at(int exchange, const std::string& variable, ddk::Value v) {
        script[exchange].reply[variable] = std::move(v);
        return *this;
    }
    ScriptedRuntime& abort_every_exchange() {
        abort_all_ = true;
        return *this;
    }

    std::int16_t IntValue(const std::string& n) override {
        log("IntValue(" + n + ")");
        return static_cast<std::int16_t>(number(n));
    }
    std::int32_t LongValue(const std::string& n) override {
        log("LongValue(" + n + ")");
        return static_cast<std::int32_t>(number(n));
    }
    double FloatValue(const std::string& n) override {
        log("FloatValue(" + n + ")");
        return number(n);
    }
    bool AssignInt(const std::string& n, std::int16_t v) override {
        log("AssignInt(" + n + ", " + std::to_string(v) + ")");
        (*values)[n] = ddk::Value(static_cast<int>(v));
        return true;
    }
    bool AssignLong(const std::string& n, std::int32_t v) override {
        log("AssignLong(" + n + ", " + std::to_string(v) + ")");
        (*values)[n] = ddk::Value(static_cast<long long>(v));
        return true;
    }
    bool AssignFloat(const std::string& n, float v) override {
        log("AssignFloat(" + n + ", " + number_text(v) + ")");
        (*values)[n] = ddk::Value(static_cast<double>(v));
        return true;
    }
    bool AssignVariable(const std::string& destination, const std::string& source) override {
        log("AssignVariable(" + destination + ", " + source + ")");
        auto it = values->find(source);
        (*values)[destination] = it == values->end() ? ddk::Value() : it->second;
        return true;
    }
    std::int32_t SaveValues() override {
        log("SaveValues()");
        return 0;
    }

    std::int32_t SendCommand(std::int32_t command) override {
        log("SendCommand(" + std::to_string(command) + ")");
        exchange();
        return 0;
    }
    std::int32_t SendCommandTrans(std::int32_t command, std::int32_t transaction) override {
        log("SendCommandTrans(" + std::to_string(command) + ", " + std::to_string(transaction) + ")");
        exchange();
        return 0;
    }
    std::int32_t SendWithStatus(std::int32_t command, ddk::StatusBytes& status) override {
        log("SendWithStatus(" + std::to_string(command) + ", size " + std::to_string(status.Size()) + ")");
        const Exchange e = exchange();
        if (status.Size() > 0) status.bytes[0] = e.response_code;
        return 0;
    }
    void DisplayResponseStatus(std::int32_t command, std::int32_t response_code) override {
        log("DisplayResponseStatus(" + std::to_string(command) + ", " + std::to_string(response_code) + ")");
        exchange();
    }
    void SetPromptValues(std::shared_ptr<std::vector<std::string>> list) override {
        if (!list) throw std::invalid_argument("SetPromptValues without a list");
        log("SetPromptValues(" + std::to_string(list->size()) + " values)");
    }
    std::int32_t Acknowledge(const std::string& prompt, std::int16_t zero) override {
        log("Acknowledge(" + prompt + ", " + std::to_string(zero) + ")");
        prompts.push_back(prompt);
        exchange();
        return 0;
    }
    std::vector<std::string> prompts;

    void SetCommStatusHandling(std::int32_t mask, std::int32_t action) override {
        log("SetCommStatusHandling(" + std::to_string(mask) + ", " + std::to_string(action) + ")");
    }
    void SetDeviceStatusHandling(std::int32_t mask, std::int32_t action) override {
        log("SetDeviceStatusHandling(" + std::to_string(mask) + ", " + std::to_string(action) + ")");
    }
    void SetXmtrDeviceStatusHandling(std::int32_t mask, std::int32_t action) override {
        log("SetXmtrDeviceStatusHandling(" + std::to_string(mask) + ", " + std::to_string(action) + ")");
    }
    void SetAllResponseCodesHandling(std::int32_t action) override {
        log("SetAllResponseCodesHandling(" + std::to_string(action) + ")");
    }
    void SetXmtrAllResponseCodesHandling(std::int32_t action) override {
        log("SetXmtrAllResponseCodesHandling(" + std::to_string(action) + ")");
    }
    void SetNoDeviceHandling(std::int32_t action) override {
        log("SetNoDeviceHandling(" + std::to_string(action) + ")");
    }

    bool AddAbortMethod(const std::string& method) override {
        log("AddAbortMethod(" + method + ")");
        abort_methods.push_back(method);
        return true;
    }
    bool Aborted() override {
        log("Aborted()");
        return aborted;
    }
    std::vector<ddk::ItemRefPtr> AbortMethods() override {
        log("AbortMethods()");
        std::vector<ddk::ItemRefPtr> refs;
        for (const auto& m : abort_methods) refs.push_back(ddk::make_ref(m, ddk::kMethod));
        return refs;
    }

private:
    void log(std::string line) {
        if (joint_log_) joint_log_->push_back(name + ": " + line);
        calls.push_back(std::move(line));
    }
    double number(const std::string& n) const {
        auto it = values->find(n);
        return it == values->end() ? 0.0 : it->second.number();
    }
    Exchange exchange() {
        Exchange e;
        if (auto it = script.find(exchanges); it != script.end()) e = it->second;
        ++exchanges;
        at_exchange.push_back(*values);
        for (const auto& [variable, v] : e.reply) (*values)[variable] = v;
        if (e.aborts || abort_all_) aborted = true;
        return e;
    }

    std::vector<std::string>* joint_log_;
    bool abort_all_ = false;
};

// A component model whose `CreateMethodRuntime` hands out scripted runtimes sharing one value
// map, records each created runtime (with the context object it was given) and prepares it with
// the test's script for that method name before the body uses it.
class ScriptedComponentModel final : public ddk::IComponentModel {
public:
    host::Registry registry;
    host::DiagnosticsLog diagnostics;
    std::shared_ptr<Values> values = std::make_shared<Values>();
    std::vector<std::shared_ptr<ScriptedRuntime>> created;
    std::vector<ddk::MethodContextPtr> contexts;
    std::vector<std::string> joint_log;  // every call of every runtime, "method: call"
    std::map<std::string, std::function<void(ScriptedRuntime&)>> prepare;

    ddk::ItemRegistry& Registry() override { return registry; }
    ddk::DiagnosticsSink& Diagnostics() override { return diagnostics; }
    ddk::MethodRuntimePtr CreateMethodRuntime(ddk::MethodContextPtr Obj, const std::string& name) override {
        auto rt = std::make_shared<ScriptedRuntime>(name, values, &joint_log);
        if (auto it = prepare.find(name); it != prepare.end()) it->second(*rt);
        created.push_back(rt);
        contexts.push_back(std::move(Obj));
        return rt;
    }

    void set(const std::string& name, ddk::Value v) { (*values)[name] = std::move(v); }
    std::string value(const std::string& name) const {
        auto it = values->find(name);
        return it == values->end() ? "empty" : value_text(it->second);
    }
    std::vector<std::string> created_names() const {
        std::vector<std::string> out;
        for (const auto& rt : created) out.push_back(rt->name);
        return out;
    }
    ScriptedRuntime& runtime(std::size_t i = 0) { return *created.at(i); }
};

}  // namespace test
