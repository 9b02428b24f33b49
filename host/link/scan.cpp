#include "host/link/scan.hpp"

#include "host/link/universal.hpp"

#include <fmt/format.h>

namespace host {

namespace {

// One command and its reply; nothing when no device answers. Garbled replies are asked again.
std::optional<hart::Frame> scan_exchange(Transport& transport, const hart::Frame& request, const ScanOptions& options) {
    const auto bytes = hart::encode(request, options.preambles);
    for (int attempt = 0;; ++attempt) {
        std::string why;
        try {
            auto reply = hart::decode(transport.exchange(bytes));
            hart::check_reply(request, reply);
            if (reply.data.empty() || (reply.data[0] & 0x80) == 0) return reply;
            why = "communication error";
        } catch (const TransportError& e) {
            // Nothing at this address: no answer on a line, or a gateway that says so.
            if (e.kind() == TransportError::Kind::Timeout || e.kind() == TransportError::Kind::NoDevice) return std::nullopt;
            throw;
        } catch (const hart::FrameError& e) {
            why = std::string("garbled reply (") + e.what() + ")";
        }
        if (attempt >= options.retries) {
            if (options.note) options.note(fmt::format("{}, command {}: {}; given up", request.address.describe(),
                                                       request.command, why));
            return std::nullopt;
        }
        if (options.note)
            options.note(fmt::format("{}, command {}: {}, sent again", request.address.describe(), request.command, why));
    }
}

}  // namespace

std::vector<FoundDevice> scan(Transport& transport, std::pair<std::uint8_t, std::uint8_t> described,
                              const ScanOptions& options) {
    std::vector<FoundDevice> found;
    const std::size_t total = std::size_t{options.last} + 1;
    for (std::size_t a = 0; a < total; ++a) {
        const auto address = static_cast<std::uint8_t>(a);
        if (options.progress) options.progress(address, a, total);
        const hart::Frame poll{hart::FrameType::Request, hart::Address::polling_address(address, options.primary_master), 0, {}};
        const auto reply = scan_exchange(transport, poll, options);
        if (!reply) continue;
        FoundDevice d;
        d.polling_address = address;
        try {
            d.identity = identity_of(reply->data);
        } catch (const SessionError& e) {
            if (options.note) options.note(fmt::format("polling address {}: {}", a, e.what()));
            continue;
        }
        d.served = d.identity.is_device(described.first, described.second);
        const hart::Frame read_tag{hart::FrameType::Request,
                                   hart::Address::unique_address(d.identity.manufacturer, d.identity.device_type,
                                                                 d.identity.device_id, options.primary_master),
                                   13,
                                   {}};
        // The tag alone is taken, also from a reply that stops after it.
        const auto answer = scan_exchange(transport, read_tag, options);
        UniversalDecoding fields;
        if (answer && !answer->data.empty() && answer->data[0] == 0)
            fields = decode_universal_reply(*universal_reply(13), after_status(answer->data));
        if (const auto* tag = fields.find("tag")) {
            d.tag = tag->text;
        } else if (options.note) {
            options.note(fmt::format("polling address {}: the tag could not be read (command 13)", a));
        }
        found.push_back(d);
    }
    if (options.progress) options.progress(options.last, total, total);
    return found;
}

}  // namespace host
