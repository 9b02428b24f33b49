#include "host/transport.hpp"

#include <thread>

#include "hart/hartip.hpp"
#include "hart/net.hpp"

namespace host {

// Blocks the calling thread for the whole wait.
void Transport::idle(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

std::string DeviceUrl::text() const {
    switch (kind) {
        // An empty state file prints as plain "sim", the form the parser reads back.
        case Kind::Simulator: return state_file.empty() ? "sim" : "sim:" + state_file;
        case Kind::HartIpTcp: return "hartip://" + hart::net::Endpoint{host, port}.text();
        case Kind::HartIpUdp: return "hartip+udp://" + hart::net::Endpoint{host, port}.text();
    }
    return "?";
}

DeviceUrl parse_device_url(std::string_view text) {
    DeviceUrl url;
    if (text == "sim") return url;
    if (text.starts_with("sim:")) {
        url.state_file = std::string(text.substr(4));
        if (url.state_file.empty()) throw TransportError(TransportError::Kind::Usage, "'sim:' names no state file");
        return url;
    }
    std::string_view rest;
    if (text.starts_with("hartip://")) {
        url.kind = DeviceUrl::Kind::HartIpTcp;
        rest = text.substr(9);
    } else if (text.starts_with("hartip+udp://")) {
        url.kind = DeviceUrl::Kind::HartIpUdp;
        rest = text.substr(13);
    } else {
        throw TransportError(TransportError::Kind::Usage,
                             "unknown device '" + std::string(text) +
                                 "' (use sim, sim:STATEFILE, hartip://HOST[:PORT] or hartip+udp://HOST[:PORT])");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    try {
        // When no port is given, the HART-IP default port is used.
        auto e = hart::net::parse_endpoint(rest, hart::ip::kDefaultPort);
        url.host = e.host;
        url.port = e.port;
    } catch (const hart::net::NetError& e) {
        // The network error is reported as a usage error that quotes the whole device text.
        throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': " + e.what());
    }
    // An explicit port 0 is refused even when parse_endpoint accepts it.
    if (url.port == 0) throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': port 0");
    return url;
}

}  // namespace host
