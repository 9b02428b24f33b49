/*
 * Runs method bodies found by name and puts an abort check after each runtime exchange. A
 * MethodRun holds the runtime the component model creates for one run. Its send and acknowledge
 * wrappers call rt and then go_on. Once the runtime reports an abort, go_on runs the registered
 * abort methods with in_abort set and tells the body to stop. run_table_pass sweeps the table
 * indexes through these wrappers.
 */
#include "methods/run.hpp"

#include <stdexcept>

#include "component/procedures.hpp"

namespace dd::methods {

void execute_method_body(ddk::IKernel& kernel, ddk::IComponentModel& model, const std::string& name,
                         ddk::MethodContextPtr& obj, bool in_abort) {
    const auto& bodies = method_bodies();
    auto it = bodies.find(name);
    if (it == bodies.end()) return;
    it->second(kernel, model, name, obj, in_abort);
}

// Members initialise in declaration order, so runtime_ is set before rt binds to it; a null
// runtime throws std::runtime_error naming the method instead.
MethodRun::MethodRun(ddk::IKernel& kernel, ddk::IComponentModel& model, const std::string& name,
                     ddk::MethodContextPtr& obj, bool in_abort)
    : runtime_(model.CreateMethodRuntime(obj, name)),
      rt(runtime_ ? *runtime_ : throw std::runtime_error("no method runtime for '" + name + "'")),
      kernel_(kernel),
      model_(model),
      obj_(obj),
      in_abort_(in_abort) {}

bool MethodRun::go_on() {
    if (!rt.Aborted() || in_abort_) return true;
    // Abort bodies run with in_abort true, so their own checks always go on and never start abort
    // methods again.
    for (const auto& ref : rt.AbortMethods()) execute_method_body(kernel_, model_, ref->Name, obj_, true);
    return false;
}

bool MethodRun::send_command(std::int32_t command) {
    rt.SendCommand(command);
    return go_on();
}

bool MethodRun::send_command_trans(std::int32_t command, std::int32_t transaction) {
    rt.SendCommandTrans(command, transaction);
    return go_on();
}

bool MethodRun::send_with_status(std::int32_t command, ddk::StatusBytes& status) {
    rt.SendWithStatus(command, status);
    return go_on();
}

bool MethodRun::display_response_status(std::int32_t command, std::int32_t response_code) {
    rt.DisplayResponseStatus(command, response_code);
    return go_on();
}

bool MethodRun::acknowledge(const std::string& prompt) {
    rt.Acknowledge(prompt, 0);
    return go_on();
}

void assign(ddk::MethodRuntime& rt, Width width, const std::string& name, std::int32_t value) {
    // Int casts the value to 16 bits; indexes 212 to 243 and progress 1 to 32 fit.
    if (width == Width::Int)
        rt.AssignInt(name, static_cast<std::int16_t>(value));
    else
        rt.AssignLong(name, value);
}

bool run_table_pass(MethodRun& r, const TablePass& pass) {
    for (std::int32_t i = 212; i <= 243; ++i) {
        assign(r.rt, pass.index_width, kLin2index, i);
        if (pass.save_index) r.rt.SaveValues();
        if (!r.send_command_trans(pass.command, 2)) return false;
        // With progress_base 211, index 212 reports 1 and index 243 reports 32; an aborted point
        // returns above before its progress is assigned.
        assign(r.rt, pass.progress_width, kProgressCallback, i - pass.progress_base);
        r.rt.SaveValues();
    }
    return true;
}

}  // namespace dd::methods
