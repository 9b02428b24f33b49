// --device and --address: the session with the device that commands go to.
#include "apps/ddhost/commands.hpp"
#include "host/connect.hpp"

#include <iostream>

namespace ddhost {

std::unique_ptr<host::Session> open_session(host::DeviceModel& model, const Options& options,
                                           const std::vector<std::string>& faults) {
    host::SessionOptions session;
    session.polling_address = static_cast<std::uint8_t>(options.address);
    session.retries = options.retries;
    session.on_retry = [](const std::string& line) {
        close_progress_line();
        std::cerr << "ddhost: retry: " << line << '\n';
    };
    return host::open_session(model, options.device, session, faults);
}

}  // namespace ddhost
