// The simulated transmitter's non-volatile memory as a JSON file: the universal settings, the
// configuration-changed flag, every stored parameter by name (lengths in mm, speeds in mm/s) and
// the linearisation table. A file is written beside its place and renamed over it, so a reader
// never sees half of it.
#pragma once

#include <cstdint>
#include <functional>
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

// Keeps a device and its state file in step: after each request, a changed state is saved; when
// the file cannot be written the change is undone (the device holds what the file holds) so that
// it answers what it keeps. Made after the state was loaded.
class StateKeeper {
public:
    StateKeeper(Transmitter& device, std::string path);
    // Saves the device's state when it changed since the last save. Throws StateError after putting
    // the device back to the state last saved.
    void commit();
    const std::string& path() const { return path_; }

private:
    Transmitter& device_;
    std::string path_;
    std::string saved_;  // the state last saved (or loaded), as its file holds it
    std::uint64_t revision_;
};

// The lock of a state file for as long as a tool uses it: an advisory lock on FILE.lock beside it,
// so that two tools on one state take turns instead of losing each other's writes. Waits for the
// holder, after calling `waiting` with its process number (as the holder wrote it) once.
class StateLock {
public:
    StateLock(const std::string& state_file, const std::function<void(const std::string& holder)>& waiting);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    // Hands the open lock over (for a holder that closes it itself); -1 afterwards.
    int release();

private:
    int fd_ = -1;
};

}  // namespace device
