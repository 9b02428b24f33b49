// Running method bodies against scripted runtimes, and building the call sequences they are
// expected to produce.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/scripted_runtime.hpp"
#include "support/test_model.hpp"

namespace test {

using Calls = std::vector<std::string>;

// An expected call sequence. Exchanges are followed by the abort check's read of `Aborted`.
class Seq {
public:
    Seq& operator<<(std::string line) {
        calls_.push_back(std::move(line));
        return *this;
    }
    Seq& operator<<(const Seq& more) {
        calls_.insert(calls_.end(), more.calls_.begin(), more.calls_.end());
        return *this;
    }
    Seq& trans(int command, int transaction) {
        return *this << "SendCommandTrans(" + std::to_string(command) + ", " + std::to_string(transaction) + ")"
                     << "Aborted()";
    }
    Seq& send(int command) { return *this << "SendCommand(" + std::to_string(command) + ")" << "Aborted()"; }
    Seq& save() { return *this << "SaveValues()"; }
    Seq& assign_int(const std::string& n, long v) { return *this << "AssignInt(" + n + ", " + std::to_string(v) + ")"; }
    Seq& assign_long(const std::string& n, long v) {
        return *this << "AssignLong(" + n + ", " + std::to_string(v) + ")";
    }
    Seq& read_int(const std::string& n) { return *this << "IntValue(" + n + ")"; }
    operator Calls() const { return calls_; }
    const Calls& calls() const { return calls_; }

private:
    Calls calls_;
};

class MethodRunTest : public ::testing::Test {
protected:
    TestModel m;
    ScriptedComponentModel host;
    ddk::MethodContextPtr context = std::make_shared<ddk::MethodContext>();

    void run(const std::string& name, bool in_abort = false) {
        m.model->ExecuteMethodBody(*m.kernel, host, name, context, in_abort);
    }
    void set(const std::string& name, ddk::Value v) { host.set(name, std::move(v)); }
    void prepare(const std::string& name, std::function<void(ScriptedRuntime&)> f) {
        host.prepare[name] = std::move(f);
    }
    // The calls of the first runtime created (the method that was run).
    const Calls& calls() { return host.runtime(0).calls; }
    std::string value(const std::string& name) const { return host.value(name); }

    // The values assigned to one variable, in order, by one kind of assignment.
    static std::vector<std::string> assigned(const Calls& calls, const std::string& op, const std::string& name) {
        std::vector<std::string> out;
        const std::string prefix = op + "(" + name + ", ";
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size(), c.size() - prefix.size() - 1));
        return out;
    }
    static std::size_t count_prefix(const Calls& calls, const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }
};

}  // namespace test
