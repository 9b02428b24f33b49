// Finding the devices on a line: command 0 to each polling address in turn, and for each device
// that answers, its tag with command 13 at its unique address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/link/session.hpp"
#include "host/link/transport.hpp"

namespace host {

struct FoundDevice {
    std::uint8_t polling_address = 0;
    DeviceIdentity identity;
    std::optional<std::string> tag;  // as read with command 13 (trailing blanks off); nothing when not read
    bool served = false;             // the device this description describes
};

struct ScanOptions {
    std::uint8_t last = 15;  // polls 0..last
    std::size_t preambles = hart::kDefaultPreambles;
    bool primary_master = true;
    // Further attempts after a garbled reply (an address where nothing answers is not asked again).
    int retries = 2;
    // Before each address: the address and how many are done of how many.
    std::function<void(std::uint8_t address, std::size_t done, std::size_t total)> progress;
    // One line per retry or per answer that could not be read.
    std::function<void(const std::string& line)> note;
};

// Polls the addresses; `described` are the manufacturer and device type this description serves.
// Throws TransportError for a line that fails (not for an address where nothing answers).
std::vector<FoundDevice> scan(Transport& transport, std::pair<std::uint8_t, std::uint8_t> described,
                              const ScanOptions& options);

}  // namespace host
