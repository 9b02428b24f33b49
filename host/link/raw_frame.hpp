// Raw frames to any device: a universal or common-practice command by number, sent without this
// description and without checking who answers, with the universal replies decoded. How a user
// finds out what a foreign device is.
#pragma once

#include <cstdint>
#include <functional>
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
//
// `before_send`, when given, is called with the command's request and the device identified just
// before the command goes to that device (not for the identification itself, nor when the
// identification is all that was asked); what it throws stops the command unsent.
using BeforeRawSend = std::function<void(const hart::Frame& request, const DeviceIdentity& device)>;
std::vector<RawExchange> send_raw(Transport& transport, const SessionOptions& options, std::uint8_t command,
                                  const hart::Bytes& data, const BeforeRawSend& before_send = {});

// The fields of a universal reply (commands 0, 1, 2, 3, 11, 12, 13, 20); the data bytes for others.
// `data` begins with the two status bytes.
std::vector<std::pair<std::string, std::string>> decode_universal(std::uint8_t command, std::span<const std::uint8_t> data);

}  // namespace host
