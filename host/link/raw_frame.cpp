#include "host/link/raw_frame.hpp"

#include <cctype>

#include <fmt/format.h>

#include "hart/codec.hpp"
#include "host/model/model.hpp"
#include "host/link/session.hpp"

namespace host {

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
    return out;
}

// The meaning all commands give a response code (no description tells a raw reply's codes here);
// 8 is a warning whose meaning is the command's own.
std::string response_text(std::uint8_t code) {
    if (code == 8) return "warning";
    auto text = hart::response_code_text(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string text_of(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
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
    try {
        if ((command == 0 || command == 11) && data.size() >= 12) {  // 11 answers as 0 does
            const auto id = identity_of(d);
            f.emplace_back("identity", id.describe());
            f.emplace_back("device id", fmt::format("0x{:06X}", id.device_id));
            f.emplace_back("request preambles", std::to_string(id.request_preambles));
            f.emplace_back("software revision", std::to_string(id.software_revision));
            f.emplace_back("hardware revision", std::to_string(id.hardware_revision));
            return f;
        }
        if (command == 1 && data.size() >= 5) {
            f.emplace_back("PV unit code", std::to_string(data[0]));
            f.emplace_back("PV", fmt::format("{:g}", hart::decode_float(data.subspan(1, 4))));
            return f;
        }
        if (command == 2 && data.size() >= 8) {
            f.emplace_back("loop current (mA)", fmt::format("{:g}", hart::decode_float(data.subspan(0, 4))));
            f.emplace_back("percent of range", fmt::format("{:g}", hart::decode_float(data.subspan(4, 4))));
            return f;
        }
        if (command == 3 && data.size() >= 9) {
            f.emplace_back("loop current (mA)", fmt::format("{:g}", hart::decode_float(data.subspan(0, 4))));
            for (std::size_t at = 4, n = 1; at + 5 <= data.size(); at += 5, ++n)
                f.emplace_back(fmt::format("variable {} (unit {})", n, data[at]),
                               fmt::format("{:g}", hart::decode_float(data.subspan(at + 1, 4))));
            return f;
        }
        if (command == 12 && data.size() >= 24) {
            f.emplace_back("message", text_of(hart::unpack_ascii(data.subspan(0, 24))));
            return f;
        }
        if (command == 13 && data.size() >= 21) {
            f.emplace_back("tag", text_of(hart::unpack_ascii(data.subspan(0, 6))));
            f.emplace_back("descriptor", text_of(hart::unpack_ascii(data.subspan(6, 12))));
            f.emplace_back("date", hart::format_date(hart::decode_date(data.subspan(18, 3))));
            return f;
        }
        if (command == 20 && data.size() >= 32) {
            f.emplace_back("long tag", text_of(std::string(data.begin(), data.begin() + 32)));
            return f;
        }
    } catch (const std::exception& e) {
        f.emplace_back("undecodable", e.what());
        return f;
    }
    f.emplace_back("data", data.empty() ? std::string("(none)") : hex(data));
    return f;
}

std::vector<RawExchange> send_raw(Transport& transport, const SessionOptions& options, std::uint8_t command,
                                  const hart::Bytes& data) {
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
    exchange(hart::Address::unique_address(id.manufacturer, id.device_type, id.device_id, options.primary_master), command,
             data, false);
    return out;
}

}  // namespace host
