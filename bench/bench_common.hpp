// Shared set-up of the benchmarks: the component loaded through its entry points, as ddhost loads it.
#pragma once

#include <memory>

#include "host/model/model.hpp"

namespace bench {

// A fresh, initialised model of the plug-in that sits beside the benchmarks.
inline std::unique_ptr<host::DeviceModel> load() { return host::load_model(DD_BENCH_COMPONENT); }

// Computes every registered item once, in dump order, without building any output: the work of
// `ddhost dump --json` through the component's interface. Returns the number of computations.
std::size_t compute_all(host::DeviceModel& model);

}  // namespace bench
