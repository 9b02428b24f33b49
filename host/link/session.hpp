// A session with a device: the host's model of the component on one side, a transport on the
// other. Connecting identifies the device with command 0 at its polling address and refuses a
// device the component does not describe; after that every command goes to the device's unique
// (long) address, built from the component's definitions and the current values, and its reply is
// decoded back into the variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "host/link/command_engine.hpp"
#include "host/link/transport.hpp"
#include "host/link/universal.hpp"

namespace host {

// The device is not the one the component describes, or did not identify itself.
class SessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SessionOptions {
    std::uint8_t polling_address = 0;
    std::size_t preambles = hart::kDefaultPreambles;  // at least as many as the device asks for
    bool primary_master = true;  // the master bit of the requests' addresses
    // Find the device by its tag (command 11 to the broadcast address) instead of its polling
    // address; empty: by polling address.
    std::string tag;
    // Further attempts at a transaction after no answer, a communication error, a garbled reply
    // (bad checksum, wrong address, too short) or response code 32 "Busy"; commands whose
    // repetition would act twice (see repeatable_command) are sent once.
    int retries = 0;
    std::chrono::milliseconds quiet_time{0};  // waited before a retry (the link's quiet time)
    // "command 174: no answer, sent again (1 of 2)"; also told when a lost session is opened again.
    std::function<void(const std::string& line)> on_retry;
};

// Whether a command may be sent again when its reply is lost: not a device reset (42) or a self
// test (41), which a repetition would carry out twice.
bool repeatable_command(std::uint8_t command);

// The reply to command 0.
struct DeviceIdentity {
    std::uint8_t manufacturer = 0;
    std::uint8_t device_type = 0;
    std::uint8_t request_preambles = 0;
    std::uint8_t universal_revision = 0;
    std::uint8_t device_revision = 0;
    std::uint8_t software_revision = 0;
    std::uint8_t hardware_revision = 0;
    std::uint8_t physical_signaling = 0;
    std::uint8_t flags = 0;
    std::uint32_t device_id = 0;
    // HART 6 and 7 devices: the 16-bit expanded device type (the reply's bytes 1 and 2) and the
    // 16-bit manufacturer code (bytes 17 and 18, where the reply carries them).
    std::uint16_t expanded_device_type = 0;
    std::uint16_t manufacturer_code = 0;
    // "manufacturer 0x5A, device type 0x3C, device id 0x00A3F1, device revision 4, HART 5";
    // from HART 6 on "manufacturer 249 (0x00F9), expanded device type 0xF9FD, ...".
    std::string describe() const;
    // The manufacturer and device type as the device's revision counts them: from HART 6 on the
    // 16-bit manufacturer code and expanded device type, before that the bytes.
    std::uint16_t manufacturer_number() const { return universal_revision >= 6 ? manufacturer_code : manufacturer; }
    std::uint16_t device_type_number() const { return universal_revision >= 6 ? expanded_device_type : device_type; }
    // Whether it is the device of the manufacturer and (HART 5) device type codes given.
    bool is_device(std::uint8_t maker, std::uint8_t type) const;
};

// How often one transaction went out: attempts at it, of them sent again, and lost sessions opened
// again for it.
struct ExchangeCounts {
    int attempts = 0;
    int retries = 0;
    int reopens = 0;
};

// What a user is told to do when identification finds nobody.
inline constexpr const char* kFindTheDevice =
    "'ddhost scan' lists the devices that answer; choose one with --address N or --tag TAG";
// The data of command 11 (read the unique identifier by tag) for a tag as a user gives it;
// UsageError for a tag that packed ASCII cannot carry.
hart::Bytes tag_request_data(const std::string& tag);

// Sends one request over the transport with the preambles, retries and quiet time of `options`,
// and checks that the reply answers it (`broadcast`: the request went to the broadcast address,
// and any device's reply to that command and master answers it). A reply with a communication
// error or "busy" is sent again and, when the retries are used up, returned. Throws TransportError,
// hart::FrameError, or Interrupted when the user stops before a retry.
hart::Frame exchange_frame(Transport& transport, const hart::Frame& request, const SessionOptions& options,
                           ExchangeCounts& counts, bool broadcast = false);

// The identity in the data of a reply to command 0 (the two status bytes first), read by the
// device's universal revision. Throws SessionError for data that is no identification.
DeviceIdentity identity_of(std::span<const std::uint8_t> data);
// The identity in a decoded identification (its outcome Decoded).
DeviceIdentity identity_from(const UniversalDecoding& identification);

// One command sent and answered.
struct Exchange {
    CommandPlan plan;
    hart::Frame request;
    hart::Frame reply;
    ReplyOutcome outcome;
    int attempts = 1;
};

// Whether a command changes the device: a write, or a command that acts (a reset, a fixed current),
// but not the look-up of a device by its tag (command 11).
bool changes_device(const CommandPlan& plan);

// Told of the commands a session sends that change the device, around their sending, and of every
// other reply it applies. The audit trail of the writes is kept through it.
class WriteObserver {
public:
    virtual ~WriteObserver() = default;
    // Before such a command goes out, its request built from the current values. An exception
    // keeps the command from being sent and passes to the caller.
    virtual void before_write(const CommandPlan& plan) = 0;
    // After it: its exchange, or nullptr when no usable reply came back (the exception that says
    // why passes on to the caller). Must not throw.
    virtual void after_write(const CommandPlan& plan, const Exchange* exchange) noexcept = 0;
    // Every other reply applied to the model. Must not throw.
    virtual void replied(const Exchange& exchange) noexcept { (void)exchange; }
};

class Session {
public:
    Session(DeviceModel& model, std::unique_ptr<Transport> transport, SessionOptions options = {});

    // Sends command 0 to the polling address, checks manufacturer and device type against the
    // component and stores the identity in the model. Throws SessionError for another device or an
    // answer that is no identification, TransportError when nothing sensible comes back.
    const DeviceIdentity& connect();
    bool connected() const { return identity_.has_value(); }
    const DeviceIdentity& identity() const;
    // The unique address once connected, before that the polling address.
    hart::Address address() const;

    // Computes the command (name or number) for the transaction and sends it.
    Exchange send(const std::string& command, std::optional<std::int32_t> transaction = std::nullopt);
    // Sends a planned command and applies its reply to the model. Throws CommandError,
    // TransportError or hart::FrameError (a reply that cannot be read or does not answer).
    Exchange transact(const CommandPlan& plan);

    CommandEngine& engine() { return engine_; }
    // Transactions sent again so far.
    int retries() const { return retries_; }
    // How often a lost session was opened again.
    int reopens() const { return reopens_; }
    Transport& transport() { return *transport_; }
    void close() { transport_->close(); }

    // The observer of the writes (none: writes go unobserved), kept as long as the session.
    void set_write_observer(std::shared_ptr<WriteObserver> observer) { observer_ = std::move(observer); }
    WriteObserver* write_observer() const { return observer_.get(); }

private:
    // `broadcast`: the request went to the broadcast address and any device's reply answers it.
    hart::Frame exchange(const hart::Frame& request, int& attempts, bool broadcast = false);

    DeviceModel& model_;
    CommandEngine engine_;
    std::unique_ptr<Transport> transport_;
    SessionOptions options_;
    std::optional<DeviceIdentity> identity_;
    int retries_ = 0;
    int reopens_ = 0;
    std::shared_ptr<WriteObserver> observer_;
};

// The manufacturer and device type codes the component describes (the single entries of the
// enumerations of manufacturer_id and device_type). Throws SessionError when it describes none.
std::pair<std::uint8_t, std::uint8_t> described_device(DeviceModel& model);

}  // namespace host
