// Fault injection for the simulated transmitter: rules that make it answer a chosen request
// wrongly. A rule selects requests by command, transaction and parameter number (each optional)
// and applies to some of the requests it selects, counted from the first: the occurrence-th and
// `count` more after it (count 0: every one from there).
//
// For the parameter channel (commands 174 and 175) the device tells the transactions apart by the
// parameter number in the request: 212 to 243 are the points of the linearisation table
// (transaction 2), any other number a parameter (transaction 1; transactions 3 and 4 arrive as
// transaction 1 for the parameters 46 and 0). Other commands have transaction 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/clock.hpp"

namespace device {

struct Fault {
    enum class Action {
        NoAnswer,            // the device stays silent
        CommunicationError,  // the reply carries a communication-error summary and no data
        ResponseCode,        // the reply carries this response code (see Transmitter::handle)
        Delay,               // the reply comes late by `delay`
        Garbled,             // the command is carried out but its reply arrives with a wrong checksum
        // On a serial line only (elsewhere the reply goes out unharmed); the command is carried out.
        BitFlip,  // one bit of the reply flipped on the line (a parity error to a real port)
        Gap,      // the reply stops half way for `delay`, then goes on
        Echo,     // the request is heard back (as a modem's echo) before the reply
        Burst,    // a burst frame goes out before the reply
        Late,     // the reply starts `delay` after the slave time-out
    };
    // Whether the action is one of the serial line's.
    bool on_line() const { return action >= Action::BitFlip; }
    Action action = Action::NoAnswer;
    std::optional<std::uint8_t> command;
    std::optional<int> transaction;
    std::optional<std::uint16_t> parameter;
    unsigned occurrence = 1;  // the first selected request it applies to, counting from 1
    unsigned count = 1;       // how many selected requests from there; 0 for all
    std::uint8_t code = 0;    // ResponseCode: the code; CommunicationError: the error bits (0x80 is added)
    Duration delay{0};

    std::string describe() const;
};

// What a request looks like to the rules.
struct RequestKey {
    std::uint8_t command = 0;
    int transaction = 0;
    std::optional<std::uint16_t> parameter;
};

class FaultScript {
public:
    void add(Fault fault) { rules_.push_back({fault, 0}); }
    void clear() { rules_.clear(); }
    bool empty() const { return rules_.empty(); }
    // Counts the request for every rule that selects it and returns the first rule in force for
    // it, if any. A request counts once per rule, whether a rule acts on it or not.
    std::optional<Fault> match(const RequestKey& key);
    // How many requests a rule has selected so far (rules in the order they were added).
    unsigned selected(std::size_t rule) const { return rule < rules_.size() ? rules_[rule].seen : 0; }

private:
    struct Rule {
        Fault fault;
        unsigned seen;
    };
    std::vector<Rule> rules_;
};

// Reads a rule written as
//   COMMAND[.TRANSACTION][#PARAMETER][@OCCURRENCE[+COUNT|*]]=ACTION
// with ACTION one of "silent", "comm" or "comm:BITS" (hex, default 08, a longitudinal parity
// error), "rc:CODE", "delay:MILLISECONDS", "garbled", or one acting on a serial line only:
// "bitflip", "gap[:MILLISECONDS]" (default 100), "echo", "burst", "late[:MILLISECONDS]" (after the
// slave time-out; default 100). Without "@" the rule applies to every selected
// request; "@N" to the N-th only, "@N+K" to the N-th and K more, "@N*" to the N-th and all after.
// COMMAND may be "*" for every command. Examples: "1=delay:3000", "174.2@10=comm", "175#25=rc:7".
// Throws std::invalid_argument with the reason.
Fault parse_fault(std::string_view text);

}  // namespace device
