#include "host/sim/connect.hpp"

#include "device/faults.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "host/link/transports/serial_transport.hpp"
#include "host/model/model.hpp"
#include "host/sim/sim_transport.hpp"

namespace host {

namespace {

// A new transport: its file pair in host/link/transports/ (or here, for one that needs the
// simulated transmitter) and one row.
constexpr TransportScheme kSchemes[] = {
    {"sim", "sim", SimUrl::read_plain},
    {"sim:", "sim:STATEFILE", SimUrl::read_with_state},
    {"hartip://", "hartip://HOST[:PORT]", HartIpUrl::read_tcp},
    {"hartip+udp://", "hartip+udp://HOST[:PORT]", HartIpUrl::read_udp},
    {"hartips://", "hartips://HOST[:PORT][,KEY=VALUE]...", HartIpUrl::read_tls},
    {"hartips+udp://", "hartips+udp://HOST[:PORT][,KEY=VALUE]...", HartIpUrl::read_dtls},
    {"serial:", "serial:PATH[,KEY=VALUE]...", SerialUrl::read},
};

}  // namespace

std::span<const TransportScheme> device_schemes() { return kSchemes; }

std::unique_ptr<DeviceUrl> parse_device_url(std::string_view text) { return parse_device_url(text, kSchemes); }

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
    auto transport = parse_device_url(device)->open(connect);
    // Fault rules act on the transmitter in this process, nowhere else.
    auto* sim = dynamic_cast<InProcessTransport*>(transport.get());
    if (!rules.empty() && !sim) throw UsageError("--fault works with the simulated transmitter (--device sim) only");
    SessionOptions chosen = options;
    apply_link_framing(*transport, chosen);
    auto session = std::make_unique<Session>(model, std::move(transport), chosen);
    session->connect();
    // The rules count the requests after the identification.
    for (const auto& r : rules) sim->device().faults().add(r);
    return session;
}

}  // namespace host
