// Validity rules of the variables: the rules and the rows that carry them, each shared rule's
// condition with empty and null selectors, the selection cascades, and how often selectors are read.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "component/procedures.hpp"
#include "component/registration_lists.hpp"
#include "rules/validity.hpp"
#include "variables/record.hpp"
#include "support/test_model.hpp"

namespace {

using Settings = std::vector<std::pair<std::string, ddk::Value>>;
// These two values stand for the two ways a selector can hold nothing. Rules tell them apart:
// for_liquids counts kEmpty as liquid and so valid, but kNull as invalid.
const ddk::Value kNull = ddk::Null{};
const ddk::Value kEmpty = ddk::Empty{};

// The variables whose rows carry the rule of that name, in catalogue order.
std::vector<std::string_view> members(std::string_view rule) {
    // Scans the whole catalogue and keeps the name of every row whose validity rule has this name,
    // in catalogue order.
    std::vector<std::string_view> out;
    for (const auto& spec : dd::vars::catalogue())
        if (spec.validity.name == rule) out.push_back(spec.name);
    // A rule name that no variable carries throws instead of returning an empty list. A misspelt
    // rule in a case table then fails the test, rather than passing because no variable was
    // checked.
    if (out.empty()) throw std::out_of_range("no variable has the rule " + std::string(rule));
    return out;
}

// --- Rules and their variables --------------------------------------------------------------

TEST(ValidityRuleMembers, SizesAsDescribed) {
    // The counts add up to 326 variables. Taking away the 138 with rule "none" leaves the 188 that
    // the table test expects to have a rule.
    const std::map<std::string_view, std::size_t> expected = {
        {"none", 138},
        {"always", 66},
        {"service_or_printing", 83},
        {"for_liquids", 3},
        {"for_solids", 3},
        {"in_a_pipe", 1},
        {"semi_automatic_linearisation", 1},
        {"unless_semi_automatic_linearisation", 1},
        {"cylinder_or_linear_linearisation", 1},
        {"cylinder_linearisation", 1},
        {"in_customer_unit_mode", 1},
        {"unless_distance_check_fails", 2},
        {"current_turn_down", 2},
        {"fixed_current", 1},
        {"simulating_level", 1},
        {"simulating_volume", 1},
        {"simulating_current", 1},
        {"decimal_display", 2},
        {"user_specific_alarm_output", 1},
        {"ramp_on_lost_echo", 1},
        {"setup_page", 10},
        {"linearisation_page", 5}};
    // Counts every registered variable by the name of its rule. The ASSERT stops at the first
    // registered name that has no catalogue row, so a missing row cannot be counted under an empty
    // rule name.
    std::map<std::string_view, std::size_t> actual;
    for (auto name : dd::variable_names()) {
        const auto* spec = dd::vars::find(name);
        ASSERT_NE(spec, nullptr) << name;
        // A rule name seen for the first time starts at zero through map operator[], so the map
        // ends up holding only the rules that actually occur.
        ++actual[spec->validity.name];
    }
    EXPECT_EQ(actual, expected);
}

// Ties the three views of a rule together: the form, the rule name and the procedure table must
// agree for every catalogue row.
TEST(ValidityRuleMembers, TableHoldsEveryVariableWithARule) {
    const auto& table = dd::variable_validity_procedures();
    std::size_t with_rule = 0;
    for (const auto& spec : dd::vars::catalogue()) {
        // The form None and the name "none" must coincide. The table holds exactly one entry for a
        // variable with a rule and no entry for a variable without one.
        const bool has_rule = spec.validity.form != dd::validity::Form::None;
        EXPECT_EQ(has_rule, spec.validity.name != "none") << spec.name;
        EXPECT_EQ(table.count(spec.name), has_rule ? 1u : 0u) << spec.name;
        if (has_rule) ++with_rule;
    }
    // 188 is the catalogue total of 326 less the 138 rows with rule "none".
    EXPECT_EQ(with_rule, 188u);
    // The sizes are equal and every ruled variable was found in the table, so the table holds no
    // key beyond the catalogue's ruled variables.
    EXPECT_EQ(table.size(), with_rule);
}

// --- Applying the rules ---------------------------------------------------------------------

class ValidityRules : public ::testing::Test {
protected:
    // Compute-on-demand is switched off for every test of this fixture, so the outcomes depend on
    // the values that given() stores.
    void SetUp() override { m.kernel->set_compute_on_demand(false); }

    void given(const Settings& settings) {
        // Clearing first means each call starts from no values at all. A selector left over from
        // an earlier case cannot change the next outcome.
        m.values.clear();
        for (const auto& [name, value] : settings) m.set(name, value);
    }

    // ComputeVarValidity on a fresh definition whose validity is preset.
    bool validity(const std::string& name, bool preset) {
        // Each call builds a new definition, so no result from an earlier call can be carried into
        // this one.
        auto obj = std::make_shared<ddk::VariableDef>();
        obj->Ref = ddk::make_ref(name, ddk::kVariable);
        obj->Validity = preset;
        // ComputeVarValidity both returns the outcome and writes it into obj->Validity. The next
        // check demands that the two agree.
        const bool result = m.model->ComputeVarValidity(*m.kernel, m.component_model, name, obj);
        EXPECT_EQ(result, obj->Validity) << name;
        return result;
    }
    // Presets the opposite of the expected outcome, so the outcome is shown to be written.
    void expect_validity(const std::string& name, bool expected) {
        // For example, expecting true presets false. A rule that returned without writing would
        // leave false and fail this check.
        EXPECT_EQ(validity(name, !expected), expected) << name;
    }

    // The count covers reads of that variable through the kernel since the last reset_reads.
    std::size_t reads(const std::string& name) const { return m.kernel->reads(name); }

    // With `outer` set, the outcome for each of `codes` of the nested selector `inner`, as a
    // string: 'v' valid, 'i' invalid.
    void expect_row(const std::string& name, const Settings& outer, const std::string& inner,
                    const std::vector<ddk::Value>& codes, const std::string& outcomes) {
        // Checked first so that a mismatched outcome string stops the test before outcomes[i] is
        // indexed past its end.
        ASSERT_EQ(codes.size(), outcomes.size());
        for (std::size_t i = 0; i < codes.size(); ++i) {
            // The outer settings are copied and the inner selector is appended for each code.
            // Because given() clears all values, every code starts from the outer settings alone.
            Settings s = outer;
            s.emplace_back(inner, codes[i]);
            given(s);
            SCOPED_TRACE(name + ", " + inner + " case " + std::to_string(i));
            // 'v' means valid, and every other character means invalid. For "vviiiii" against
            // shapes 0, 1, 2, …, codes 0 and 1 expect valid and code 2 expects invalid.
            expect_validity(name, outcomes[i] == 'v');
        }
    }

    // Each test gets its own model, so values and read counts start fresh.
    test::TestModel m;
};

// Without a rule, the preset passes through in both directions.
TEST_F(ValidityRules, WithoutRuleValidityIsLeftAsItCame) {
    for (auto name : members("none")) {
        EXPECT_FALSE(validity(std::string(name), false)) << name;
        EXPECT_TRUE(validity(std::string(name), true)) << name;
    }
    // A name the model does not know behaves the same way: it does not throw and the preset comes
    // back unchanged.
    EXPECT_FALSE(validity("noSuchVariable", false));
    EXPECT_TRUE(validity("noSuchVariable", true));
}

TEST_F(ValidityRules, AlwaysValidOverridesAPresetFalse) {
    // Both selectors are null, which makes several other rules fail. A true result here therefore
    // comes from the "always" rule itself, not from the settings.
    given({{"parMediaType", kNull}, {"parOperationCode", kNull}});
    for (auto name : members("always")) EXPECT_TRUE(validity(std::string(name), false)) << name;
}

// Covers four variables whose conditions read different selectors, including both selection
// cascades.
TEST(ValidityRulesNoSelector, SelectorThatCannotBeReadFailsTheCallAfterSettingTrue) {
    test::TestModel m(false);  // nothing registered: every selector lookup fails
    for (std::string name : {"parTankShape", "parDeviceIDNumber", "parDVPBasicSetup3_1", "parDVPLinearisation3"}) {
        auto obj = std::make_shared<ddk::VariableDef>();
        obj->Validity = false;
        // Every lookup fails in this model, so each of the four calls throws.
        EXPECT_ANY_THROW(m.model->ComputeVarValidity(*m.kernel, m.component_model, name, obj)) << name;
        // Validity is already true after the throw, so the rule writes true before it reads the
        // failing selector.
        EXPECT_TRUE(obj->Validity) << name;
    }
}

// One row of the condition table: every variable carrying the rule must give the expected outcome
// under these settings.
struct ConditionCase {
    std::string_view rule;
    Settings settings;
    bool expected;
};

TEST_F(ValidityRules, ConditionFamiliesWithEmptyAndNullSelectors) {
    // Empty and null are treated per rule. service_or_printing accepts the codes 47215, 47214,
    // 931, 572 and 858 or PrintActivate 1, and a null on one side does not block a match on the
    // other. unless_distance_check_fails is valid for both empty and null. for_solids is invalid
    // for both, and for_liquids splits them.
    const std::vector<ConditionCase> cases = {
        // Service parameters: unlock codes or printing.
        {"service_or_printing", {}, false},
        {"service_or_printing", {{"parOperationCode", 0}, {"PrintActivate", 0}}, false},
        {"service_or_printing", {{"parOperationCode", 47215}}, true},
        {"service_or_printing", {{"parOperationCode", 47214}}, true},
        {"service_or_printing", {{"parOperationCode", 931}}, true},
        {"service_or_printing", {{"parOperationCode", 572}}, true},
        {"service_or_printing", {{"parOperationCode", 858}}, true},
        {"service_or_printing", {{"parOperationCode", 47216}}, false},
        {"service_or_printing", {{"PrintActivate", 1}}, true},
        {"service_or_printing", {{"PrintActivate", -1}}, false},
        {"service_or_printing", {{"parOperationCode", kNull}, {"PrintActivate", 1}}, true},
        {"service_or_printing", {{"parOperationCode", 931}, {"PrintActivate", kNull}}, true},
        {"service_or_printing", {{"parOperationCode", kNull}, {"PrintActivate", kNull}}, false},
        // Liquid only.
        {"for_liquids", {{"parMediaType", 0}}, true},
        {"for_liquids", {{"parMediaType", 1}}, false},
        {"for_liquids", {{"parMediaType", 2}}, false},
        {"for_liquids", {{"parMediaType", kEmpty}}, true},
        {"for_liquids", {{"parMediaType", kNull}}, false},
        // Solid only.
        {"for_solids", {{"parMediaType", 1}}, true},
        {"for_solids", {{"parMediaType", 0}}, false},
        {"for_solids", {{"parMediaType", 2}}, false},
        {"for_solids", {{"parMediaType", kEmpty}}, false},
        {"for_solids", {{"parMediaType", kNull}}, false},
        // Stilling well or bypass.
        {"in_a_pipe", {{"parTankShape", 3}}, true},
        {"in_a_pipe", {{"parTankShape", 2}}, true},
        {"in_a_pipe", {{"parTankShape", 0}}, false},
        {"in_a_pipe", {{"parTankShape", kEmpty}}, false},
        {"in_a_pipe", {{"parTankShape", kNull}}, false},
        // Semi-automatic linearisation, and its reverse.
        {"semi_automatic_linearisation", {{"parLinearisation", 242}}, true},
        {"semi_automatic_linearisation", {{"parLinearisation", 241}}, false},
        {"semi_automatic_linearisation", {{"parLinearisation", kEmpty}}, false},
        {"semi_automatic_linearisation", {{"parLinearisation", kNull}}, false},
        {"unless_semi_automatic_linearisation", {{"parLinearisation", 242}}, false},
        {"unless_semi_automatic_linearisation", {{"parLinearisation", 241}}, true},
        {"unless_semi_automatic_linearisation", {{"parLinearisation", kEmpty}}, true},
        {"unless_semi_automatic_linearisation", {{"parLinearisation", kNull}}, true},
        // Horizontal cylinder or linear; horizontal cylinder only.
        {"cylinder_or_linear_linearisation", {{"parLinearisation", 245}}, true},
        {"cylinder_or_linear_linearisation", {{"parLinearisation", 0}}, true},
        {"cylinder_or_linear_linearisation", {{"parLinearisation", 4}}, false},
        {"cylinder_or_linear_linearisation", {{"parLinearisation", kEmpty}}, true},
        {"cylinder_or_linear_linearisation", {{"parLinearisation", kNull}}, false},
        {"cylinder_linearisation", {{"parLinearisation", 245}}, true},
        {"cylinder_linearisation", {{"parLinearisation", 0}}, false},
        {"cylinder_linearisation", {{"parLinearisation", kEmpty}}, false},
        {"cylinder_linearisation", {{"parLinearisation", kNull}}, false},
        // Customer-unit modes.
        {"in_customer_unit_mode", {{"parLevelUllageMode", 0}}, true},
        {"in_customer_unit_mode", {{"parLevelUllageMode", 2}}, true},
        {"in_customer_unit_mode", {{"parLevelUllageMode", 1}}, false},
        {"in_customer_unit_mode", {{"parLevelUllageMode", 3}}, false},
        {"in_customer_unit_mode", {{"parLevelUllageMode", kEmpty}}, true},
        {"in_customer_unit_mode", {{"parLevelUllageMode", kNull}}, false},
        // Distance check unknown or too big.
        {"unless_distance_check_fails", {{"parCheckDistance", 3}}, false},
        {"unless_distance_check_fails", {{"parCheckDistance", 2}}, false},
        {"unless_distance_check_fails", {{"parCheckDistance", 1}}, true},
        {"unless_distance_check_fails", {{"parCheckDistance", kEmpty}}, true},
        {"unless_distance_check_fails", {{"parCheckDistance", kNull}}, true},
        // Current output mode.
        {"current_turn_down", {{"parCurrentOutputMode", 1}}, true},
        {"current_turn_down", {{"parCurrentOutputMode", 2}}, false},
        {"current_turn_down", {{"parCurrentOutputMode", kEmpty}}, false},
        {"current_turn_down", {{"parCurrentOutputMode", kNull}}, false},
        {"fixed_current", {{"parCurrentOutputMode", 2}}, true},
        {"fixed_current", {{"parCurrentOutputMode", 1}}, false},
        {"fixed_current", {{"parCurrentOutputMode", kEmpty}}, false},
        // Simulation.
        {"simulating_level", {{"parSimulation", 1}}, true},
        {"simulating_level", {{"parSimulation", 2}}, false},
        {"simulating_level", {{"parSimulation", kEmpty}}, false},
        {"simulating_level", {{"parSimulation", kNull}}, false},
        {"simulating_volume", {{"parSimulation", 2}}, true},
        {"simulating_volume", {{"parSimulation", 3}}, false},
        {"simulating_current", {{"parSimulation", 3}}, true},
        {"simulating_current", {{"parSimulation", 1}}, false},
        // Decimal display format.
        {"decimal_display", {{"parFormatDisplay_ft", 0}}, true},
        {"decimal_display", {{"parFormatDisplay_ft", 1}}, false},
        {"decimal_display", {{"parFormatDisplay_ft", kEmpty}}, true},
        {"decimal_display", {{"parFormatDisplay_ft", kNull}}, false},
        // User-specific output on alarm.
        {"user_specific_alarm_output", {{"parOutputOnAlarm", 253}}, true},
        {"user_specific_alarm_output", {{"parOutputOnAlarm", 0}}, false},
        {"user_specific_alarm_output", {{"parOutputOnAlarm", kNull}}, false},
        // Ramp on lost echo.
        {"ramp_on_lost_echo", {{"parReactionLostEcho", 2}}, true},
        {"ramp_on_lost_echo", {{"parReactionLostEcho", 1}}, false},
        {"ramp_on_lost_echo", {{"parReactionLostEcho", kEmpty}}, false},
    };
    for (const auto& c : cases) {
        // The settings are applied once per case, and then every variable carrying the rule is
        // checked against them.
        given(c.settings);
        for (auto name : members(c.rule)) {
            // The case index is the element's offset in the vector, so a failure names the row of
            // the table.
            SCOPED_TRACE(std::string(c.rule) + ", case " + std::to_string(&c - cases.data()));
            expect_validity(std::string(name), c.expected);
        }
    }
}

TEST_F(ValidityRules, SetupSelectionByMediumThenShapeOrVessel) {
    // The outcome strings are indexed in this order. 245 is last, so back() of a liquid string is
    // the outcome for shape 245.
    const std::vector<ddk::Value> shapes = {0, 1, 2, 3, 4, 5, 245};
    const std::vector<ddk::Value> vessels = {0, 1, 2, 3, 4, 5, 6, 7};
    struct Row {
        std::string name, liquid, solid;
    };
    // For example, parDVPBasicSetup3_1 is valid for liquid shapes 0 and 1 and for solid vessel 7
    // only. parDVPBasicSetup2 is valid for every liquid shape and for no vessel.
    const std::vector<Row> rows = {
        {"parDVPBasicSetup2", "vvvvvvv", "iiiiiiii"},
        {"parDVPBasicSetup2S", "iiiiiii", "vvvvvvvv"},
        {"parDVPBasicSetup3_1", "vviiiii", "iiiiiiiv"},
        {"parDVPBasicSetup3_2", "iviiivv", "iiiiiiiv"},
        {"parDVPBasicSetup3_3", "ivvviii", "iiiiiiiv"},
        {"parDVPBasicSetup3_4", "iviivii", "iiiiiiiv"},
        {"parDVPBasicSetup3_1S", "iviiiii", "iiiiiivv"},
        {"parDVPBasicSetup3_2S", "iviiiii", "vvvviiiv"},
        {"parDVPBasicSetup3_2_DomeS", "iviiiii", "iiiiviiv"},
        {"parDVPBasicSetup3_3S", "iviiiii", "iiiiiviv"},
    };
    // Every row is checked with both media across its full list of codes, and then with the empty
    // and null variants.
    for (const auto& r : rows) {
        expect_row(r.name, {{"parMediaType", 0}}, "parTankShape", shapes, r.liquid);
        expect_row(r.name, {{"parMediaType", 1}}, "parVesselSilo", vessels, r.solid);
        // An empty medium counts as liquid; an empty shape as "dome ceiling".
        expect_row(r.name, {{"parMediaType", kEmpty}}, "parTankShape", {0, 245},
                   {r.liquid.front(), r.liquid.back()});
        // An empty shape gives the outcome of shape 0. For parDVPBasicSetup3_2, whose liquid row
        // is "iviiivv", that is invalid.
        expect_row(r.name, {{"parMediaType", 0}}, "parTankShape", {kEmpty}, r.liquid.substr(0, 1));
        // An empty vessel gives the outcome of vessel 0. For parDVPBasicSetup3_2S, whose solid row
        // is "vvvviiiv", that is valid.
        expect_row(r.name, {{"parMediaType", 1}}, "parVesselSilo", {kEmpty}, r.solid.substr(0, 1));
        // Any other medium, or none, leaves the variable valid; a null shape or vessel acts like
        // a code the row does not name (shape 1, vessel 7).
        expect_row(r.name, {{"parTankShape", 245}, {"parVesselSilo", 0}}, "parMediaType", {2, kNull}, "vv");
        // A null shape gives the outcome at index 1, which is shape 1. For parDVPBasicSetup3_2
        // that is 'v'.
        expect_row(r.name, {{"parMediaType", 0}}, "parTankShape", {kNull}, r.liquid.substr(1, 1));
        // A null vessel gives the outcome at index 7, which is vessel 7. For parDVPBasicSetup3_1S,
        // whose solid row is "iiiiiivv", that is 'v'.
        expect_row(r.name, {{"parMediaType", 1}}, "parVesselSilo", {kNull}, r.solid.substr(7, 1));
    }
}

TEST_F(ValidityRules, LinearisationSelectionByModeThenType) {
    // The order of these linearisation codes matches the outcome strings: code 0 first and code 1
    // last.
    const std::vector<ddk::Value> types = {0, 4, 241, 242, 243, 245, 1};
    struct Row {
        std::string name, customer_unit;
        char other_modes;
    };
    // For example, parDVPLinearisation2_1 in customer-unit modes is valid for codes 0, 243 and 1.
    // Under modes 1, 3 and null it is always valid.
    const std::vector<Row> rows = {
        {"parDVPLinearisation3", "ivvvviv", 'i'},
        {"parDVPLinearisation2_1", "viiiviv", 'v'},
        {"parDVPLinearisation2_2", "ivviiiv", 'i'},
        {"parDVPLinearisation2_3", "iiiviiv", 'i'},
        {"parDVPLinearisation2_4", "iiiiivv", 'i'},
    };
    for (const auto& r : rows) {
        // Modes 0, 2 and empty all give the same row, so empty counts as a customer-unit mode
        // here.
        expect_row(r.name, {{"parLevelUllageMode", 0}}, "parLinearisation", types, r.customer_unit);
        expect_row(r.name, {{"parLevelUllageMode", 2}}, "parLinearisation", types, r.customer_unit);
        expect_row(r.name, {{"parLevelUllageMode", kEmpty}}, "parLinearisation", types, r.customer_unit);
        // An empty code takes the outcome of code 0 (front), and a null code takes the outcome of
        // code 1 (back).
        expect_row(r.name, {{"parLevelUllageMode", 0}}, "parLinearisation", {kEmpty, kNull},
                   std::string{r.customer_unit.front(), r.customer_unit.back()});
        // For modes 1 and 3 and for a null mode, the code no longer matters: every code yields the
        // row's single other_modes outcome.
        for (const ddk::Value& mode : {ddk::Value(1), ddk::Value(3), kNull})
            expect_row(r.name, {{"parLevelUllageMode", mode}}, "parLinearisation", types,
                       std::string(types.size(), r.other_modes));
    }
}

// --- Reads of the selectors -----------------------------------------------------------------

using ValidityReads = ValidityRules;

// Read counts per call show that the comparisons do not stop early. parDeviceIDNumber reads
// parOperationCode five times and PrintActivate once, even when 47215 already matches and even
// when nothing is set.
TEST_F(ValidityReads, EveryComparisonReadsItsSelectorAfresh) {
    struct Case {
        std::string variable;
        Settings settings;
        std::map<std::string, std::size_t> reads;
    };
    const std::vector<Case> cases = {
        // The first comparison already holds: the others are read all the same.
        {"parDeviceIDNumber", {{"parOperationCode", 47215}}, {{"parOperationCode", 5}, {"PrintActivate", 1}}},
        {"parDeviceIDNumber", {}, {{"parOperationCode", 5}, {"PrintActivate", 1}}},
        {"parTubeDiameter", {{"parTankShape", 3}}, {{"parTankShape", 2}}},
        {"parMaxVolume", {{"parLinearisation", kNull}}, {{"parLinearisation", 2}}},
        {"parSuppressionDistance", {{"parCheckDistance", 3}}, {{"parCheckDistance", 2}}},
        {"StatusCallback_StdLin", {}, {{"parLevelUllageMode", 2}}},
        {"parTankShape", {}, {{"parMediaType", 1}}},
        {"parInputLevelManual", {}, {{"parLinearisation", 1}}},
    };
    for (const auto& c : cases) {
        given(c.settings);
        for (int call = 1; call <= 2; ++call) {  // nothing is kept between calls
            // Resetting before each call makes every count cover one call only. The second call
            // must then give the same numbers as the first.
            m.kernel->reset_reads();
            validity(c.variable, false);
            // Only the listed selectors are checked. Reads of other variables are not constrained
            // here.
            for (const auto& [selector, n] : c.reads) EXPECT_EQ(reads(selector), n) << c.variable << " " << selector;
        }
    }
}

// The medium is read once. A liquid then reads the shape once and never the vessel, a solid reads
// the vessel once and never the shape, and any other medium reads neither.
TEST_F(ValidityReads, SelectionReadsEachSelectorOnceAndOnlyOnItsPath) {
    struct Case {
        std::string variable;
        Settings settings;
        std::map<std::string, std::size_t> reads;
    };
    // parDVPBasicSetup2 with a liquid reads no shape at all. parDVPLinearisation2_2 reads the
    // linearisation code only under mode 2, not under mode 1.
    const std::vector<Case> cases = {
        {"parDVPBasicSetup3_1", {{"parMediaType", 0}, {"parTankShape", 245}},
         {{"parMediaType", 1}, {"parTankShape", 1}, {"parVesselSilo", 0}}},
        {"parDVPBasicSetup3_1", {{"parMediaType", 1}, {"parVesselSilo", 7}},
         {{"parMediaType", 1}, {"parTankShape", 0}, {"parVesselSilo", 1}}},
        {"parDVPBasicSetup3_1", {{"parMediaType", 2}}, {{"parMediaType", 1}, {"parTankShape", 0}, {"parVesselSilo", 0}}},
        {"parDVPBasicSetup2", {{"parMediaType", 0}}, {{"parMediaType", 1}, {"parTankShape", 0}, {"parVesselSilo", 0}}},
        {"parDVPLinearisation2_2", {{"parLevelUllageMode", 2}, {"parLinearisation", 243}},
         {{"parLevelUllageMode", 1}, {"parLinearisation", 1}}},
        {"parDVPLinearisation2_2", {{"parLevelUllageMode", 1}}, {{"parLevelUllageMode", 1}, {"parLinearisation", 0}}},
    };
    for (const auto& c : cases) {
        given(c.settings);
        m.kernel->reset_reads();
        validity(c.variable, false);
        for (const auto& [selector, n] : c.reads) EXPECT_EQ(reads(selector), n) << c.variable << " " << selector;
    }
}

// Variables with rule "none" or "always" must not read any variable at all.
TEST_F(ValidityReads, VariablesWithoutConditionReadNothing) {
    for (std::string_view rule : {"none", "always"}) {
        for (auto name : members(rule)) {
            m.kernel->reset_reads();
            validity(std::string(name), true);
            std::size_t total = 0;
            // The total is summed over every registered name, so a read of any variable would show
            // up.
            for (auto v : dd::variable_names()) total += reads(std::string(v));
            EXPECT_EQ(total, 0u) << name;
        }
    }
}

}  // namespace
