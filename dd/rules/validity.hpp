// The validity rules of the variables. A variable's rule is a column of its catalogue row
// (`VarSpec::validity`); the rules that several variables share are named here. The procedure
// table of the rules is `variable_validity_procedures()` (component/procedures.hpp), built from
// the rows that have a rule.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ddk/services.hpp"
#include "model/conditions.hpp"

namespace dd::validity {

// One comparison of a selector's current value with a code.
struct Comparison {
    std::string_view selector;
    Cmp op;
    std::int64_t code;
};

struct Selection;

// One branch of a selection: it applies when the selector value equals one of its codes (a
// branch without codes is the otherwise-branch and always applies) and then either sets the
// validity or walks a nested selection.
struct Branch {
    std::vector<std::int64_t> codes;
    std::optional<bool> validity;
    std::shared_ptr<const Selection> nested;
};

struct Selection {
    std::string_view selector;
    std::vector<Branch> branches;
};

enum class Form { None, Always, ValidWhen, InvalidWhen, Select };

// A rule: none (the host's validity is left as it came), always valid, valid or invalid while
// an OR of comparisons holds, or a selection cascade. `name` names the rule for readers and
// tests; the rows that share a rule share its name.
struct Rule {
    std::string_view name = "none";
    Form form = Form::None;
    std::vector<Comparison> condition = {};  // ValidWhen, InvalidWhen
    Selection selection = {};                // Select
};

// Sets `obj.Validity` to true, then to the outcome of `rule`. Selector values are read through
// the kernel at the moment of the call and never kept: a condition reads its selector afresh for
// every comparison, a selection reads its selector once and tests that value against its codes.
// A rule of form None leaves the definition untouched.
void apply(const Rule& rule, ddk::IKernel& kernel, ddk::VariableDef& obj);

// --- Selector codes the selection rows name ----------------------------------------------------

// parMediaType
inline constexpr std::int64_t kLiquid = 0, kSolid = 1;
// parTankShape
inline constexpr std::int64_t kDomeCeiling = 0, kBypass = 2, kStillingWell = 3, kFlatCeiling = 4, kSphere = 5,
                              kHorizontalCyl = 245;
// parLinearisation
inline constexpr std::int64_t kLinear = 0, kTableOn = 4, kManual = 241, kSemiAutomatic = 242, kClearTable = 243;

// --- Rules that several variables share ---------------------------------------------------------

Rule always();
// The service parameters: shown while the service level is open (the no-download, WHG service,
// service view, service or debug code) or while printing.
Rule service_or_printing();
Rule for_liquids();                           // parMediaType "liquid"
Rule for_solids();                            // parMediaType "solid"
Rule in_a_pipe();                             // parTankShape "stilling well" or "bypass"
Rule semi_automatic_linearisation();          // parLinearisation "semi-automatic"
Rule unless_semi_automatic_linearisation();   // any parLinearisation but "semi-automatic"
Rule cylinder_or_linear_linearisation();      // parLinearisation "horizontal cyl" or "linear"
Rule cylinder_linearisation();                // parLinearisation "horizontal cyl"
Rule in_customer_unit_mode();                 // parLevelUllageMode "level CU" or "ullage CU"
Rule unless_distance_check_fails();           // any parCheckDistance but "dist. unknown", "dist. too big"
Rule current_turn_down();                     // parCurrentOutputMode "curr.turn down"
Rule fixed_current();                         // parCurrentOutputMode "fixed current"
Rule simulating_level();                      // parSimulation "sim. level"
Rule simulating_volume();                     // parSimulation "sim. volume"
Rule simulating_current();                    // parSimulation "sim. current"
Rule decimal_display();                       // parFormatDisplay_ft "decimal"
Rule user_specific_alarm_output();            // parOutputOnAlarm "user specific"
Rule ramp_on_lost_echo();                     // parReactionLostEcho "ramp %/min"

// --- Selection rules of the wizard pages ------------------------------------------------------

// Setup pages by medium, then by tank shape (liquids) or vessel (solids). A medium other than
// liquid or solid, or a shape or vessel the branch does not name, leaves the page valid.
Rule setup_page(Branch liquid, Branch solid);
Branch when(std::vector<std::int64_t> codes, bool validity);
Branch liquid_unless_shape(std::vector<std::int64_t> shapes);
Branch solid_unless_vessel(std::vector<std::int64_t> vessels);
const std::vector<std::int64_t>& all_shapes();
const std::vector<std::int64_t>& all_vessels();

// Linearisation pages: with a customer-unit mode ("level CU" or "ullage CU") by the
// linearisation type, a type not in `invalid_types` leaving the page valid; with any other mode
// `other_modes`.
Rule linearisation_page(std::vector<std::int64_t> invalid_types, bool other_modes);

}  // namespace dd::validity
