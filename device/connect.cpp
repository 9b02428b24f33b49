#include "device/connect.hpp"

#include "device/inprocess.hpp"
#include "device/state_file.hpp"
#include "host/hartip_client.hpp"

namespace device {

std::unique_ptr<host::Transport> open_transport(const host::DeviceUrl& url, ConnectOptions options) {
    if (url.kind == host::DeviceUrl::Kind::Simulator) {
        auto device = std::make_shared<Transmitter>();
        if (!url.state_file.empty()) load_state(*device, url.state_file);
        auto transport = std::make_unique<InProcessTransport>(device, options.timeout);
        if (!url.state_file.empty()) transport->persist_to(url.state_file);
        return transport;
    }
    host::HartIpClientOptions client;
    client.udp = url.kind == host::DeviceUrl::Kind::HartIpUdp;
    client.connect_timeout = options.timeout;
    client.reply_timeout = options.timeout;
    return std::make_unique<host::HartIpClient>(hart::net::Endpoint{url.host, url.port}, client);
}

}  // namespace device
