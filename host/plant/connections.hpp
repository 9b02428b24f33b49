// Where the devices of a plant are: the connections a plant file lists, how a device found on one
// is written down (its connection and polling address) and known (its unique id), and how the plant
// commands reach a device again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/link/session.hpp"
#include "host/link/transport.hpp"
#include "host/model/model.hpp"
#include "host/workflows/audit.hpp"

namespace host::plant {

// The connections of a plant file: {"connections": ["hartip://HOST:PORT", "serial:PATH", ...]}.
// Throws UsageError naming the file for a missing, unreadable or malformed one.
std::vector<std::string> read_plant_file(const std::string& path);

// A device's unique id as the store keeps it ("MMMM-TTTT-IIIIII"): the audit trail's.
using host::device_uid;

// Where a device is: the device URL of its connection and its polling address on it.
struct Location {
    std::string url;
    int polling_address = 0;
};
// "URL#P" and back; UsageError for a text that names no polling address.
std::string location_text(const Location& where);
Location parse_location(const std::string& text);
// The key of the line a connection drives: devices on one serial line share its port and are
// reached one after the other; every other connection takes a session per device.
std::string line_of(const std::string& url);

// How the plant commands reach devices and load the component (the program gives the device
// address table and its options; tests may give their own).
struct Connector {
    std::function<std::unique_ptr<DeviceModel>()> load_model;
    std::function<std::unique_ptr<Transport>(const std::string& url)> open_transport;
    // Opens and identifies the device at the polling address.
    std::function<std::unique_ptr<Session>(DeviceModel& model, const std::string& url, const SessionOptions& options)>
        open_session;
    int retries = 2;
};

// Opens the session with the device the location names and checks that it is the device `uid`
// names (a device found there since is another one: SessionError naming both).
std::unique_ptr<Session> open_device(const Connector& connector, DeviceModel& model, const std::string& uid,
                                     const std::string& location);

// The operating-system user and the workstation's name, for the records of the store.
std::string current_user();
std::string current_host();

}  // namespace host::plant
