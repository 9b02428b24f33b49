// The host's command engine: a HART command as the component describes it, laid out on the wire.
// The engine computes the command through the component with the current values, learns each
// item's field from its variable's type and size (computing the variable), encodes the request
// from the value store and stores a reply's fields into their variables.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hart/frame.hpp"
#include "host/model/model.hpp"

namespace host {

// A command that cannot be sent, or a reply that cannot be taken; the text says why.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One variable in a wire field.
struct FieldVariable {
    std::string name;
    std::int32_t type = 0;
    std::int32_t size = 0;
    std::uint32_t mask = 0;  // the bits it occupies in a shared byte; 0 for the whole field
};

// One field of a request or reply: a constant byte, one variable, or variables sharing a byte.
struct WireField {
    std::size_t offset = 0;
    std::size_t width = 0;
    std::optional<std::int16_t> constant;
    std::vector<FieldVariable> variables;
    bool info = false;   // the item's INFO and INDEX qualifiers
    bool index = false;
    bool resolved = true;  // false for an item whose reference led nowhere (no variable, no width)
    std::size_t item = 0;  // the item's position in its list, from 1
    std::string note;      // for an unresolved item: what the component reported about it
};

struct WireLayout {
    std::vector<WireField> fields;
    std::size_t size = 0;    // bytes, counting the resolved fields
    std::string unresolved;  // why the layout is incomplete; empty when every item has its variable
    bool complete() const { return unresolved.empty(); }
};

struct ResponseCodeInfo {
    std::int32_t code = 0;
    std::int32_t kind = 0;
    std::string description;  // the whole multilingual text
};

// A command computed for one transaction.
struct CommandPlan {
    std::string name;
    std::int32_t number = 0;
    std::int32_t operation = 0;
    std::int32_t transaction = 0;
    WireLayout request;
    WireLayout reply;
    std::vector<ResponseCodeInfo> response_codes;
    std::vector<std::string> diagnostics;  // what the component reported while computing it (all transactions)

    const ResponseCodeInfo* response_code(std::int32_t code) const;
};

// The outcome of a reply.
struct ReplyOutcome {
    enum class Kind {
        Stored,              // the fields went into their variables
        StatusOnly,          // an error response code, or a code without data: no variable changed
        CommunicationError,  // the device saw a communication error: no variable changed
    };
    Kind kind = Kind::Stored;
    hart::ReplyStatus status;
    std::optional<ResponseCodeInfo> response;  // the command's entry for the code, when it lists one
    std::vector<std::pair<std::string, ddk::Value>> stored;  // in wire order
};

// Whether a response code is an error for a command: an error kind of the command's own entry;
// a code the command does not list is judged by HART's classes (is_unlisted_warning), never taken
// as success.
bool is_error_code(const CommandPlan& plan, std::int32_t code);
// Whether HART's classes make a code a warning (8, 14, 24 to 27, 30, 31, 96 to 127) rather than an
// error (every other code from 1).
bool is_unlisted_warning(std::int32_t code);
// "success", "data entry warning", ... for a response-code kind.
std::string response_kind_name(std::int32_t kind);
// A response code with its text: the command's own ("response code 7 \"In write protect mode\""),
// else the meaning all commands give it ("response code 6 \"Device-specific command error\""),
// else "response code 99 (not listed for this command)".
std::string response_code_phrase(std::int32_t code, const ResponseCodeInfo* listed);

// Lays out a list of data items; the variables' types come from `type_of` (type, size).
using TypeLookup = std::function<std::pair<std::int32_t, std::int32_t>(const std::string& variable)>;
WireLayout lay_out(const ddk::DataItemList& items, const TypeLookup& type_of);

// Encodes a complete layout with the values `value_of` gives. Throws CommandError naming the
// field whose value does not fit.
hart::Bytes encode_fields(const WireLayout& layout, const std::function<ddk::Value(const std::string&)>& value_of);
// Decodes data of exactly layout.size bytes into (variable, value) pairs in wire order. Throws
// CommandError for an incomplete layout, a wrong length or a constant that does not match.
std::vector<std::pair<std::string, ddk::Value>> decode_fields(const WireLayout& layout,
                                                               std::span<const std::uint8_t> data);

class CommandEngine {
public:
    explicit CommandEngine(DeviceModel& model) : model_(model) {}

    // The registered command named `command`, or the one whose number it is ("174"). Throws
    // CommandError for neither.
    std::string command_name(const std::string& command);

    // Computes the command (name or number) with the current values and lays out one
    // transaction: `transaction` when given, else the command's only one. Throws CommandError
    // for an unknown command or transaction, or a command with several transactions and none
    // chosen.
    CommandPlan plan(const std::string& command, std::optional<std::int32_t> transaction = std::nullopt);

    // The request data from the current values. Throws CommandError when a request item has no
    // variable (with the component's diagnostics as the reason) or a value does not fit.
    hart::Bytes encode_request(const CommandPlan& plan);

    // Takes a reply's data (the two status bytes first): checks its length against the reply
    // items, stores every field into its variable and reports response code and status. A
    // communication error, an error response code, or a nonzero code with only the two status
    // bytes changes no variable. Any other reply whose length does not fit the reply items is
    // rejected whole with CommandError, and no variable changes.
    ReplyOutcome apply_reply(const CommandPlan& plan, std::span<const std::uint8_t> data);

    // The request frame of a plan to `address`.
    hart::Frame request_frame(const CommandPlan& plan, const hart::Address& address);
    // Decodes a reply frame, checks that it answers `request` and applies it. Throws
    // hart::FrameError for a malformed or mis-addressed frame, CommandError as apply_reply.
    ReplyOutcome apply_reply_frame(const CommandPlan& plan, const hart::Frame& request,
                                   std::span<const std::uint8_t> reply_bytes);

    // The type and size of a variable as the component computes it now.
    std::pair<std::int32_t, std::int32_t> variable_type(const std::string& variable);

    // Whether the last computation of each command and of each item variable's type is kept to be
    // taken again while nothing it depended on changed (the default). It saves about a sixth of an
    // upload's work and holds about 0.2 MiB a device: a plant job, which holds hundreds of devices at
    // once, computes every time instead.
    void keep_computations(bool keep) {
        keep_ = keep;
        if (!keep) {
            commands_.clear();
            types_.clear();
        }
    }

    // The numbers of a registered command's transactions, as the component computes it now.
    std::vector<std::int32_t> transaction_numbers(const std::string& command);

    // How many computations of commands and variables were taken from an earlier one of the same
    // inputs instead of computing them again.
    std::size_t reused() const { return reused_; }

private:
    // What a computation through the component depended on: the registry it looked items up in,
    // every variable it read with the value it saw, and how many times each item it read or was
    // handed had been computed into when it ended (a definition computed again since may differ).
    // The look-ups are kept to be made again when its result is taken instead of computing anew.
    struct Inputs {
        std::uint64_t registry = 0;
        std::vector<std::pair<const Kernel::Named*, ddk::Value>> values;
        std::vector<std::pair<const Kernel::Named*, std::uint64_t>> computed;
        std::vector<const Kernel::Named*> reads;
        std::vector<const Kernel::Named*> items;
    };
    struct KeptCommand {
        Inputs inputs;
        ddk::CommandDefPtr def;
        std::vector<std::string> lines;  // what the computation reported
    };
    struct KeptType {
        Inputs inputs;
        std::pair<std::int32_t, std::int32_t> type;
    };
    Inputs inputs_of(const Kernel::Trace& trace, const std::string* variable);
    // Whether nothing a computation depended on changed since; when so, its look-ups are made again.
    bool still_holds(const Inputs& inputs);
    // The command computed with the current values: a fresh computation, or the last one of the
    // same inputs, whose diagnostics are then reported again.
    ddk::CommandDefPtr computed_command(const std::string& name);

    DeviceModel& model_;
    std::unordered_map<std::string, KeptCommand> commands_;
    std::unordered_map<std::string, KeptType> types_;
    std::size_t reused_ = 0;
    bool keep_ = true;
};

}  // namespace host
