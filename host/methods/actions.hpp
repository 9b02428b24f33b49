// The action methods of variables around the host's edits, reads and writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/methods/method_runtime.hpp"

namespace host {

enum class ActionList { PreEdit, PostEdit, PreRead, PostRead, PostWrite };

// The methods of one action list of a variable, as the component computes it now.
std::vector<std::string> action_methods(DeviceModel& model, const std::string& variable, ActionList list);

// Runs the methods of an action list in order; stops at the first that does not complete.
// Returns the outcomes of the methods that ran.
std::vector<std::pair<std::string, MethodOutcome>> run_actions(DeviceModel& model, const std::string& variable,
                                                               ActionList list, CommandSender* sender,
                                                               const MethodCallbacks& callbacks);

struct ActionsOutcome {
    bool completed = true;
    std::string reason;
    std::vector<std::pair<std::string, MethodOutcome>> methods;  // every method that ran, in order
};

// An edit: the pre-edit actions, the new value into the store, the post-edit actions in order.
// A pre-edit action that does not complete cancels the edit (the value stays as it was).
ActionsOutcome edit_variable(DeviceModel& model, const std::string& variable, ddk::Value value,
                             CommandSender* sender, const MethodCallbacks& callbacks);

// A write the host makes: `transfer`, then the post-write actions. `transfer` throws to report its
// failure; the later actions then do not run.
ActionsOutcome write_variable(DeviceModel& model, const std::string& variable, const std::function<void()>& transfer,
                              CommandSender* sender, const MethodCallbacks& callbacks);

}  // namespace host
