#include "host/plant/jobs.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "host/plant/connections.hpp"

namespace host::plant {

void parallel_for(std::size_t count, int jobs, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    const auto n = std::min(static_cast<std::size_t>(std::max(jobs, 1)), count);
    if (n <= 1) {
        worker();
        return;
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
}

void for_each_device(const std::vector<store::DeviceRecord>& devices, int jobs,
                     const std::function<void(const store::DeviceRecord&)>& work) {
    // Groups in the order their first device comes.
    std::vector<std::vector<const store::DeviceRecord*>> groups;
    std::map<std::string, std::size_t> by_line;
    for (const auto& d : devices) {
        std::string line;
        try {
            line = line_of(parse_location(d.connection).url);
        } catch (const std::exception&) {
            // An unreadable location is the work's to report.
        }
        if (line.empty()) {
            groups.push_back({&d});
            continue;
        }
        auto [it, fresh] = by_line.try_emplace(line, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(&d);
    }
    parallel_for(groups.size(), jobs, [&](std::size_t g) {
        for (const auto* d : groups[g]) work(*d);
    });
}

}  // namespace host::plant
