// A HART-IP server on a free loopback port, serving a simulated transmitter from its own thread
// for as long as the object lives.
#pragma once

#include <mutex>
#include <thread>

#include "device/hartip_server.hpp"
#include "device/transmitter.hpp"

namespace device_test {

inline hart::ip::ServerOptions loopback(bool udp = false) {
    hart::ip::ServerOptions o;
    o.listen = {"127.0.0.1", 0};
    o.udp = udp;
    return o;
}

struct ServerThread {
    device::Transmitter device;
    std::mutex lock;  // held by the server while the device answers
    std::unique_ptr<hart::ip::HartIpServer> server;
    std::thread thread;

    explicit ServerThread(hart::ip::ServerOptions options = loopback()) {
        server = std::make_unique<hart::ip::HartIpServer>(options, device::serve_device(device, {&lock, false, {}}));
        thread = std::thread([this] { server->run(); });
    }
    ~ServerThread() {
        server->stop();
        thread.join();
    }
    hart::net::Endpoint endpoint() const { return {"127.0.0.1", server->port()}; }
};

}  // namespace device_test
