// The variable record as data: one `VarSpec` per variable, and the one procedure that fills a
// `VariableDef` from it in the fixed attribute order.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ddk/services.hpp"
#include "rules/validity.hpp"

namespace dd::vars {

// A limit: a constant, or a value computed from the current values at every computation.
using ValueFn = std::function<ddk::Value(ddk::IKernel&)>;
// A unit text chosen from the current values.
using TextFn = std::function<std::string(ddk::IKernel&)>;
// A condition on the current values.
using CondFn = std::function<bool(ddk::IKernel&)>;

enum class Handling {
    None,      // left to the host
    Read,      // READ only
    Write,     // WRITE only
    ReadWrite, // READ and WRITE
    ReadWriteIf,  // READ always, WRITE while `write_if` holds
};

struct EnumEntry {
    std::int32_t value;
    std::string description;   // the whole multilingual text
    std::string help = {};     // empty unless the variable gives one
    // When set, the description is taken at computation time from the entry of the same value
    // of this variable's enumeration, and `description` is unused.
    std::string_view copy_from = {};
};

struct OutputClass {
    std::int32_t kind;
    bool flag0;
    bool flag1;
};

struct BitEntry {
    std::int32_t mask;
    std::string description;
    std::vector<std::int32_t> status_classes = {};
    std::vector<OutputClass> output_classes = {};
    // As for `EnumEntry`: take the description from this variable's enumeration.
    std::string_view copy_from = {};
};

struct Unit {
    enum class Kind { None, Constant, Dependent } kind = Kind::None;
    std::string text = {};  // Constant
    TextFn choose = {};     // Dependent: set to "" first, then to the chosen text
};

// The device parameter a variable holds, reached through the parameter channel (commands 174
// and 175 with `variable_array_index`) by its number, and the variable that holds the
// parameter's unit ("nul_unit" for a parameter without one). The item arrays
// `variable_array_val` and `variable_array_unit` are built from these columns.
struct DeviceParameter {
    std::int16_t number = -1;  // -1: the variable holds no device parameter
    std::string_view unit = "nul_unit";
};

// A distance parameter is held in millimetres under a metric distance unit and in inches under
// an imperial one; offline, a change between the two systems converts it. The steps are its
// places (from 1) in the pass to the imperial and in the pass to the metric unit; 0 for a
// variable that is not converted.
struct DistanceConversion {
    int to_imperial = 0;
    int to_metric = 0;
};

// The long update lists of the refresh relations are this column: a variable's places (from 1)
// in the list read again after a change of the operation mode (everything the mode changes),
// after a reset (everything a reset restores, the reset parameter itself among them) and after
// a change of the distance unit (everything expressed in it; the pipe diameter stands there
// twice, at 19 and 21); 0 where it is not in the list. Hosts read each list in the order of its
// places, which is not the order of the rows.
struct RefreshPlaces {
    int operation_mode = 0;
    int reset = 0;
    int distance_unit = 0;
    int distance_unit_again = 0;
};

struct VarSpec {
    std::string_view name = {};
    DeviceParameter parameter = {};
    validity::Rule validity = {};  // computed before every other attribute
    DistanceConversion conversion = {};
    RefreshPlaces refresh = {};
    std::optional<std::string> label = {};
    std::optional<std::string> help = {};
    std::vector<std::int32_t> classes = {};
    Handling handling = Handling::None;
    CondFn write_if = {};  // for ReadWriteIf
    std::int32_t type = ddk::kFloat;
    std::int16_t size = 0;  // not set for FLOAT
    std::optional<std::string> display_format = {};  // overriding "%G"
    std::optional<std::string> edit_format = {};     // overriding "%G"
    // Limits: MinValue(0) then MaxValue(0), or the other way round with max_first.
    ValueFn min = {};
    ValueFn max = {};
    bool max_first = false;
    std::vector<EnumEntry> enums = {};
    std::vector<BitEntry> bits = {};
    std::string_view indexed_array = {};  // INDEX only
    Unit unit = {};
    std::vector<std::string_view> pre_edit = {};
    std::vector<std::string_view> post_edit = {};
    std::vector<std::string_view> pre_read = {};
    std::vector<std::string_view> post_read = {};
    std::vector<std::string_view> post_write = {};
};

// Fills `obj` from `spec` (validity first when the variable has a rule) and returns it.
ddk::VariableDefPtr compute(const VarSpec& spec, ddk::IKernel& kernel, ddk::IComponentModel& model,
                            ddk::VariableDefPtr obj);

// Shorthands for catalogue rows.
inline ValueFn constant(ddk::Value v) {
    return [v](ddk::IKernel&) { return v; };
}
ValueFn current(std::string_view variable);  // the current value of another variable
inline Unit unit(std::string text) { return Unit{Unit::Kind::Constant, std::move(text), {}}; }
inline Unit unit(TextFn choose) { return Unit{Unit::Kind::Dependent, {}, std::move(choose)}; }

// The catalogue parts, each appending its variables in registration order.
void add_wizard_pages(std::vector<VarSpec>& out);                  // local.cpp
void add_hart_variables(std::vector<VarSpec>& out);                // hart.cpp: standard HART, reserved
void add_device_parameters(std::vector<VarSpec>& out);             // parameters.cpp
void add_support_variables(std::vector<VarSpec>& out);             // local.cpp
void add_table_points(std::vector<VarSpec>& out);                  // local.cpp
void add_linearisation_tool_variables(std::vector<VarSpec>& out);  // local.cpp

// All variables, in registration order (built once): the component registers exactly these.
const std::vector<VarSpec>& catalogue();
const VarSpec* find(std::string_view name);
// The number of the device parameter the variable `name` holds; a variable without one is a
// fault of the component.
std::int16_t parameter_number(std::string_view name);

// A place (from 1) a column gives a row in one ordered list of variables; 0: not in the list.
using PlaceOf = int (*)(const VarSpec&);
// The names of the rows placed in one list, in the order of their places; a row stands once for
// each of `places` that gives it a place. A gap or a place given twice is a fault of the
// catalogue (std::logic_error naming `list`).
std::vector<std::string_view> in_places(const std::vector<VarSpec>& rows, std::string_view list,
                                        std::initializer_list<PlaceOf> places);

}  // namespace dd::vars
