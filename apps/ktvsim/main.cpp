// ktvsim: the simulated KTV 7x transmitter behind a HART-IP server or on a serial line.
#include <unistd.h>
#include <filesystem>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <iomanip>
#include <cstdio>
#include <stdexcept>
#include <iostream>
#include <mutex>

#include "apps/command_line.hpp"
#include "device/gateway.hpp"
#include "device/hartip_server.hpp"
#include "device/serial_server.hpp"
#include "device/state_file.hpp"
#include "device/transmitter.hpp"
#include "hart/net.hpp"
#include "hart/tls.hpp"
#include "hart/audit_log.hpp"
#include "hart/keystore.hpp"
#include "hart/syslog.hpp"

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
    std::string pace;  // real or none; default real on a serial line, none over HART-IP
    unsigned baud = 1200;
    // 0: one device at polling address 0; N: N devices, on a serial line at 1..N (multidrop), over
    // HART-IP at 0..N-1 behind one gateway
    unsigned devices = 0;
    unsigned loops = 1;  // HART-IP: the gateway's loops the devices are placed on
    bool max_sessions_given = false;
    // Secured HART-IP (version 2): slot 0's identity and key file, how the TLS key is made from
    // the key, and whether version-1 clients are served beside.
    bool tls = false;
    std::string psk_identity;
    std::string psk_file;
    std::string psk_form = "raw";
    bool allow_v1 = false;
    // HART-IP: the clients' keys (default: STATE.keys beside --state) and where security events go.
    std::string key_store;
    std::string syslog;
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
    if (args.devices > 15) {
        std::cerr << "ktvsim: --devices " << args.devices << ": a serial line takes 1 to 15 devices (polling addresses 1 to 15)\n";
        return 2;
    }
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

// The files a server of `sessions` may hold open: a connection for every session and the server's
// spare ones (hart/hartip_server.cpp), the refused ones it answers, the locks of its state files
// and its own few. The process's
// limit is raised to that when it is lower, as far as the system allows; a warning says when it
// stays too low (connections beyond it wait until sessions end).
void fit_open_files(std::size_t sessions, std::size_t state_files) {
    const std::size_t needed = sessions + 48 + 16 + 32 + state_files;
    if (const auto limit = hart::net::raise_open_files(needed); limit < needed)
        std::cerr << "ktvsim: warning: the system lets this process open " << limit << " files, too few for "
                  << sessions << " sessions; connections beyond them wait until sessions end\n";
}

// "0 to 2, 5": polling addresses in order, runs shortened.
std::string address_ranges(std::vector<unsigned> addresses) {
    std::sort(addresses.begin(), addresses.end());
    std::string text;
    for (std::size_t i = 0; i < addresses.size();) {
        std::size_t j = i;
        while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(addresses[i]);
        if (j > i) text += (j == i + 1 ? ", " : " to ") + std::to_string(addresses[j]);
        i = j + 1;
    }
    return text;
}

// A state that could never be saved is refused now, not at the first write (said).
bool state_file_usable(const std::string& state) {
    const auto parent = std::filesystem::path(state).parent_path();
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    if (!std::filesystem::is_directory(dir)) {
        std::cerr << "ktvsim: --state " << state << ": the folder '" << dir << "' does not exist\n";
        return false;
    }
    if (::access(dir.c_str(), W_OK) != 0 || std::filesystem::is_directory(state)) {
        std::cerr << "ktvsim: --state " << state << ": cannot be written here\n";
        return false;
    }
    return true;
}

// With --tls: slot 0's identity and key, the key's form and whether version 1 is served beside.
// False (said) when the key file cannot be taken.
bool secure(const ServeArgs& args, hart::ip::ServerOptions& options) {
    if (!args.tls) return true;
    hart::ip::ServerOptions::Security security;
    try {
        security.keys.identity = args.psk_identity;
        security.keys.key = hart::tls::read_key_file(args.psk_file);
    } catch (const hart::tls::TlsError& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return false;
    }
    security.keys.form = *hart::tls::parse_psk_form(args.psk_form);
    security.allow_v1 = args.allow_v1;
    options.security = std::move(security);
    return true;
}

// A HART-IP server's security, for one device and for a gateway alike: the clients' keys (slot 0 the
// key given with --tls, the others from the key store), the audit log of its sessions and security
// events to syslog when asked. The key store is --key-store or BASE.keys, the audit log BASE.audit
// (BASE: the state file, or the gateway's in its state folder); both in memory without either.
struct ServerSecurity {
    std::unique_ptr<hart::sec::KeyStore> keys;
    std::shared_ptr<hart::sec::SessionAudit> audit;
    std::unique_ptr<hart::sec::Syslog> syslog;
    std::function<void(const std::string&)> report;

    // Fills `options` (TLS, the key lookup, the audit log); `counter` reads the configuration change
    // counter the audit log records. False (said) when a file or key cannot be taken.
    bool make(const ServeArgs& args, const std::string& base, std::function<std::uint16_t()> counter,
              hart::ip::ServerOptions& options) {
        report = [quiet = args.quiet](const std::string& line) {
            if (!quiet) std::cerr << "ktvsim: " << line << '\n';
        };
        try {
            const auto key_store = !args.key_store.empty() ? args.key_store : base.empty() ? "" : base + ".keys";
            keys = key_store.empty() ? std::make_unique<hart::sec::KeyStore>() : std::make_unique<hart::sec::KeyStore>(key_store);
            audit = std::make_shared<hart::sec::SessionAudit>(base.empty() ? "" : base + ".audit");
            if (!args.syslog.empty()) syslog = std::make_unique<hart::sec::Syslog>(args.syslog);
        } catch (const std::exception& e) {
            std::cerr << "ktvsim: " << e.what() << '\n';
            return false;
        }
        audit->set_syslog(syslog.get());
        audit->set_note(report);
        audit->set_config_counter(std::move(counter));
        if (!secure(args, options)) return false;
        if (options.security) {
            // Slot 0 (the security manager) is the key given at start; the slots written since come
            // from the key store.
            try {
                keys->put({0, args.psk_identity,
                           hart::Bytes(options.security->keys.key.raw().begin(), options.security->keys.key.raw().end()),
                           false});
            } catch (const std::exception& e) {
                std::cerr << "ktvsim: --psk-identity: " << e.what() << '\n';
                return false;
            }
            options.security->keys.lookup = [store = keys.get()](std::string_view identity) -> std::optional<hart::tls::KeyEntry> {
                const auto found = store->find(std::string(identity));
                if (!found) return std::nullopt;
                return hart::tls::KeyEntry{hart::tls::Key::from_bytes(found->key), found->slot, found->read_only};
            };
        }
        options.observer = audit;
        return true;
    }

    // What the devices behind the server act on.
    device::DeviceSecurity for_devices() const {
        device::DeviceSecurity security;
        security.keys = keys.get();
        security.audit = audit.get();
        security.syslog = syslog.get();
        security.log = report;
        return security;
    }
};

// The simulated transmitters behind one HART-IP server, as a multiplexer serves its loops: device
// K (from 1) has device id 0x00A3F1 + K - 1, tag LT-(100 + K) and polling address K - 1, unique
// across the gateway since HART-IP carries no loop number; the devices fill the loops in turn, the
// first ones on loop 1. With --devices, --state names a folder holding device-K.json; without, it is
// the one device's file, as for the single-device server.
int serve_gateway(const ServeArgs& args) {
    const unsigned count = args.devices == 0 ? 1 : args.devices;
    if (args.loops < 1 || args.loops > count) {
        std::cerr << "ktvsim: --loops " << args.loops << ": takes 1 to " << count << " (one loop at least, no loop without a device)\n";
        return 2;
    }
    const bool folder = args.devices > 0;
    if (!args.state.empty() && folder) {
        std::error_code ec;
        std::filesystem::create_directories(args.state, ec);
        if (!std::filesystem::is_directory(args.state) || ::access(args.state.c_str(), W_OK) != 0) {
            std::cerr << "ktvsim: --state " << args.state << ": not a folder that can be written\n";
            return 2;
        }
    } else if (!args.state.empty() && !state_file_usable(args.state)) {
        return 2;
    }
    std::vector<std::unique_ptr<device::Transmitter>> transmitters;
    std::vector<std::unique_ptr<device::StateLock>> state_locks;  // held while serving
    std::vector<device::GatewayDevice> members;
    const unsigned per_loop = (count + args.loops - 1) / args.loops;
    try {
        for (unsigned k = 1; k <= count; ++k) {
            device::Identity id;
            id.device_id = (args.device_id + k - 1) & 0xFFFFFFu;
            auto t = std::make_unique<device::Transmitter>(id);
            if (k > 1) {
                // Its own polling address (other than 0: the loop current stays at 4 mA) and tag.
                t->set_number(device::par::kCommAddress, k - 1);
                t->universal().tag = "LT-" + std::to_string(100 + k);
            }
            device::GatewayDevice member{t.get(), (k - 1) / per_loop, {}};
            if (!args.state.empty()) {
                member.state_file = folder ? (std::filesystem::path(args.state) / ("device-" + std::to_string(k) + ".json")).string()
                                           : args.state;
                state_locks.push_back(std::make_unique<device::StateLock>(member.state_file, waiting_for(member.state_file)));
                if (device::load_state(*t, member.state_file) && !args.quiet)
                    std::cerr << "ktvsim: state loaded from " << member.state_file << '\n';
            }
            for (const auto& text : args.faults) {
                const auto fault = device::parse_fault(text);
                if (fault.on_line())
                    throw std::invalid_argument("--fault " + text + ": acts on a serial line only (--serial)");
                t->faults().add(fault);
            }
            members.push_back(member);
            transmitters.push_back(std::move(t));
        }
    } catch (const std::exception& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }
    const auto address_of = [](device::Transmitter& t) { return static_cast<unsigned>(t.number(device::par::kCommAddress)); };
    // A state file may hold a polling address written since; two devices at one address are
    // reported (the first answers there), not refused.
    for (std::size_t i = 0; i < transmitters.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (address_of(*transmitters[i]) == address_of(*transmitters[j]))
                std::cerr << "ktvsim: warning: devices " << j + 1 << " and " << i + 1 << " are both at polling address "
                          << address_of(*transmitters[i]) << "; device " << j + 1 << " answers there\n";

    hart::ip::ServerOptions options;
    options.udp = args.udp;
    // Every client of the gateway may hold a session of its own (one per device it works on).
    options.max_sessions = args.max_sessions_given ? args.max_sessions : std::max<std::size_t>(args.max_sessions, count);
    // One key store and one audit log for the gateway's server, in its state folder (gateway.keys,
    // gateway.audit) or beside the one device's state file. The audit log's configuration change
    // counter is the sum of the devices' (modulo 65536): a session's start and end differ by the
    // changes made meanwhile, on any device.
    std::mutex lock;
    ServerSecurity security;
    const auto base = args.state.empty() ? std::string() : folder ? (std::filesystem::path(args.state) / "gateway").string() : args.state;
    const bool made = security.make(args, base,
                                    [&lock, &transmitters] {
                                        std::lock_guard<std::mutex> guard(lock);
                                        unsigned sum = 0;
                                        for (const auto& t : transmitters) sum += t->config_change_counter();
                                        return static_cast<std::uint16_t>(sum & 0xFFFF);
                                    },
                                    options);
    if (!made) return 2;
    std::unique_ptr<device::Gateway> gateway;
    std::unique_ptr<hart::ip::HartIpServer> server;
    try {
        options.listen = hart::net::parse_endpoint(args.listen, hart::ip::kDefaultPort);
        device::GatewayServing how{&lock, true, args.pace == "real", {}, security.for_devices()};
        gateway = std::make_unique<device::Gateway>(members, std::move(how));
        auto serve = gateway->handler();
        const bool quiet = args.quiet;
        const bool single = count == 1;
        server = std::make_unique<hart::ip::HartIpServer>(options, [serve, &server, quiet, single](std::span<const std::uint8_t> pdu,
                                                                                          const hart::ip::SessionState& session) {
            // One device shared by several sessions: unlocking it (what a download starts with)
            // while others are open is worth a warning, as their writes may interleave. With many
            // devices each client usually works on a device of its own.
            if (single && !quiet && server && server->sessions() > 1 && device::unlocks(pdu))
                std::cerr << "ktvsim: warning: a client unlocks the device for writing while " << server->sessions() - 1
                          << " other session" << (server->sessions() == 2 ? " is" : "s are")
                          << " open; their writes may interleave\n";
            return serve(pdu, session);
        });
    } catch (const hart::net::NetError& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }
    if (!args.quiet) server->log = [](const std::string& line) { std::cerr << "ktvsim: " << line << '\n'; };
    security.audit->set_server_port(server->port());

    g_server = server.get();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (args.devices == 0) {
        std::cout << "ktvsim: simulated KTV 7x, device id " << device_id_text(transmitters[0]->identity().device_id)
                  << (args.pace == "real" ? ", pace real" : "") << ", serving " << server->describe() << std::endl;
    } else {
        std::cout << "ktvsim: simulated KTV 7x gateway, " << count << (count == 1 ? " device" : " devices") << " on "
                  << args.loops << (args.loops == 1 ? " loop" : " loops") << " (";
        for (unsigned loop = 0; loop < args.loops; ++loop) {
            std::vector<unsigned> addresses;
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].loop == loop) addresses.push_back(address_of(*transmitters[i]));
            std::cout << (loop ? "; " : "") << "loop " << loop + 1 << ": polling address"
                      << (addresses.size() == 1 ? " " : "es ") << address_ranges(addresses);
        }
        std::cout << "), pace " << (args.pace == "real" ? "real" : "none") << ", serving " << server->describe() << std::endl;
        if (!args.quiet)
            for (std::size_t i = 0; i < members.size(); ++i)
                std::cout << "ktvsim: device " << i + 1 << ": loop " << members[i].loop + 1 << ", polling address "
                          << address_of(*transmitters[i]) << ", device id "
                          << device_id_text(static_cast<std::uint32_t>(transmitters[i]->number(device::par::kDeviceIdNumber)))
                          << ", tag " << transmitters[i]->universal().tag << std::endl;
    }
    for (const auto& text : args.faults) std::cerr << "ktvsim: fault " << device::parse_fault(text).describe() << '\n';
    server->run();
    g_server = nullptr;
    if (!args.quiet) {
        std::uint64_t transactions = 0;
        for (auto& t : transmitters) transactions += t->transactions();
        std::cerr << "ktvsim: stopped after " << transactions << " transactions\n";
        if (args.devices > 0) {
            // The loop that was longest on the wire (paced or not): what a plant's work through
            // this gateway cannot be faster than.
            unsigned longest = 0;
            for (unsigned loop = 1; loop < gateway->loops(); ++loop)
                if (gateway->loop_wire_time(loop) > gateway->loop_wire_time(longest)) longest = loop;
            const double wire = std::chrono::duration<double>(gateway->loop_wire_time(longest)).count();
            std::cerr << "ktvsim: the longest loop on the wire: loop " << longest + 1 << ", "
                      << gateway->loop_transactions(longest) << " transactions, " << gateway->loop_characters(longest)
                      << " characters, " << std::fixed << std::setprecision(3) << wire << " s\n";
        }
    }
    return 0;
}

int serve(const ServeArgs& args) {
    if (!args.serial.empty()) return serve_serial(args);
    if (args.devices > 0 || args.pace == "real") return serve_gateway(args);
    device::Identity identity;
    identity.device_id = args.device_id;
    device::Transmitter transmitter(identity);
    if (!args.state.empty() && !state_file_usable(args.state)) return 2;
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

    // The server's security: the clients' keys and the audit log beside the state (or in memory
    // without one), security events to syslog when asked.
    std::mutex lock;
    hart::ip::ServerOptions options;
    options.udp = args.udp;
    options.max_sessions = args.max_sessions;
    ServerSecurity security;
    const bool made = security.make(args, args.state,
                                    [&lock, &transmitter] {
                                        std::lock_guard<std::mutex> guard(lock);
                                        return transmitter.config_change_counter();
                                    },
                                    options);
    if (!made) return 2;
    std::unique_ptr<hart::ip::HartIpServer> server;
    try {
        options.listen = hart::net::parse_endpoint(args.listen, hart::ip::kDefaultPort);
        // HART-IP sessions are independent: the server does not keep one client's writes from
        // another's. Unlocking the device (what a download starts with) while other sessions are
        // open is worth a warning in the log.
        device::DeviceServing how;
        how.lock = &lock;
        how.state_file = args.state;
        auto serve = device::serve_device(transmitter, how, security.for_devices());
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
    } catch (const hart::tls::TlsError& e) {
        std::cerr << "ktvsim: " << e.what() << '\n';
        return 2;
    }
    if (!args.quiet) server->log = [](const std::string& line) { std::cerr << "ktvsim: " << line << '\n'; };
    security.audit->set_server_port(server->port());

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
                          "--serial or --devices a folder with a file per device");
    serve_cmd->add_option("--fault", args.faults,
                          "inject a fault: COMMAND[.TRANSACTION][#PARAMETER][@N[+K|*]]=silent|comm[:BITS]|rc:CODE|"
                          "delay:MS|garbled, on a serial line also bitflip|gap[:MS]|echo|burst|late[:MS] (repeatable)");
    auto* max_sessions = serve_cmd->add_option("--max-sessions", args.max_sessions,
                                               "sessions served at the same time (default 16, or the number of --devices "
                                               "when more)")
                             ->check(CLI::PositiveNumber);
    serve_cmd->add_flag("--quiet", args.quiet, "report nothing but the start line");
    auto* tls = serve_cmd->add_flag("--tls", args.tls,
                                    "secured HART-IP (version 2): TLS over TCP, or DTLS over UDP with --udp; clients prove "
                                    "the key of --psk-identity");
    auto* identity = serve_cmd->add_option("--psk-identity", args.psk_identity, "--tls: the identity of key slot 0")->needs(tls);
    auto* key_file = serve_cmd->add_option("--psk-file", args.psk_file,
                                           "--tls: the file holding slot 0's key as 32 to 128 hex digits, readable by its "
                                           "owner only")
                         ->needs(tls);
    serve_cmd->add_option("--psk-form", args.psk_form,
                          "--tls: the TLS key is the key's bytes (raw, the default) or its hex text and a NUL (text)")
        ->check(CLI::IsMember({"raw", "text"}))
        ->needs(tls);
    serve_cmd->add_flag("--allow-v1", args.allow_v1, "--tls: serve version-1 clients in clear text as well")->needs(tls);
    tls->needs(identity)->needs(key_file);
    auto* key_store = serve_cmd->add_option("--key-store", args.key_store,
                          "HART-IP: the clients' keys, a file only its owner may read (default: STATE.keys beside "
                          "--state, with --devices DIR/gateway.keys; without either, kept in memory)");
    auto* syslog = serve_cmd->add_option("--syslog", args.syslog,
                          "HART-IP: security events (sessions, configuration changes, keys written) as syslog "
                          "messages to udp://HOST[:PORT] or appended to a file");
    auto* serial = serve_cmd->add_option("--serial", args.serial,
                                         "serve on this serial port instead, or on a pseudo-terminal pair with 'pty' "
                                         "(the start line names the end to open, serial:/dev/pts/N)");
    serial->excludes(tcp)->excludes(udp)->excludes(tls)->excludes(key_store)->excludes(syslog);
    serve_cmd->add_option("--pace", args.pace,
                          "characters at the line's speed (real) or at once (none); on a serial line real by default, "
                          "over HART-IP none (real: each loop a 1200 bit/s wire)")
        ->check(CLI::IsMember({"real", "none"}));
    serve_cmd->add_option("--baud", args.baud, "serial: the line's speed (default 1200)")->needs(serial);
    auto* devices = serve_cmd->add_option(
        "--devices", args.devices,
        "N transmitters, each with its own device id, tag (LT-101, ...) and state file in the --state folder: on a "
        "serial line 1 to 15 at polling addresses 1..N, over HART-IP 1 to 64 behind one gateway at polling "
        "addresses 0..N-1");
    devices->check(CLI::Range(1, 64));
    serve_cmd->add_option("--loops", args.loops,
                          "HART-IP: the gateway's loops (default 1); the devices fill them in turn, the first ones on loop 1")
        ->check(CLI::PositiveNumber)
        ->needs(devices)
        ->excludes(serial);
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
            "the device id (default 0x00A3F1); with --devices the first device's, the others' count on from it");
    if (const auto status = apps::parse_command_line(app, argc, argv, 2)) return *status;
    args.max_sessions_given = max_sessions->count() > 0;
    if (serve_cmd->parsed() && args.serial.empty())
        fit_open_files(args.max_sessions_given ? args.max_sessions : std::max<std::size_t>(args.max_sessions, args.devices),
                       args.state.empty() ? 0 : std::max(1u, args.devices));
    if (serve_cmd->parsed()) return serve(args);
    return 0;
}
