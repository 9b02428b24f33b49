// Memory: the peak resident size of `ddhost dump --json` (a child process, measured through
// wait4's resource usage) and the heap in use before and after many full sweeps (mallinfo2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_common.hpp"

namespace {

void BM_DumpPeakResident(benchmark::State& state) {
    long peak_kib = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDOUT_FILENO);
            execl(DD_BENCH_DDHOST, DD_BENCH_DDHOST, "dump", "--json", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ddhost dump --json failed");
            return;
        }
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
}
BENCHMARK(BM_DumpPeakResident)->Iterations(3)->Unit(benchmark::kMillisecond);

// Heap in use after a first sweep (which builds the tables the component creates once) and after
// `range(0)` further sweeps: the difference should stay zero.
void BM_HeapGrowth(benchmark::State& state) {
    auto model = bench::load();
    model->set_value("parOperationCode", ddk::Value(716));
    bench::compute_all(*model);
    const auto before = mallinfo2().uordblks;
    std::size_t computations = 0;
    for (auto _ : state)
        for (long i = 0; i < state.range(0); ++i) computations += bench::compute_all(*model);
    const auto after = mallinfo2().uordblks;
    state.counters["computations"] = static_cast<double>(computations);
    state.counters["heap_growth_bytes"] = static_cast<double>(after) - static_cast<double>(before);
}
BENCHMARK(BM_HeapGrowth)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
