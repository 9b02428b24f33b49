// The text view of a command's frames that `ddhost frame` prints: the request PDU with its fields,
// and what a reply says and sets.
#pragma once

#include <string>

#include "host/link/command_engine.hpp"

namespace host {

// "read_pv: command 1 (READ), transaction 0", the request PDU in hex and a line per field, the
// preambles it goes after, the reply's layout and what the component reported while computing.
std::string describe_request(DeviceModel& model, const CommandPlan& plan, const hart::Frame& request,
                             std::size_t preambles = hart::kDefaultPreambles);
// The reply PDU, response code and device status, its fields, and the variables it set (or why
// it set none).
std::string describe_reply(DeviceModel& model, const CommandPlan& plan, const hart::Frame& reply,
                           const ReplyOutcome& outcome);

}  // namespace host
