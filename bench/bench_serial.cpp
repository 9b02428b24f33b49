// The serial line at its real speed: a command-3 transaction and a full upload over a
// pseudo-terminal pair, the simulated transmitter pacing its characters at 1200 bit/s and the
// host keeping the data link's timing, against the least time the rules allow: the characters at
// 9.167 ms each, the device's turnaround and, between one transaction of the master and its next,
// the link grant time RT2 that leaves the other master its turn (`ratio` = measured / that).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench_common.hpp"
#include "device/clock.hpp"
#include "device/parameters.hpp"
#include "device/serial_server.hpp"
#include "device/transmitter.hpp"
#include "hart/datalink.hpp"
#include "host/workflows/command_index.hpp"
#include "host/link/transports/serial_transport.hpp"
#include "host/link/session.hpp"
#include "host/workflows/workflows.hpp"

namespace {

// Counts the characters each transaction puts on the line (the preambles included).
class SerialCountingTransport : public host::Transport {
public:
    SerialCountingTransport(std::unique_ptr<host::Transport> inner, std::size_t reply_preambles)
        : inner_(std::move(inner)), reply_preambles_(reply_preambles) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        auto reply = inner_->exchange(request);
        characters += request.size() + reply.size() + reply_preambles_;
        ++transactions;
        return reply;
    }
    std::string describe() const override { return inner_->describe(); }
    std::size_t characters = 0;
    std::size_t transactions = 0;

private:
    std::unique_ptr<host::Transport> inner_;
    std::size_t reply_preambles_;
};

// The transmitter served on a pty in a thread of its own, a session with it over the other end.
struct SerialBenchRig {
    std::unique_ptr<host::DeviceModel> model = bench::load();
    device::Transmitter transmitter;
    std::unique_ptr<device::SerialServer> server;
    std::thread serving;
    SerialCountingTransport* counter = nullptr;
    std::unique_ptr<host::Session> session;

    SerialBenchRig() {
        server = std::make_unique<device::SerialServer>(device::SerialLine::open_pty(1200),
                                                        std::vector<device::Transmitter*>{&transmitter},
                                                        device::SerialServing{});
        serving = std::thread([this] { server->run(); });
        const auto peer = server->url().substr(7);
        const auto preambles = static_cast<std::size_t>(transmitter.number(device::par::kPreambles));
        auto counting = std::make_unique<SerialCountingTransport>(
            std::make_unique<host::SerialTransport>(peer, host::SerialSettings{}), preambles);
        counter = counting.get();
        model->set_value("parOperationCode", ddk::Value(716));
        host::SessionOptions options;
        options.retries = 2;  // as ddhost: a reply garbled by a busy machine is asked again (counted)
        session = std::make_unique<host::Session>(*model, std::move(counting), options);
        session->connect();
    }
    ~SerialBenchRig() {
        session.reset();
        server->stop();
        serving.join();
    }
    // The least time of what the counter saw since `characters` and `transactions`.
    double least_seconds(std::size_t characters, std::size_t transactions) const {
        const hart::link::Timing t(1200);
        const double per_character = std::chrono::duration<double>(t.character()).count();
        const double per_transaction = std::chrono::duration<double>(t.rt2() + device::kTurnaround).count();
        return static_cast<double>(characters) * per_character + static_cast<double>(transactions) * per_transaction;
    }
};

void serial_report(benchmark::State& state, const SerialBenchRig& rig, double seconds, std::size_t characters,
                   std::size_t transactions) {
    const double least = rig.least_seconds(characters, transactions);
    const double runs = static_cast<double>(state.iterations());
    state.counters["transactions"] = static_cast<double>(transactions) / runs;
    state.counters["characters"] = static_cast<double>(characters) / runs;
    state.counters["measured_s"] = seconds / runs;
    state.counters["least_s"] = least / runs;
    state.counters["ratio"] = least > 0 ? seconds / least : 0;
    state.counters["retries"] = static_cast<double>(rig.session->retries());
}

void BM_SerialCommand3(benchmark::State& state) {
    SerialBenchRig rig;
    const auto c0 = rig.counter->characters;
    const auto t0 = rig.counter->transactions;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(rig.session->send("3"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    serial_report(state, rig, seconds, rig.counter->characters - c0, rig.counter->transactions - t0);
}
BENCHMARK(BM_SerialCommand3)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SerialUpload(benchmark::State& state) {
    SerialBenchRig rig;
    host::CommandIndex index(*rig.model);
    const auto c0 = rig.counter->characters;
    const auto t0 = rig.counter->transactions;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(host::upload(*rig.model, *rig.session, index));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    serial_report(state, rig, seconds, rig.counter->characters - c0, rig.counter->transactions - t0);
}
BENCHMARK(BM_SerialUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
