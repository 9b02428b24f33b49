// --device and --address: the session with the device that commands go to.
#include "apps/ddhost/commands.hpp"
#include "device/connect.hpp"

#include <iostream>

namespace ddhost {

std::unique_ptr<host::Session> open_session(host::DeviceModel& model, const Options& options) {
    const auto url = host::parse_device_url(options.device);
    host::SessionOptions session;
    session.polling_address = static_cast<std::uint8_t>(options.address);
    session.retries = options.retries;
    session.on_retry = [](const std::string& line) {
        close_progress_line();
        std::cerr << "ddhost: retry: " << line << '\n';
    };
    auto s = std::make_unique<host::Session>(model, device::open_transport(url), session);
    s->connect();
    return s;
}

}  // namespace ddhost
