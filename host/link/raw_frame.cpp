#include "host/link/raw_frame.hpp"

#include <cctype>

#include <fmt/format.h>

#include "hart/codec.hpp"
#include "host/model/model.hpp"
#include "host/link/session.hpp"
#include "host/link/universal.hpp"

namespace host {

namespace {

// The meaning all commands give a response code (no description tells a raw reply's codes here);
// 8 is a warning whose meaning is the command's own.
std::string response_text(std::uint8_t code) {
    if (code == 8) return "warning";
    auto text = hart::response_code_text(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_universal(std::uint8_t command, std::span<const std::uint8_t> d) {
    std::vector<std::pair<std::string, std::string>> f;
    if (d.size() < 2) {
        f.emplace_back("reply", "fewer than the two status bytes");
        return f;
    }
    if (d[0] & 0x80) {
        f.emplace_back("communication error", fmt::format("0x{:02X}", d[0]));
        return f;
    }
    const auto text = response_text(d[0]);
    f.emplace_back("response code", std::to_string(d[0]) + (text.empty() ? "" : " (" + text + ")"));
    f.emplace_back("device status", fmt::format("0x{:02X}", d[1]));
    const auto data = d.subspan(2);
    if (const auto* layout = universal_reply(command)) {
        const auto reply = decode_universal_reply(*layout, data);
        if (reply.outcome == UniversalDecoding::Outcome::Foreign) {
            f.emplace_back("undecodable", reply.refusal);
            return f;
        }
        if (reply.decoded()) {
            // The identification's fields that are not listed are told in one line.
            if (layout->command == 0) f.emplace_back("identity", identity_from(reply).describe());
            for (const auto& v : reply.values)
                if (v.field->listed) f.emplace_back(v.label, v.text);
            return f;
        }
    }
    f.emplace_back("data", data.empty() ? std::string("(none)") : hart::hex(data));
    return f;
}

std::vector<RawExchange> send_raw(Transport& transport, const SessionOptions& options, std::uint8_t command,
                                  const hart::Bytes& data, const BeforeRawSend& before_send) {
    std::vector<RawExchange> out;
    SessionOptions link = options;
    const auto exchange = [&](const hart::Address& address, std::uint8_t cmd, const hart::Bytes& payload,
                              bool broadcast) {
        RawExchange x;
        x.request = hart::Frame{hart::FrameType::Request, address, cmd, payload};
        ExchangeCounts counts;
        x.reply = exchange_frame(transport, x.request, link, counts, broadcast);
        x.fields = decode_universal(cmd, x.reply.data);
        out.push_back(x);
        return x;
    };
    RawExchange identify;
    if (options.tag.empty()) {
        try {
            identify = exchange(hart::Address::polling_address(options.polling_address, options.primary_master), 0,
                                command == 0 ? data : hart::Bytes{}, false);
        } catch (const TransportError& e) {
            if (e.kind() != TransportError::Kind::Timeout && e.kind() != TransportError::Kind::NoDevice) throw;
            throw TransportError(e.kind(), fmt::format("no device answers at polling address {} (command 0): {}; {}",
                                                       options.polling_address, e.what(), kFindTheDevice));
        }
    } else {
        // Command 11 to the broadcast address: only the device with that tag answers, laid out as
        // command 0's reply.
        const auto packed = tag_request_data(options.tag);
        try {
            identify = exchange(hart::Address::unique_address(0, 0, 0, options.primary_master), 11, packed, true);
        } catch (const TransportError& e) {
            if (e.kind() != TransportError::Kind::Timeout && e.kind() != TransportError::Kind::NoDevice) throw;
            throw SessionError(fmt::format("no device answers to the tag '{}' (command 11): {}; {}", options.tag, e.what(),
                                           kFindTheDevice));
        }
        if (command == 11 && data.empty()) return out;
    }
    if (command == 0 && options.tag.empty()) return out;
    const auto id = identity_of(identify.reply.data);
    link.preambles = std::max<std::size_t>(link.preambles, id.request_preambles);
    const auto address = hart::Address::unique_address(id.manufacturer, id.device_type, id.device_id, options.primary_master);
    if (before_send) before_send(hart::Frame{hart::FrameType::Request, address, command, data}, id);
    exchange(address, command, data, false);
    return out;
}

}  // namespace host
