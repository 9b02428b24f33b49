// Memory: the peak resident size of `ddhost dump --json` (a child process, measured through
// wait4's resource usage) and the heap in use before and after many full sweeps (mallinfo2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "bench_common.hpp"
#include "device/transmitter.hpp"
#include "host/link/session.hpp"
#include "host/sim/sim_transport.hpp"
#include "host/workflows/workflows.hpp"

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

// Heap a device's model holds, for the models of many devices in one process (a plant backup):
// range(0) 0 each model loads the component for itself, 1 the models share one load. Read after the
// models are made, and after every item of each was computed once (more than an upload computes).
void BM_HeapPerModel(benchmark::State& state) {
    constexpr int kModels = 50;
    const bool shared = state.range(0) == 1;
    double made = 0, computed = 0;
    for (auto _ : state) {
        const auto base = mallinfo2().uordblks;
        std::shared_ptr<const host::LoadedComponent> loaded;
        if (shared) loaded = host::LoadedComponent::load(DD_BENCH_COMPONENT);
        const auto loaded_heap = mallinfo2().uordblks;
        std::vector<std::unique_ptr<host::DeviceModel>> models;
        for (int i = 0; i < kModels; ++i) models.push_back(shared ? loaded->model() : bench::load());
        const auto after_made = mallinfo2().uordblks;
        for (auto& m : models) bench::compute_all(*m);
        const auto after_computed = mallinfo2().uordblks;
        made = (static_cast<double>(after_made) - static_cast<double>(loaded_heap)) / kModels;
        computed = (static_cast<double>(after_computed) - static_cast<double>(loaded_heap)) / kModels;
        state.counters["shared_load_bytes"] = static_cast<double>(loaded_heap) - static_cast<double>(base);
    }
    state.counters["model_bytes"] = made;
    state.counters["computed_model_bytes"] = computed;
}
BENCHMARK(BM_HeapPerModel)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap a device holds during a plant backup's upload: range(0) devices, each its own model on one
// shared load, its own in-process simulated transmitter and session, uploaded and all kept alive, as
// the jobs of a backup of that many devices at once hold them. Heap a device after its model is
// made, after its command index, and after its upload (the transmitters' own heap is taken out).
void BM_HeapPerUpload(benchmark::State& state) {
    const auto devices = static_cast<std::size_t>(state.range(0));
    double made = 0, indexed = 0, uploaded = 0, transmitters = 0;
    for (auto _ : state) {
        auto loaded = host::LoadedComponent::load(DD_BENCH_COMPONENT);
        struct Device {
            std::unique_ptr<host::DeviceModel> model;
            std::unique_ptr<host::Session> session;
            std::unique_ptr<host::CommandIndex> index;
            host::DataSet data;
        };
        const auto h0 = mallinfo2().uordblks;
        std::vector<std::shared_ptr<device::Transmitter>> sims;
        for (std::size_t i = 0; i < devices; ++i) sims.push_back(std::make_shared<device::Transmitter>());
        const auto h1 = mallinfo2().uordblks;
        std::vector<Device> all(devices);
        for (std::size_t i = 0; i < devices; ++i) {
            all[i].model = loaded->model();
            all[i].session = std::make_unique<host::Session>(*all[i].model, std::make_unique<host::InProcessTransport>(sims[i]));
            all[i].session->engine().keep_computations(false);  // as a plant job's sessions
            all[i].session->connect();
        }
        const auto h2 = mallinfo2().uordblks;
        for (auto& d : all) d.index = std::make_unique<host::CommandIndex>(*d.model);
        const auto h3 = mallinfo2().uordblks;
        for (auto& d : all) d.data = host::upload(*d.model, *d.session, *d.index);
        const auto h4 = mallinfo2().uordblks;
        const auto per = [&](std::size_t a, std::size_t b) {
            return (static_cast<double>(b) - static_cast<double>(a)) / static_cast<double>(devices);
        };
        transmitters = per(h0, h1);
        made = per(h1, h2);
        indexed = per(h2, h3);
        uploaded = per(h3, h4);
    }
    state.counters["transmitter_bytes"] = transmitters;
    state.counters["model_bytes"] = made;
    state.counters["index_bytes"] = indexed;
    state.counters["upload_bytes"] = uploaded;
    state.counters["device_bytes"] = made + indexed + uploaded;
}
BENCHMARK(BM_HeapPerUpload)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
