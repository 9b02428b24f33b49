// --device and --address: the session with the device that commands go to.
#include "apps/ddhost/commands.hpp"
#include "host/sim/connect.hpp"
#include "host/workflows/audit.hpp"

#include <iostream>

namespace ddhost {

std::string device_url(const Options& options) {
    if (!options.secure.empty()) {
        if (!options.device.starts_with("hartips://") && !options.device.starts_with("hartips+udp://"))
            throw host::UsageError("--psk-identity, --psk-file and --psk-form are for secured HART-IP (--device hartips://HOST "
                                   "or hartips+udp://HOST)");
        std::string url = options.device;
        for (const auto& s : options.secure) url += "," + s;
        return url;
    }
    if (options.serial.empty()) return options.device;
    if (!options.device.starts_with("serial:"))
        throw host::UsageError("--baud, --rts, --echo, --master and --preambles are for a serial line (--device serial:PATH)");
    std::string url = options.device;
    for (const auto& s : options.serial) url += "," + s;
    return url;
}

host::ConnectOptions connect_options(const Options& options) {
    host::ConnectOptions connect;
    if (options.line_trace)
        connect.line_trace = [](const std::string& line) {
            close_progress_line();
            std::cerr << "ddhost: line: " << line << '\n';
        };
    return connect;
}

std::unique_ptr<host::Session> open_session(host::DeviceModel& model, const Options& options,
                                           const std::vector<std::string>& faults) {
    host::SessionOptions session;
    session.polling_address = static_cast<std::uint8_t>(options.address);
    session.tag = options.tag;
    session.retries = options.retries;
    session.on_retry = [](const std::string& line) {
        close_progress_line();
        std::cerr << "ddhost: retry: " << line << '\n';
    };
    auto opened = host::open_session(model, device_url(options), session, faults, connect_options(options));
    // Every write is recorded in the plant store's audit trail before it is sent; the store is
    // opened at the first write, so a command that only reads never needs it.
    auto store = std::make_shared<std::unique_ptr<host::store::Store>>();
    auto recorder = host::AuditRecorder::attach(
        model, *opened,
        [store, options]() -> host::store::Store& {
            if (!*store) *store = open_plant_store(options);
            return **store;
        },
        host::audit_context());
    recorder->on_problem([](const std::string& line) {
        close_progress_line();
        std::cerr << "ddhost: warning: " << line << '\n';
    });
    return opened;
}

}  // namespace ddhost
