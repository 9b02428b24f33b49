// What the host's workflows share: their error and the callbacks through which they tell their
// user what happens.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "host/link/interrupt.hpp"
#include "host/methods/method_runtime.hpp"

namespace host {

// What a workflow tells its user while it runs.
struct WorkflowCallbacks {
    MethodCallbacks method;                                  // prompts and texts of the methods it runs
    std::function<void(std::size_t done, std::size_t total, const std::string& what)> progress;
    std::function<void(const std::string& line)> note;       // refused writes and other remarks
};

}  // namespace host
