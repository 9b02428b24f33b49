// The wire: encoding and decoding through the host's command engine, and an upload-like read of
// every device variable of the UploadMenuDTM menu from the in-process simulated transmitter.
#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "device/inprocess.hpp"
#include "device/parameters.hpp"
#include "device/transmitter.hpp"
#include "host/command_engine.hpp"
#include "host/session.hpp"

namespace {

struct Rig {
    std::unique_ptr<host::DeviceModel> model = bench::load();
    std::shared_ptr<device::Transmitter> device = std::make_shared<device::Transmitter>();
    std::unique_ptr<host::Session> session;
    Rig() {
        model->set_value("parOperationCode", ddk::Value(716));
        session = std::make_unique<host::Session>(*model, std::make_unique<device::InProcessTransport>(device));
        session->connect();
    }
};

void BM_EncodeRequest(benchmark::State& state) {
    auto model = bench::load();
    model->set_value("variable_array_index", ddk::Value(46));
    model->set_value("parOperationMode", ddk::Value(0));
    host::CommandEngine engine(*model);
    auto plan = engine.plan(std::to_string(state.range(0)), 1);
    for (auto _ : state) benchmark::DoNotOptimize(engine.encode_request(plan));
}
BENCHMARK(BM_EncodeRequest)->ArgName("command")->Arg(174)->Arg(175)->Unit(benchmark::kMicrosecond);

// The command planned with the current values, then the device's real reply decoded into its
// variables again and again.
void BM_DecodeReply(benchmark::State& state) {
    Rig rig;
    rig.model->set_value("variable_array_index", ddk::Value(46));
    const auto command = std::to_string(state.range(0));
    const bool channel = state.range(0) == 174 || state.range(0) == 175;
    auto ex = channel ? rig.session->send(command, 1) : rig.session->send(command);
    auto& engine = rig.session->engine();
    for (auto _ : state) benchmark::DoNotOptimize(engine.apply_reply(ex.plan, ex.reply.data));
    state.counters["reply_bytes"] = static_cast<double>(ex.reply.data.size());
}
BENCHMARK(BM_DecodeReply)->ArgName("command")->Arg(0)->Arg(3)->Arg(48)->Arg(174)->Arg(175)->Unit(benchmark::kMicrosecond);

// The variables a menu reaches, submenus included, each once, in menu order.
void menu_variables(host::DeviceModel& model, const std::string& menu, std::set<std::string>& seen_menus,
                    std::vector<std::string>& out, std::set<std::string>& seen) {
    if (!seen_menus.insert(menu).second) return;
    auto def = model.compute_menu(menu);
    for (const auto& item : def->Items->entries) {
        if (!item || !item->Ref) continue;
        if (item->Ref->Kind == ddk::kMenu) menu_variables(model, item->Ref->Name, seen_menus, out, seen);
        else if (item->Ref->Kind == ddk::kVariable && seen.insert(item->Ref->Name).second)
            out.push_back(item->Ref->Name);
    }
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads every device variable of UploadMenuDTM: a parameter through command 174 (transaction 1,
// its number in variable_array_index), any other through the first reading command whose reply
// carries it, each such command once. Variables no command reads are host-only and skipped.
void BM_UploadMenu(benchmark::State& state) {
    Rig rig;
    auto& model = *rig.model;
    std::vector<std::string> vars;
    std::set<std::string> menus, seen;
    menu_variables(model, "UploadMenuDTM", menus, vars, seen);

    std::map<std::string, std::string> reader;  // variable -> reading command
    for (const auto& name : model.registry().names(ddk::kCommand)) {
        auto def = model.compute_command(name);
        if (def->Operation.value_or(-1) != ddk::kRead || def->Number.value_or(-1) == 174) continue;
        if (def->Transactions->entries.size() != 1) continue;
        auto plan = rig.session->engine().plan(name);
        for (const auto& f : plan.reply.fields)
            for (const auto& v : f.variables) reader.emplace(v.name, name);
    }
    std::vector<std::uint16_t> parameters;
    std::vector<std::string> commands;
    std::set<std::string> chosen;
    for (const auto& v : vars) {
        if (const auto* p = device::find_parameter(v)) parameters.push_back(p->number);
        else if (auto it = reader.find(v); it != reader.end() && chosen.insert(it->second).second)
            commands.push_back(it->second);
    }

    std::size_t transactions = 0;
    double cpu = 0;
    const auto wire0 = rig.device->wire_total();
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        for (auto number : parameters) {
            model.set_value("variable_array_index", ddk::Value(static_cast<int>(number)));
            benchmark::DoNotOptimize(rig.session->send("174", 1));
        }
        for (const auto& c : commands) benchmark::DoNotOptimize(rig.session->send(c));
        cpu += cpu_seconds() - c0;
        transactions += parameters.size() + commands.size();
    }
    const double wire = std::chrono::duration<double>(rig.device->wire_total() - wire0).count();
    const double uploads = static_cast<double>(state.iterations());
    state.counters["menu_variables"] = static_cast<double>(vars.size());
    state.counters["transactions"] = static_cast<double>(parameters.size() + commands.size());
    state.counters["host_cpu_us_per_tx"] = transactions ? cpu * 1e6 / static_cast<double>(transactions) : 0;
    state.counters["wire_s_per_upload"] = wire / uploads;
    state.counters["wire_ms_per_tx"] = transactions ? wire * 1e3 / static_cast<double>(transactions) : 0;
}
BENCHMARK(BM_UploadMenu)->Unit(benchmark::kMillisecond);

}  // namespace
