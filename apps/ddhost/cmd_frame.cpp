// frame: the request and reply bytes of a command (built with the wire codec).
#include <iostream>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/workflows/audit.hpp"
#include "hart/codec.hpp"
#include "host/sim/connect.hpp"
#include "host/link/raw_frame.hpp"
#include "host/views/frame_view.hpp"

namespace ddhost {

namespace {

struct FrameArgs {
    Settings settings;
    std::string command;
    std::optional<std::int32_t> transaction;
    std::string reply;
    bool unique = false;
    bool send = false;
    bool raw = false;
    std::string data;
};

// A value of the store as an address byte; empty counts as 0.
std::int64_t address_part(host::DeviceModel& model, const std::string& name, std::int64_t max) {
    const auto& v = model.values().get(name);
    if (v.is_empty()) return 0;
    if (!v.is_int() || v.as_int() < 0 || v.as_int() > max)
        throw host::UsageError(name + " = " + host::format_value(v) + " cannot go into the address (0 to " +
                               std::to_string(max) + ")");
    return v.as_int();
}

hart::Address address_of(host::DeviceModel& model, bool unique) {
    if (!unique) return hart::Address::polling_address(static_cast<std::uint8_t>(address_part(model, "polling_address", 63)));
    return hart::Address::unique_address(static_cast<std::uint8_t>(address_part(model, "manufacturer_id", 255)),
                                         static_cast<std::uint8_t>(address_part(model, "device_type", 255)),
                                         static_cast<std::uint32_t>(address_part(model, "device_id", 0xFFFFFF)));
}

// A command by number to whatever device answers, without this description: identified with
// command 0 at --address and nothing checked, the universal replies decoded.
int run_raw(const Options& options, const FrameArgs& args) {
    if (!args.send) throw host::UsageError("--raw works with --send");
    const auto number = host::parse_value(args.command);
    if (!number.is_int() || number.as_int() < 0 || number.as_int() > 255)
        throw host::UsageError("--raw takes the command by its number, 0 to 255");
    hart::Bytes data;
    try {
        if (!args.data.empty()) data = hart::parse_hex(args.data);
    } catch (const hart::CodecError& e) {
        throw host::UsageError(std::string("--data: ") + e.what());
    }
    // The session's options hold here too: --address or --tag, the line's master and preambles,
    // --retries.
    host::SessionOptions link;
    link.polling_address = static_cast<std::uint8_t>(options.address);
    link.tag = options.tag;
    link.retries = options.retries;
    link.on_retry = [](const std::string& line) { std::cerr << "ddhost: retry: " << line << '\n'; };
    // A command the host does not know to read only is recorded in the audit trail before it is
    // sent, like every write; a record that cannot be stored keeps it unsent.
    const auto command = static_cast<std::uint8_t>(number.as_int());
    bool reads_only = false;
    try {
        auto model = host::load_model(options.component);
        reads_only = host::raw_command_reads_only(*model, command);
    } catch (const std::exception&) {
        // No command table to tell: the command counts as a write.
    }
    std::int64_t announced = 0;
    auto transport = host::parse_device_url(device_url(options))->open(connect_options(options));
    host::apply_link_framing(*transport, link);
    std::vector<host::RawExchange> exchanges;
    try {
        exchanges = send_raw_audited(options, *transport, link, command, data, !reads_only, "frame", {}, announced);
    } catch (const hart::FrameError& e) {
        // The device's reply, not the user's input: the device did not do it.
        throw host::SessionError(std::string("malformed reply: ") + e.what());
    } catch (const hart::CodecError& e) {
        throw host::SessionError(std::string("malformed reply: ") + e.what());
    }
    for (const auto& x : exchanges) {
        std::cout << "command " << int(x.request.command) << " to " << x.request.address.describe() << '\n';
        std::cout << "  request PDU: " << hart::hex(hart::encode_pdu(x.request)) << '\n';
        std::cout << "  reply PDU:   " << hart::hex(hart::encode_pdu(x.reply)) << '\n';
        for (const auto& [name, value] : x.fields) std::cout << "  " << name << ": " << value << '\n';
    }
    if (announced)
        std::cout << "audit record " << announced
                  << ": a raw command, recorded by its number and data; its values before and after are not read\n";
    transport->close();
    return 0;
}

int run_frame(const Options& options, const FrameArgs& args) {
    if (args.raw) return run_raw(options, args);
    auto model = host::load_model(options.component);
    args.settings.apply(*model);
    host::CommandEngine engine(*model);
    try {
        if (args.send) {
            // The command is checked before anything is sent (an unknown one is bad input).
            const auto planned = engine.plan(args.command, args.transaction);
            // Through the session: identified with command 0, then sent to the unique address.
            // What the device answers is no input of the user's: a reply that cannot be read or
            // does not answer means the device did not do it.
            try {
                auto session = open_session(*model, options);
                std::cout << "device: " << session->transport().describe() << ", " << session->identity().describe()
                          << '\n';
                engine.request_frame(planned, session->address());  // the request can be built
                host::Exchange exchange;
                try {
                    // A command that writes is recorded in the audit trail and read back.
                    const auto send = [&] { return session->send(args.command, args.transaction); };
                    exchange = host::changes_device(planned) ? host::audited(*session, "frame", send) : send();
                } catch (const host::CommandError& e) {
                    throw host::SessionError(std::string("the reply cannot be taken: ") + e.what());
                }
                std::cout << host::describe_request(*model, exchange.plan, exchange.request)
                          << host::describe_reply(*model, exchange.plan, exchange.reply, exchange.outcome);
            } catch (const hart::FrameError& e) {
                throw host::SessionError(std::string("malformed reply: ") + e.what());
            } catch (const hart::CodecError& e) {
                throw host::SessionError(std::string("malformed reply: ") + e.what());
            }
            return 0;
        }
        auto plan = engine.plan(args.command, args.transaction);
        auto request = engine.request_frame(plan, address_of(*model, args.unique));
        std::cout << host::describe_request(*model, plan, request);
        if (!args.reply.empty()) {
            auto bytes = hart::parse_hex(args.reply);
            auto reply = hart::decode(bytes);
            hart::check_reply(request, reply);
            auto outcome = engine.apply_reply(plan, reply.data);
            std::cout << host::describe_reply(*model, plan, reply, outcome);
        }
    } catch (const host::CommandError& e) {
        throw host::UsageError(e.what());
    } catch (const hart::FrameError& e) {
        throw host::UsageError(std::string("reply rejected: ") + e.what());
    } catch (const hart::CodecError& e) {
        throw host::UsageError(std::string("--reply: ") + e.what());
    }
    return 0;
}

}  // namespace

void add_frame_commands(CLI::App& app, const Options& options, Subcommands& out) {
    auto args = std::make_shared<FrameArgs>();
    auto* frame = app.add_subcommand("frame", "print a command's request PDU field by field; decode a reply");
    frame->add_option("COMMAND", args->command, "command name or number")->required();
    frame->add_option("--transaction", args->transaction, "transaction number (for commands with several)");
    auto* reply = frame->add_option("--reply", args->reply, "a reply frame in hex: decode it and print the variables it sets");
    frame->add_flag("--send", args->send, "send the request to the device (--device) and decode its reply")->excludes(reply);
    frame->add_flag("--raw", args->raw,
                    "with --send: send the command by number to whatever device answers, without this description "
                    "or an identity check, and decode the universal replies");
    frame->add_option("--data", args->data, "with --raw: the request's data bytes in hex");
    frame->add_flag("--long", args->unique,
                    "use the long address from manufacturer_id, device_type and device_id (default: the polling "
                    "address polling_address)");
    args->settings.add_to(frame);
    out.push_back({frame, [&options, args] { return run_frame(options, *args); }});
}

}  // namespace ddhost
