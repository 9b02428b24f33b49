#include "host/sim/connect.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "host/sim/sim_transport.hpp"
#include "device/faults.hpp"
#include "device/state_file.hpp"
#include "host/model/model.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "host/link/transports/serial_transport.hpp"

namespace host {

namespace {

// Locks the state file's lock file beside it for the session's time, so that two tools on one
// simulated transmitter take turns instead of losing each other's writes. A tool that has to wait
// says for which process.
int lock_state(const std::string& state_file) {
    try {
        device::StateLock lock(state_file, [&](const std::string& who) {
            std::cerr << "waiting for the simulated transmitter '" << state_file << "', in use by process " << who << '\n';
        });
        return lock.release();
    } catch (const device::StateError& e) {
        throw TransportError(TransportError::Kind::Usage, e.what());
    }
}

}  // namespace

std::unique_ptr<Transport> open_transport(const DeviceUrl& url, ConnectOptions options) {
    if (url.kind == DeviceUrl::Kind::Simulator) {
        auto device = std::make_shared<device::Transmitter>();
        int lock = -1;
        if (!url.state_file.empty()) {
            lock = lock_state(url.state_file);  // before the state is read
            try {
                device::load_state(*device, url.state_file);
            } catch (...) {
                ::close(lock);
                throw;
            }
        }
        auto transport = std::make_unique<InProcessTransport>(device, options.timeout);
        if (!url.state_file.empty()) {
            transport->persist_to(url.state_file);
            transport->hold(lock);
        }
        return transport;
    }
    if (url.kind == DeviceUrl::Kind::Serial) return std::make_unique<SerialTransport>(url.path, url.serial, options.line_trace);
    host::HartIpClientOptions client;
    client.udp = url.kind == DeviceUrl::Kind::HartIpUdp;
    client.connect_timeout = options.timeout;
    client.reply_timeout = options.timeout;
    return std::make_unique<host::HartIpClient>(hart::net::Endpoint{url.host, url.port}, client);
}

std::unique_ptr<Session> open_session(DeviceModel& model, const std::string& device, const SessionOptions& options,
                                      const std::vector<std::string>& faults, ConnectOptions connect) {
    std::vector<device::Fault> rules;
    for (const auto& f : faults) {
        try {
            rules.push_back(device::parse_fault(f));
            if (rules.back().on_line())
                throw UsageError("--fault '" + f + "': acts on a serial line only (ktvsim serve --serial --fault ...)");
        } catch (const std::invalid_argument& e) {
            throw UsageError("--fault '" + f + "': " + e.what());
        }
    }
    const auto url = parse_device_url(device);
    auto transport = open_transport(url, connect);
    auto* sim = dynamic_cast<InProcessTransport*>(transport.get());
    if (!rules.empty() && !sim) throw UsageError("--fault works with the simulated transmitter (--device sim) only");
    SessionOptions chosen = options;
    if (url.kind == DeviceUrl::Kind::Serial) {
        chosen.preambles = url.serial.preambles;
        chosen.primary_master = url.serial.primary_master;
    }
    auto session = std::make_unique<Session>(model, std::move(transport), chosen);
    session->connect();
    // The rules count the requests after the identification.
    for (const auto& r : rules) sim->device().faults().add(r);
    return session;
}

}  // namespace host
