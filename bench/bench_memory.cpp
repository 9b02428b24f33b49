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

// Heap in use after a few warm-up sweeps (which build the tables the component creates once) and
// after `range(0)` further sweeps (2 050 sweeps are a million computations): the difference should
// stay zero. Both readings are taken inside the measured loop, so that what the benchmark library
// allocates for itself is not counted.
void BM_HeapGrowth(benchmark::State& state) {
    auto model = bench::load();
    model->set_value("parOperationCode", ddk::Value(716));
    std::size_t computations = 0;
    double growth = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) bench::compute_all(*model);
        const auto before = mallinfo2().uordblks;
        for (long i = 0; i < state.range(0); ++i) computations += bench::compute_all(*model);
        const auto after = mallinfo2().uordblks;
        growth = static_cast<double>(after) - static_cast<double>(before);
    }
    state.counters["computations"] = static_cast<double>(computations);
    state.counters["heap_growth_bytes"] = growth;
}
BENCHMARK(BM_HeapGrowth)->Arg(50)->Arg(2050)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
