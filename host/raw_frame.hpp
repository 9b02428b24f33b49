// Raw frames to any device: a universal or common-practice command by number, sent without this
// description and without checking who answers, with the universal replies decoded. How a user
// finds out what a foreign device is.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hart/frame.hpp"
#include "host/transport.hpp"

namespace host {

struct RawExchange {
    hart::Frame request;
    hart::Frame reply;
    // What the reply says, field by field ("response code", "manufacturer", "tag", ...).
    std::vector<std::pair<std::string, std::string>> fields;
};

// Identifies whatever device answers command 0 at the polling address and, for another command,
// sends it with `data` to that device's unique address. Throws TransportError when nothing
// answers, hart::FrameError for a reply that cannot be read.
std::vector<RawExchange> send_raw(Transport& transport, std::uint8_t polling, std::uint8_t command,
                                  const hart::Bytes& data);

// The fields of a universal reply (commands 0, 1, 2, 3, 12, 13, 20); the data bytes for others.
// `data` begins with the two status bytes.
std::vector<std::pair<std::string, std::string>> decode_universal(std::uint8_t command, std::span<const std::uint8_t> data);

}  // namespace host
