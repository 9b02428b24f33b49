// Values checked against a variable as the component computes it now: valid, writable, type,
// size, limits, enumeration, packed-ASCII characters and dates; and a variable's value as a user
// reads it, with its unit.
#pragma once

#include <string>

#include "host/model/model.hpp"

namespace host {

// Local variables (the profile's class) live in the host only.
bool is_local(const ddk::VariableDef& def);

// The enumeration entry a value names, or null: also for a value that is no 32-bit integer code.
ddk::EnumValueDefPtr enum_entry(const ddk::VarTypeDef& type, const ddk::Value& value);

// Reads a user's text for a variable of the given definition: an enumeration entry by its
// description or number, a date as YYYY-MM-DD, a number, a text. Throws UsageError (without the
// variable's name) for a text that is none of what the type takes.
ddk::Value parse_for_variable(const ddk::VariableDef& def, const std::string& text);

// Why a value does not fit the variable as computed: empty when it fits. Checks the kind of
// value the type holds (no null, no text for a number, finite numbers), integer sizes, the
// enumeration, bit masks, the packed-ASCII character set and length, dates that exist, limits.
std::string value_fault(const ddk::VariableDef& def, const ddk::Value& value);

// Why a value is not of the kind its variable holds (null, a text for a number, a number that is
// not finite or no integer); empty when it is. Limits and enumerations are not judged.
std::string kind_fault(const ddk::VariableDef& def, const ddk::Value& value);

// Parses a user's text for a variable and checks it against the variable as computed now: valid,
// writable, then value_fault. Throws UsageError with the reason.
ddk::Value check_new_value(DeviceModel& model, const std::string& variable, const std::string& text);

// The unit a variable's value is shown in: its constant unit, else the entry text of the unit
// variable of the unit relation that lists it. Empty when it has none.
std::string unit_text(DeviceModel& model, const std::string& variable);

// The unit variable of the unit relation that lists `variable` among its dependents, or empty.
std::string unit_variable_of(DeviceModel& model, const std::string& variable);

// A variable's value as a user reads it: formatted value and unit.
std::string formatted_value(DeviceModel& model, const std::string& variable);

// While it lives, the unlock parameter holds the access code that unlocks the device for writing
// (as a download leaves it between its hooks), over whatever the store holds; offline editing
// judges writability this way.
class UnlockedView {
public:
    // `code` is the access code the view assumes (the user code by default).
    explicit UnlockedView(DeviceModel& model, std::int32_t code = -1);
    ~UnlockedView();
    UnlockedView(const UnlockedView&) = delete;
    UnlockedView& operator=(const UnlockedView&) = delete;

private:
    DeviceModel& model_;
    PendingValues layer_;
};

}  // namespace host
