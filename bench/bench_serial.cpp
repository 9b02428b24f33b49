// The serial line at its real speed, and loops of a HART-IP gateway paced as such lines.
//
// The serial line: a command-3 transaction and a full upload over a pseudo-terminal pair, the
// simulated transmitter pacing its characters at 1200 bit/s and the host keeping the data link's timing, against the least time the rules allow: the characters at
// 9.167 ms each, the device's turnaround and, between one transaction of the master and its next,
// the link grant time RT2 that leaves the other master its turn (`ratio` = measured / that).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "bench_common.hpp"
#include "device/clock.hpp"
#include "device/gateway.hpp"
#include "device/parameters.hpp"
#include "device/serial_server.hpp"
#include "device/transmitter.hpp"
#include "hart/datalink.hpp"
#include "host/workflows/command_index.hpp"
#include "host/link/transports/hartip_client.hpp"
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

// ---- a gateway of loops -------------------------------------------------------------------

namespace {

// Two uploads at once through a HART-IP gateway paced as real loops, of two devices on one loop
// (range 1: they take turns) or on two loops (range 2: side by side), against the time the
// gateway computed its busiest loop to be on the wire (`ratio` = measured / that; the HART-IP
// client's own time and the gateway's millisecond steps come on top).
void BM_GatewayTwoUploads(benchmark::State& state) {
    const auto loops = static_cast<unsigned>(state.range(0));
    std::vector<std::unique_ptr<device::Transmitter>> devices;
    std::vector<device::GatewayDevice> members;
    for (unsigned k = 0; k < 2; ++k) {
        device::Identity id;
        id.device_id += k;
        devices.push_back(std::make_unique<device::Transmitter>(id));
        devices.back()->set_number(device::par::kCommAddress, k);
        members.push_back({devices.back().get(), loops == 1 ? 0u : k, {}});
    }
    std::mutex lock;
    device::Gateway gateway(members, {&lock, true, true, {}});
    hart::ip::ServerOptions options;
    options.listen = {"127.0.0.1", 0};
    hart::ip::HartIpServer server(options, gateway.handler());
    std::thread serving([&] { server.run(); });

    const auto upload_at = [&](std::uint8_t address) {
        auto model = bench::load();
        host::HartIpClientOptions client;
        client.reply_timeout = std::chrono::seconds(10);  // a request may wait out the other's turn
        host::SessionOptions session_options;
        session_options.polling_address = address;
        session_options.retries = 2;
        host::Session session(*model, std::make_unique<host::HartIpClient>(hart::net::Endpoint{"127.0.0.1", server.port()}, client),
                              session_options);
        session.connect();
        host::CommandIndex index(*model);
        benchmark::DoNotOptimize(host::upload(*model, session, index));
    };
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::thread other([&] { upload_at(1); });
        upload_at(0);
        other.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server.stop();
    serving.join();
    double busiest = 0;
    std::uint64_t transactions = 0;
    for (unsigned loop = 0; loop < gateway.loops(); ++loop) {
        busiest = std::max(busiest, std::chrono::duration<double>(gateway.loop_wire_time(loop)).count());
        transactions += gateway.loop_transactions(loop);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["transactions"] = static_cast<double>(transactions) / runs;
    state.counters["measured_s"] = seconds / runs;
    state.counters["wire_s"] = busiest / runs;
    state.counters["ratio"] = busiest > 0 ? seconds / busiest : 0;
}
BENCHMARK(BM_GatewayTwoUploads)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
