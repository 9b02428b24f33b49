// The simulated Sondrix M / KTV 7x radar level transmitter (HART 5, device revision 4): it takes
// request frames and answers them as the device does, for the 26 commands the device implements.
//
// Behaviour in short:
// - The unlock parameter (number 0) sets the level at which parameters may be written: the user
//   code the user level, the service code the service level, the debug code the service level with
//   the debug parameters (dd/device_codes.hpp); any other
//   value locks the device. While it is locked the device reports write protection (command 15)
//   and every writing command answers "In write protect mode" (7); commands 38 and 42 and the
//   parameters that are always writable (the unlock parameter, the operation mode, the language,
//   the table number, alarm acknowledgement) are not affected.
// - In german WHG mode (operation mode 1) every write is refused with "Access restricted" (16)
//   except to the unlock parameter; with the WHG service code in the unlock parameter the
//   operation mode may be written as well, which is how WHG mode is left.
// - Values outside a parameter's limits answer "Value was too high" (3) or "too low" (4), values an
//   enumeration does not allow "Invalid selection" (2), or "Invalid value selection" (9) in command
//   175; an unknown parameter number "Invalid selection" (2); a short request "Too few data bytes"
//   (5); a parameter that the present configuration derives from others "Access restricted" (16).
// - Every accepted write sets the configuration-changed bit (64) of the device status; command 38
//   clears it. Command 42 restarts the device, which then reports a cold start (32) once.
//   Command 40 fixes the loop current (8) until it is given 0 or the device restarts.
// - The level moves slowly within the calibrated span; distance, level, volume (through the
//   linearisation), percent of range and loop current follow from it; the simulation modes replace
//   level, volume or current.
// - Time is a virtual clock: every transaction moves it by the time the frames take on a 1200 bit/s
//   link; tests and servers move it further.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "device/clock.hpp"
#include "device/faults.hpp"
#include "device/parameters.hpp"
#include "hart/frame.hpp"

namespace device {

// What identifies the device: the data of command 0 and the factory-set numbers.
struct Identity {
    std::uint8_t manufacturer = 0x5A;
    std::uint8_t device_type = 0x3C;
    std::uint8_t request_preambles = 5;
    std::uint8_t universal_revision = 5;
    std::uint8_t device_revision = 4;
    std::uint8_t software_revision = 4;
    std::uint8_t hardware_revision = 1;   // five bits
    std::uint8_t physical_signaling = 0;  // three bits: Bell 202 current
    std::uint8_t flags = 0;
    std::uint32_t device_id = 0x00A3F1;
    std::uint8_t private_label_distributor = 0x5A;
    std::uint32_t sensor_serial_number = 417;
};

// The settings of the universal and common-practice commands that are not parameters. The polling
// address is the parameter parCommAddress, the response preambles parPreambles, the damping
// parOutputDamping, the PV unit parCustomerUnit.
struct Universal {
    std::string tag = "LT-101";
    std::string descriptor = "RADAR LEVEL";
    std::string message = "SONDRIX M KTV 7X";
    std::array<std::uint8_t, 3> date{18, 3, 124};  // day, month, year - 1900: 2024-03-18
    std::uint32_t final_assembly_number = 417;
    std::uint8_t burst_command = 1;
    std::uint8_t burst_mode = 0;
};

struct TablePoint {
    double level = 0;   // mm
    double volume = 0;  // customer unit
};

// Device status bits.
namespace status {
inline constexpr std::uint8_t kPvOutOfLimits = 0x01;
inline constexpr std::uint8_t kNonPvOutOfLimits = 0x02;
inline constexpr std::uint8_t kCurrentSaturated = 0x04;
inline constexpr std::uint8_t kCurrentFixed = 0x08;
inline constexpr std::uint8_t kMoreStatus = 0x10;
inline constexpr std::uint8_t kColdStart = 0x20;
inline constexpr std::uint8_t kConfigChanged = 0x40;
inline constexpr std::uint8_t kMalfunction = 0x80;
}  // namespace status

// Response codes the device gives.
namespace rc {
inline constexpr std::uint8_t kSuccess = 0;
inline constexpr std::uint8_t kInvalidSelection = 2;
inline constexpr std::uint8_t kTooHigh = 3;
inline constexpr std::uint8_t kTooLow = 4;
inline constexpr std::uint8_t kTooFewBytes = 5;
inline constexpr std::uint8_t kWriteProtected = 7;
inline constexpr std::uint8_t kInvalidValueSelection = 9;
inline constexpr std::uint8_t kMultidrop = 11;
inline constexpr std::uint8_t kAccessRestricted = 16;
inline constexpr std::uint8_t kNotImplemented = 64;
}  // namespace rc

// What the device does with one request.
struct Reply {
    std::optional<hart::Bytes> frame;  // the reply frame with its preambles; nothing when silent
    Duration delay{0};                 // an injected delay before the reply
    Duration wire{0};                  // the transaction's time on the link
    bool addressed = false;            // the request was for this device (answered or not)
    std::optional<Fault> line_fault;   // what a serial line is to do to the reply
};

// True when the command changes the device (its settings, its output or its state): the commands
// a client that may only read is refused. Command 31 carries extended commands (the number in its
// first two data bytes); those this device answers only write client keys.
bool writes_device(std::uint8_t command, std::span<const std::uint8_t> data);

// What the server in front of the device (a HART-IP server) decides before the device does.
struct FrontEnd {
    // A nonzero response code refuses the command: it is not carried out.
    std::function<std::uint8_t(std::uint8_t command, std::span<const std::uint8_t> data)> refuse;
    // Answers an extended command (carried by command 31) itself: its response code and data;
    // nothing for one it does not know (the device answers "not implemented").
    std::function<std::optional<std::pair<std::uint8_t, hart::Bytes>>(std::uint16_t command,
                                                                     std::span<const std::uint8_t> data)>
        extended;
};

class Transmitter : public ParameterReader {
public:
    explicit Transmitter(Identity identity = {});

    // Takes one request frame (any number of preambles) and answers it. A frame that is not a
    // request, is addressed to another device or cannot be read gets no answer; one that is
    // addressed to this device but fails its checksum gets a communication error.
    Reply handle(std::span<const std::uint8_t> request);

    VirtualClock& clock() { return clock_; }
    FaultScript& faults() { return faults_; }
    const Identity& identity() const { return identity_; }
    Universal& universal() { return universal_; }
    std::array<TablePoint, kTablePoints>& table() { return table_; }

    // A parameter's value in held units (mm for lengths), measurements worked out now.
    double number(std::uint16_t parameter) const override;
    std::string text(std::uint16_t parameter) const;
    // Sets a stored parameter without any check (factory and state files, tests). Throws
    // std::out_of_range for a number that is no stored parameter of that kind.
    void set_number(std::uint16_t parameter, double held);
    void set_text(std::uint16_t parameter, std::string text);
    // The distance unit's code and the held-to-wire factor of a dimension.
    std::int64_t distance_unit() const;
    double unit_scale(Dimension dimension) const;

    // Status.
    std::uint8_t device_status();
    std::array<std::uint8_t, 6> additional_status();
    std::int64_t actual_error();
    std::int64_t last_error();
    bool config_changed() const { return config_changed_; }
    void set_config_changed(bool on) { config_changed_ = on; }
    // Moves on (modulo 65536) with every accepted write, kept with the state.
    std::uint16_t config_change_counter() const { return config_change_counter_; }
    void set_config_change_counter(std::uint16_t value) { config_change_counter_ = value; }
    // Set by the server in front of the device; empty: none.
    void set_front_end(FrontEnd front) { front_ = std::move(front); }
    // Raises or clears a diagnostic condition by its message code (for example 231 "sensor 1
    // defect", 641 "no usable echo"); conditions the device finds itself are added to these.
    void set_condition(std::uint16_t code, bool active);
    bool locked() const { return access_level() == 0; }
    bool whg_mode() const;
    std::optional<float> fixed_current() const { return fixed_current_; }
    // The level (mm above the empty point, before offset and simulation) at the present time.
    double true_level() const;

    // Command 42: what a restart does to the device.
    void restart();

    // Bookkeeping: transactions answered, total time on the link, and a counter that moves with
    // every change worth saving.
    std::uint64_t transactions() const { return transactions_; }
    Duration wire_total() const { return wire_total_; }
    std::uint64_t revision() const { return revision_; }

private:
    struct Result {
        std::uint8_t code = 0;
        hart::Bytes data;
    };
    struct Process {
        double level = 0;      // mm above the empty point after offset and simulation
        double distance = 0;   // mm from the reference point
        double value = 0;      // the primary variable, customer unit
        double percent = 0;    // of the range 4 mA to 20 mA
        double current = 4;    // mA
        double speed = 0;      // mm/s
        bool saturated = false;
        bool fixed = false;
        bool pv_out_of_limits = false;
        bool echo_lost = false;
        bool alarm = false;
        bool safety = false;
        bool table_unusable = false;  // table on, but too few points or not monotone
        bool too_few_points = false;
    };

    Result execute(std::uint8_t command, std::span<const std::uint8_t> data);
    Result read_unique_identifier() const;
    Result write_universal(std::uint8_t command, std::span<const std::uint8_t> data);
    Result fixed_current_mode(std::span<const std::uint8_t> data);
    Result read_parameter(std::span<const std::uint8_t> data);
    Result write_parameter(std::span<const std::uint8_t> data);
    Result read_point(std::uint16_t number) const;
    Result write_point(std::uint16_t number, std::span<const std::uint8_t> value);
    // Checks and stores one parameter from its wire bytes; `invalid_code` is the answer for a value
    // the enumeration does not allow.
    std::uint8_t store(const Parameter& p, std::span<const std::uint8_t> value, std::uint8_t invalid_code);
    std::uint8_t may_write(const Parameter& p) const;
    std::uint8_t may_write_universal() const;
    void after_write(const Parameter& p, double old_value);
    void changed();
    hart::Bytes encode_parameter(const Parameter& p) const;

    struct TableState {
        std::size_t used = 0;  // points up to the last one that is not (0, 0)
        bool usable = false;
    };

    int access_level() const;
    Process process() const;
    double computed(std::uint16_t parameter) const;
    double linearise(double level_mm) const;
    TableState table_state() const;
    std::set<std::uint16_t> conditions() const;
    std::int64_t present_error() const;
    // Moves the time-dependent state on: a mapping record that has finished, a latched alarm, the
    // previous error.
    void update();
    bool matches(const hart::Frame& request) const;
    hart::Frame reply_frame(const hart::Frame& request, const Result& result);

    Identity identity_;
    Universal universal_;
    std::unordered_map<std::uint16_t, double> numbers_;
    std::unordered_map<std::uint16_t, std::string> texts_;
    std::array<TablePoint, kTablePoints> table_{};
    VirtualClock clock_;
    FaultScript faults_;
    std::set<std::uint16_t> injected_;
    bool config_changed_ = false;
    std::uint16_t config_change_counter_ = 0;
    FrontEnd front_;
    bool cold_start_ = true;
    std::optional<float> fixed_current_;
    std::int64_t last_error_ = 0;
    std::optional<Duration> echo_lost_since_;
    double held_level_ = 0;      // the level when the echo was lost
    double held_percent_ = 0;
    bool safety_latched_ = false;
    std::optional<Duration> mapping_until_;
    std::uint64_t transactions_ = 0;
    Duration wire_total_{0};
    std::uint64_t revision_ = 0;
};

}  // namespace device
