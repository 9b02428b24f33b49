// ktvsim: the simulated KTV 7x transmitter behind a HART-IP server or on a serial line.
#include <unistd.h>
#include <filesystem>
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <iostream>
#include <mutex>

#include "apps/command_line.hpp"
#include "device/hartip_server.hpp"
#include "device/serial_server.hpp"
#include "device/state_file.hpp"
#include "device/transmitter.hpp"

namespace {

hart::ip::HartIpServer* g_server = nullptr;
device::SerialServer* g_line = nullptr;

void on_signal(int) {
    if (g_server) g_server->stop();
    if (g_line) g_line->stop();
}

struct ServeArgs {
    std::string listen = "127.0.0.1:5094";
    bool tcp = false;
    bool udp = false;
    std::string state;
    std::vector<std::string> faults;
    std::size_t max_sessions = 16;
    bool quiet = false;
    // On a serial line instead: the port, or "pty" for a pseudo-terminal pair.
    std::string serial;
    std::string pace;  // real or none; default real
    unsigned baud = 1200;
    unsigned devices = 0;  // 0: one device at polling address 0; N: N devices at 1..N (multidrop)
    std::uint32_t device_id = device::Identity{}.device_id;  // the (first) device's id
};

// A device id as every tool shows it: six hexadecimal digits after 0x.
std::string device_id_text(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(id));
    return text;
}

// What a server says while another tool (a server, `ddhost --device sim:FILE`) holds its state:
// it waits for it, so that no acknowledged write of either is lost.
std::function<void(const std::string&)> waiting_for(const std::string& file) {
    return [file](const std::string& who) {
        std::cerr << "ktvsim: waiting for the state '" << file << "', in use by process " << who << '\n';
    };
}

// The simulated transmitters on a serial line. --state names a folder holding one state file per
// device (device-1.json, ...).
int serve_serial(const ServeArgs& args) {
    const unsigned count = args.devices == 0 ? 1 : args.devices;
    std::vector<std::unique_ptr<device::Transmitter>> transmitters;
    device::SerialServing how;
    std::vector<std::unique_ptr<device::StateLock>> state_locks;  // held while serving
    how.baud = args.baud;
    how.pace = args.pace != "none";
    try {
        if (!args.state.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(args.state, ec);
            if (!std::filesystem::is_directory(args.state) || ::access(args.state.c_str(), W_OK) != 0) {
                std::cerr << "ktvsim: --state " << args.state << ": not a folder that can be written\n";
                return 2;
            }
        }
        for (unsigned k = 1; k <= count; ++k) {
            device::Identity id;
            id.device_id = (args.device_id + k - 1) & 0xFFFFFFu;
            auto t = std::make_unique<device::Transmitter>(id);
            if (args.devices > 0) {
                // Multidrop: its own polling address and tag; the loop current stays at 4 mA.
                t->set_number(device::par::kCommAddress, k);
                t->universal().tag = "LT-" + std::to_string(100 + k);
            }
            if (!args.state.empty()) {
                const auto file = (std::filesystem::path(args.state) / ("device-" + std::to_string(k) + ".json")).string();
                state_locks.push_back(std::make_unique<device::StateLock>(file, waiting_for(file)));  // before it is read
                if (device::load_state(*t, file) && !args.quiet) std::cerr << "ktvsim: state loaded from " << file << '\n';
                how.state_files.push_back(file);
            }
            for (const auto& text : args.faults) t->faults().add(device::parse_fault(text));
            transmitters.push_back(std::move(t));
        }
    } catch (const std::exception& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }
    if (!args.quiet) how.log = [](const std::string& line) { std::cerr << "ktvsim: " << line << '\n'; };
    how.report_early = [](const std::string& line) { std::cerr << "ktvsim: " << line << '\n'; };
    std::vector<device::Transmitter*> devices;
    for (auto& t : transmitters) devices.push_back(t.get());
    std::unique_ptr<device::SerialServer> server;
    try {
        auto line = args.serial == "pty" ? device::SerialLine::open_pty(args.baud)
                                         : device::SerialLine::open_port(args.serial, args.baud);
        server = std::make_unique<device::SerialServer>(std::move(line), devices, how);
    } catch (const device::LineError& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }
    g_line = server.get();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << "ktvsim: simulated KTV 7x, ";
    if (args.devices == 0)
        std::cout << "device id " << device_id_text(devices[0]->identity().device_id)
                  << " at polling address 0";
    else
        std::cout << count << (count == 1 ? " device" : " devices") << " at polling addresses 1 to " << count;
    std::cout << ", " << args.baud << " bit/s, pace " << (how.pace ? "real" : "none") << ", serving " << server->url()
              << std::endl;
    if (!args.quiet)
        for (const auto& text : args.faults) std::cerr << "ktvsim: fault " << device::parse_fault(text).describe() << '\n';
    int status = 0;
    try {
        server->run();
    } catch (const device::LineError& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        status = 1;
    }
    g_line = nullptr;
    if (!args.quiet)
        std::cerr << "ktvsim: stopped after " << server->requests() << " requests"
                  << (server->early() ? ", " + std::to_string(server->early()) + " more refused as too early" : "") << '\n';
    return status;
}

int serve(const ServeArgs& args) {
    if (!args.serial.empty()) return serve_serial(args);
    device::Identity identity;
    identity.device_id = args.device_id;
    device::Transmitter transmitter(identity);
    if (!args.state.empty()) {
        // A state that could never be saved is refused now, not at the first write.
        const auto parent = std::filesystem::path(args.state).parent_path();
        const std::string dir = parent.empty() ? std::string(".") : parent.string();
        if (!std::filesystem::is_directory(dir)) {
            std::cerr << "ktvsim: --state " << args.state << ": the folder '" << dir << "' does not exist\n";
            return 2;
        }
        if (::access(dir.c_str(), W_OK) != 0 || std::filesystem::is_directory(args.state)) {
            std::cerr << "ktvsim: --state " << args.state << ": cannot be written here\n";
            return 2;
        }
    }
    std::unique_ptr<device::StateLock> state_lock;  // held while serving
    try {
        if (!args.state.empty()) state_lock = std::make_unique<device::StateLock>(args.state, waiting_for(args.state));
        if (!args.state.empty() && device::load_state(transmitter, args.state))
            std::cerr << "ktvsim: state loaded from " << args.state << '\n';
        for (const auto& text : args.faults) {
            const auto fault = device::parse_fault(text);
            if (fault.on_line())
                throw std::invalid_argument("--fault " + text + ": acts on a serial line only (--serial)");
            transmitter.faults().add(fault);
        }
    } catch (const std::exception& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }

    hart::ip::ServerOptions options;
    options.udp = args.udp;
    options.max_sessions = args.max_sessions;
    std::mutex lock;
    std::unique_ptr<hart::ip::HartIpServer> server;
    try {
        options.listen = hart::net::parse_endpoint(args.listen, hart::ip::kDefaultPort);
        // HART-IP sessions are independent: the server does not keep one client's writes from
        // another's. Unlocking the device (what a download starts with) while other sessions are
        // open is worth a warning in the log.
        auto serve = device::serve_device(transmitter, {&lock, true, args.state});
        const bool quiet = args.quiet;
        server = std::make_unique<hart::ip::HartIpServer>(options, [serve, &server, quiet](std::span<const std::uint8_t> pdu,
                                                                                  const hart::ip::SessionState& session) {
            if (!quiet && server && server->sessions() > 1 && device::unlocks(pdu))
                std::cerr << "ktvsim: warning: a client unlocks the device for writing while " << server->sessions() - 1
                          << " other session" << (server->sessions() == 2 ? " is" : "s are")
                          << " open; their writes may interleave\n";
            return serve(pdu, session);
        });
    } catch (const hart::net::NetError& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }
    if (!args.quiet) server->log = [](const std::string& line) { std::cerr << "ktvsim: " << line << '\n'; };

    g_server = server.get();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << "ktvsim: simulated KTV 7x, device id " << device_id_text(transmitter.identity().device_id) << ", serving "
              << server->describe() << std::endl;
    for (const auto& text : args.faults) std::cerr << "ktvsim: fault " << device::parse_fault(text).describe() << '\n';
    server->run();
    g_server = nullptr;
    if (!args.quiet) std::cerr << "ktvsim: stopped after " << transmitter.transactions() << " transactions\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"ktvsim: the simulated Sondrix M / KTV 7x transmitter over HART-IP"};
    app.require_subcommand(1);
    ServeArgs args;
    auto* serve_cmd = app.add_subcommand("serve", "serve the simulated transmitter over HART-IP until interrupted");
    serve_cmd->add_option("--listen", args.listen, "address and port to listen on (default 127.0.0.1:5094; port 0 picks one)");
    auto* tcp = serve_cmd->add_flag("--tcp", args.tcp, "HART-IP over TCP (the default)");
    auto* udp = serve_cmd->add_flag("--udp", args.udp, "HART-IP over UDP");
    tcp->excludes(udp);
    serve_cmd->add_option("--state", args.state,
                          "keep the device's parameters in this file across restarts (written atomically); with "
                          "--serial a folder with a file per device");
    serve_cmd->add_option("--fault", args.faults,
                          "inject a fault: COMMAND[.TRANSACTION][#PARAMETER][@N[+K|*]]=silent|comm[:BITS]|rc:CODE|"
                          "delay:MS|garbled, on a serial line also bitflip|gap[:MS]|echo|burst|late[:MS] (repeatable)");
    serve_cmd->add_option("--max-sessions", args.max_sessions, "sessions served at the same time (default 16)")
        ->check(CLI::PositiveNumber);
    serve_cmd->add_flag("--quiet", args.quiet, "report nothing but the start line");
    auto* serial = serve_cmd->add_option("--serial", args.serial,
                                         "serve on this serial port instead, or on a pseudo-terminal pair with 'pty' "
                                         "(the start line names the end to open, serial:/dev/pts/N)");
    serial->excludes(tcp)->excludes(udp);
    serve_cmd->add_option("--pace", args.pace, "serial: characters at the line's speed (real, the default) or at once (none)")
        ->check(CLI::IsMember({"real", "none"}))
        ->needs(serial);
    serve_cmd->add_option("--baud", args.baud, "serial: the line's speed (default 1200)")->needs(serial);
    serve_cmd->add_option("--devices", args.devices,
                          "serial: N transmitters on the line at polling addresses 1..N, each with its own device id, "
                          "tag (LT-101, ...) and state file in the --state folder")
        ->check(CLI::Range(1, 15))
        ->needs(serial);
    serve_cmd
        ->add_option_function<std::string>(
            "--device-id",
            [&args](const std::string& text) {
                std::size_t used = 0;
                unsigned long id = 0;
                try {
                    id = std::stoul(text, &used, 0);
                } catch (const std::exception&) {
                    used = 0;
                }
                if (used != text.size() || id > 0xFFFFFF) throw CLI::ValidationError("--device-id", "a 24-bit number such as 0x00A3F1");
                args.device_id = static_cast<std::uint32_t>(id);
            },
            "the device id (default 0x00A3F1); on a serial line the first device's, the others' count on from it");
    if (const auto status = apps::parse_command_line(app, argc, argv, 2)) return *status;
    if (serve_cmd->parsed()) return serve(args);
    return 0;
}
