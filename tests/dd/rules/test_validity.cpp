// Validity rules of the variables: the families and their members, each family's condition
// with empty and null selectors, the selection cascades, and how often selectors are read.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "component/procedures.hpp"
#include "component/registration_lists.hpp"
#include "rules/validity.hpp"
#include "support/test_model.hpp"

namespace {

using Settings = std::vector<std::pair<std::string, ddk::Value>>;
const ddk::Value kNull = ddk::Null{};
const ddk::Value kEmpty = ddk::Empty{};

const dd::ValidityFamily& family(int number) {
    for (const auto& f : dd::validity_families())
        if (f.number == number) return f;
    throw std::out_of_range("no family " + std::to_string(number));
}

// --- Families and members -------------------------------------------------------------------

TEST(ValidityFamilies, SizesAsDescribed) {
    const std::map<int, std::size_t> expected = {
        {1, 138}, {2, 66}, {3, 83}, {4, 3},  {5, 3},  {6, 1},  {7, 1},  {8, 1},  {9, 1},  {10, 1}, {11, 1},
        {12, 2},  {13, 2}, {14, 1}, {15, 1}, {16, 1}, {17, 1}, {18, 2}, {19, 1}, {20, 1}, {21, 10}, {22, 5}};
    std::map<int, std::size_t> actual;
    for (const auto& f : dd::validity_families()) actual[f.number] += f.members.size();
    EXPECT_EQ(actual, expected);
}

TEST(ValidityFamilies, EveryRegisteredVariableInExactlyOneFamily) {
    const std::set<std::string_view> registered(dd::kVariableNames.begin(), dd::kVariableNames.end());
    std::map<std::string_view, int> seen;
    for (const auto& f : dd::validity_families()) {
        for (auto name : f.members) {
            EXPECT_TRUE(registered.count(name)) << name << " (family " << f.number << ") is not registered";
            EXPECT_EQ(seen.count(name), 0u) << name << " is in families " << seen[name] << " and " << f.number;
            seen[name] = f.number;
        }
    }
    EXPECT_EQ(seen.size(), registered.size());
}

TEST(ValidityFamilies, TableHoldsEveryVariableWithARule) {
    const auto& table = dd::variable_validity_procedures();
    std::size_t with_rule = 0;
    for (const auto& f : dd::validity_families()) {
        for (auto name : f.members) EXPECT_EQ(table.count(name), f.number == 1 ? 0u : 1u) << name;
        if (f.number != 1) with_rule += f.members.size();
    }
    EXPECT_EQ(with_rule, 188u);
    EXPECT_EQ(table.size(), with_rule);
}

// --- Applying the rules ---------------------------------------------------------------------

class ValidityRules : public ::testing::Test {
protected:
    void SetUp() override { m.kernel->set_compute_on_demand(false); }

    void given(const Settings& settings) {
        m.values.clear();
        for (const auto& [name, value] : settings) m.set(name, value);
    }

    // ComputeVarValidity on a fresh definition whose validity is preset.
    bool validity(const std::string& name, bool preset) {
        auto obj = std::make_shared<ddk::VariableDef>();
        obj->Ref = ddk::make_ref(name, ddk::kVariable);
        obj->Validity = preset;
        const bool result = m.model->ComputeVarValidity(*m.kernel, m.component_model, name, obj);
        EXPECT_EQ(result, obj->Validity) << name;
        return result;
    }
    // Presets the opposite of the expected outcome, so the outcome is shown to be written.
    void expect_validity(const std::string& name, bool expected) {
        EXPECT_EQ(validity(name, !expected), expected) << name;
    }

    std::size_t reads(const std::string& name) const { return m.kernel->reads(name); }

    // With `outer` set, the outcome for each of `codes` of the nested selector `inner`, as a
    // string: 'v' valid, 'i' invalid.
    void expect_row(const std::string& name, const Settings& outer, const std::string& inner,
                    const std::vector<ddk::Value>& codes, const std::string& outcomes) {
        ASSERT_EQ(codes.size(), outcomes.size());
        for (std::size_t i = 0; i < codes.size(); ++i) {
            Settings s = outer;
            s.emplace_back(inner, codes[i]);
            given(s);
            SCOPED_TRACE(name + ", " + inner + " case " + std::to_string(i));
            expect_validity(name, outcomes[i] == 'v');
        }
    }

    test::TestModel m;
};

TEST_F(ValidityRules, WithoutRuleValidityIsLeftAsItCame) {
    for (auto name : family(1).members) {
        EXPECT_FALSE(validity(std::string(name), false)) << name;
        EXPECT_TRUE(validity(std::string(name), true)) << name;
    }
    EXPECT_FALSE(validity("noSuchVariable", false));
    EXPECT_TRUE(validity("noSuchVariable", true));
}

TEST_F(ValidityRules, AlwaysValidOverridesAPresetFalse) {
    given({{"parMediaType", kNull}, {"parOperationCode", kNull}});
    for (auto name : family(2).members) EXPECT_TRUE(validity(std::string(name), false)) << name;
}

TEST(ValidityRulesNoSelector, SelectorThatCannotBeReadFailsTheCallAfterSettingTrue) {
    test::TestModel m(false);  // nothing registered: every selector lookup fails
    for (std::string name : {"parTankShape", "parDeviceIDNumber", "parDVPBasicSetup3_1", "parDVPLinearisation3"}) {
        auto obj = std::make_shared<ddk::VariableDef>();
        obj->Validity = false;
        EXPECT_ANY_THROW(m.model->ComputeVarValidity(*m.kernel, m.component_model, name, obj)) << name;
        EXPECT_TRUE(obj->Validity) << name;
    }
}

struct ConditionCase {
    int family;
    Settings settings;
    bool expected;
};

TEST_F(ValidityRules, ConditionFamiliesWithEmptyAndNullSelectors) {
    const std::vector<ConditionCase> cases = {
        // Service parameters: unlock codes or printing.
        {3, {}, false},
        {3, {{"parOperationCode", 0}, {"PrintActivate", 0}}, false},
        {3, {{"parOperationCode", 47215}}, true},
        {3, {{"parOperationCode", 47214}}, true},
        {3, {{"parOperationCode", 931}}, true},
        {3, {{"parOperationCode", 572}}, true},
        {3, {{"parOperationCode", 858}}, true},
        {3, {{"parOperationCode", 47216}}, false},
        {3, {{"PrintActivate", 1}}, true},
        {3, {{"PrintActivate", -1}}, false},
        {3, {{"parOperationCode", kNull}, {"PrintActivate", 1}}, true},
        {3, {{"parOperationCode", 931}, {"PrintActivate", kNull}}, true},
        {3, {{"parOperationCode", kNull}, {"PrintActivate", kNull}}, false},
        // Liquid only.
        {4, {{"parMediaType", 0}}, true},
        {4, {{"parMediaType", 1}}, false},
        {4, {{"parMediaType", 2}}, false},
        {4, {{"parMediaType", kEmpty}}, true},
        {4, {{"parMediaType", kNull}}, false},
        // Solid only.
        {5, {{"parMediaType", 1}}, true},
        {5, {{"parMediaType", 0}}, false},
        {5, {{"parMediaType", 2}}, false},
        {5, {{"parMediaType", kEmpty}}, false},
        {5, {{"parMediaType", kNull}}, false},
        // Stilling well or bypass.
        {6, {{"parTankShape", 3}}, true},
        {6, {{"parTankShape", 2}}, true},
        {6, {{"parTankShape", 0}}, false},
        {6, {{"parTankShape", kEmpty}}, false},
        {6, {{"parTankShape", kNull}}, false},
        // Semi-automatic linearisation, and its reverse.
        {7, {{"parLinearisation", 242}}, true},
        {7, {{"parLinearisation", 241}}, false},
        {7, {{"parLinearisation", kEmpty}}, false},
        {7, {{"parLinearisation", kNull}}, false},
        {8, {{"parLinearisation", 242}}, false},
        {8, {{"parLinearisation", 241}}, true},
        {8, {{"parLinearisation", kEmpty}}, true},
        {8, {{"parLinearisation", kNull}}, true},
        // Horizontal cylinder or linear; horizontal cylinder only.
        {9, {{"parLinearisation", 245}}, true},
        {9, {{"parLinearisation", 0}}, true},
        {9, {{"parLinearisation", 4}}, false},
        {9, {{"parLinearisation", kEmpty}}, true},
        {9, {{"parLinearisation", kNull}}, false},
        {10, {{"parLinearisation", 245}}, true},
        {10, {{"parLinearisation", 0}}, false},
        {10, {{"parLinearisation", kEmpty}}, false},
        {10, {{"parLinearisation", kNull}}, false},
        // Customer-unit modes.
        {11, {{"parLevelUllageMode", 0}}, true},
        {11, {{"parLevelUllageMode", 2}}, true},
        {11, {{"parLevelUllageMode", 1}}, false},
        {11, {{"parLevelUllageMode", 3}}, false},
        {11, {{"parLevelUllageMode", kEmpty}}, true},
        {11, {{"parLevelUllageMode", kNull}}, false},
        // Distance check unknown or too big.
        {12, {{"parCheckDistance", 3}}, false},
        {12, {{"parCheckDistance", 2}}, false},
        {12, {{"parCheckDistance", 1}}, true},
        {12, {{"parCheckDistance", kEmpty}}, true},
        {12, {{"parCheckDistance", kNull}}, true},
        // Current output mode.
        {13, {{"parCurrentOutputMode", 1}}, true},
        {13, {{"parCurrentOutputMode", 2}}, false},
        {13, {{"parCurrentOutputMode", kEmpty}}, false},
        {13, {{"parCurrentOutputMode", kNull}}, false},
        {14, {{"parCurrentOutputMode", 2}}, true},
        {14, {{"parCurrentOutputMode", 1}}, false},
        {14, {{"parCurrentOutputMode", kEmpty}}, false},
        // Simulation.
        {15, {{"parSimulation", 1}}, true},
        {15, {{"parSimulation", 2}}, false},
        {15, {{"parSimulation", kEmpty}}, false},
        {15, {{"parSimulation", kNull}}, false},
        {16, {{"parSimulation", 2}}, true},
        {16, {{"parSimulation", 3}}, false},
        {17, {{"parSimulation", 3}}, true},
        {17, {{"parSimulation", 1}}, false},
        // Decimal display format.
        {18, {{"parFormatDisplay_ft", 0}}, true},
        {18, {{"parFormatDisplay_ft", 1}}, false},
        {18, {{"parFormatDisplay_ft", kEmpty}}, true},
        {18, {{"parFormatDisplay_ft", kNull}}, false},
        // User-specific output on alarm.
        {19, {{"parOutputOnAlarm", 253}}, true},
        {19, {{"parOutputOnAlarm", 0}}, false},
        {19, {{"parOutputOnAlarm", kNull}}, false},
        // Ramp on lost echo.
        {20, {{"parReactionLostEcho", 2}}, true},
        {20, {{"parReactionLostEcho", 1}}, false},
        {20, {{"parReactionLostEcho", kEmpty}}, false},
    };
    for (const auto& c : cases) {
        given(c.settings);
        for (auto name : family(c.family).members) {
            SCOPED_TRACE("family " + std::to_string(c.family) + ", case " + std::to_string(&c - cases.data()));
            expect_validity(std::string(name), c.expected);
        }
    }
}

TEST_F(ValidityRules, SetupSelectionByMediumThenShapeOrVessel) {
    const std::vector<ddk::Value> shapes = {0, 1, 2, 3, 4, 5, 245};
    const std::vector<ddk::Value> vessels = {0, 1, 2, 3, 4, 5, 6, 7};
    struct Row {
        std::string name, liquid, solid;
    };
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
    for (const auto& r : rows) {
        expect_row(r.name, {{"parMediaType", 0}}, "parTankShape", shapes, r.liquid);
        expect_row(r.name, {{"parMediaType", 1}}, "parVesselSilo", vessels, r.solid);
        // An empty medium counts as liquid; an empty shape as "dome ceiling".
        expect_row(r.name, {{"parMediaType", kEmpty}}, "parTankShape", {0, 245},
                   {r.liquid.front(), r.liquid.back()});
        expect_row(r.name, {{"parMediaType", 0}}, "parTankShape", {kEmpty}, r.liquid.substr(0, 1));
        expect_row(r.name, {{"parMediaType", 1}}, "parVesselSilo", {kEmpty}, r.solid.substr(0, 1));
        // Any other medium, or none, leaves the variable valid; a null shape or vessel acts like
        // a code the row does not name (shape 1, vessel 7).
        expect_row(r.name, {{"parTankShape", 245}, {"parVesselSilo", 0}}, "parMediaType", {2, kNull}, "vv");
        expect_row(r.name, {{"parMediaType", 0}}, "parTankShape", {kNull}, r.liquid.substr(1, 1));
        expect_row(r.name, {{"parMediaType", 1}}, "parVesselSilo", {kNull}, r.solid.substr(7, 1));
    }
}

TEST_F(ValidityRules, LinearisationSelectionByModeThenType) {
    const std::vector<ddk::Value> types = {0, 4, 241, 242, 243, 245, 1};
    struct Row {
        std::string name, customer_unit;
        char other_modes;
    };
    const std::vector<Row> rows = {
        {"parDVPLinearisation3", "ivvvviv", 'i'},
        {"parDVPLinearisation2_1", "viiiviv", 'v'},
        {"parDVPLinearisation2_2", "ivviiiv", 'i'},
        {"parDVPLinearisation2_3", "iiiviiv", 'i'},
        {"parDVPLinearisation2_4", "iiiiivv", 'i'},
    };
    for (const auto& r : rows) {
        expect_row(r.name, {{"parLevelUllageMode", 0}}, "parLinearisation", types, r.customer_unit);
        expect_row(r.name, {{"parLevelUllageMode", 2}}, "parLinearisation", types, r.customer_unit);
        expect_row(r.name, {{"parLevelUllageMode", kEmpty}}, "parLinearisation", types, r.customer_unit);
        expect_row(r.name, {{"parLevelUllageMode", 0}}, "parLinearisation", {kEmpty, kNull},
                   std::string{r.customer_unit.front(), r.customer_unit.back()});
        for (const ddk::Value& mode : {ddk::Value(1), ddk::Value(3), kNull})
            expect_row(r.name, {{"parLevelUllageMode", mode}}, "parLinearisation", types,
                       std::string(types.size(), r.other_modes));
    }
}

// --- Reads of the selectors -----------------------------------------------------------------

using ValidityReads = ValidityRules;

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
            m.kernel->reset_reads();
            validity(c.variable, false);
            for (const auto& [selector, n] : c.reads) EXPECT_EQ(reads(selector), n) << c.variable << " " << selector;
        }
    }
}

TEST_F(ValidityReads, SelectionReadsEachSelectorOnceAndOnlyOnItsPath) {
    struct Case {
        std::string variable;
        Settings settings;
        std::map<std::string, std::size_t> reads;
    };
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

TEST_F(ValidityReads, VariablesWithoutConditionReadNothing) {
    for (int f : {1, 2}) {
        for (auto name : family(f).members) {
            m.kernel->reset_reads();
            validity(std::string(name), true);
            std::size_t total = 0;
            for (auto v : dd::kVariableNames) total += reads(std::string(v));
            EXPECT_EQ(total, 0u) << name;
        }
    }
}

}  // namespace
