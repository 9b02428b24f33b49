// Raw frames to any device: a universal or common-practice command by number, sent without this
// description and without checking who answers, with the universal replies decoded. How a user
// finds out what a foreign device is.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hart/frame.hpp"
#include "host/link/session.hpp"
#include "host/link/transport.hpp"

namespace host {

struct RawExchange {
    hart::Frame request;
    hart::Frame reply;
    // What the reply says, field by field ("response code", "manufacturer", "tag", ...).
    std::vector<std::pair<std::string, std::string>> fields;
};

// Identifies whatever device answers command 0 at the session options' polling address (or
// command 11 with their tag) and, for another command, sends it with `data` to that device's
// unique address; with the options' master, preambles and retries. Throws TransportError when
// nothing answers, SessionError when no device answers to the tag or the answer is no
// identification, hart::FrameError for a reply that cannot be read or does not answer.
std::vector<RawExchange> send_raw(Transport& transport, const SessionOptions& options, std::uint8_t command,
                                  const hart::Bytes& data);

// The fields of a universal reply (commands 0, 1, 2, 3, 11, 12, 13, 20); the data bytes for others.
// `data` begins with the two status bytes.
std::vector<std::pair<std::string, std::string>> decode_universal(std::uint8_t command, std::span<const std::uint8_t> data);

}  // namespace host
