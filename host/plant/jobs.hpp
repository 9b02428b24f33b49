// Work on many devices at once: bounded parallel jobs, each device's work on its own session. The
// devices of one serial line share its port, so they are worked one after the other in one job;
// every other device is a job of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "host/store/store.hpp"

namespace host::plant {

// Calls `work(i)` for i in 0..count-1 on at most `jobs` threads; returns when all are done.
void parallel_for(std::size_t count, int jobs, const std::function<void(std::size_t)>& work);

// Runs `work` for every device, at most `jobs` at a time, and returns when all are done. `work` is
// called from worker threads; it reports its own failures (an exception out of it is a fault of
// the caller and ends the program).
void for_each_device(const std::vector<store::DeviceRecord>& devices, int jobs,
                     const std::function<void(const store::DeviceRecord&)>& work);

}  // namespace host::plant
