// The simulated transmitter's non-volatile memory as a JSON file: the universal settings, the
// configuration-changed flag, every stored parameter by name (lengths in mm, speeds in mm/s) and
// the linearisation table. A file is written beside its place and renamed over it, so a reader
// never sees half of it.
#pragma once

#include <stdexcept>
#include <string>

#include "device/transmitter.hpp"

namespace device {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws StateError when the file cannot be written.
void save_state(Transmitter& device, const std::string& path);
// Loads the file into the device; false (and nothing changed) when there is no file. Throws
// StateError for a file that cannot be read or does not hold a transmitter state, naming the
// first fault; the device is then left unchanged.
bool load_state(Transmitter& device, const std::string& path);

}  // namespace device
