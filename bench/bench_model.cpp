// The component's computations: the full sweep over every registered item, one variable with
// limits that depend on the distance unit, and name dispatch by hash against an ordered scan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string_view>

#include "bench_common.hpp"
#include "component/procedures.hpp"
#include "component/registration_lists.hpp"
#include "host/link/command_engine.hpp"
#include "host/views/json_view.hpp"

namespace bench {

std::size_t compute_all(host::DeviceModel& model) {
    std::size_t n = 0;
    auto& reg = model.registry();
    for (const auto& name : reg.names(ddk::kVariable)) benchmark::DoNotOptimize(model.compute_variable(name)), ++n;
    for (const auto& name : reg.names(ddk::kCommand)) benchmark::DoNotOptimize(model.compute_command(name)), ++n;
    for (const auto& name : reg.names(ddk::kMenu)) benchmark::DoNotOptimize(model.compute_menu(name)), ++n;
    for (const auto& name : reg.names(ddk::kMethod)) benchmark::DoNotOptimize(model.compute_method(name)), ++n;
    for (const auto& e : model.relation_list().entries) {
        if (!e.ref) continue;
        if (e.ref->Kind == ddk::kRefreshRelation)
            benchmark::DoNotOptimize(model.compute_refresh_relation(e.ref->Name)), ++n;
        else if (e.ref->Kind == ddk::kUnitRelation)
            benchmark::DoNotOptimize(model.compute_unit_relation(e.ref->Name)), ++n;
    }
    for (const auto& name : reg.names(ddk::kItemArray)) benchmark::DoNotOptimize(model.compute_array(name)), ++n;
    for (const auto& name : reg.names(ddk::kCollection))
        benchmark::DoNotOptimize(model.compute_collection(name)), ++n;
    model.diagnostics().clear();
    return n;
}

}  // namespace bench

namespace {

void BM_ComputeAllItems(benchmark::State& state) {
    auto model = bench::load();
    model->set_value("parOperationCode", ddk::Value(std::int64_t{716}));
    std::size_t n = 0;
    for (auto _ : state) n = bench::compute_all(*model);
    state.counters["items"] = static_cast<double>(n);
    state.counters["per_item"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ComputeAllItems)->Unit(benchmark::kMillisecond);

// parTubeDiameter: limits and unit follow parDistanceUnit (44 = ft here; 45 = m).
void BM_ComputeVariableUnitLimits(benchmark::State& state) {
    auto model = bench::load();
    model->set_value("parOperationCode", ddk::Value(std::int64_t{716}));
    model->set_value("parDistanceUnit", ddk::Value(std::int64_t{state.range(0)}));
    for (auto _ : state) benchmark::DoNotOptimize(model->compute_variable("parTubeDiameter"));
}
BENCHMARK(BM_ComputeVariableUnitLimits)->Arg(44)->Arg(45)->Unit(benchmark::kMicrosecond);

// Every variable name looked up once in the component's dispatch table (hash) and, for reference,
// by comparing it in order against the registration list until it matches. The counter
// `ordered_over_hash` is the ratio of the two times.
void BM_NameDispatch(benchmark::State& state) {
    const auto& table = dd::variable_procedures();
    const auto& names = dd::variable_names();
    double hash_ns = 0, ordered_ns = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (std::string_view n : names) benchmark::DoNotOptimize(table.find(n));
        auto t1 = clock::now();
        for (std::string_view n : names) {
            std::size_t i = 0;
            while (i < names.size() && names[i] != n) ++i;
            benchmark::DoNotOptimize(i);
        }
        auto t2 = clock::now();
        hash_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        ordered_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double lookups = static_cast<double>(names.size()) * static_cast<double>(state.iterations());
    state.counters["hash_ns_per_lookup"] = hash_ns / lookups;
    state.counters["ordered_ns_per_lookup"] = ordered_ns / lookups;
    state.counters["ordered_over_hash"] = hash_ns > 0 ? ordered_ns / hash_ns : 0;
}
BENCHMARK(BM_NameDispatch)->Unit(benchmark::kMicrosecond);

// The whole `ddhost dump --json` document built in memory (computations and JSON building), and
// the same without serialising it: `ComputeAll` is the computation alone.
void BM_DumpJson(benchmark::State& state) {
    auto model = bench::load();
    model->set_value("parOperationCode", ddk::Value(std::int64_t{716}));
    for (auto _ : state) {
        benchmark::DoNotOptimize(host::dump_json(*model));
        model->diagnostics().clear();
    }
}
BENCHMARK(BM_DumpJson)->Unit(benchmark::kMillisecond);

// A command named by its number ("174"), as a method's or a user's send names it.
void BM_CommandByNumber(benchmark::State& state) {
    auto model = bench::load();
    host::CommandEngine engine(*model);
    for (auto _ : state) benchmark::DoNotOptimize(engine.command_name("174"));
}
BENCHMARK(BM_CommandByNumber)->Unit(benchmark::kMicrosecond);

}  // namespace
