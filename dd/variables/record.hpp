// The variable record as data: one `VarSpec` per variable, and the one procedure that fills a
// `VariableDef` from it in the fixed attribute order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ddk/services.hpp"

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

struct VarSpec {
    std::string_view name = {};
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

// The catalogue parts, each appending its variables.
void add_hart_variables(std::vector<VarSpec>& out);     // standard HART and reserved variables
void add_setup_variables(std::vector<VarSpec>& out);    // parameters of the user menus, table points
void add_service_variables(std::vector<VarSpec>& out);  // service, wizard and local variables

// All variables by name (built once).
const std::vector<VarSpec>& catalogue();
const VarSpec* find(std::string_view name);

}  // namespace dd::vars
