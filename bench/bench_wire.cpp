// The wire: encoding and decoding through the host's command engine, and a full upload from the
// in-process simulated transmitter.
#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "host/sim/sim_transport.hpp"
#include "device/parameters.hpp"
#include "device/transmitter.hpp"
#include "host/link/command_engine.hpp"
#include "host/link/session.hpp"
#include "host/workflows/workflows.hpp"

namespace {

struct Rig {
    std::unique_ptr<host::DeviceModel> model = bench::load();
    std::shared_ptr<device::Transmitter> device = std::make_shared<device::Transmitter>();
    std::unique_ptr<host::Session> session;
    Rig() {
        model->set_value("parOperationCode", ddk::Value(716));
        session = std::make_unique<host::Session>(*model, std::make_unique<host::InProcessTransport>(device));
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

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The in-process link, noting each request that reaches the device and its time on the wire.
class MeteredTransport : public host::Transport {
public:
    struct Request {
        hart::Bytes key;  // command and request data: the same request asks the same again
        double wire_s = 0;
    };
    MeteredTransport(std::shared_ptr<device::Transmitter> device, std::vector<Request>& log)
        : inner_(device), device_(std::move(device)), log_(log) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const auto frame = hart::decode(request);
        Request r;
        r.key.push_back(frame.command);
        r.key.insert(r.key.end(), frame.data.begin(), frame.data.end());
        const auto before = device_->wire_total();
        auto reply = inner_.exchange(request);
        r.wire_s = std::chrono::duration<double>(device_->wire_total() - before).count();
        log_.push_back(std::move(r));
        return reply;
    }
    std::string describe() const override { return inner_.describe(); }

private:
    host::InProcessTransport inner_;
    std::shared_ptr<device::Transmitter> device_;
    std::vector<Request>& log_;
};

// A full upload as `ddhost upload` does it (hooks, table pass, every device variable of
// UploadMenuDTM) against the in-process simulator: the host's CPU time a transaction, and the
// simulated 1200 bit/s wire time against the least the upload needs, every distinct request sent
// once (`wire_over_least`).
void BM_Upload(benchmark::State& state) {
    auto model = bench::load();
    auto device = std::make_shared<device::Transmitter>();
    std::vector<MeteredTransport::Request> log;
    host::Session session(*model, std::make_unique<MeteredTransport>(device, log));
    session.connect();
    host::CommandIndex index(*model);
    double cpu = 0, wire = 0, least = 0;
    std::size_t transactions = 0, distinct = 0;
    for (auto _ : state) {
        log.clear();
        const double c0 = cpu_seconds();
        benchmark::DoNotOptimize(host::upload(*model, session, index));
        cpu += cpu_seconds() - c0;
        transactions += log.size();
        std::set<hart::Bytes> seen;
        distinct = 0;
        for (const auto& r : log) {
            wire += r.wire_s;
            if (seen.insert(r.key).second) {
                least += r.wire_s;
                ++distinct;
            }
        }
    }
    const double uploads = static_cast<double>(state.iterations());
    state.counters["transactions"] = static_cast<double>(transactions) / uploads;
    state.counters["distinct_requests"] = static_cast<double>(distinct);
    state.counters["host_cpu_us_per_tx"] = transactions ? cpu * 1e6 / static_cast<double>(transactions) : 0;
    state.counters["wire_s_per_upload"] = wire / uploads;
    state.counters["least_wire_s"] = least / uploads;
    state.counters["wire_over_least"] = least > 0 ? wire / least : 0;
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond);

}  // namespace
