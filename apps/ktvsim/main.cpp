// ktvsim: the simulated KTV 7x transmitter behind a HART-IP server.
#include <unistd.h>
#include <filesystem>
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <mutex>

#include "device/hartip_server.hpp"
#include "device/state_file.hpp"
#include "device/transmitter.hpp"

namespace {

device::HartIpServer* g_server = nullptr;

void on_signal(int) {
    if (g_server) g_server->stop();
}

struct ServeArgs {
    std::string listen = "127.0.0.1:5094";
    bool tcp = false;
    bool udp = false;
    std::string state;
    std::vector<std::string> faults;
    std::size_t max_sessions = 16;
    bool quiet = false;
};

int serve(const ServeArgs& args) {
    device::Transmitter transmitter;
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
    try {
        if (!args.state.empty() && device::load_state(transmitter, args.state))
            std::cerr << "ktvsim: state loaded from " << args.state << '\n';
        for (const auto& text : args.faults) transmitter.faults().add(device::parse_fault(text));
    } catch (const std::exception& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }

    device::ServerOptions options;
    options.udp = args.udp;
    options.max_sessions = args.max_sessions;
    std::mutex lock;
    std::unique_ptr<device::HartIpServer> server;
    try {
        options.listen = hart::net::parse_endpoint(args.listen, hart::ip::kDefaultPort);
        // HART-IP sessions are independent: the server does not keep one client's writes from
        // another's. Unlocking the device (what a download starts with) while other sessions are
        // open is worth a warning in the log.
        auto serve = device::serve_device(transmitter, {&lock, true, args.state});
        const bool quiet = args.quiet;
        server = std::make_unique<device::HartIpServer>(options, [serve, &server, quiet](std::span<const std::uint8_t> pdu) {
            if (!quiet && server && server->sessions() > 1 && device::unlocks(pdu))
                std::cerr << "ktvsim: warning: a client unlocks the device for writing while " << server->sessions() - 1
                          << " other session" << (server->sessions() == 2 ? " is" : "s are")
                          << " open; their writes may interleave\n";
            return serve(pdu);
        });
    } catch (const hart::net::NetError& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }
    if (!args.quiet) server->log = [](const std::string& line) { std::cerr << "ktvsim: " << line << '\n'; };

    g_server = server.get();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << "ktvsim: simulated KTV 7x, device id " << std::hex << std::uppercase << transmitter.identity().device_id << std::dec << ", serving "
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
                          "keep the device's parameters in this file across restarts (written atomically)");
    serve_cmd->add_option("--fault", args.faults,
                          "inject a fault: COMMAND[.TRANSACTION][#PARAMETER][@N[+K|*]]=silent|comm[:BITS]|rc:CODE|"
                          "delay:MS|garbled (repeatable)");
    serve_cmd->add_option("--max-sessions", args.max_sessions, "sessions served at the same time (default 16)")
        ->check(CLI::PositiveNumber);
    serve_cmd->add_flag("--quiet", args.quiet, "report nothing but the start line");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    if (serve_cmd->parsed()) return serve(args);
    return 0;
}
