// Validity rules of the variables: the rule forms, the shared rules by name, and the procedure
// table built from the catalogue rows that have a rule.
#include "rules/validity.hpp"

#include <string>
#include <utility>

#include "component/procedures.hpp"
#include "device_codes.hpp"
#include "variables/record.hpp"

namespace dd::validity {

namespace {

// The OR of all comparisons; every comparison reads its selector afresh and none is skipped.
bool holds(ddk::IKernel& kernel, const std::vector<Comparison>& condition) {
    bool result = false;
    for (const auto& c : condition) {
        const bool b = compare(read(kernel, c.selector), c.op, ddk::Value(static_cast<long long>(c.code)));
        result = any({result, b});
    }
    return result;
}

// Walks a selection; no value when no branch applies.
std::optional<bool> walk(ddk::IKernel& kernel, const Selection& selection) {
    const ddk::Value value = read(kernel, selection.selector);
    for (const auto& branch : selection.branches) {
        bool applies = branch.codes.empty();
        for (auto c : branch.codes) applies = any({applies, eq(value, ddk::Value(static_cast<long long>(c)))});
        if (!applies) continue;
        if (branch.nested) return walk(kernel, *branch.nested);
        return branch.validity;
    }
    return std::nullopt;
}

constexpr std::string_view kMediaType = "parMediaType";
constexpr std::string_view kTankShape = "parTankShape";
constexpr std::string_view kVesselSilo = "parVesselSilo";
constexpr std::string_view kLinearisation = "parLinearisation";
constexpr std::string_view kLevelUllageMode = "parLevelUllageMode";
constexpr std::string_view kOperationCode = "parOperationCode";  // the unlock parameter

constexpr std::int64_t kLevelCU = 0, kUllageCU = 2;

// Equality with each code, in order: the usual shape of a condition.
std::vector<Comparison> equals(std::string_view selector, std::initializer_list<std::int64_t> codes) {
    std::vector<Comparison> out;
    for (auto c : codes) out.push_back({selector, Cmp::Eq, c});
    return out;
}

Rule valid_when(std::string_view name, std::vector<Comparison> c) { return Rule{name, Form::ValidWhen, std::move(c)}; }
Rule invalid_when(std::string_view name, std::vector<Comparison> c) {
    return Rule{name, Form::InvalidWhen, std::move(c)};
}

// Invalid when `selector` holds one of `codes`, valid for any other value.
Branch when_invalid_if(std::vector<std::int64_t> codes, std::string_view selector, std::vector<std::int64_t> invalid) {
    auto nested = std::make_shared<const Selection>(Selection{selector, {when(std::move(invalid), false)}});
    return Branch{std::move(codes), std::nullopt, std::move(nested)};
}

Procedure<ddk::VariableDef> procedure(const Rule& rule) {
    return [&rule](ddk::IKernel& kernel, ddk::IComponentModel&, std::shared_ptr<ddk::VariableDef> obj) {
        apply(rule, kernel, *obj);
        return obj;
    };
}

}  // namespace

void apply(const Rule& rule, ddk::IKernel& kernel, ddk::VariableDef& obj) {
    if (rule.form == Form::None) return;
    obj.Validity = true;
    switch (rule.form) {
        case Form::None:
        case Form::Always: break;
        case Form::ValidWhen: obj.Validity = holds(kernel, rule.condition); break;
        case Form::InvalidWhen: obj.Validity = !holds(kernel, rule.condition); break;
        case Form::Select:
            if (auto v = walk(kernel, rule.selection)) obj.Validity = *v;
            break;
    }
}

Rule always() { return Rule{"always", Form::Always}; }

Rule service_or_printing() {
    return valid_when("service_or_printing", {{kOperationCode, Cmp::Eq, ktv::kNoDownloadCode},
                                              {"PrintActivate", Cmp::Gt, 0},
                                              {kOperationCode, Cmp::Eq, ktv::kWhgServiceCode},
                                              {kOperationCode, Cmp::Eq, ktv::kServiceViewCode},
                                              {kOperationCode, Cmp::Eq, ktv::kServiceCode},
                                              {kOperationCode, Cmp::Eq, ktv::kDebugCode}});
}

Rule for_liquids() { return valid_when("for_liquids", equals(kMediaType, {kLiquid})); }
Rule for_solids() { return valid_when("for_solids", equals(kMediaType, {kSolid})); }
Rule in_a_pipe() { return valid_when("in_a_pipe", equals(kTankShape, {kStillingWell, kBypass})); }
Rule semi_automatic_linearisation() {
    return valid_when("semi_automatic_linearisation", equals(kLinearisation, {kSemiAutomatic}));
}
Rule unless_semi_automatic_linearisation() {
    return invalid_when("unless_semi_automatic_linearisation", equals(kLinearisation, {kSemiAutomatic}));
}
Rule cylinder_or_linear_linearisation() {
    return valid_when("cylinder_or_linear_linearisation", equals(kLinearisation, {kHorizontalCyl, kLinear}));
}
Rule cylinder_linearisation() {
    return valid_when("cylinder_linearisation", equals(kLinearisation, {kHorizontalCyl}));
}
Rule in_customer_unit_mode() {
    return valid_when("in_customer_unit_mode", equals(kLevelUllageMode, {kLevelCU, kUllageCU}));
}
// Distance checks "dist. unknown" (3) and "dist. too big" (2).
Rule unless_distance_check_fails() {
    return invalid_when("unless_distance_check_fails", equals("parCheckDistance", {3, 2}));
}
Rule current_turn_down() { return valid_when("current_turn_down", equals("parCurrentOutputMode", {1})); }
Rule fixed_current() { return valid_when("fixed_current", equals("parCurrentOutputMode", {2})); }
Rule simulating_level() { return valid_when("simulating_level", equals("parSimulation", {1})); }
Rule simulating_volume() { return valid_when("simulating_volume", equals("parSimulation", {2})); }
Rule simulating_current() { return valid_when("simulating_current", equals("parSimulation", {3})); }
Rule decimal_display() { return valid_when("decimal_display", equals("parFormatDisplay_ft", {0})); }
Rule user_specific_alarm_output() {
    return valid_when("user_specific_alarm_output", equals("parOutputOnAlarm", {253}));
}
Rule ramp_on_lost_echo() { return valid_when("ramp_on_lost_echo", equals("parReactionLostEcho", {2})); }

Branch when(std::vector<std::int64_t> codes, bool validity) { return Branch{std::move(codes), validity, nullptr}; }

Branch liquid_unless_shape(std::vector<std::int64_t> shapes) {
    return when_invalid_if({kLiquid}, kTankShape, std::move(shapes));
}

Branch solid_unless_vessel(std::vector<std::int64_t> vessels) {
    return when_invalid_if({kSolid}, kVesselSilo, std::move(vessels));
}

const std::vector<std::int64_t>& all_shapes() {
    static const std::vector<std::int64_t> shapes = {kDomeCeiling, kBypass, kStillingWell, kFlatCeiling, kSphere,
                                                     kHorizontalCyl};
    return shapes;
}

const std::vector<std::int64_t>& all_vessels() {
    static const std::vector<std::int64_t> vessels = {0, 1, 2, 3, 4, 5, 6};
    return vessels;
}

Rule setup_page(Branch liquid, Branch solid) {
    return Rule{"setup_page", Form::Select, {}, {kMediaType, {std::move(liquid), std::move(solid)}}};
}

Rule linearisation_page(std::vector<std::int64_t> invalid_types, bool other_modes) {
    return Rule{"linearisation_page",
                Form::Select,
                {},
                {kLevelUllageMode,
                 {when_invalid_if({kLevelCU, kUllageCU}, kLinearisation, std::move(invalid_types)),
                  when({}, other_modes)}}};
}

}  // namespace dd::validity

namespace dd {

const ProcedureTable<Procedure<ddk::VariableDef>>& variable_validity_procedures() {
    static const ProcedureTable<Procedure<ddk::VariableDef>> table = [] {
        ProcedureTable<Procedure<ddk::VariableDef>> t;
        for (const auto& spec : vars::catalogue())
            if (spec.validity.form != validity::Form::None) t.emplace(spec.name, validity::procedure(spec.validity));
        return t;
    }();
    return table;
}

}  // namespace dd
