// audit-log and security: what a HART-IP server keeps of its sessions, and its clients' keys.
#include <ctime>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/ddhost/commands.hpp"
#include "hart/frame.hpp"
#include "hart/keystore.hpp"
#include "host/link/raw_frame.hpp"
#include "host/link/transports/hartip_client.hpp"

namespace ddhost {

namespace {

struct AuditLogArgs {
    bool json = false;
};

struct SetKeyArgs {
    int slot = -1;
    std::string identity;
    std::string psk_file;
    bool read_only = false;
};

// The HART-IP session --device names; a usage error for any other device.
std::unique_ptr<host::Transport> open_hartip(const Options& options, const std::string& what) {
    const auto url = device_url(options);
    if (!url.starts_with("hartip://") && !url.starts_with("hartip+udp://") && !url.starts_with("hartips://") &&
        !url.starts_with("hartips+udp://"))
        throw host::UsageError(what + " asks a HART-IP server: give --device hartips://HOST[:PORT] (or hartip://)");
    return host::parse_device_url(url)->open(connect_options(options));
}

// "2026-12-14 09:30:00 UTC"; "-" for 0 (not yet).
std::string time_text(std::uint64_t seconds) {
    if (seconds == 0) return "-";
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

nlohmann::json status_bits(std::uint16_t status, std::initializer_list<std::pair<std::uint16_t, const char*>> names) {
    auto out = nlohmann::json::array();
    for (const auto& [bit, name] : names)
        if (status & bit) out.push_back(name);
    return out;
}

int run_audit_log(const Options& options, const AuditLogArgs& args) {
    auto transport = open_hartip(options, "audit-log");
    auto* client = dynamic_cast<host::HartIpClient*>(transport.get());
    if (!client) throw host::UsageError("audit-log asks a HART-IP server: give --device hartips://HOST[:PORT] (or hartip://)");
    const auto log = client->read_audit_log();
    transport->close();
    using namespace hart::ip;
    if (args.json) {
        nlohmann::json j;
        j["server"] = transport->describe();
        j["power_up_time"] = log.power_up_time;
        j["last_security_change"] = log.last_security_change;
        j["server_status"] = log.server_status;
        j["server_status_bits"] = status_bits(log.server_status, {{audit_server::kSyslogNotFound, "syslog_server_not_found"},
                                                                  {audit_server::kSyslogFailed, "syslog_connection_failed"},
                                                                  {audit_server::kSyslogInsecure, "syslog_insecure"}});
        auto sessions = nlohmann::json::array();
        for (const auto& r : log.records) {
            nlohmann::json s;
            s["client_address"] = client_address(r);
            s["client_port"] = r.client_port;
            s["server_port"] = r.server_port;
            s["connect_time"] = r.connect_time;
            s["disconnect_time"] = r.disconnect_time;
            s["status"] = r.status;
            s["status_bits"] = status_bits(r.status, {{audit_session::kWritesOccurred, "writes_occurred"},
                                                      {audit_session::kBadInitialization, "bad_initialization"},
                                                      {audit_session::kAborted, "aborted"},
                                                      {audit_session::kTimedOut, "timed_out"},
                                                      {audit_session::kInsecure, "insecure"}});
            s["config_change_counter_start"] = r.config_count_start;
            s["config_change_counter_end"] = r.config_count_end;
            s["publish_count"] = r.publishes;
            s["request_count"] = r.requests;
            s["reply_count"] = r.replies;
            sessions.push_back(s);
        }
        j["sessions"] = sessions;
        std::cout << j.dump(2) << '\n';
        return 0;
    }
    std::cout << "audit log of " << transport->describe() << '\n';
    std::cout << "  powered up:           " << time_text(log.power_up_time) << '\n';
    std::cout << "  last security change: " << time_text(log.last_security_change) << '\n';
    std::cout << "  server status:        " << audit_server_status_text(log.server_status) << '\n';
    std::cout << "  sessions:             " << log.records.size() << '\n';
    std::size_t n = 0;
    for (const auto& r : log.records) {
        std::cout << fmt::format("{:4} {}:{} on port {}, {} to {}, {} requests, {} replies, configuration change counter "
                                 "{} to {}; {}\n",
                                 n++, client_address(r), r.client_port, r.server_port, time_text(r.connect_time),
                                 time_text(r.disconnect_time), r.requests, r.replies, r.config_count_start,
                                 r.config_count_end, audit_status_text(r.status));
    }
    return 0;
}

int run_set_key(const Options& options, const SetKeyArgs& args) {
    if (args.slot < 0 || args.slot >= hart::sec::kSlots)
        throw host::UsageError("--slot " + std::to_string(args.slot) + ": a slot is 0 to 15");
    hart::sec::ClientKey key;
    key.slot = args.slot;
    key.identity = args.identity;
    key.read_only = args.read_only;
    try {
        hart::sec::check_identity(args.identity);
        key.key = hart::sec::read_key_file(args.psk_file);
    } catch (const hart::sec::KeyError& e) {
        throw host::UsageError(e.what());
    }
    auto data = hart::Bytes{static_cast<std::uint8_t>(hart::sec::kWriteClientKey >> 8),
                            static_cast<std::uint8_t>(hart::sec::kWriteClientKey & 0xFF)};
    const auto body = hart::sec::encode_write_key(key);
    data.insert(data.end(), body.begin(), body.end());
    auto transport = open_hartip(options, "security set-key");
    host::SessionOptions link;
    link.polling_address = static_cast<std::uint8_t>(options.address);
    link.tag = options.tag;
    link.retries = options.retries;
    host::apply_link_framing(*transport, link);
    // The key write is recorded in the audit trail before it is sent, by its slot and identity (never
    // the key); a record that cannot be stored keeps it unsent.
    const auto where = fmt::format("slot {}, identity '{}'{}", key.slot, key.identity, key.read_only ? ", read only" : "");
    std::vector<host::RawExchange> exchanges;
    std::int64_t announced = 0;
    try {
        exchanges = send_raw_audited(options, *transport, link, 31, data, true, "set-key", "write client key: " + where,
                                     announced);
    } catch (const hart::FrameError& e) {
        throw host::SessionError(std::string("malformed reply: ") + e.what() +
                                 "; the server may have written the key or not (writing the same key again is harmless)");
    } catch (const host::TransportError& e) {
        // Lost on the way: the server may have taken the request or not.
        throw host::TransportError(e.kind(), std::string(e.what()) +
                                                 "; the server may have written the key or not (writing the same key "
                                                 "again is harmless)");
    }
    transport->close();
    const auto& reply = exchanges.back().reply;
    if (reply.data.size() < 2) throw host::SessionError("the reply to the key write carries no response code");
    const auto code = reply.data[0];
    if (code & 0x80) throw host::SessionError("the key write was not received: communication error " + fmt::format("0x{:02X}", code));
    if (code != 0) {
        std::cerr << "ddhost: the server refused the key (" << where << "): " << hart::response_code_text(code)
                  << " (response code " << int(code) << "); the server did not write it\n";
        return 1;
    }
    // The key cannot be read back: what the server confirms is the command and the slot it wrote.
    if (reply.data.size() < 6 || reply.data[2] != data[0] || reply.data[3] != data[1] || reply.data[4] != body[0])
        throw host::SessionError("the server's reply to the key write does not name the command and slot sent");
    std::cout << "the server took the key for " << where << " (a key cannot be read back; connect with it to check)\n";
    return 0;
}

}  // namespace

void add_security_commands(CLI::App& app, const Options& options, Subcommands& out) {
    auto audit = std::make_shared<AuditLogArgs>();
    auto* audit_cmd = app.add_subcommand("audit-log", "read a HART-IP server's audit log: its sessions, newest last");
    audit_cmd->add_flag("--json", audit->json, "print it as JSON");
    out.push_back({audit_cmd, [&options, audit] { return run_audit_log(options, *audit); }});

    auto* security = app.add_subcommand("security", "the keys of a secured HART-IP server's clients");
    security->require_subcommand(1);
    auto set = std::make_shared<SetKeyArgs>();
    auto* set_key = security->add_subcommand(
        "set-key", "write a client's pre-shared key into a slot of the server (in the security manager's session)");
    set_key->add_option("--slot", set->slot, "the slot, 0 (the security manager) to 15")->required();
    set_key->add_option("--identity", set->identity, "the client's identity, 8 to 64 characters")->required();
    set_key->add_option("--psk-file", set->psk_file,
                        "the key: one line of 32 to 128 hexadecimal digits in a file only its owner may read")
        ->required()
        ->check(file_name());
    set_key->add_flag("--read-only", set->read_only, "the client may only read: the server refuses its writes");
    out.push_back({set_key, [&options, set] { return run_set_key(options, *set); }});
}

}  // namespace ddhost
