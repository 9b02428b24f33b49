// One run of a method body: the runtime the body obtained for itself, and the abort check that
// follows every exchange with the device or the user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ddk/services.hpp"

namespace dd::methods {

// Runs the body of the named method; a name without a body does nothing. Abort methods are run
// through this with `in_abort` true.
void execute_method_body(ddk::IKernel& kernel, ddk::IComponentModel& model, const std::string& name,
                         ddk::MethodContextPtr& obj, bool in_abort);

class MethodRun {
    ddk::MethodRuntimePtr runtime_;  // keeps `rt` alive for the run

public:
    // Obtains the run's runtime from the component model under the method's name.
    MethodRun(ddk::IKernel& kernel, ddk::IComponentModel& model, const std::string& name, ddk::MethodContextPtr& obj,
              bool in_abort);
    MethodRun(const MethodRun&) = delete;
    MethodRun& operator=(const MethodRun&) = delete;

    // The abort check. True: the body goes on. False: the run has to stop; the registered abort
    // methods have already run (in their order, each with its own runtime) and the body must
    // return at once. A run that is itself an abort method always goes on.
    bool go_on();

    // Exchanges followed by the abort check; each returns what `go_on` returns.
    bool send_command(std::int32_t command);
    bool send_command_trans(std::int32_t command, std::int32_t transaction);
    bool send_with_status(std::int32_t command, ddk::StatusBytes& status);
    bool display_response_status(std::int32_t command, std::int32_t response_code);
    bool acknowledge(const std::string& prompt);

    ddk::MethodRuntime& rt;

private:
    ddk::IKernel& kernel_;
    ddk::IComponentModel& model_;
    ddk::MethodContextPtr& obj_;
    bool in_abort_;
};

// The width of an integer assignment: `AssignInt` (16 bits) or `AssignLong` (32 bits).
enum class Width { Int, Long };
void assign(ddk::MethodRuntime& rt, Width width, const std::string& name, std::int32_t value);

// One pass over the 32 points of the linearisation table (device indexes 212 to 243). For each
// index: `Lin2index` is assigned (saved first when `save_index`), the point is sent with
// transaction 2 of `command` (174 reads, 175 writes) and checked, and the progress
// index − `progress_base` is assigned and saved. False when the run was aborted.
struct TablePass {
    std::int32_t command;
    Width index_width;
    bool save_index;
    Width progress_width;
    std::int32_t progress_base;
};
bool run_table_pass(MethodRun& r, const TablePass& pass);

// The method bodies of one group, by method name.
struct Body {
    std::string_view name;
    void (*run)(MethodRun&);
};
std::span<const Body> edit_action_bodies();
std::span<const Body> device_state_bodies();
std::span<const Body> table_transfer_bodies();

// Variable names shared by several groups.
inline const std::string kStatusCallback = "StatusCallback_StdLin";
inline const std::string kProgressCallback = "ProgressCallback_StdLin";
inline const std::string kLin2index = "Lin2index";
inline const std::string kVariableArrayIndex = "variable_array_index";

}  // namespace dd::methods
